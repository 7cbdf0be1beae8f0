// snprintf and its family for a sanitized module, in place of printf.cpp in the sanitized
// runtime: the same stb_sprintf, and each call tells the bench (sanitizer.h) of what it reads
// and writes before it writes anything, as AddressSanitizer's interceptors check them: the
// format, each string a %s prints (up to its null, or as much of it as the precision takes),
// each int a %n stores, and the characters and the null it writes into the buffer (a first
// pass of stb_sprintf counts them). The bench reports a bad range at the caller's line.
#include <cstdarg>
#include <cstdint>

#include "printf_family.h"
#include "sanitizer.h"

namespace {

using namespace gauge::sanitizer;
using std::size_t;

// The characters of `s` before its null, at most `max`.
size_t length(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

// What `format` reads and stores through its arguments, told: the conversions as stb_sprintf
// reads them (its flags, width, precision and sizes), each argument taken as it takes it.
void tell_arguments(const char* format, va_list args) {
  reads(format, length(format, static_cast<size_t>(-1)) + 1);
  for (const char* f = format; *f;) {
    if (*f++ != '%') continue;
    while (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '\'' || *f == '$' || *f == '_')
      ++f;
    if (*f == '0') ++f;
    if (*f == '*') {
      static_cast<void>(va_arg(args, std::uint32_t));
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') ++f;
    }
    long precision = -1;
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        precision = static_cast<std::int32_t>(va_arg(args, std::uint32_t));
        ++f;
      } else {
        precision = 0;
        for (; *f >= '0' && *f <= '9'; ++f) precision = precision * 10 + (*f - '0');
      }
    }
    bool wide = false;  // a 64-bit integer
    switch (*f) {
      case 'h':
        if (*++f == 'h') ++f;
        break;
      case 'l':
        if (*++f == 'l') {
          wide = true;
          ++f;
        }
        break;
      case 'j':
      case 'z':
      case 't':
        ++f;
        break;
      case 'I':
        if ((f[1] == '6' && f[2] == '4') || (f[1] == '3' && f[2] == '2')) {
          wide = f[1] == '6';
          f += 3;
        } else {
          ++f;
        }
        break;
      default:
        break;
    }
    switch (*f) {
      case 's': {
        const char* s = va_arg(args, const char*);
        if (!s) break;  // printed as "null"
        const size_t most =
            precision >= 0 ? static_cast<size_t>(precision) : static_cast<size_t>(-1);
        const size_t n = length(s, most);
        reads(s, n < most ? n + 1 : most);
        break;
      }
      case 'n':
        writes(va_arg(args, int*), sizeof(int));
        break;
      case 'c':
        static_cast<void>(va_arg(args, int));
        break;
      case 'a':
      case 'A':
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        static_cast<void>(va_arg(args, double));
        break;
      case 'b':
      case 'B':
      case 'o':
      case 'p':
      case 'x':
      case 'X':
      case 'u':
      case 'i':
      case 'd':
        if (wide && *f != 'p')
          static_cast<void>(va_arg(args, std::uint64_t));
        else
          static_cast<void>(va_arg(args, std::uint32_t));
        break;
      default:  // '%' and what stb_sprintf prints as it stands: no argument
        break;
    }
    if (*f) ++f;
  }
}

// How many characters `format` makes, as stb_sprintf counts them.
int count(const char* format, va_list args) { return stbsp_vsnprintf(nullptr, 0, format, args); }

}  // namespace

extern "C" {

int vsnprintf(char* buf, std::size_t n, const char* format, va_list args) {
  va_list told, counted;
  va_copy(told, args);
  tell_arguments(format, told);
  va_end(told);
  if (n == 0) return count(format, args);  // counts only
  va_copy(counted, args);
  const int made = count(format, counted);
  va_end(counted);
  writes(buf, (static_cast<size_t>(made) < n ? static_cast<size_t>(made) : n - 1) + 1);
  return stbsp_vsnprintf(buf, clamp(n), format, args);
}
int vsprintf(char* buf, const char* format, va_list args) {
  va_list told, counted;
  va_copy(told, args);
  tell_arguments(format, told);
  va_end(told);
  va_copy(counted, args);
  writes(buf, static_cast<size_t>(count(format, counted)) + 1);
  va_end(counted);
  return stbsp_vsprintf(buf, format, args);
}

}  // extern "C"
