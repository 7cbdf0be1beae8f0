// The C library's text-to-floating-point conversions. The digits are gathered into an integer
// and scaled by a power of ten on the x87, whose 64-bit precision leaves the result within a
// unit in the last place of a double (the one rounding to double or float is the last step).
#include "number.h"

namespace gauge::runtime {
namespace {

bool starts(const char* p, const char* word) {  // case-insensitive
  for (; *word; ++p, ++word) {
    if ((*p | 0x20) != *word) return false;
  }
  return true;
}

// 10^n for n >= 0, by squaring.
long double power_of_ten(int n) {
  long double result = 1, square = 10;
  for (; n > 0; n >>= 1, square *= square) {
    if (n & 1) result *= square;
  }
  return result;
}

long double times_two_to(long double x, int n) {
  asm("fscale" : "+t"(x) : "u"(static_cast<long double>(n)));
  return x;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// The exponent after e or p, if there is one with digits: `p` moves past it.
int exponent(const char*& p) {
  const char* q       = p + 1;
  const bool negative = *q == '-';
  if (*q == '+' || *q == '-') ++q;
  if (*q < '0' || *q > '9') return 0;
  int e = 0;
  for (; *q >= '0' && *q <= '9'; ++q) {
    if (e < 100000) e = e * 10 + (*q - '0');
  }
  p = q;
  return negative ? -e : e;
}

}  // namespace

Real read_real(const char* text) {
  const char* p = text;
  while (space(*p)) ++p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  long double value = 0;
  if (starts(p, "inf")) {
    value = __builtin_infl();
    p += starts(p, "infinity") ? 8 : 3;
  } else if (starts(p, "nan")) {
    value = __builtin_nanl("");
    p += 3;
    if (*p == '(') {  // nan(chars)
      const char* q = p + 1;
      while (((*q | 0x20) >= 'a' && (*q | 0x20) <= 'z') || (*q >= '0' && *q <= '9') || *q == '_') {
        ++q;
      }
      if (*q == ')') p = q + 1;
    }
  } else if (p[0] == '0' && (p[1] | 0x20) == 'x' &&
             (hex_digit(p[2]) >= 0 || (p[2] == '.' && hex_digit(p[3]) >= 0))) {
    p += 2;
    std::uint64_t mantissa = 0;
    int scale              = 0;  // the binary exponent of the mantissa's last bit
    bool point             = false;
    for (;; ++p) {
      if (*p == '.' && !point) {
        point = true;
        continue;
      }
      const int d = hex_digit(*p);
      if (d < 0) break;
      if (mantissa >> 60 == 0) {
        mantissa = mantissa << 4 | static_cast<unsigned>(d);
        if (point) scale -= 4;
      } else if (!point) {
        scale += 4;  // a digit beyond 64 bits
      }
    }
    if ((*p | 0x20) == 'p') scale += exponent(p);
    value = times_two_to(static_cast<long double>(static_cast<std::int64_t>(mantissa >> 1)) * 2 +
                             static_cast<long double>(mantissa & 1),
                         scale);
  } else {
    std::int64_t mantissa = 0;  // up to 18 digits, below 2^63
    int digits = 0, scale = 0;
    bool point = false, any = false;
    for (;; ++p) {
      if (*p == '.' && !point) {
        point = true;
        continue;
      }
      if (*p < '0' || *p > '9') break;
      any = true;
      if (mantissa == 0 && *p == '0') {  // leading zeros count no digits
        if (point) --scale;
        continue;
      }
      if (digits < 18) {
        mantissa = mantissa * 10 + (*p - '0');
        ++digits;
        if (point) --scale;
      } else if (!point) {
        ++scale;
      }
    }
    if (!any) return {0, text};
    if ((*p | 0x20) == 'e') scale += exponent(p);
    value = static_cast<long double>(mantissa);
    if (mantissa == 0 || scale < -400) {
      value = 0;
    } else if (scale > 400) {
      value = __builtin_infl();
    } else {
      // At the x87's full precision for the while: a gauge runs with it set to double's.
      unsigned short saved, full;
      asm volatile("fnstcw %0" : "=m"(saved));
      full = static_cast<unsigned short>(saved | 0x0300);
      asm volatile("fldcw %0" : : "m"(full));
      value = scale < 0 ? value / power_of_ten(-scale) : value * power_of_ten(scale);
      asm volatile("fldcw %0" : : "m"(saved));
    }
  }
  return {negative ? -value : value, p};
}

}  // namespace gauge::runtime

// The names stdlib.h calls them by: its strtod and strtof are inline functions (which a build
// at -O0 emits into the gauge's own object) that call these, and strtold is this one's alias.
// The file includes no stdlib.h, whose inline definitions would clash.
extern "C" {

double __mingw_strtod(const char* text, char** end) {
  const auto r = gauge::runtime::read_real(text);
  if (end) *end = const_cast<char*>(r.end);
  return static_cast<double>(r.value);
}
float __mingw_strtof(const char* text, char** end) {
  const auto r = gauge::runtime::read_real(text);
  if (end) *end = const_cast<char*>(r.end);
  return static_cast<float>(r.value);
}
long double __mingw_strtold(const char* text, char** end) {
  const auto r = gauge::runtime::read_real(text);
  if (end) *end = const_cast<char*>(r.end);
  return r.value;
}
double atof(const char* text) { return __mingw_strtod(text, nullptr); }

}  // extern "C"
