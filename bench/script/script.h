// Bench scripts: a small text format that places gauges, drives variables, runs frames,
// clicks, and checks events, variables and shown values (see bench/SCRIPTS.md).
//
// The parser (parse.cpp) knows nothing of modules or of the emulator, so it builds and runs
// anywhere; the runner (run.cpp) drives the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/panel_config.h"

namespace bench {

// A gauge placed by a script: MODULE!GAUGE, x, y[, w[, h]][, parameter text].
// A place line: the panel configuration's gauge-line form.
using ScriptPlacement = PanelGauge;

// What a rule does to a variable when its event is sent.
enum class RuleAction { toggle, set, add };

struct ScriptRule {
  std::uint32_t event  = 0;
  RuleAction action    = RuleAction::set;
  std::uint32_t token  = 0;
  double amount        = 0;      // set: the value; add: the step
  bool use_event_value = false;  // set/add take the event's value instead of `amount`
};

// The variable's new value when the rule's event is sent with `event_value`.
inline double rule_result(const ScriptRule& rule, double current, std::uint32_t event_value) {
  const double amount = rule.use_event_value ? static_cast<double>(event_value) : rule.amount;
  switch (rule.action) {
    case RuleAction::toggle:
      return current != 0 ? 0.0 : 1.0;
    case RuleAction::set:
      return amount;
    case RuleAction::add:
      return current + amount;
  }
  return current;
}

enum class ScriptOp {
  place,            // placement
  set,              // token = number
  ramp,             // token from number to number2 over count frames
  frames,           // run count frames
  click,            // gauge (may be empty), x, y
  expect_event,     // event [with value], consumes the log up to the match
  expect_no_event,  // event or any (has_event), empties the log window
  expect_count,     // count events [with id event] in the log window, empties it
  expect_var,       // token == number within tolerance
  expect_shown,     // gauge, element, number within tolerance; axis x for shown_x
  expect_log,       // a logged line holding text, consumes the lines up to the match
  render,           // path
  rule,             // rule
  kill,             // gauge (may be empty)
};

struct ScriptCommand {
  ScriptOp op = ScriptOp::frames;
  int line    = 0;
  ScriptPlacement placement;
  ScriptRule rule;
  std::string gauge;  // a placed gauge's name; empty means the only (or last) one
  std::string path;
  std::string text;  // expect log: what the line holds
  std::uint32_t token = 0;
  std::uint32_t event = 0;
  bool has_event      = false;
  std::optional<std::uint32_t> value;  // expected event value
  double number       = 0;
  double number2      = 0;
  double tolerance    = 1e-6;
  std::uint64_t count = 0;
  int x = 0, y = 0;
  std::size_t element = 0;
  bool axis_x         = false;
};

struct Script {
  std::string file;
  std::vector<ScriptCommand> commands;
};

// Largest frame count one command may run, so a typing slip cannot hang the bench.
inline constexpr std::uint64_t kMaxScriptFrames = 100'000;

// Parses a script; `file` names it in messages. Throws UsageError "FILE:LINE: ..." at the first
// malformed line.
Script parse_script(std::string_view text, const std::string& file);

// Runs the script file (- for standard input), its modules looked up beside it, then in each of
// `module_dirs`. Throws UsageError for a script that cannot be read, Failure for one that fails.
void run_script(const std::string& file, const std::vector<std::string>& module_dirs);

}  // namespace bench
