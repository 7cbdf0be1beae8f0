// The one model of a window's placed gauges (see placements.h).
#include "core/placements.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "core/bench.h"
#include "core/text.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

// Turns a panel configuration into placed gauges, runs them and closes them again. plan_window
// reads and checks the text before a module is loaded, place_window hands each gauge line to
// place_gauge, and frame_placement and click_placement then drive the result. Instances is the
// state they share: it holds the loads by file, their order and the gauges already handed out, and
// placements keep bare pointers into those loads. A host::ModuleError becomes a fault on the one
// placement, which live() then keeps from running. close_window comes last, because it kills
// gauges before their modules are unloaded.
std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// A W or H that is a number but not a whole pixel size is a slip for a gauge whose header has no
// parameters field (version 610); parameter text for such a gauge is a warning.
void check_placement(const PanelGauge& line, const host::Gauge& gauge, const std::string& where) {
  if (!line.parameters || gauge.version() == GAUGE_HEADER_VERSION_700) return;
  // Tested before the warning below, so that a mistyped size stops the command instead of passing
  // as ignored parameter text.
  if (line.size_like_parameter) {
    throw UsageError(where + ": size '" + *line.size_like_parameter +
                     "' is not a whole number from 1 to " + std::to_string(kMaxPixels) +
                     "; expected W and H in whole pixels (" + line.gauge +
                     " takes no parameter text)");
  }
  std::fprintf(stderr,
               "gaugebench: %s: warning: %s has no parameters field (version 610); its parameter "
               "text '%s' is ignored\n",
               where.c_str(), line.gauge.c_str(), line.parameters->c_str());
}

}  // namespace

// One load has one object for a given gauge, so placing the same gauge twice takes two loads. For
// lines A, B, A of one file, the first load serves A and B, and the third line finds A taken and
// loads the file again.
host::Gauge& Instances::free_gauge(const fs::path& file, const Target& target) {
  auto& loads = loads_[file];
  for (host::Module* m : loads) {
    host::Gauge& g = target_gauge(*m, target);
    // The insert both tests and claims: its second is true only when the gauge was not taken yet.
    if (taken_.insert(&g).second) return g;
  }
  host::Module& m = sim_.load(file);
  // Recorded before the gauge is looked up, so that a module whose lookup throws is still unloaded
  // with the rest.
  loads.push_back(&m);
  order_.push_back(&m);
  host::Gauge& g = target_gauge(m, target);
  taken_.insert(&g);
  return g;
}

// The key must have the same canonical form that place_gauge passes to free_gauge, or the adopted
// load would not be found and the file would be loaded again.
void Instances::adopt(host::Module& m) {
  loads_[fs::weakly_canonical(m.file())].push_back(&m);
  order_.push_back(&m);
}

void print_fault(const Fault& fault) {
  std::fprintf(stderr, "gaugebench: %s\n", fault.what.c_str());
  for (const auto& frame : fault.backtrace) std::fprintf(stderr, "  %s\n", frame.c_str());
}

namespace {

Fault fault_of(const std::exception& error) {
  const auto* fault = dynamic_cast<const host::ModuleFault*>(&error);
  return {error.what(), fault ? fault->backtrace() : std::vector<std::string>{}};
}

// Records the fault on the placement, as "WHERE: gauge "NAME": WHAT".
Fault record_fault(Placement& p, Fault f) {
  // The name is added only when the message does not quote it already, so it is not given twice.
  if (!p.line.gauge.empty() && f.what.find("\"" + p.line.gauge + "\"") == std::string::npos)
    f.what = "gauge \"" + p.line.gauge + "\": " + f.what;
  p.fault     = p.where.empty() ? f.what : p.where + ": " + f.what;
  p.backtrace = std::move(f.backtrace);
  return {p.fault, p.backtrace};
}

}  // namespace

void set_fault(Placement& p, const std::string& what, std::vector<std::string> backtrace) {
  print_fault(record_fault(p, {what, std::move(backtrace)}));
}

void set_fault(Placement& p, const std::exception& error) {
  print_fault(record_fault(p, fault_of(error)));
}

int round_pixel(double v) {
  // The limits below come before the cast because converting a double outside the range of int is
  // undefined. Halves go up: 2.5 gives 3 and -2.5 gives -2.
  const double r = std::floor(v + 0.5);
  if (!(r > -1e9)) return -1'000'000'000;  // NaN and far below: off any canvas
  if (r > 1e9) return 1'000'000'000;
  return static_cast<int>(r);
}

PIXPOINT placed_size(PIXPOINT background, std::optional<int> width, std::optional<int> height) {
  if (!width && !height) return background;
  PIXPOINT size{};
  if (width && height) return {*width, *height};
  if (width) {
    size.x = *width;
    // The product is taken in double so it cannot overflow int. A 200x100 background at width 50
    // gets height 25; a 300x2 one at width 10 gives 0.07, which rounds to 0 and is raised to 1.
    size.y = std::max(1, round_pixel(static_cast<double>(*width) * background.y / background.x));
  } else {
    size.y = *height;
    size.x = std::max(1, round_pixel(static_cast<double>(*height) * background.x / background.y));
  }
  return size;
}

int sample_pixel(int i, int from, int to) {
  // Doubling both sides turns the half pixel into whole numbers. With from 100 and to 50, pixel 0
  // gives 100/100 = 1 and pixel 49 gives 9900/100 = 99. `to` must not be 0.
  const long long n = (2LL * i + 1) * from;
  const long long d = 2LL * to;
  // Integer division cuts towards zero, so negative values are rounded down by hand. With i -1,
  // from 50 and to 100, n is -50 and d 200: the result is -1, where plain division would give 0, a
  // pixel inside the gauge.
  return static_cast<int>(n >= 0 ? n / d : -((-n + d - 1) / d));
}

PIXPOINT to_background_point(PIXPOINT p, PIXPOINT background, PIXPOINT size) {
  return {sample_pixel(p.x, background.x, size.x), sample_pixel(p.y, background.y, size.y)};
}

Placement place_gauge(Instances& instances, const PanelGauge& line, const std::string& where,
                      const ModuleSearch& search) {
  Placement p;
  p.line  = line;
  p.where = where;
  // A provisional size, kept if a step below faults, so that a failed placement still has a box:
  // 16x16 with no size given, 40x40 for a width of 40 alone.
  p.size  = {line.width.value_or(16), line.height.value_or(line.width.value_or(16))};
  try {
    p.module = fs::weakly_canonical(find_module(line.module, search));
    const Target target{line.module, line.gauge.empty() ? std::nullopt : std::optional(line.gauge)};
    p.gauge = &instances.free_gauge(p.module, target);
    // A line may leave the gauge name out; the name of the gauge found is filled in here, before
    // the check and later messages use it.
    if (p.line.gauge.empty()) p.line.gauge = p.gauge->name();
    check_placement(p.line, *p.gauge, where);
    p.gauge->set_parameters(line.parameters);
    p.gauge->place();
    p.size = placed_size(p.gauge->background_size(), line.width, line.height);
  } catch (const host::ModuleError& e) {
    set_fault(p, e);
  } catch (const Failure& e) {
    set_fault(p, e);
  }
  return p;
}

bool frame_placement(Placement& p) {
  // True here means no new fault, not that a frame ran. A placement that faulted once stops being
  // live, so it is not called or reported again.
  if (!p.live()) return true;
  try {
    const host::Simulator& sim = p.gauge->module().simulator();
    const std::uint64_t before = sim.instructions();
    p.gauge->frame();
    if (sim.measuring().instructions) {
      // The host's counter keeps running, so the cost is the difference across the call. A frame
      // that faults jumps past this and is not counted.
      const std::uint64_t ran = sim.instructions() - before;
      ++p.cost.frames;
      p.cost.instructions += ran;
      p.cost.largest = std::max(p.cost.largest, ran);
    }
    return true;
  } catch (const host::ModuleError& e) {
    set_fault(p, e);
    return false;
  }
}

std::vector<Fault> unload_modules(host::Simulator& sim, const std::vector<host::Module*>& modules) {
  std::vector<Fault> faults;
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    try {
      sim.unload(**it);
    } catch (const host::ModuleError& e) {
      faults.push_back(fault_of(e));
    }
  }
  return faults;
}

std::vector<Fault> close_window(Instances& instances, std::vector<Placement>& placements) {
  std::vector<Fault> faults;
  for (auto it = placements.rbegin(); it != placements.rend(); ++it) {
    // Tests installed() and not live(), because a gauge that faulted while running may still be
    // installed and has to be killed too.
    if (!it->gauge || !it->gauge->installed()) continue;
    try {
      it->gauge->kill();
    } catch (const host::ModuleError& e) {
      // A gauge faulty already keeps its first fault.
      if (it->fault.empty()) faults.push_back(record_fault(*it, fault_of(e)));
    }
  }
  // Unload faults follow the kill faults in the list and are not tied to a placement.
  for (Fault& f : unload_modules(instances.simulator(), instances.modules()))
    faults.push_back(std::move(f));
  return faults;
}

// The result covers closing only: a gauge that faulted earlier and closes without a new fault does
// not make it false.
bool end_window(Instances& instances, std::vector<Placement>& placements) {
  const std::vector<Fault> faults = close_window(instances, placements);
  for (const Fault& f : faults) print_fault(f);
  return faults.empty();
}

std::optional<std::uint32_t> click_placement(Placement& p, int x, int y, std::uint32_t flags) {
  if (!p.live()) return std::nullopt;
  try {
    return p.gauge->click(x, y, flags);
  } catch (const host::ModuleError& e) {
    set_fault(p, e);
    return std::nullopt;
  }
}

WindowPlan plan_window(const std::string& config_file, std::optional<int> number,
                       const std::vector<std::string>& module_dirs) {
  WindowPlan plan;
  plan.config              = config_file;
  plan.search              = module_search(module_dirs);
  plan.text                = read_text_file(config_file, "a panel configuration file");
  const PanelConfig config = parse_panel_config(plan.text, config_file);

  // Points into `config`, a local, so the window is copied into the plan before returning.
  const PanelWindow* window = nullptr;
  if (number) {
    window = config.window(*number);
  } else if (!config.windows.empty()) {
    window = &config.windows.front();
  }
  // Reached for a number that is not there and for a file with no windows at all. Asking for 3
  // where 0 and 1 exist names Window03 as missing and lists Window00, Window01.
  if (window == nullptr) {
    std::string names;
    for (const auto& w : config.windows)
      names += (names.empty() ? "" : ", ") + ("Window" + two_digits(w.number));
    throw UsageError(config_file + ": no [Window" + two_digits(number.value_or(0)) +
                     "] section; expected one of: " + (names.empty() ? "(none)" : names));
  }
  const std::string where = config_file + ":" + std::to_string(window->line);
  if (!window->width || !window->height) {
    throw UsageError(where + ": [Window" + two_digits(window->number) +
                     "] has no size_mm=W,H; expected the window's size");
  }
  plan.window           = *window;
  plan.width            = *window->width;
  plan.height           = *window->height;
  const fs::path beside = fs::path(config_file).parent_path();
  // A bare file name has an empty parent path, so the current folder stands in for it.
  plan.search.first     = {beside.empty() ? fs::path(".") : beside};
  if (window->background) {
    plan.background_file = find_file(beside, *window->background);
    if (!plan.background_file) {
      throw UsageError(config_file + ":" + std::to_string(window->background_line) +
                       ": background '" + *window->background +
                       "' not found; expected a .bmp beside the configuration");
    }
  }
  std::map<std::string, int> keys;  // each gauge key and the line it first stands on
  for (const PanelGauge& g : window->gauges) {
    const std::string at = config_file + ":" + std::to_string(g.line);
    // emplace leaves an existing entry alone, so a third use of a key still reports the line of
    // the first.
    if (auto [first, fresh] = keys.emplace(g.key, g.line); !fresh) {
      std::fprintf(stderr,
                   "gaugebench: %s: warning: %s is given again (first on line %d); both are "
                   "placed\n",
                   at.c_str(), g.key.c_str(), first->second);
    }
    // Modules are not loaded yet, so a missing width counts as 1 pixel and a missing height as the
    // width. A gauge 40 wide is outside at x -40 but not at -39, where one column still shows.
    const PIXPOINT nominal{g.width.value_or(1), g.height.value_or(g.width.value_or(1))};
    if (g.x >= plan.width || g.y >= plan.height || g.x + nominal.x <= 0 || g.y + nominal.y <= 0) {
      std::fprintf(
          stderr, "gaugebench: %s: warning: %s!%s at %d,%d lies outside the %dx%d window\n",
          at.c_str(), g.module.c_str(), g.gauge.c_str(), g.x, g.y, plan.width, plan.height);
    }
  }
  return plan;
}

// Faulted placements stay in the list, so its indexes match those of the plan's gauges.
std::vector<Placement> place_window(Instances& instances, const WindowPlan& plan) {
  std::vector<Placement> out;
  for (const PanelGauge& g : plan.window.gauges)
    out.push_back(
        place_gauge(instances, g, plan.config + ":" + std::to_string(g.line), plan.search));
  return out;
}

}  // namespace bench
