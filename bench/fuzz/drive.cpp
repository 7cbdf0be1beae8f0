// What the bench does with a module, step by step through the bench's own functions (see
// drive.h).
#include "fuzz/drive.h"

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.h"
#include "core/bench.h"
#include "core/placements.h"
#include "draw/compose.h"
#include "records/records.h"

namespace fuzz {

namespace {

// The window the gauges are composed on; each gauge a little further in than the one before.
constexpr int kWindowSize = 256;
constexpr int kStagger    = 8;

// A refusal is one line naming what was refused; an empty message, or one over several lines,
// is a finding.
void check_message(std::string_view m) {
  if (!m.empty() && m.find('\n') == std::string_view::npos) return;
  std::fprintf(stderr, "fuzz: a message that is not one line: \"%.*s\"\n",
               static_cast<int>(m.size()), m.data());
  std::abort();
}

// Runs a step; true when the module was refused or reported.
template <class F>
bool refused(F&& step) {
  try {
    step();
    return false;
  } catch (const host::ModuleError& e) {
    check_message(e.what());
  } catch (const bench::Failure& e) {
    check_message(e.what());
  } catch (const bench::UsageError& e) {
    check_message(e.what());
  }
  return true;
}

// Where inspect's text goes.
std::FILE* sink() {
  static std::FILE* out = std::fopen("/dev/null", "w");
  return out;
}

// gaugebench check FILE: every finding one line. The module, when it loads, stays loaded in
// `sim` for the steps after, its gauges killed.
void check(host::Simulator& sim, const std::filesystem::path& file, host::Module*& loaded) {
  const bench::CheckReport r = bench::check_module(file, sim, &loaded);
  for (const auto& f : r.findings) check_message(bench::format_finding(r.module, f));
}

// Kills every gauge a step left placed, as the bench's command would have ended, so that the
// next step places them afresh; a kill that faults is a refusal like any other.
void kill_placed(host::Module& m) {
  for (auto& g : m.gauges()) {
    if (g.installed()) refused([&] { g.kill(); });
  }
}

// gaugebench inspect MODULE, as JSON and as text.
void inspect(host::Module& m) {
  const bench::json out = bench::module_json(m, std::nullopt);
  bench::json_text(out);
  bench::print_text(sink(), out);
}

// gaugebench list MODULE --json.
void list(host::Module& m) {
  for (auto& g : m.gauges()) {
    g.place();
    g.frame();
    bench::json_text(bench::gauge_summary(g));
  }
}

// A window of every gauge of the module, as panel, run and serve have it.
void window(host::Simulator& sim, host::Module& m) {
  bench::Instances instances(sim);
  instances.adopt(m);
  std::vector<bench::Placement> placed;
  const bench::ModuleSearch search;
  for (auto& g : m.gauges()) {
    bench::PanelGauge line;
    line.line   = static_cast<int>(placed.size()) + 2;
    line.key    = "gauge" + std::to_string(placed.size());
    line.module = m.file().string();
    line.gauge  = g.name();
    line.x = line.y = static_cast<int>(placed.size()) * kStagger;
    if (g.version() == GAUGE_HEADER_VERSION_700) line.parameters = "fuzz";
    placed.push_back(
        bench::place_gauge(instances, line, "fuzz.cfg:" + std::to_string(line.line), search));
  }
  for (int f = 0; f < 3; ++f) {
    sim.set_var(148, f * 5000.0);
    for (auto& p : placed) bench::frame_placement(p);
  }
  // The window and the picture keep their memory from input to input: fresh, their 256 KB each
  // would come from the system and cost a page fault every 4 KB, each time.
  static const bench::Canvas window(kWindowSize, kWindowSize);
  static bench::Canvas canvas;
  for (const bool night : {false, true})
    bench::compose(canvas, window, {0, 0, kWindowSize, kWindowSize}, sim, placed, night);
  for (auto& p : placed) {
    if (!p.live()) continue;
    std::vector<MOUSERECT> areas;
    try {
      areas = p.gauge->click_areas();
    } catch (const host::ModuleError& e) {
      bench::set_fault(p, e);
    }
    for (const MOUSERECT& r : areas) {
      const PIXBOX& b = r.relative_box;
      bench::click_placement(p, static_cast<int>(b.x + std::int64_t{b.size_x} / 2),
                             static_cast<int>(b.y + std::int64_t{b.size_y} / 2));
    }
  }
  for (const auto& p : placed) {
    if (!p.fault.empty()) check_message(p.fault);
  }
  // The window closes as serve's does.
  for (const auto& fault : bench::close_window(instances, placed)) check_message(fault.what);
}

}  // namespace

void drive(const Loader& load, const std::optional<std::filesystem::path>& file) {
  // The emulator maps each module and the host's memory aligned for huge pages; faulting in a
  // zeroed huge page for a few kilobytes of module would cost more than running it.
  static const bool small_pages = ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0;
  (void)small_pages;
  // One host and one load for every step: a load costs about as much as the steps that use it
  // (mapping, writing and translating the module's memory), a host more. Check loads the file
  // itself; the module it leaves serves the rest, and otherwise (check left out, or its load
  // refused) `load` gives it.
  host::Simulator sim;
  sim.instruction_limit = kFuzzInstructionLimit;
  host::Module* m       = nullptr;
  if (file) refused([&] { check(sim, *file, m); });
  if (!m && refused([&] { m = &load(sim); })) return;  // no step would get further
  kill_placed(*m);                                     // those check's run stopped short of killing
  refused([&] { inspect(*m); });
  kill_placed(*m);
  refused([&] { list(*m); });
  kill_placed(*m);
  refused([&] { window(sim, *m); });
}

}  // namespace fuzz
