// Module lookup and targets (see modules.h).
#include "core/modules.h"

#include <algorithm>
#include <cstdio>

#include "core/bench.h"
#include "core/text.h"
#include "host.h"

namespace bench {

namespace fs = std::filesystem;

// Takes the module names a user writes to files on disk and to gauges in a loaded module. Commands
// call parse_target and module_search first, then find_module, which tries each folder through
// find_file, and target_gauge once the module is loaded. Malformed input throws UsageError, while
// a module that is missing or ambiguous throws Failure.
std::optional<fs::path> find_file(const fs::path& dir, const std::string& name) {
  const fs::path full = dir / name;
  std::error_code ec;
  // An exact name wins at once, so files that differ only in case are ambiguous only when none of
  // them matches exactly.
  if (fs::is_regular_file(full, ec)) return full;
  const fs::path folder  = full.has_parent_path() ? full.parent_path() : fs::path(".");
  const std::string want = lower(full.filename().string());
  std::vector<fs::path> matches;
  if (!want.empty() && fs::is_directory(folder, ec)) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (lower(it->path().filename().string()) == want && it->is_regular_file(ec))
        matches.push_back(full.has_parent_path() ? it->path() : it->path().filename());
    }
  }
  // Directory order is unspecified; sorting makes the error name the same two files each time.
  std::sort(matches.begin(), matches.end());
  if (matches.size() > 1) {
    throw Failure(full.string() + ": both " + matches[0].string() + " and " + matches[1].string() +
                  " match it but for case; expected one");
  }
  if (matches.empty()) return std::nullopt;
  return matches.front();
}

// Keeps the folders in the order given, which is the order find_module searches them in.
ModuleSearch module_search(const std::vector<std::string>& given) {
  ModuleSearch search;
  for (const auto& d : given) {
    std::error_code ec;
    if (!fs::is_directory(d, ec))
      throw UsageError("--modules '" + d + "': no such folder; expected a folder of modules");
    search.folders.emplace_back(d);
  }
  return search;
}

fs::path find_module(const std::string& name, const ModuleSearch& search,
                     const std::string& where) {
  std::vector<std::string> names{name};
  // For "A" both A and A.gau are tried; "A.GAU" already has the extension in another case and is
  // tried alone.
  if (lower(fs::path(name).extension().string()) != ".gau") names.push_back(name + ".gau");
  std::vector<fs::path> dirs = search.first;
  dirs.insert(dirs.end(), search.folders.begin(), search.folders.end());
  std::string looked;
  for (const fs::path& dir : dirs) {
    for (const auto& n : names) {
      // Both spellings are tried in one folder before the next, so an earlier folder wins over a
      // closer spelling. An absolute name replaces the folder when the paths are joined.
      if (auto found = find_file(dir, n)) return *found;
    }
    looked += (looked.empty() ? "" : ", ") +
              (dir.empty() ? std::string("the path as given") : dir.string());
  }
  const std::string file = fs::path(names.back()).filename().string();
  std::string hint       = "add --modules DIR naming the folder that holds " + file;
  std::error_code ec;
  // Suggests dist only if the file is there and that folder was not among those searched.
  if (fs::is_regular_file(fs::path("dist") / file, ec) &&
      std::find(search.folders.begin(), search.folders.end(), fs::path("dist")) ==
          search.folders.end()) {
    hint = "dist/" + file + " is there: add --modules dist";
  }
  throw Failure((where.empty() ? "" : where + ": ") + "module '" + name +
                "' not found; looked in " + looked + "; " + hint);
}

Target parse_target(const std::string& text) {
  const Target t = split_target(text);
  // A gauge that is present but empty is refused, not treated as if no gauge had been named.
  if (t.module.empty() || (t.gauge && t.gauge->empty())) {
    throw UsageError("target '" + shown(text) + "': expected MODULE.gau!GAUGE, or MODULE.gau for " +
                     "a module of one gauge");
  }
  return t;
}

host::Gauge& target_gauge(host::Module& module, const Target& target) {
  if (target.gauge) return module.gauge(*target.gauge);
  auto& gauges = module.gauges();
  // A module with no gauges also falls through to the error, which then reports 0.
  if (gauges.size() == 1) return gauges.front();
  std::string names;
  for (auto& g : gauges) names += (names.empty() ? "\"" : ", \"") + g.name() + "\"";
  throw UsageError(module.file().filename().string() + ": holds " + std::to_string(gauges.size()) +
                   " gauges (" + names + "); expected MODULE.gau!GAUGE naming one");
}

std::string logged_line(const host::LogLine& line) {
  if (line.gauge.empty()) return fmt::format("{}: {}", line.module, line.text);
  return fmt::format("gauge \"{}\", frame {}: {}", line.gauge, line.frame, line.text);
}

// Call it before loading a module, as the commands do, or lines logged during the load are missed.
// It replaces any handler set earlier, and stderr keeps the log apart from results on stdout.
void print_logged_lines(host::Simulator& sim) {
  sim.on_log = [](const host::LogLine& line) {
    std::fprintf(stderr, "gaugebench: log: %s\n", logged_line(line).c_str());
  };
}

}  // namespace bench
