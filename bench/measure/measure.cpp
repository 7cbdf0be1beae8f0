// Coverage, profiles and the leak check (see measure.h).
#include "measure/measure.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/bench.h"
#include "measure/flame_graph.h"
#include "symbols.h"

namespace bench {

// Turns the host's counts into an lcov tracefile, a profile and summaries on stderr. The options
// decide through measuring_for what the host gathers, and write_measurements later writes the
// matching outputs. Coverage and the profile's hottest lists both start from by_file, which sums
// the loads of one module file, and then map addresses to source through the module's symbols.
// LeakWatch works apart from these, comparing heap sizes from one frame to the next.
void add_measure_options(CLI::App& cmd, MeasureOptions& o, bool profile) {
  cmd.add_option("--coverage", o.coverage,
                 "Write the gauges' line coverage to FILE.info (lcov's format; genhtml reads it) "
                 "and a summary per source file on stderr");
  cmd.add_flag("--coverage-all", o.coverage_all,
               "Cover the kit's runtime and the C++ library's lines too");
  if (profile) {
    cmd.add_option("--profile", o.profile,
                   "Write folded stacks (flame-graph tools read them) to FILE, or a flame graph "
                   "to FILE.svg, and print the hottest functions and source lines");
  }
}

host::Measuring measuring_for(const MeasureOptions& o) {
  host::Measuring m;
  // Both outputs need the address counts: coverage for its lines and functions, the profile for
  // its hottest lists. Jumps serve coverage alone, and stacks the profile alone.
  m.addresses    = !o.coverage.empty() || !o.profile.empty();
  m.branches     = !o.coverage.empty();
  m.stacks       = !o.profile.empty();
  m.instructions = !o.profile.empty();
  return m;
}

namespace {

// Each module file once, with the instructions' hits and the jumps taken of all its loads summed.
struct ModuleHits {
  // The first load met of the file, not owned; its symbols are used for the summed counts of all
  // loads.
  host::Module* module = nullptr;
  std::vector<std::uint64_t> hits, taken;
};

// Adds over the shorter length, so a load with an empty count vector changes nothing.
void add_counts(std::vector<std::uint64_t>& into, const std::vector<std::uint64_t>& more) {
  for (std::size_t k = 0; k < more.size() && k < into.size(); ++k) into[k] += more[k];
}

std::vector<ModuleHits> by_file(const std::vector<host::Module*>& modules) {
  std::vector<ModuleHits> out;
  for (host::Module* m : modules) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const ModuleHits& h) { return h.module->file() == m->file(); });
    if (it == out.end()) {
      // Sized to the image, so both vectors are indexed by the address relative to the module's
      // start, and an address that never ran reads 0.
      const std::vector<std::uint64_t> zeros(m->image_size(), 0);
      out.push_back({m, zeros, zeros});
      // push_back may have moved the storage, so the iterator is taken anew.
      it = out.end() - 1;
    }
    add_counts(it->hits, m->hits());
    add_counts(it->taken, m->taken());
  }
  return out;
}

// The optimisation the author's own code of a module was compiled with, if any.
std::string authors_optimisation(const host::Symbols& symbols) {
  // The first matching unit decides; a module built with mixed options reports just that one.
  for (const auto& unit : symbols.compile_units()) {
    if (!unit.optimisation.empty() && !host::kit_or_library_source(unit.path))
      return unit.optimisation;
  }
  return {};
}

void write_file(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  // Flushing brings out write errors still held in the buffer. A file that could not be opened
  // fails here too, so this one test covers both.
  if (!out.flush()) throw Failure(fmt::format("{}: cannot be written", file));
}

void write_profile(const std::string& file, const host::Simulator& sim,
                   const std::vector<host::Module*>& modules) {
  std::string folded;
  std::uint64_t total = 0;
  const auto stacks   = sim.folded_stacks();
  for (const auto& [stack, count] : stacks) {
    folded += fmt::format("{} {}\n", stack, count);
    total += count;
  }
  // The ending is compared exactly, so "out.SVG" gets folded stacks.
  const bool svg = file.ends_with(".svg");
  write_file(file, svg ? flame_graph_svg(stacks, "Instructions by call stack") : folded);
  std::map<std::string, std::uint64_t> functions, lines;
  for (const auto& m : by_file(modules)) {
    const host::Symbols* symbols = m.module->symbols();
    for (std::uint32_t rva = 0; rva < m.hits.size(); ++rva) {
      // Addresses with no hits are passed over before the symbol lookup, which leaves the lookups
      // to code that ran.
      if (!m.hits[rva]) continue;
      const auto place         = symbols ? symbols->place(rva) : std::nullopt;
      const std::string module = m.module->file().filename().string();
      if (!place) {
        // Code without a place still counts among the functions, under its module's name, but adds
        // no source line.
        functions[module + " (no line table)"] += m.hits[rva];
        continue;
      }
      functions[place->function.empty() ? module : place->function] += m.hits[rva];
      lines[fmt::format("{}:{}", place->file, place->line)] += m.hits[rva];
    }
  }
  std::fprintf(stderr, "profile: %llu instructions; %s in %s\n",
               static_cast<unsigned long long>(total), svg ? "a flame graph" : "folded stacks",
               file.c_str());
  // Shares are taken of the total over the stacks, while the counts listed come from the address
  // hits. A total of zero prints 0.0% instead of dividing by it.
  auto hottest = [&](const char* title, const std::map<std::string, std::uint64_t>& counts) {
    std::fprintf(stderr, "hottest %s:\n", title);
    for (const auto& [name, n] : largest(counts, 10)) {
      std::fprintf(
          stderr, "%s\n",
          fmt::format("  {:5.1f}%  {:>12}  {}",
                      total ? 100.0 * static_cast<double>(n) / static_cast<double>(total) : 0.0, n,
                      name)
              .c_str());
    }
  };
  hottest("functions", functions);
  hottest("source lines", lines);
}

}  // namespace

std::string source_line(const host::Module& module, std::uint32_t rva) {
  const host::Symbols* symbols = module.symbols();
  const auto place             = symbols ? symbols->place(rva) : std::nullopt;
  return place ? fmt::format("{}:{}", place->file, place->line)
               : module.file().filename().string() + " (no line table)";
}

std::vector<std::pair<std::string, std::uint64_t>> largest(
    const std::map<std::string, std::uint64_t>& counts, std::size_t count) {
  std::vector<std::pair<std::string, std::uint64_t>> sorted(counts.begin(), counts.end());
  // The map hands over its entries in name order and the stable sort keeps that order for equal
  // counts: b=5, a=5, c=9 comes out as c, a, b.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (sorted.size() > count) sorted.resize(count);
  return sorted;
}

Coverage coverage(const std::vector<host::Module*>& modules, bool all) {
  Coverage files;
  for (const auto& m : by_file(modules)) {
    const host::Symbols* symbols = m.module->symbols();
    if (!symbols) {
      std::fprintf(stderr, "coverage: %s: no line table: %s\n",
                   m.module->file().filename().string().c_str(),
                   m.module->symbols_problem().empty() ? "no .debug file beside it"
                                                       : m.module->symbols_problem().c_str());
      continue;
    }
    // Addresses from the debug information are checked against the counts, and one beyond them
    // reads as 0.
    auto count = [](const std::vector<std::uint64_t>& counts, std::uint32_t rva) {
      return rva < counts.size() ? counts[rva] : 0;
    };
    const std::string optimisation = authors_optimisation(*symbols);
    // A line's hits: how often the code of its most-run row was entered (its first instruction
    // ran; a repeated string instruction counts once per repetition, so later ones would
    // mislead).
    const auto rows = symbols->lines();
    for (const auto& row : rows) {
      if (!all && host::kit_or_library_source(row.path)) continue;
      FileCoverage& file = files[row.path];
      auto& line         = file.lines[row.line];
      line               = std::max(line, count(m.hits, row.begin));
      if (!optimisation.empty()) file.optimisation = optimisation;
    }
    // Each conditional jump on the line of the row that holds it, numbered along the line.
    std::map<std::pair<std::string, std::uint32_t>, std::uint32_t> jumps_on_line;
    for (const std::uint32_t jump : symbols->conditional_jumps()) {
      // Finds the first row that begins after the jump, then steps back to the one before it. With
      // rows beginning at 0x10 and 0x20, a jump at 0x24 lands on the second, and is skipped if
      // that row ends at or before 0x24. This needs the rows sorted by their beginnings.
      auto row = std::upper_bound(rows.begin(), rows.end(), jump,
                                  [](std::uint32_t rva, const auto& r) { return rva < r.begin; });
      if (row == rows.begin() || jump >= (--row)->end) continue;
      if (!all && host::kit_or_library_source(row->path)) continue;
      // The first jump kept on a line gets number 0, the next 1. add_coverage matches branches by
      // line and number, so the numbering must come out alike for the runs it merges.
      const std::uint32_t block                     = jumps_on_line[{row->path, row->line}]++;
      files[row->path].branches[{row->line, block}] = {count(m.hits, jump), count(m.taken, jump)};
    }
    for (const auto& f : symbols->functions()) {
      if (f.path.empty() || (!all && host::kit_or_library_source(f.path))) continue;
      // lcov's readers take a function's name up to its first comma.
      std::string name = f.qualified_name;
      std::replace(name.begin(), name.end(), ',', ';');
      auto& function = files[f.path].functions[name];
      // One name can have several entries: the function's own code and the places it was inlined.
      // An entry that is not inlined sets the line; an inlined one sets it only while none is
      // known. The hits of all of them are summed.
      if (!f.inlined || function.line == 0) function.line = f.line;
      function.hits += count(m.hits, f.entry);
    }
  }
  return files;
}

namespace {

// How many of a file's lines, functions and sides of jumps ran at least once.
struct Hit {
  std::size_t lines = 0, functions = 0, sides = 0;
};
Hit hit(const FileCoverage& file) {
  Hit n;
  for (const auto& [line, hits] : file.lines) n.lines += hits > 0;
  for (const auto& [name, f] : file.functions) n.functions += f.hits > 0;
  // Each jump has two sides. One that ran 5 times and jumped 5 times counts 1, one that jumped 2
  // of 5 counts 2, and one that never ran counts 0.
  for (const auto& [at, b] : file.branches) n.sides += (b.jumped > 0) + (b.runs > b.jumped);
  return n;
}

}  // namespace

std::string lcov_text(const Coverage& files) {
  std::string out;
  for (const auto& [path, file] : files) {
    const Hit n = hit(file);
    out += "TN:\nSF:" + path + "\n";
    for (const auto& [name, f] : file.functions) out += fmt::format("FN:{},{}\n", f.line, name);
    for (const auto& [name, f] : file.functions) out += fmt::format("FNDA:{},{}\n", f.hits, name);
    out += fmt::format("FNF:{}\nFNH:{}\n", file.functions.size(), n.functions);
    for (const auto& [at, b] : file.branches) {
      // A jump that never ran has neither side counted: "-".
      auto side = [&](std::uint64_t k) { return b.runs ? std::to_string(k) : std::string("-"); };
      // The fall-through count is what remains of the runs: 5 runs with 2 jumps write 2 for branch
      // 0 and 3 for branch 1.
      out += fmt::format("BRDA:{},{},0,{}\nBRDA:{},{},1,{}\n", at.first, at.second, side(b.jumped),
                         at.first, at.second, side(b.runs - b.jumped));
    }
    out += fmt::format("BRF:{}\nBRH:{}\n", 2 * file.branches.size(), n.sides);
    for (const auto& [line, hits] : file.lines) out += fmt::format("DA:{},{}\n", line, hits);
    out += fmt::format("LF:{}\nLH:{}\nend_of_record\n", file.lines.size(), n.lines);
  }
  return out;
}

// Hits are summed here, even for lines, where coverage takes the greatest row, because each side
// comes from a separate run. Files, lines and functions known to one side alone are kept.
void add_coverage(Coverage& into, const Coverage& more) {
  for (const auto& [path, file] : more) {
    FileCoverage& sum = into[path];
    for (const auto& [line, hits] : file.lines) sum.lines[line] += hits;
    for (const auto& [name, f] : file.functions) {
      auto& function = sum.functions[name];
      function.line  = f.line;
      function.hits += f.hits;
    }
    for (const auto& [at, b] : file.branches) {
      auto& branch = sum.branches[at];
      branch.runs += b.runs;
      branch.jumped += b.jumped;
    }
    // A run without a known optimisation leaves the one recorded earlier in place.
    if (!file.optimisation.empty()) sum.optimisation = file.optimisation;
  }
}

void write_coverage(const std::string& file, const Coverage& files) {
  write_file(file, lcov_text(files));
  // A set, so the note on optimisation is printed once for each distinct setting and not once per
  // file.
  std::set<std::string> optimised;
  for (const auto& [path, f] : files) {
    const Hit n = hit(f);
    std::fprintf(stderr,
                 "coverage: %s: lines %zu of %zu, functions %zu of %zu, branches %zu of %zu\n",
                 path.c_str(), n.lines, f.lines.size(), n.functions, f.functions.size(), n.sides,
                 2 * f.branches.size());
    if (!f.optimisation.empty() && !host::kit_or_library_source(path))
      optimised.insert(f.optimisation);
  }
  for (const auto& o : optimised) {
    std::fprintf(stderr,
                 "coverage: built with %s: lines may merge and small inlined functions leave no "
                 "code of their own; build Debug for exact line coverage\n",
                 o.c_str());
  }
}

void write_measurements(const MeasureOptions& o, const host::Simulator& sim,
                        const std::vector<host::Module*>& modules) {
  if (!o.coverage.empty()) write_coverage(o.coverage, coverage(modules, o.coverage_all));
  if (!o.profile.empty()) write_profile(o.profile, sim, modules);
}

std::optional<std::string> LeakWatch::after_frame(const std::vector<host::Module*>& modules) {
  for (host::Module* m : modules) {
    const auto in_use = m->heap_in_use();
    // A module that reports no heap figure is passed over, and its trend stays as it was.
    if (!in_use) continue;
    // The first reading of a module is only a baseline. A finding therefore needs kLeakFrames
    // rises after it, 65 readings at the earliest.
    auto [it, added] = trends_.try_emplace(m, Trend{*in_use, *in_use, 0});
    Trend& t         = it->second;
    if (added) continue;
    if (*in_use > t.last) {
      // Keeps the size from just before the streak: readings of 100, 100, 120 and 130 give a first
      // of 100 and two rises.
      if (t.rises == 0) t.first = t.last;
      ++t.rises;
    } else {
      // An equal or smaller size breaks the streak, so a heap that grows only on every other frame
      // is never reported.
      t.rises = 0;
    }
    t.last = *in_use;
    // The count starts over after a finding, so a heap that keeps growing is reported again after
    // another kLeakFrames rises. Returning here leaves the later modules unread for this frame;
    // their next reading is compared with the one before it.
    if (t.rises >= kLeakFrames) {
      t.rises = 0;  // said once; the modules after it get their turn
      return fmt::format(
          "{}: leak: the heap grew on each of the last {} frames, from {} to {} bytes in use",
          m->file().filename().string(), kLeakFrames, t.first, t.last);
    }
  }
  return std::nullopt;
}

}  // namespace bench
