// What every part of the bench shares: its version, how it prints words, and its two kinds of
// error with their exit codes.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace bench {

// The bench's version, as `gaugebench --version` prints it.
inline constexpr const char* kVersion = "1.0.0";

// An address, identifier or word as the bench prints it: 0x-prefixed hexadecimal.
inline std::string hex(std::uint32_t v) { return fmt::format("{:#x}", v); }

// A bad command line, panel configuration or script: exit code 2. The message is one line
// naming the input and what was expected.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any other failure (a gauge that cannot be had, a module that will not load, a fault, a failed
// expectation): exit code 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure whose lines are on stderr already: exit code 1, nothing more printed.
class Reported : public Failure {
 public:
  Reported() : Failure("reported") {}
};

}  // namespace bench
