// What the bench does with a module, for the module fuzz targets, each step through the bench's
// own functions: check (the module file, when there is one), inspect (its records as JSON and
// as text), list (each gauge placed, run a frame and summed up), and a window of its gauges as
// panel, run and serve have it: placed, run for a few frames, composed by day and by night,
// clicked in the middle of every click area, killed and unloaded.
//
// A module may be refused or reported (host::ModuleError, bench::Failure, bench::UsageError),
// each with a one-line message; any other exception, a message over several lines, a crash, a
// sanitizer report or a run past the time limit is a finding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "host.h"

namespace fuzz {

// A runaway call costs about a millisecond with this limit, not a second.
inline constexpr std::uint64_t kFuzzInstructionLimit = 20'000;

// Loads the module under test into a host. The steps share one host and one load: check's, when
// there is a file, else this one's; between steps every gauge left placed is killed.
using Loader = std::function<host::Module&(host::Simulator&)>;

// Drives the module that `load` gives; `file` is the module file for check, when the module is
// a file as it stands (not changed in memory after loading).
void drive(const Loader& load, const std::optional<std::filesystem::path>& file);

}  // namespace fuzz
