// What printf.cpp and its sanitized stand-in checked_printf.cpp share: stb_sprintf (public
// domain, from Debian's libstb-dev), which formats doubles itself and needs neither the heap nor
// libm, and the C library's variadic forms over the file's own vsnprintf and vsprintf, with the
// __mingw_ names the C library's stdio.h routes C++ calls through. Included by that one file of
// the two that a runtime is built from.
#pragma once

#include <cstdarg>
#include <cstddef>

#define STB_SPRINTF_IMPLEMENTATION
#define STB_SPRINTF_STATIC
#define STB_SPRINTF_NOUNALIGNED
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wunused-function"
#include "stb_sprintf.h"
#pragma GCC diagnostic pop

namespace {
// A buffer's size as stb_sprintf takes it.
int clamp(std::size_t n) { return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n); }
}  // namespace

extern "C" {

int vsnprintf(char* buf, std::size_t n, const char* format, va_list args);
int vsprintf(char* buf, const char* format, va_list args);

int snprintf(char* buf, std::size_t n, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = vsnprintf(buf, n, format, args);
  va_end(args);
  return written;
}
int sprintf(char* buf, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = vsprintf(buf, format, args);
  va_end(args);
  return written;
}

int __mingw_vsnprintf(char* buf, std::size_t n, const char* format, va_list args)
    __attribute__((alias("vsnprintf")));
int __mingw_vsprintf(char* buf, const char* format, va_list args)
    __attribute__((alias("vsprintf")));
int __mingw_snprintf(char* buf, std::size_t n, const char* format, ...)
    __attribute__((alias("snprintf")));
int __mingw_sprintf(char* buf, const char* format, ...) __attribute__((alias("sprintf")));

}  // extern "C"
