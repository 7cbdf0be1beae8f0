// Where the bench finds modules, and the targets that name a gauge in one: one lookup and one
// target grammar for every command.
//
// A module is a path, or a name with or without .gau in any case, looked up in the given folders
// (a panel's or a script's own folder first, then each --modules folder). A target is
// MODULE!GAUGE, or MODULE alone for a module's only gauge.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {
class Gauge;
class Module;
class Simulator;
struct LogLine;
}  // namespace host

namespace bench {

// The file `name` names in `dir`: the exact name when it is there, else the one entry whose name
// matches it ignoring case, as Windows finds files. Throws Failure naming both when two entries
// differ from it only in case.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& dir,
                                               const std::string& name);

// Where modules are looked for: `first` (the path as given, or a panel's folder), then the
// --modules folders.
struct ModuleSearch {
  std::vector<std::filesystem::path> first{std::filesystem::path()};
  std::vector<std::filesystem::path> folders;
};
// The search with the --modules (or --gauges) folders given; throws UsageError for one that is
// not a folder.
ModuleSearch module_search(const std::vector<std::string>& given);

// The module file for `name` ("heatgauge", "HeatGauge.gau", "dist/heatgauge.gau"). Throws
// Failure "WHERE: module ... not found; looked in ...; HINT" when there is none.
std::filesystem::path find_module(const std::string& name, const ModuleSearch& search,
                                  const std::string& where = "");

// MODULE!GAUGE or MODULE.
struct Target {
  std::string module;
  std::optional<std::string> gauge;
};
// The one target grammar, for the command line, panel lines and script lines alike: the gauge
// is what follows the first '!' after the last '/' (a folder's name may hold a '!'), the module
// what comes before it; without such a '!' the text is the module alone. Nothing is checked
// here (it is inline so that the parsers, which hold no host, share it).
inline Target split_target(std::string_view text) {
  const auto slash = text.find_last_of('/');
  const auto bang  = text.find('!', slash == std::string_view::npos ? 0 : slash);
  Target t{std::string(text.substr(0, bang)), std::nullopt};
  if (bang != std::string_view::npos) t.gauge = std::string(text.substr(bang + 1));
  return t;
}
// split_target, checked: throws UsageError naming `text` when the module or a gauge after '!'
// is empty.
Target parse_target(const std::string& text);

// The gauge a target names in its loaded module: MODULE!GAUGE's gauge (host::ModuleError listing
// the names there are when none matches), or MODULE's only gauge (UsageError listing them when
// the module has several).
host::Gauge& target_gauge(host::Module& module, const Target& target);

// A line a gauge logged (gauge_log), as the bench shows it: `gauge "NAME", frame N: TEXT`, or
// `MODULE: TEXT` for a line of the module's own routines.
std::string logged_line(const host::LogLine& line);

// Prints each line the simulator's modules log, as it comes, to stderr: "gaugebench: log: "
// and logged_line. Set before the first module loads.
void print_logged_lines(host::Simulator& sim);

}  // namespace bench
