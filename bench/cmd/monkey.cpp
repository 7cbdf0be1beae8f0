// gaugebench monkey: drives gauges with every value and click until something goes wrong, and
// writes the shortest script that shows it.
#include "measure/monkey.h"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/bench.h"
#include "core/options.h"
#include "core/placements.h"

namespace bench {

namespace {

// Turns a target into a list of gauges, hands them to run_monkey, and writes one script file for
// each finding. A panel configuration gives the gauges of one window, and any other target goes
// through monkey_target; both paths fill the same MonkeyOptions. The summary goes to stdout and
// the details of findings to stderr. A run with findings ends by throwing Reported, so work that
// must happen either way has to come before that.
struct MonkeyArgs {
  std::string target;
  std::vector<std::string> modules;
  std::optional<int> window;
  long long frames = static_cast<long long>(kMonkeyFrames);
  long long seed   = 1;
  std::string out;
  bool no_invalid = false;
  MeasureOptions measure;
};

// Judges by the extension alone, without touching the disk. Just .cfg and .CFG count, so a name
// ending in .Cfg is taken for a module.
bool is_panel(const std::string& target) {
  const auto ext = std::filesystem::path(target).extension().string();
  return ext == ".cfg" || ext == ".CFG";
}

// Where finding `k` (from 1) of a run goes: the first to FILE, the others to FILE with "-K"
// before its extension.
std::filesystem::path script_file(const std::filesystem::path& first, std::size_t k) {
  // With first = out/a.gbs, k = 1 gives it back unchanged and k = 2 gives out/a-2.gbs, in the same
  // folder.
  if (k == 1) return first;
  std::filesystem::path p = first;
  p.replace_filename(fmt::format("{}-{}{}", first.stem().string(), k, first.extension().string()));
  return p;
}

void monkey(const MonkeyArgs& a) {
  MonkeyOptions o;
  // The range checks in setup_monkey keep a given frame count at 1 or more and a given seed at 0
  // or more, so neither cast wraps.
  o.frames   = static_cast<std::uint64_t>(a.frames);
  o.seed     = static_cast<std::uint64_t>(a.seed);
  o.invalid  = !a.no_invalid;
  // Progress is asked for only when stderr is a terminal, which keeps it out of redirected logs.
  o.progress = isatty(fileno(stderr));
  o.measure  = a.measure;
  std::string name;
  if (is_panel(a.target)) {
    const WindowPlan plan = plan_window(a.target, a.window, a.modules);
    o.search              = plan.search;
    // Taken by value because the plan is const and the gauge's module name is replaced by an
    // absolute path.
    for (PanelGauge g : plan.window.gauges) {
      try {
        g.module = std::filesystem::absolute(find_module(g.module, plan.search)).string();
      } catch (const Failure& e) {
        // A module that cannot be found counts as a bad argument here: exit code 2, distinct from
        // the 1 that findings give.
        throw UsageError(e.what());
      }
      o.gauges.push_back(std::move(g));
    }
    name = std::filesystem::path(a.target).stem().string();
  } else {
    o.search = module_search(a.modules);
    try {
      o.gauges = monkey_target(a.target, o.search);
    } catch (const Failure& e) {
      throw UsageError(e.what());
    } catch (const host::ModuleFault&) {
      // Handlers are tried in order, so this one stays ahead of ModuleError: the fault must keep
      // its type and not shrink to a UsageError's message.
      throw;  // reported with its backtrace
    } catch (const host::ModuleError& e) {
      throw UsageError(e.what());
    }
    name = std::filesystem::path(parse_target(a.target).module).stem().string();
  }
  if (o.gauges.empty()) throw UsageError(fmt::format("{}: no gauge to drive", a.target));
  const std::filesystem::path first =
      a.out.empty() ? fmt::format("monkey-{}-{}.gbs", name, o.seed) : a.out;
  // Module names are made for the folder of the first script; script_file puts the other scripts
  // in that folder too, so one list serves them all.
  for (const auto& g : o.gauges)
    o.script_modules.push_back(script_module_name(g.module, o.search, first.parent_path()));
  const MonkeyResult r = run_monkey(o);
  // Written before findings are handled, since the throw at the end would skip it.
  if (!a.measure.coverage.empty()) write_coverage(a.measure.coverage, r.coverage);
  const auto n = r.findings.size();
  const std::string found =
      n == 0 ? "no finding" : fmt::format("{} finding{}", n, n == 1 ? "" : "s");
  std::printf("monkey: %llu frames, %llu values, %llu clicks: %s\n",
              static_cast<unsigned long long>(r.frames), static_cast<unsigned long long>(r.values),
              static_cast<unsigned long long>(r.clicks), found.c_str());
  if (n == 0) return;
  std::string modules;
  // The replay command printed below has to search the same folders, so they are repeated in it.
  for (const auto& d : a.modules) modules += " --modules " + d;
  for (std::size_t k = 0; k < n; ++k) {
    const MonkeyFinding& f = r.findings[k];
    const std::string file = script_file(first, k + 1).string();
    std::ofstream out(file, std::ios::binary);
    out << f.script;
    // Flushing brings a write error, such as a full disk, to light before the messages below name
    // the file as written.
    if (!out.flush()) throw UsageError(fmt::format("{}: cannot be written", file));
    std::fprintf(stderr, "monkey: finding %zu of %zu, %s: %s\n", k + 1, n, f.kind.c_str(),
                 f.message.c_str());
    for (const auto& frame : f.backtrace) std::fprintf(stderr, "  %s\n", frame.c_str());
    std::size_t lines = 0;
    for (char c : f.script) lines += c == '\n';
    if (f.reproduces) {
      std::fprintf(stderr,
                   "monkey: %s reproduces it in %zu lines (the run to it took %zu); replay with: "
                   "gaugebench run %s%s\n",
                   file.c_str(), lines, f.found_lines, file.c_str(), modules.c_str());
    } else {
      std::fprintf(stderr,
                   "monkey: %s holds the run up to it (%zu lines); no replay of it showed this "
                   "finding first\n",
                   file.c_str(), lines);
    }
  }
  throw Reported();
}

}  // namespace

void setup_monkey(CLI::App& cmd) {
  auto a = std::make_shared<MonkeyArgs>();
  cmd.add_option("target", a->target,
                 "MODULE!GAUGE, MODULE (every gauge) or PANEL.cfg (a window's gauges)")
      ->required();
  add_modules_option(cmd, a->modules);
  add_window_option(cmd, a->window);
  cmd.add_option("--frames", a->frames, fmt::format("Frames to run (default {})", kMonkeyFrames))
      ->check(whole_number(1, 100'000'000));
  cmd.add_option("--seed", a->seed, "The seed: the same seed gives the same run (default 1)")
      ->check(whole_number(0, 2'000'000'000));
  cmd.add_option("-o,--output", a->out,
                 "The script that reproduces the first finding (default monkey-NAME-SEED.gbs); "
                 "the K-th finding's goes to the same name with -K before .gbs");
  cmd.add_flag("--no-x87-check", a->no_invalid,
               "Do not report x87 invalid conversions (a NaN or out-of-range value converted "
               "to an integer)");
  add_measure_options(cmd, a->measure, false);
  cmd.callback([a] { monkey(*a); });
}

}  // namespace bench
