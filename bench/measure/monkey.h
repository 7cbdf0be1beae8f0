// The monkey: drives gauges with values a simulator gives and hostile ones, and clicks every
// click area with every button it takes, until a fault, a runaway, a leak or an x87 invalid
// operation; then shrinks the run to the shortest bench script that still shows the finding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/modules.h"
#include "core/panel_config.h"
#include "measure/measure.h"

namespace bench {

// Frames a monkey run takes unless told: about ten seconds on the example panel.
inline constexpr std::uint64_t kMonkeyFrames = 20'000;

struct MonkeyOptions {
  std::vector<PanelGauge> gauges;  // the placements, their modules as paths
  ModuleSearch search;
  std::uint64_t frames = kMonkeyFrames;
  std::uint64_t seed   = 1;
  bool invalid         = true;   // an x87 invalid operation is a finding
  bool progress        = false;  // a progress line on stderr
  MeasureOptions measure;        // coverage of the run, gathered into the result
};

struct MonkeyResult {
  std::uint64_t frames = 0;  // frames run
  std::uint64_t values = 0;  // values set
  std::uint64_t clicks = 0;
  std::optional<std::string> finding;  // the host's or the leak check's message
  std::string script;                  // a script that reproduces it, shrunk; empty when clean
  std::size_t found_lines = 0;         // lines of the run up to the finding, before shrinking
  Coverage coverage;                   // with measure.coverage: the run's, for the caller to write
};

// Runs the monkey. Throws UsageError for a gauge that cannot be placed at all (no such module or
// gauge).
MonkeyResult run_monkey(const MonkeyOptions& options);

// The placements for a target: MODULE!GAUGE, or every gauge of MODULE; each at 0,0.
std::vector<PanelGauge> monkey_target(const std::string& target, const ModuleSearch& search);

}  // namespace bench
