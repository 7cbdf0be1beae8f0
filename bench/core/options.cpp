// Command-line options that several commands share (see options.h).
#include "core/options.h"

#include <cstdio>
#include <memory>

#include "core/bench.h"
#include "core/values.h"
#include "gdbstub.h"

namespace bench {

// A vector option would otherwise go on taking the words after it, positionals included. One value
// per use stops that, and TakeAll gathers the values of repeated uses instead of refusing the
// second one.
CLI::Option* one_word_each(CLI::Option* option) {
  return option->expected(1)->allow_extra_args(false)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
}

// The limits are captured by value because the validator runs at parse time, long after this call
// has returned. CLI11 reads an empty string as acceptance and other text as the error to show; "N"
// is the value's description in the help.
CLI::Validator whole_number(long lo, long hi) {
  return CLI::Validator(
      [lo, hi](std::string& text) -> std::string {
        if (!parse_whole(text, lo, hi)) {
          return "expected a whole number from " + std::to_string(lo) + " to " +
                 std::to_string(hi) + ", got '" + text + "'";
        }
        return {};
      },
      "N");
}

CLI::Option* add_modules_option(CLI::App& cmd, std::vector<std::string>& dirs) {
  return one_word_each(
      cmd.add_option("--modules,--gauges", dirs,
                     "A folder to look for modules in (repeatable; --gauges is the same)"));
}

CLI::Option* add_set_option(CLI::App& cmd, std::vector<std::string>& sets) {
  return one_word_each(cmd.add_option(
      "--set", sets, "Set a variable before the gauges are placed: TOKEN=VALUE (repeatable)"));
}

// CLI11 writes into `o` while it parses, so `o` must outlive the parse. The texts stay unread
// until parse_run_options; only the range of --frames is checked during the parse itself.
void add_run_options(CLI::App& cmd, RunOptions& o) {
  add_set_option(cmd, o.sets);
  cmd.add_flag("--night", o.night,
               "Night lighting: dim the panel bitmap and every element without the bright flag");
  cmd.add_option("--sweep", o.sweep,
                 "TOKEN=FROM:TO: move the variable from FROM on the first frame to TO on the "
                 "last of --frames (with -o OUT.gif or -o -, one picture per frame; serve sweeps "
                 "again and again)");
  cmd.add_option("--frames", o.frames,
                 "Frames to run before drawing, or before serving (default 1); a --sweep spans "
                 "them")
      ->check(whole_number(1, 1'000'000));
}

// Call this after the command line is parsed. An unset `frames` becomes 1 here, and the first text
// that does not read ends the call with its exception, so no partly read settings get out.
RunSettings parse_run_options(const RunOptions& o) {
  RunSettings s{
      .sets = {}, .night = o.night, .sweep = std::nullopt, .frames = o.frames.value_or(1)};
  // The command line's order is kept and repeats of a token are not merged, so `--set A=1 --set
  // A=2` gives two settings.
  for (const auto& text : o.sets) s.sets.push_back(parse_setting(text));
  if (o.sweep) s.sweep = parse_sweep(*o.sweep);
  return s;
}

CLI::Option* add_param_option(CLI::App& cmd, std::optional<std::string>& param) {
  return cmd.add_option("--param", param, "Parameter text for a version-700 gauge");
}

CLI::Option* add_size_option(CLI::App& cmd, std::string& size) {
  return cmd.add_option("--size", size, "Draw at W or WxH pixels (W alone keeps the aspect ratio)");
}

// The range matches the section numbers the panel parser accepts, which have one to three digits.
// `window` stays empty when the option is absent, which keeps "the first window" distinct from
// window 0.
CLI::Option* add_window_option(CLI::App& cmd, std::optional<int>& window) {
  return cmd
      .add_option("--window", window, "The window number NN of [WindowNN] (default: the first)")
      ->check(CLI::Range(0, 999));
}

CLI::Option* add_output_option(CLI::App& cmd, std::string& out) {
  return cmd
      .add_option("-o,--output", out,
                  "The picture to write: OUT.png, or OUT.gif for an animation of every frame "
                  "(- for standard output)")
      ->required();
}

CLI::Option* add_json_flag(CLI::App& cmd, bool& json) {
  return cmd.add_flag("--json", json, "Print JSON instead of text");
}

namespace {
// Points at the caller's unique_ptr and owns nothing itself. It is null until own_debugger_in is
// called.
std::unique_ptr<host::Debugger>* g_debugger_owner = nullptr;
}  // namespace

void own_debugger_in(std::unique_ptr<host::Debugger>* owner) { g_debugger_owner = owner; }

// The callback runs while the command line is parsed, so own_debugger_in must be called before
// that. The range check runs ahead of the callback, so a port outside 0 to 65535 never reaches the
// Debugger.
CLI::Option* add_gdb_option(CLI::App& cmd) {
  return cmd
      .add_option_function<int>(
          "--gdb",
          [](int port) {
            if (!g_debugger_owner) throw UsageError("--gdb: this program keeps no debugger");
            auto& debugger = *g_debugger_owner;
            try {
              debugger = std::make_unique<host::Debugger>(port);
            } catch (const std::exception& e) {
              // Turned into a UsageError so that a port that cannot be used is reported like any
              // other bad option value.
              throw UsageError(e.what());
            }
            // The host gets a plain pointer while the owner keeps the object, so the owner must
            // not be cleared while module code can still run.
            host::set_debugger(debugger.get());
            // Asks the debugger for its port because the option may have been 0. The line goes to
            // stderr, as standard output may be carrying a picture (`-o -`).
            std::fprintf(stderr, "gdb: target remote 127.0.0.1:%d\n", debugger->port());
            std::fflush(stderr);
          },
          "Wait for gdb-multiarch on 127.0.0.1:PORT (0: a free port) and run module code under it")
      ->check(whole_number(0, 65535));
}

}  // namespace bench
