// Speed of the bench: frames per second of update and draw for every gauge in dist/ at its own
// size, the time from starting `gaugebench render` to its PNG, and the resident memory of a
// long run of the example panel; first, what starting the bench costs against an empty program
// linked only against the emulator library. Not a test; run
//   ./build/native/bench/gaugebench_benchmark [DIST_DIR]
//   ./build/native/bench/gaugebench_benchmark --startup [DIST_DIR]   (the start-up figures alone)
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

#include "core/placements.h"
#include "draw/draw.h"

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

// Median over 7 runs of about 0.2 s each of frame() then draw_gauge().
double frames_per_second(const fs::path& module, const std::string& gauge_name) {
  host::Simulator sim;
  host::Gauge& gauge = sim.load(module).gauge(gauge_name);
  gauge.place();
  std::vector<double> rates;
  bench::Canvas canvas;
  for (int run = 0; run < 7; ++run) {
    int frames       = 0;
    const auto start = Clock::now();
    Seconds elapsed{};
    do {
      for (int i = 0; i < 50; ++i) {
        gauge.frame();
        bench::draw_gauge(sim, gauge, false, canvas);
        if (canvas.width == 0) std::abort();
      }
      frames += 50;
      elapsed = Clock::now() - start;
    } while (elapsed.count() < 0.2);
    rates.push_back(frames / elapsed.count());
  }
  return median(rates);
}

// Median over 9 runs of the wall time of one `gaugebench render` process.
double render_seconds(const fs::path& target) {
  const fs::path out = fs::temp_directory_path() / fmt::format("benchmark-{}.png", ::getpid());
  std::vector<double> times;
  for (int run = 0; run < 9; ++run) {
    std::string exe = GAUGEBENCH, cmd = "render", t = target.string(), o = "-o", p = out.string();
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
  const Cost base     = process_cost({STARTUP_BASELINE});
  const Cost version  = process_cost({GAUGEBENCH, "--version"});
  const fs::path heat = dist / "heatgauge.gau";
  const Cost render =
      fs::exists(heat)
          ? process_cost({GAUGEBENCH, "render", heat.string() + "!heatgauge", "-o", "OUT"})
          : Cost{};
  if (base.cpu_seconds <= 0) {
    fmt::print("start-up: the baseline program did not run\n");
    return false;
  }
  const double version_ratio = version.cpu_seconds / base.cpu_seconds;
  const double render_ratio  = render.cpu_seconds / base.cpu_seconds;
  const bool version_met =
      version.cpu_seconds > 0 && version_ratio <= 1.5 && version.peak_kib < 20 * 1024;
  const bool render_met = render.cpu_seconds > 0 && render_ratio <= 2.0;
  fmt::print("empty program linked against Unicorn: {:.1f} ms CPU, {} KiB peak (median of 15)\n",
             base.cpu_seconds * 1e3, base.peak_kib);
  fmt::print(
      "gaugebench --version: {:.1f} ms CPU ({:.2f}x), {} KiB peak (target <= 1.5x and "
      "< 20480 KiB: {})\n",
      version.cpu_seconds * 1e3, version_ratio, version.peak_kib, version_met ? "met" : "MISSED");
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

}  // namespace

int main(int argc, char** argv) {
  const bool startup_only = argc > 1 && std::strcmp(argv[1], "--startup") == 0;
  if (startup_only) {
    --argc;
    ++argv;
  }
  if (argc > 2 ||
      (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))) {
    std::printf(
        "usage: gaugebench_benchmark [--startup] [DIST_DIR]\n"
        "What starting gaugebench costs against an empty program linked against Unicorn, then\n"
        "(unless --startup) frames per second of every gauge in DIST_DIR (default %s), the time\n"
        "of one `gaugebench render`, and the resident memory after %ld and %ld frames of the\n"
        "example panel. Exit code 1 when a target is missed.\n",
        GAUGE_DIST_DIR, kShortRun, kLongRun);
    return argc > 2 ? 2 : 0;
  }
  const fs::path dist = argc > 1 ? argv[1] : GAUGE_DIST_DIR;
  bool met            = startup_figures(dist);
  if (startup_only) return met ? 0 : 1;
  const std::map<std::string, double> targets = {{"togglebank", 5000}, {"heatgauge", 20000}};

  try {
    std::vector<fs::path> modules;
    for (const auto& e : fs::directory_iterator(dist)) {
      if (e.path().extension() == ".gau") modules.push_back(e.path());
    }
    std::sort(modules.begin(), modules.end());
    fmt::print("{:<28} {:>10}  {:>12}\n", "gauge", "size", "frames/s");
    for (const auto& m : modules) {
      host::Simulator sim;
      for (const auto& g : sim.load(m).gauges()) {
        const std::string name = g.name();
        const double fps       = frames_per_second(m, name);
        host::Simulator probe;
        host::Gauge& placed = probe.load(m).gauge(name);
        placed.place();
        const PIXPOINT size = placed.background_size();
        std::string note;
        if (auto t = targets.find(name); t != targets.end()) {
          note = fmt::format("  (target >= {:.0f}: {})", t->second,
                             fps >= t->second ? "met" : "MISSED");
          met  = met && fps >= t->second;
        }
        fmt::print("{:<28} {:>10}  {:>12.0f}{}\n", name, fmt::format("{}x{}", size.x, size.y), fps,
                   note);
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
    }
    const Residency r = panel_residency(GAUGE_EXAMPLE_PANEL, dist);
    const long growth = r.after_long - r.after_short;
    const bool flat   = r.after_short > 0 && r.after_long > 0 && growth <= 2048;
    fmt::print(
        "resident memory of the example panel: {} KiB after {} frames, {} KiB after {} frames "
        "(growth {} KiB; target <= 2048 KiB: {})\n",
        r.after_short, kShortRun, r.after_long, kLongRun, growth, flat ? "met" : "MISSED");
    met = met && flat;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gaugebench_benchmark: %s\n", e.what());
    return 1;
  }
  return met ? 0 : 1;
}
