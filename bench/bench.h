// Shared pieces of the gaugebench commands.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace CLI {
class App;
}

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

// Any other failure (a module that will not load, a fault, a failed expectation): exit code 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Each command adds itself to the program: its options and the function that runs it.
void add_render_command(CLI::App& app);
void add_panel_command(CLI::App& app);
void add_list_command(CLI::App& app);
void add_inspect_command(CLI::App& app);
void add_click_command(CLI::App& app);
void add_run_command(CLI::App& app);
void add_check_command(CLI::App& app);
void add_new_command(CLI::App& app);
void add_serve_command(CLI::App& app);

}  // namespace bench
