// Speed of the bench: frames per second of update and draw for every gauge at its own size, with
// measuring off, with instructions counted and with line coverage, and each gauge's instructions
// per frame; the monkey's frames per second on the example panel; the time from starting
// `gaugebench render` to its PNG, and the resident memory of a long run of the example panel;
// first, what starting the bench costs against an empty program linked only against the emulator
// library. Not a test; run
//   gaugebench_benchmark [DIST_DIR]            (the modules in DIST_DIR, default dist/)
//   gaugebench_benchmark --startup [DIST_DIR]  (the start-up figures alone)
//   gaugebench_benchmark TARGET... [--modules DIR]
// where a TARGET is any module (MODULE.gau, every gauge; MODULE.gau!GAUGE) or a panel
// configuration (PANEL.cfg: its first window's gauges framed and composed together). The kit
// installs it beside gaugebench.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/bench.h"
#include "core/modules.h"
#include "core/placements.h"
#include "draw/compose.h"
#include "draw/draw.h"
#include "measure/monkey.h"

extern char** environ;

namespace {

namespace fs  = std::filesystem;
using Clock   = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What the host measures while frames run: nothing, instructions, or the lines run.
struct Mode {
  const char* name;
  host::Measuring measuring;
};
constexpr Mode kModes[] = {
    {"frames/s", {}}, {"counting", {.instructions = true}}, {"coverage", {.addresses = true}}};

// One mode's figures: frames per second (the median of 7 runs of about 0.2 s each) and, with
// instructions counted, the instructions of module code per frame.
struct Speed {
  double fps                      = 0;
  std::uint64_t instructions      = 0;
  std::uint64_t frames_instructed = 0;
};

template <class Frame>
Speed measure_frames(host::Simulator& sim, Frame&& frame) {
  std::vector<double> rates;
  Speed speed;
  const std::uint64_t counted = sim.instructions();
  std::uint64_t all_frames    = 0;
  for (int run = 0; run < 7; ++run) {
    int frames       = 0;
    const auto start = Clock::now();
    Seconds elapsed{};
    do {
      for (int i = 0; i < 50; ++i) frame();
      frames += 50;
      elapsed = Clock::now() - start;
    } while (elapsed.count() < 0.2);
    rates.push_back(frames / elapsed.count());
    all_frames += static_cast<std::uint64_t>(frames);
  }
  speed.fps = median(rates);
  if (sim.measuring().instructions) {
    speed.instructions      = sim.instructions() - counted;
    speed.frames_instructed = all_frames;
  }
  return speed;
}

// One gauge placed alone at its own size: frame() then draw_gauge().
Speed gauge_speed(const fs::path& module, const std::string& gauge_name, const Mode& mode) {
  host::Simulator sim;
  if (mode.measuring.any()) sim.measure(mode.measuring);
  host::Gauge& gauge = sim.load(module).gauge(gauge_name);
  gauge.place();
  bench::Canvas canvas;
  return measure_frames(sim, [&] {
    gauge.frame();
    bench::draw_gauge(sim, gauge, false, canvas);
    if (canvas.width == 0) std::abort();
  });
}

// A panel's window: every gauge framed, then the whole window composed.
Speed window_speed(const bench::WindowPlan& plan, const Mode& mode) {
  host::Simulator sim;
  if (mode.measuring.any()) sim.measure(mode.measuring);
  bench::Instances instances(sim);
  std::vector<bench::Placement> placements = bench::place_window(instances, plan);
  for (const auto& p : placements) {
    if (!p.fault.empty()) throw bench::Failure(p.fault);
  }
  const bench::Canvas background = bench::window_background(plan);
  bench::Canvas out;
  const Speed speed = measure_frames(sim, [&] {
    for (auto& p : placements) bench::frame_placement(p);
    sim.clear_events();
    bench::compose(out, background, {0, 0, plan.width, plan.height}, sim, placements, false);
  });
  for (const auto& p : placements) {
    if (!p.fault.empty()) throw bench::Failure(p.fault);
  }
  bench::close_window(instances, placements);
  return speed;
}

// The figures of one gauge or window in every mode, as a line of the table; `note` follows.
// Prints the line without its end, for a note to follow; returns frames per second unmeasured.
template <class SpeedOf>
double print_speeds(const std::string& name, const std::string& size, SpeedOf&& speed_of) {
  std::string line        = fmt::format("{:<28} {:>10}", name, size);
  double off              = 0;
  std::uint64_t per_frame = 0;
  for (const Mode& mode : kModes) {
    const Speed s = speed_of(mode);
    if (!mode.measuring.any()) {
      off = s.fps;
      line += fmt::format("  {:>10.0f}", s.fps);
    } else {
      line += fmt::format("  {:>10.0f} {:>5}", s.fps,
                          fmt::format("({:+.0f}%)", off > 0 ? 100 * (s.fps / off - 1) : 0.0));
    }
    if (s.frames_instructed) per_frame = s.instructions / s.frames_instructed;
  }
  fmt::print("{}  {:>12}", line, per_frame);
  return off;
}

void print_table_head() {
  fmt::print("{:<28} {:>10}  {:>10}  {:>16}  {:>16}  {:>12}\n", "gauge", "size", "frames/s",
             "counting", "coverage", "instr/frame");
}

// gaugebench itself: beside this program where the kit installs both, else the one built with it.
fs::path gaugebench_program() {
  std::error_code ec;
  const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "gaugebench";
  return !ec && fs::exists(beside) ? beside : fs::path(GAUGEBENCH);
}

// Median over 9 runs of the wall time of one `gaugebench render` process.
double render_seconds(const fs::path& target) {
  const fs::path out = fs::temp_directory_path() / fmt::format("benchmark-{}.png", ::getpid());
  std::vector<double> times;
  for (int run = 0; run < 9; ++run) {
    std::string exe = gaugebench_program().string(), cmd = "render", t = target.string(), o = "-o",
                p    = out.string();
    char* argv[]     = {exe.data(), cmd.data(), t.data(), o.data(), p.data(), nullptr};
    const auto start = Clock::now();
    pid_t pid        = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const Seconds took = Clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(out)) return -1;
    times.push_back(took.count());
    fs::remove(out);
  }
  return median(times);
}

struct Cost {
  double cpu_seconds = -1;  // user and system time, the median of the runs
  long peak_kib      = -1;  // the largest resident set, the median of the runs
};

// What running a program costs, from the resource usage wait4 reports: the median of 15 runs.
Cost process_cost(std::vector<std::string> args) {
  std::vector<double> cpu, peak;
  const fs::path out = fs::temp_directory_path() / fmt::format("benchmark-{}.png", ::getpid());
  for (auto& a : args) {
    if (a == "OUT") a = out.string();
  }
  for (int run = 0; run < 15; ++run) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid     = 0;
    const int err = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (err != 0) return {};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return {};
    cpu.push_back(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    peak.push_back(static_cast<double>(usage.ru_maxrss));
  }
  fs::remove(out);
  return {median(cpu), static_cast<long>(median(peak))};
}

// The start-up figures, as ratios to the empty program measured in the same run. True when the
// goals are met.
bool startup_figures(const fs::path& dist) {
  const std::string bench = gaugebench_program().string();
  const fs::path heat     = dist / "heatgauge.gau";
  if (!fs::exists(STARTUP_BASELINE) || !fs::exists(bench)) {
    fmt::print("start-up: skipped, the empty program or gaugebench is not where it was built\n");
    return true;
  }
  const Cost base    = process_cost({STARTUP_BASELINE});
  const Cost version = process_cost({bench, "--version"});
  if (base.cpu_seconds <= 0) {
    fmt::print("start-up: the baseline program did not run\n");
    return false;
  }
  const double version_ratio = version.cpu_seconds / base.cpu_seconds;
  const bool version_met =
      version.cpu_seconds > 0 && version_ratio <= 1.5 && version.peak_kib < 20 * 1024;
  fmt::print("empty program linked against Unicorn: {:.1f} ms CPU, {} KiB peak (median of 15)\n",
             base.cpu_seconds * 1e3, base.peak_kib);
  fmt::print(
      "gaugebench --version: {:.1f} ms CPU ({:.2f}x), {} KiB peak (target <= 1.5x and "
      "< 20480 KiB: {})\n",
      version.cpu_seconds * 1e3, version_ratio, version.peak_kib, version_met ? "met" : "MISSED");
  if (!fs::exists(heat)) {
    fmt::print("render heatgauge: skipped, {} is not there\n", heat.string());
    return version_met;
  }
  const Cost render = process_cost({bench, "render", heat.string() + "!heatgauge", "-o", "OUT"});
  const double render_ratio = render.cpu_seconds / base.cpu_seconds;
  const bool render_met     = render.cpu_seconds > 0 && render_ratio <= 2.0;
  fmt::print("render heatgauge: {:.1f} ms CPU ({:.2f}x), {} KiB peak (target <= 2x: {})\n",
             render.cpu_seconds * 1e3, render_ratio, render.peak_kib,
             render_met ? "met" : "MISSED");
  return version_met && render_met;
}

// The resident memory of this process, from /proc/self/status, in KiB.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Residency {
  long after_short = 0;  // KiB after kShortRun frames
  long after_long  = 0;  // KiB after kLongRun frames
};
constexpr long kShortRun = 1'000, kLongRun = 1'000'000;

// Every gauge of the example panel placed in one host, each with its own load of its module, then
// kLongRun frames of the whole panel (every gauge's update, generate and draw).
Residency panel_residency(const fs::path& config, const fs::path& dist) {
  const bench::WindowPlan plan = bench::plan_window(config.string(), std::nullopt, {dist.string()});
  host::Simulator sim;
  bench::Instances instances(sim);
  std::vector<bench::Placement> placements = bench::place_window(instances, plan);
  for (const auto& p : placements) {
    if (!p.fault.empty()) throw std::runtime_error(p.fault);
  }
  Residency r;
  for (long frame = 1; frame <= kLongRun; ++frame) {
    sim.set_var(147, static_cast<double>(frame % 11700));  // a moving reading, as in flight
    for (auto& p : placements) bench::frame_placement(p);
    sim.clear_events();
    if (frame == kShortRun) r.after_short = resident_kib();
  }
  r.after_long = resident_kib();
  return r;
}

// The monkey on the example panel: frames per second of its driving (values, clicks, frames,
// the heap and x87 checks), over kMonkeyRun frames; negative when its modules are not there.
constexpr std::uint64_t kMonkeyRun = 5'000;
double monkey_speed(const fs::path& config, const fs::path& dist) {
  const bench::WindowPlan plan = bench::plan_window(config.string(), std::nullopt, {dist.string()});
  bench::MonkeyOptions o;
  o.search = plan.search;
  o.frames = kMonkeyRun;
  o.shrink = false;  // the driving alone
  for (bench::PanelGauge g : plan.window.gauges) {
    g.module = fs::absolute(bench::find_module(g.module, plan.search)).string();
    o.gauges.push_back(std::move(g));
  }
  const auto start            = Clock::now();
  const bench::MonkeyResult r = bench::run_monkey(o);
  const Seconds took          = Clock::now() - start;
  for (const auto& f : r.findings)
    fmt::print("monkey on the example panel: {}: {}\n", f.kind, f.message);
  return static_cast<double>(r.frames) / took.count();
}

// The modules the example panel places that `dist` lacks, by name.
std::vector<std::string> missing_for_panel(const fs::path& config, const fs::path& dist) {
  std::vector<std::string> missing;
  const bench::WindowPlan plan = bench::plan_window(config.string(), std::nullopt, {dist.string()});
  for (const auto& g : plan.window.gauges) {
    try {
      bench::find_module(g.module, plan.search);
    } catch (const std::exception&) {
      if (std::find(missing.begin(), missing.end(), g.module) == missing.end())
        missing.push_back(g.module);
    }
  }
  return missing;
}

// Every gauge of a module, or one, or a panel's first window: one line of the table each.
void target_speeds(const std::string& target, const std::vector<std::string>& dirs) {
  const std::string ext = fs::path(target).extension().string();
  if (ext == ".cfg" || ext == ".CFG") {
    const bench::WindowPlan plan = bench::plan_window(target, std::nullopt, dirs);
    print_speeds(fmt::format("{} (window)", fs::path(target).filename().string()),
                 fmt::format("{}x{}", plan.width, plan.height),
                 [&](const Mode& m) { return window_speed(plan, m); });
    fmt::print("\n");
    return;
  }
  const bench::Target t = bench::parse_target(target);
  const fs::path file   = bench::find_module(t.module, bench::module_search(dirs));
  host::Simulator probe;
  host::Module& m = probe.load(file);
  if (t.gauge) m.gauge(*t.gauge);  // names the gauges there are when none matches
  for (auto& g : m.gauges()) {
    if (t.gauge && g.name() != *t.gauge) continue;
    g.place();
    const PIXPOINT size = g.background_size();
    print_speeds(g.name(), fmt::format("{}x{}", size.x, size.y),
                 [&](const Mode& mode) { return gauge_speed(file, g.name(), mode); });
    fmt::print("\n");
  }
}

void usage(std::FILE* out) {
  std::fprintf(
      out,
      "usage: gaugebench_benchmark [--startup] [DIST_DIR]\n"
      "       gaugebench_benchmark TARGET... [--modules DIR]...\n"
      "What starting gaugebench costs against an empty program linked against Unicorn, then\n"
      "(unless --startup) frames per second of every gauge in DIST_DIR (default %s) with\n"
      "measuring off, counting instructions and covering lines, with each gauge's instructions\n"
      "per frame; the monkey's frames per second on the example panel, the time of one\n"
      "`gaugebench render`, and the resident memory after %ld and %ld frames of the example\n"
      "panel. The figures whose modules DIST_DIR lacks are skipped, saying so. Exit code 1 when\n"
      "a target is missed.\n"
      "With TARGETs (MODULE.gau, MODULE.gau!GAUGE or PANEL.cfg; modules are looked up in the\n"
      "--modules folders), the same frames per second of those alone.\n",
      GAUGE_DIST_DIR, kShortRun, kLongRun);
}

int dist_figures(const fs::path& dist, bool startup_only);

}  // namespace

int main(int argc, char** argv) {
  bool startup_only = false;
  std::vector<std::string> positional, dirs;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--startup") {
      startup_only = true;
    } else if (arg == "--modules") {
      if (k + 1 >= argc) {
        std::fprintf(stderr, "gaugebench_benchmark: --modules: expected a folder after it\n");
        return 2;
      }
      dirs.emplace_back(argv[++k]);
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr,
                   "gaugebench_benchmark: %s: unknown option; expected --startup, --modules DIR "
                   "or --help\n",
                   arg.c_str());
      return 2;
    } else {
      positional.push_back(arg);
    }
  }
  std::error_code ec;
  if (positional.size() <= 1 && (positional.empty() || fs::is_directory(positional[0], ec))) {
    if (!dirs.empty()) {
      std::fprintf(stderr, "gaugebench_benchmark: --modules: expected TARGETs to look up\n");
      return 2;
    }
    const fs::path dist = positional.empty() ? fs::path(GAUGE_DIST_DIR) : fs::path(positional[0]);
    if (!fs::is_directory(dist, ec)) {
      std::fprintf(stderr,
                   "gaugebench_benchmark: %s: no such folder; expected DIST_DIR, a folder of "
                   "modules, or TARGETs\n",
                   dist.string().c_str());
      return 2;
    }
    return dist_figures(dist, startup_only);
  }
  if (startup_only) {
    std::fprintf(stderr, "gaugebench_benchmark: --startup: expected DIST_DIR alone, not TARGETs\n");
    return 2;
  }
  try {
    // Every target found first: one that is not there is bad input, before any figure.
    for (const auto& t : positional) {
      const std::string ext = fs::path(t).extension().string();
      if (ext == ".cfg" || ext == ".CFG") {
        bench::plan_window(t, std::nullopt, dirs);
        continue;
      }
      try {
        bench::find_module(bench::parse_target(t).module, bench::module_search(dirs));
      } catch (const bench::Failure& e) {
        throw bench::UsageError(e.what());
      }
    }
    print_table_head();
    for (const auto& t : positional) target_speeds(t, dirs);
  } catch (const bench::UsageError& e) {
    std::fprintf(stderr, "gaugebench_benchmark: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gaugebench_benchmark: %s\n", e.what());
    return 1;
  }
  return 0;
}

namespace {

int dist_figures(const fs::path& dist, bool startup_only) {
  bool met = startup_figures(dist);
  if (startup_only) return met ? 0 : 1;
  const std::map<std::string, double> targets = {{"togglebank", 5000}, {"heatgauge", 20000}};

  try {
    std::vector<fs::path> modules;
    for (const auto& e : fs::directory_iterator(dist)) {
      if (e.path().extension() == ".gau") modules.push_back(e.path());
    }
    std::sort(modules.begin(), modules.end());
    print_table_head();
    for (const auto& m : modules) {
      host::Simulator sim;
      for (auto& g : sim.load(m).gauges()) {
        const std::string name = g.name();
        g.place();
        const PIXPOINT size = g.background_size();
        const double fps =
            print_speeds(name, fmt::format("{}x{}", size.x, size.y),
                         [&](const Mode& mode) { return gauge_speed(m, name, mode); });
        std::string note;
        if (auto t = targets.find(name); t != targets.end()) {
          note = fmt::format("  (target >= {:.0f}: {})", t->second,
                             fps >= t->second ? "met" : "MISSED");
          met  = met && fps >= t->second;
        }
        fmt::print("{}\n", note);
      }
    }
    const fs::path heat = dist / "heatgauge.gau";
    if (fs::exists(heat)) {
      const double s = render_seconds(heat.string() + "!heatgauge");
      fmt::print(
          "render heatgauge to PNG: {:.4f} s (process start to PNG, median of 9; target < 0.3 s: "
          "{})\n",
          s, s >= 0 && s < 0.3 ? "met" : "MISSED");
      met = met && s >= 0 && s < 0.3;
    } else {
      fmt::print("render heatgauge to PNG: skipped, {} is not there\n", heat.string());
    }
    const fs::path panel = GAUGE_EXAMPLE_PANEL;
    if (!fs::exists(panel)) {
      fmt::print("the example panel: skipped, {} is not there\n", panel.string());
    } else if (const auto missing = missing_for_panel(panel, dist); !missing.empty()) {
      std::string names;
      for (const auto& n : missing) names += (names.empty() ? "" : ", ") + n;
      fmt::print("the example panel's figures: skipped, {} lacks {}\n", dist.string(), names);
    } else {
      fmt::print("monkey on the example panel: {:.0f} frames/s (over {} frames)\n",
                 monkey_speed(panel, dist), kMonkeyRun);
      const Residency r = panel_residency(panel, dist);
      const long growth = r.after_long - r.after_short;
      const bool flat   = r.after_short > 0 && r.after_long > 0 && growth <= 2048;
      fmt::print(
          "resident memory of the example panel: {} KiB after {} frames, {} KiB after {} frames "
          "(growth {} KiB; target <= 2048 KiB: {})\n",
          r.after_short, kShortRun, r.after_long, kLongRun, growth, flat ? "met" : "MISSED");
      met = met && flat;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gaugebench_benchmark: %s\n", e.what());
    return 1;
  }
  return met ? 0 : 1;
}

}  // namespace
