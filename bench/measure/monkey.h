// The monkey: drives gauges with values a simulator gives and hostile ones, and clicks every
// click area with every button it takes, for a number of frames; it notes every distinct fault,
// runaway, leak and x87 invalid conversion, and shrinks the run to each one's own shortest bench
// script.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/modules.h"
#include "core/panel_config.h"
#include "measure/measure.h"

namespace bench {

// Frames a monkey run takes unless told: about ten seconds on the example panel.
inline constexpr std::uint64_t kMonkeyFrames = 20'000;
// Frames plain `check` drives each target for: enough for a heap that grows each frame to show
// (kLeakFrames), well under a second for a module of a few gauges.
inline constexpr std::uint64_t kCheckFrames = 2'000;

struct MonkeyOptions {
  std::vector<PanelGauge> gauges;  // the placements, their modules as paths
  // How the script names each placement's module (script_module_name); empty: as in `gauges`.
  std::vector<std::string> script_modules;
  ModuleSearch search;
  std::uint64_t frames = kMonkeyFrames;
  std::uint64_t seed   = 1;
  bool invalid         = true;   // an x87 invalid conversion is a finding
  bool shrink          = true;   // each finding's script, shrunk; else none
  bool progress        = false;  // a progress line on stderr
  MeasureOptions measure;        // coverage of the run, gathered into the result
};

// One distinct finding: what went wrong where. Two findings are the same when they are of one
// kind at one place (the fault's address and source line, a leaking module).
struct MonkeyFinding {
  std::string kind;                    // "fault", "runaway", "x87 invalid conversion" or "leak"
  std::string message;                 // the host's or the leak check's, one line
  std::vector<std::string> backtrace;  // a fault in module code: its frames, one line each
  std::string script;           // with shrinking: the script that shows it before anything else
  bool reproduces = false;      // whether `script` was replayed to it (else it is the run up to it)
  std::size_t found_lines = 0;  // lines of the run up to the finding, before shrinking
};

struct MonkeyResult {
  std::uint64_t frames = 0;  // frames run
  std::uint64_t values = 0;  // values set
  std::uint64_t clicks = 0;
  std::vector<MonkeyFinding> findings;  // in the order they were met
  Coverage coverage;                    // with measure.coverage: the run's, for the caller to write
};

// Runs the monkey: every frame asked for, or until no gauge runs. A fault ends only the gauge
// that faulted; an x87 invalid conversion ends nothing (the simulator's x87 goes on with the
// integer indefinite).
MonkeyResult run_monkey(const MonkeyOptions& options);

// The placements for a target: MODULE!GAUGE, or every gauge of MODULE; each at 0,0.
std::vector<PanelGauge> monkey_target(const std::string& target, const ModuleSearch& search);

// How a bench script in `script_dir` names `module`, found with `search`, so that it replays there
// and can be kept beside the gauge: its file name when a --modules folder holds it (replayed with
// the same --modules), else its path relative to the script's folder.
std::string script_module_name(const std::filesystem::path& module, const ModuleSearch& search,
                               const std::filesystem::path& script_dir);

}  // namespace bench
