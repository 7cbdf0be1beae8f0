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

bool is_panel(const std::string& target) {
  const auto ext = std::filesystem::path(target).extension().string();
  return ext == ".cfg" || ext == ".CFG";
}

void monkey(const MonkeyArgs& a) {
  MonkeyOptions o;
  o.frames   = static_cast<std::uint64_t>(a.frames);
  o.seed     = static_cast<std::uint64_t>(a.seed);
  o.invalid  = !a.no_invalid;
  o.progress = isatty(fileno(stderr));
  o.measure  = a.measure;
  std::string name;
  if (is_panel(a.target)) {
    const WindowPlan plan = plan_window(a.target, a.window, a.modules);
    o.search              = plan.search;
    for (PanelGauge g : plan.window.gauges) {
      try {
        g.module = std::filesystem::absolute(find_module(g.module, plan.search)).string();
      } catch (const Failure& e) {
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
      throw;  // reported with its backtrace
    } catch (const host::ModuleError& e) {
      throw UsageError(e.what());
    }
    name = std::filesystem::path(parse_target(a.target).module).stem().string();
  }
  if (o.gauges.empty()) throw UsageError(fmt::format("{}: no gauge to drive", a.target));
  const MonkeyResult r = run_monkey(o);
  if (!a.measure.coverage.empty()) write_coverage(a.measure.coverage, r.coverage);
  if (!r.finding) {
    std::printf("monkey: %llu frames, %llu values, %llu clicks: no finding\n",
                static_cast<unsigned long long>(r.frames),
                static_cast<unsigned long long>(r.values),
                static_cast<unsigned long long>(r.clicks));
    return;
  }
  const std::string file = a.out.empty() ? fmt::format("monkey-{}-{}.gbs", name, o.seed) : a.out;
  std::ofstream out(file, std::ios::binary);
  out << r.script;
  if (!out.flush()) throw UsageError(fmt::format("{}: cannot be written", file));
  std::size_t lines = 0;
  for (char c : r.script) lines += c == '\n';
  std::fprintf(stderr, "monkey: %s\n", r.finding->c_str());
  std::fprintf(stderr,
               "monkey: found after %llu frames; %s reproduces it in %zu lines (the run to it "
               "took %zu); replay with: gaugebench run %s\n",
               static_cast<unsigned long long>(r.frames), file.c_str(), lines, r.found_lines,
               file.c_str());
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
                 "The script that reproduces a finding (default monkey-NAME-SEED.gbs)");
  cmd.add_flag("--no-x87-check", a->no_invalid,
               "Do not stop at an x87 invalid operation (a NaN or out-of-range value converted "
               "to an integer)");
  add_measure_options(cmd, a->measure, false);
  cmd.callback([a] { monkey(*a); });
}

}  // namespace bench
