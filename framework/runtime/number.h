// Reading numbers from text, shared by strtol and its kin, strtod and its kin, and sscanf.
#pragma once

#include <cstdint>

namespace gauge::runtime {

// An integer in `base` (0: decimal, 0x hexadecimal or 0 octal, as the text says) after any
// white space and a sign. `end` is where the number ends, `text` when there is none. The
// magnitude saturates at 2^64 - 1, and `overflow` says so.
struct Integer {
  std::uint64_t magnitude;
  bool negative, overflow;
  const char* end;
};
Integer read_integer(const char* text, int base);

// A floating-point number after any white space: decimal with an exponent, hexadecimal with a
// binary exponent (0x1.8p3), inf, infinity or nan, with a sign, at the x87's precision.
struct Real {
  long double value;
  const char* end;  // `text` when there is no number
};
Real read_real(const char* text);

inline bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace gauge::runtime
