// The C library's text-to-integer conversions.
#define __CRT__NO_INLINE
#include <climits>
#include <cstdlib>
#include <type_traits>

#include "number.h"

namespace gauge::runtime {

namespace {

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Above the largest base, 36, so any other character, the terminator included, ends the digit
  // loop.
  return 99;
}

}  // namespace

// Reads blanks, a sign, a base prefix and digits into a magnitude with a separate sign. `end`
// stays at `text` when the base is invalid or no digit is found.
Integer read_integer(const char* text, int base) {
  Integer out{0, false, false, text};
  if (base < 0 || base == 1 || base > 36) return out;
  const char* p = text;
  while (space(*p)) ++p;
  if (*p == '+' || *p == '-') out.negative = *p++ == '-';
  // The prefix counts only with a hex digit after it: "0xg" reads as 0 and ends at the x.
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      digit(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = *p == '0' ? 8 : 10;
  }
  const char* first = p;
  for (; digit(*p) < base; ++p) {
    std::uint64_t next;
    // Once the magnitude overflows it stays at the 64-bit maximum, since multiplying that by any
    // base of 2 or more overflows again. The loop still runs on, so `end` lands after the last
    // digit.
    if (__builtin_mul_overflow(out.magnitude, static_cast<unsigned>(base), &next) ||
        __builtin_add_overflow(next, static_cast<unsigned>(digit(*p)), &next)) {
      out.overflow = true;
      next         = ~std::uint64_t{0};
    }
    out.magnitude = next;
  }
  if (p != first) out.end = p;
  return out;
}

}  // namespace gauge::runtime

namespace {

using gauge::runtime::read_integer;

// The integer, clamped to [-negative_limit, positive_limit] as the C library clamps it.
template <class T>
T clamped(const char* text, char** end, int base, std::uint64_t positive_limit,
          std::uint64_t negative_limit) {
  const auto n = read_integer(text, base);
  if (end) *end = const_cast<char*>(n.end);
  if (n.negative) {
    if (n.overflow || n.magnitude > negative_limit) {
      // For a signed 32-bit long, "-2147483649" exceeds the limit 2147483648 and gives
      // -2147483648. An unsigned type gives its maximum here, despite the minus sign.
      return static_cast<T>(std::is_signed_v<T> ? 0 - negative_limit : positive_limit);
    }
    // The negation wraps in 64 bits and the cast keeps the low ones: "-1" read as a 32-bit
    // unsigned long gives 4294967295.
    return static_cast<T>(0 - n.magnitude);
  }
  return static_cast<T>(n.overflow || n.magnitude > positive_limit ? positive_limit : n.magnitude);
}

}  // namespace

extern "C" {

long strtol(const char* text, char** end, int base) {
  // The negative limit is one larger, because two's complement reaches one further below zero than
  // above it.
  return clamped<long>(text, end, base, LONG_MAX, std::uint64_t{LONG_MAX} + 1);
}
// An unsigned conversion negates a negative number, as the C library does.
unsigned long strtoul(const char* text, char** end, int base) {
  return clamped<unsigned long>(text, end, base, ULONG_MAX, ULONG_MAX);
}
long long strtoll(const char* text, char** end, int base) {
  return clamped<long long>(text, end, base, LLONG_MAX, std::uint64_t{LLONG_MAX} + 1);
}
unsigned long long strtoull(const char* text, char** end, int base) {
  return clamped<unsigned long long>(text, end, base, ULLONG_MAX, ULLONG_MAX);
}
int atoi(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }
long atol(const char* text) { return strtol(text, nullptr, 10); }
long long atoll(const char* text) { return strtoll(text, nullptr, 10); }

}  // extern "C"
