// Measuring gauges: line, function and branch coverage as an lcov tracefile, a profile as folded
// stacks with the hottest functions and lines, and the leak check that the monkey and scripts
// share.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host.h"

namespace bench {

struct MeasureOptions {
  std::string coverage;       // FILE.info: an lcov tracefile of the gauges' source code
  bool coverage_all = false;  // the kit's runtime and the C++ library's lines too
  std::string profile;        // FILE: folded stacks
};
// --coverage FILE.info and --coverage-all; with `profile`, --profile FILE.
void add_measure_options(CLI::App& cmd, MeasureOptions& options, bool profile);
// What the host must gather for them.
host::Measuring measuring_for(const MeasureOptions& options);
// Writes what was asked of the modules loaded now (each file once, its loads' counts summed) and
// prints their summaries on stderr. Throws Failure for a file that cannot be written.
void write_measurements(const MeasureOptions& options, const host::Simulator& sim,
                        const std::vector<host::Module*>& modules);

// Where the instruction at `rva` of the module lies, as profiles name source lines: "FILE:LINE",
// or "MODULE (no line table)" where no debug information covers it. Reads the module's debug
// information on first use.
std::string source_line(const host::Module& module, std::uint32_t rva);
// The largest of the counts, at most `count` of them, the largest first (equal ones by name).
std::vector<std::pair<std::string, std::uint64_t>> largest(
    const std::map<std::string, std::uint64_t>& counts, std::size_t count);

// Lines, functions and branches of one source file, with hit counts.
struct FileCoverage {
  std::map<std::uint32_t, std::uint64_t> lines;  // line to hits
  struct Function {
    std::uint32_t line = 0;
    std::uint64_t hits = 0;
  };
  // By qualified name ("Ring::mean"): its line and calls, the places it was inlined counted as
  // calls.
  std::map<std::string, Function> functions;
  // Each conditional jump, by its line and its place among that line's jumps: how often it ran
  // and how often it jumped. lcov's branch 0 is the jump, branch 1 the fall-through.
  struct Branch {
    std::uint64_t runs = 0, jumped = 0;
  };
  std::map<std::pair<std::uint32_t, std::uint32_t>, Branch> branches;
  // The optimisation the file was compiled with ("-Os"), when any: its lines may merge.
  std::string optimisation;
};
using Coverage = std::map<std::string, FileCoverage>;  // by source file
// Coverage of the modules by source file; files of the kit's runtime and the C++ library only
// with `all`. A module without usable debug information is named on stderr and skipped.
Coverage coverage(const std::vector<host::Module*>& modules, bool all);
// The tracefile text (lcov's format, which genhtml and lcov -a read).
std::string lcov_text(const Coverage& files);
// Adds the hits of `more` to `into`, as lcov -a merges tracefiles: runs in several hosts (check's
// targets, a live panel's reloads) written as one.
void add_coverage(Coverage& into, const Coverage& more);
// Writes the tracefile and prints a summary per source file on stderr. Throws Failure for a file
// that cannot be written.
void write_coverage(const std::string& file, const Coverage& files);

// A heap that grows frame after frame: the kit's runtime heap of each module, read after each
// frame. A finding when its bytes in use rose on each of kLeakFrames frames in a row.
inline constexpr int kLeakFrames = 64;
class LeakWatch {
 public:
  // After a frame: the finding, if a module's heap has now grown on kLeakFrames frames in a row.
  std::optional<std::string> after_frame(const std::vector<host::Module*>& modules);

 private:
  struct Trend {
    std::uint32_t last = 0, first = 0;
    int rises = 0;
  };
  std::map<const host::Module*, Trend> trends_;
};

}  // namespace bench
