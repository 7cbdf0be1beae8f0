// Command-line options that several commands share, declared the same way everywhere.
#pragma once

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "gdbstub.h"

namespace bench {

// A repeatable option that takes exactly one word each time it is given (`--set A=1 --set B=2`
// or `--set=A=1`), so that positionals may follow it.
inline CLI::Option* one_word_each(CLI::Option* option) {
  return option->expected(1)->allow_extra_args(false)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
}

// `--modules DIR` (repeatable; `--gauges` is the same option): more folders to look for modules.
inline CLI::Option* add_modules_option(CLI::App& cmd, std::vector<std::string>& dirs) {
  return one_word_each(
      cmd.add_option("--modules,--gauges", dirs,
                     "A folder to look for modules in (repeatable; --gauges is the same)"));
}

// A whole number from `lo` to `hi`, with a message saying so for anything else.
inline CLI::Validator whole_number(long lo, long hi) {
  return CLI::Validator(
      [lo, hi](std::string& text) -> std::string {
        long v         = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v < lo ||
            v > hi) {
          return "expected a whole number from " + std::to_string(lo) + " to " +
                 std::to_string(hi) + ", got '" + text + "'";
        }
        return {};
      },
      "N");
}

// `--gdb PORT`: module code runs under gdb-multiarch, which the command waits for on
// 127.0.0.1:PORT (0: a free port) before it first runs module code. The debugger lasts the
// command's run; when the program ends, gdb hears that it exited.
inline CLI::Option* add_gdb_option(CLI::App& cmd) {
  static std::unique_ptr<host::Debugger> debugger;
  return cmd
      .add_option_function<int>(
          "--gdb",
          [](int port) {
            try {
              debugger = std::make_unique<host::Debugger>(port);
            } catch (const std::exception& e) {
              throw UsageError(e.what());
            }
            host::set_debugger(debugger.get());
            std::fprintf(stderr, "gdb: target remote 127.0.0.1:%d\n", debugger->port());
            std::fflush(stderr);
          },
          "Wait for gdb-multiarch on 127.0.0.1:PORT (0: a free port) and run module code under it")
      ->check(whole_number(0, 65535));
}

}  // namespace bench
