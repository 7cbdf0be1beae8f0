// Coverage, profiles and the leak check (see measure.h).
#include "measure/measure.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/bench.h"
#include "symbols.h"

namespace bench {

void add_measure_options(CLI::App& cmd, MeasureOptions& o, bool profile) {
  cmd.add_option("--coverage", o.coverage,
                 "Write the gauges' line coverage to FILE.info (lcov's format; genhtml reads it) "
                 "and a summary per source file on stderr");
  cmd.add_flag("--coverage-all", o.coverage_all,
               "Cover the kit's runtime and the C++ library's lines too");
  if (profile) {
    cmd.add_option("--profile", o.profile,
                   "Write folded stacks (flame-graph tools read them) to FILE and print the "
                   "hottest functions and source lines");
  }
}

host::Measuring measuring_for(const MeasureOptions& o) {
  host::Measuring m;
  m.addresses    = !o.coverage.empty() || !o.profile.empty();
  m.stacks       = !o.profile.empty();
  m.instructions = !o.profile.empty();
  return m;
}

namespace {

// Each module file once, with the instructions' hits of all its loads summed.
struct ModuleHits {
  host::Module* module = nullptr;
  std::vector<std::uint64_t> hits;
};

std::vector<ModuleHits> by_file(const std::vector<host::Module*>& modules) {
  std::vector<ModuleHits> out;
  for (host::Module* m : modules) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const ModuleHits& h) { return h.module->file() == m->file(); });
    if (it == out.end()) {
      out.push_back({m, std::vector<std::uint64_t>(m->image_size(), 0)});
      it = out.end() - 1;
    }
    const auto& hits = m->hits();
    for (std::size_t k = 0; k < hits.size() && k < it->hits.size(); ++k) it->hits[k] += hits[k];
  }
  return out;
}

void write_file(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out.flush()) throw Failure(fmt::format("{}: cannot be written", file));
}

void write_profile(const std::string& file, const host::Simulator& sim,
                   const std::vector<host::Module*>& modules) {
  std::string folded;
  std::uint64_t total = 0;
  for (const auto& [stack, count] : sim.folded_stacks()) {
    folded += fmt::format("{} {}\n", stack, count);
    total += count;
  }
  write_file(file, folded);
  std::map<std::string, std::uint64_t> functions, lines;
  for (const auto& m : by_file(modules)) {
    const host::Symbols* symbols = m.module->symbols();
    for (std::uint32_t rva = 0; rva < m.hits.size(); ++rva) {
      if (!m.hits[rva]) continue;
      const auto place         = symbols ? symbols->place(rva) : std::nullopt;
      const std::string module = m.module->file().filename().string();
      if (!place) {
        functions[module + " " + hex(m.module->base() + rva)] += m.hits[rva];
        continue;
      }
      functions[place->function.empty() ? module : place->function] += m.hits[rva];
      lines[fmt::format("{}:{}", place->file, place->line)] += m.hits[rva];
    }
  }
  std::fprintf(stderr, "profile: %llu instructions; folded stacks in %s\n",
               static_cast<unsigned long long>(total), file.c_str());
  auto hottest = [&](const char* title, const std::map<std::string, std::uint64_t>& counts) {
    std::vector<std::pair<std::uint64_t, std::string>> sorted;
    for (const auto& [name, n] : counts) sorted.emplace_back(n, name);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::fprintf(stderr, "hottest %s:\n", title);
    for (std::size_t k = 0; k < sorted.size() && k < 10; ++k) {
      std::fprintf(stderr, "%s\n",
                   fmt::format("  {:5.1f}%  {:>12}  {}",
                               total ? 100.0 * static_cast<double>(sorted[k].first) /
                                           static_cast<double>(total)
                                     : 0.0,
                               sorted[k].first, sorted[k].second)
                       .c_str());
    }
  };
  hottest("functions", functions);
  hottest("source lines", lines);
}

}  // namespace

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
    // A line's hits: how often the code of its most-run row was entered (its first instruction
    // ran; a repeated string instruction counts once per repetition, so later ones would
    // mislead).
    for (const auto& row : symbols->lines()) {
      if (!all && host::kit_or_library_source(row.path)) continue;
      const std::uint64_t hits = row.begin < m.hits.size() ? m.hits[row.begin] : 0;
      auto& line               = files[row.path].lines[row.line];
      line                     = std::max(line, hits);
    }
    for (const auto& f : symbols->functions()) {
      if (f.path.empty() || (!all && host::kit_or_library_source(f.path))) continue;
      auto& function = files[f.path].functions[f.name];
      function.line  = f.line;
      if (f.entry < m.hits.size()) function.hits += m.hits[f.entry];
    }
  }
  return files;
}

std::string lcov_text(const Coverage& files) {
  std::string out;
  for (const auto& [path, file] : files) {
    out += "TN:\nSF:" + path + "\n";
    std::size_t hit = 0;
    for (const auto& [name, f] : file.functions) out += fmt::format("FN:{},{}\n", f.line, name);
    for (const auto& [name, f] : file.functions) {
      out += fmt::format("FNDA:{},{}\n", f.hits, name);
      hit += f.hits > 0;
    }
    out += fmt::format("FNF:{}\nFNH:{}\n", file.functions.size(), hit);
    hit = 0;
    for (const auto& [line, hits] : file.lines) {
      out += fmt::format("DA:{},{}\n", line, hits);
      hit += hits > 0;
    }
    out += fmt::format("LF:{}\nLH:{}\nend_of_record\n", file.lines.size(), hit);
  }
  return out;
}

void add_coverage(Coverage& into, const Coverage& more) {
  for (const auto& [path, file] : more) {
    FileCoverage& sum = into[path];
    for (const auto& [line, hits] : file.lines) sum.lines[line] += hits;
    for (const auto& [name, f] : file.functions) {
      auto& function = sum.functions[name];
      function.line  = f.line;
      function.hits += f.hits;
    }
  }
}

void write_coverage(const std::string& file, const Coverage& files) {
  write_file(file, lcov_text(files));
  for (const auto& [path, f] : files) {
    const auto lines_hit =
        std::count_if(f.lines.begin(), f.lines.end(), [](const auto& l) { return l.second > 0; });
    const auto functions_hit = std::count_if(f.functions.begin(), f.functions.end(),
                                             [](const auto& g) { return g.second.hits > 0; });
    std::fprintf(stderr, "coverage: %s: lines %zd of %zu, functions %zd of %zu\n", path.c_str(),
                 lines_hit, f.lines.size(), functions_hit, f.functions.size());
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
    if (!in_use) continue;
    auto [it, added] = trends_.try_emplace(m, Trend{*in_use, *in_use, 0});
    Trend& t         = it->second;
    if (added) continue;
    if (*in_use > t.last) {
      if (t.rises == 0) t.first = t.last;
      ++t.rises;
    } else {
      t.rises = 0;
    }
    t.last = *in_use;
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
