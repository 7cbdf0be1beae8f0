// Command-line options that several commands share, each declared once here, so that every
// command names, explains and checks it the same way.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/values.h"
#include "gdbstub.h"

namespace bench {

// A repeatable option that takes exactly one word each time it is given (`--set A=1 --set B=2`
// or `--set=A=1`), so that positionals may follow it.
CLI::Option* one_word_each(CLI::Option* option);

// A whole number from `lo` to `hi`, with a message saying so for anything else.
CLI::Validator whole_number(long lo, long hi);

// `--modules DIR` (repeatable; `--gauges` is the same option): more folders to look for modules.
CLI::Option* add_modules_option(CLI::App& cmd, std::vector<std::string>& dirs);
// `--set TOKEN=VALUE` (repeatable): variables set before the gauges are placed.
CLI::Option* add_set_option(CLI::App& cmd, std::vector<std::string>& sets);
// What render, panel and serve run their gauges with, as given: `--set TOKEN=VALUE`
// (repeatable), `--night`, `--sweep TOKEN=FROM:TO` and `--frames N` (1 to 1000000).
struct RunOptions {
  std::vector<std::string> sets;
  bool night = false;
  std::optional<std::string> sweep;
  std::optional<int> frames;
};
// The same, read: the values checked, the frames 1 when not given.
struct RunSettings {
  std::vector<VariableSetting> sets;
  bool night = false;
  std::optional<SweepSetting> sweep;
  int frames = 1;
};
// Declares the four options into `o`.
void add_run_options(CLI::App& cmd, RunOptions& o);
// Throws UsageError naming the option for a value that does not read.
RunSettings parse_run_options(const RunOptions& o);
// `--param TEXT`: parameter text for a version-700 gauge.
CLI::Option* add_param_option(CLI::App& cmd, std::optional<std::string>& param);
// `--size W[xH]`: a gauge drawn at W (keeping its shape) or W x H pixels.
CLI::Option* add_size_option(CLI::App& cmd, std::string& size);
// `--window NN`: a window of a panel configuration.
CLI::Option* add_window_option(CLI::App& cmd, std::optional<int>& window);
// `-o FILE` (required): .png, or .gif for an animation; - for standard output.
CLI::Option* add_output_option(CLI::App& cmd, std::string& out);
// `--json`.
CLI::Option* add_json_flag(CLI::App& cmd, bool& json);
// `--gdb PORT`: module code runs under gdb-multiarch, which the command waits for on
// 127.0.0.1:PORT (0: a free port) before it first runs module code. The debugger lasts the
// command's run; when the program ends, gdb hears that it exited.
// The debugger lives in `owner`, which the program's main keeps and clears at its end.
CLI::Option* add_gdb_option(CLI::App& cmd);
void own_debugger_in(std::unique_ptr<host::Debugger>* owner);

}  // namespace bench
