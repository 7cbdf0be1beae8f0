// Building a live panel (live.h): the script's settings and rules, the target placed in a new
// host (one gauge, or a window of a panel configuration), each placement's click areas on the
// panel; and adopting what was built, at start and on each reload.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/bench.h"
#include "core/modules.h"
#include "core/text.h"
#include "draw/files.h"
#include "host.h"
#include "live/live.h"
#include "live/state.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

// A gauge (MODULE!GAUGE, MODULE.gau, or a name that is no file here), else a panel
// configuration.
bool is_gauge_target(const std::string& target) {
  std::error_code ec;
  return split_target(target).gauge || lower_extension(target) == ".gau" ||
         (fs::path(target).extension().empty() && !fs::exists(target, ec));
}

}  // namespace

LivePanel::LivePanel(LiveOptions options) : options_(std::move(options)) {
  if (options_.script) {
    const Script script =
        parse_script(read_text_file(*options_.script, "a bench script file"), *options_.script);
    std::size_t skipped = 0;
    for (const auto& c : script.commands) {
      if (c.op == ScriptOp::set) {
        script_sets_[c.token] = c.number;
      } else if (c.op == ScriptOp::rule) {
        rules_.push_back(c.rule);
      } else {
        ++skipped;
      }
    }
    if (skipped) {
      std::fprintf(stderr,
                   "gaugebench: %s: %zu lines other than set and on event are not used by serve\n",
                   options_.script->c_str(), skipped);
    }
  }
  // A panel configuration gives each gauge these on its line.
  for (const auto& [given, option] : {std::pair{options_.parameters.has_value(), "--param"},
                                      std::pair{options_.size.has_value(), "--size"}}) {
    if (given && !is_gauge_target(options_.target)) {
      throw UsageError(fmt::format(
          "{}: expected a gauge target (MODULE.gau!GAUGE); a panel configuration gives each "
          "gauge its own on its line",
          option));
    }
  }
  // The command line's settings after the script's, in the order given.
  for (const VariableSetting& s : options_.sets) script_sets_[s.token] = s.value;
  if (options_.sweep) script_sets_[options_.sweep->token] = options_.sweep->at(1, sweep_frames());
  for (const auto& [token, value] : script_sets_) known_tokens_.insert(token);
  adopt(build(false));
  watcher_.watch(state_->watched);
}

LivePanel::~LivePanel() { state_.reset(); }

bool LivePanel::close() { return state_->close(); }

std::unique_ptr<LivePanel::State> LivePanel::build(bool strict) {
  auto st        = std::make_unique<State>();
  State& s       = *st;
  s.sim.on_event = [this](const host::KeyEvent& e) { on_event(e.id, e.value); };
  s.sim.on_log   = [this](const host::LogLine& line) { on_log(line); };
  if (options_.measuring.any()) s.sim.measure(options_.measuring);
  // Variables carry over a reload; the script's settings come first.
  for (const auto& [token, value] : script_sets_) s.sim.set_var(token, value);
  if (state_) {
    for (const auto& v : variables()) s.sim.set_var(v.token, v.value);
    for (auto token : known_tokens_) s.sim.set_var(token, state_->sim.var(token));
  }
  struct Building {
    State*& at;
    ~Building() { at = nullptr; }
  } building{building_};
  building_ = st.get();

  if (is_gauge_target(options_.target)) {
    // One gauge: the window is the gauge, and a gauge that cannot be had leaves nothing to serve.
    const Target t = parse_target(options_.target);
    PanelGauge line;
    line.module     = t.module;
    line.gauge      = t.gauge.value_or("");
    line.parameters = options_.parameters;
    if (options_.size) {
      line.width  = options_.size->width;
      line.height = options_.size->height;
    }
    // A module or gauge that cannot be had is said as render says it, once.
    const ModuleSearch search = module_search(options_.module_dirs);
    host::Module& module =
        s.instances.simulator().load(fs::weakly_canonical(find_module(t.module, search)));
    s.instances.adopt(module);
    target_gauge(module, t);
    s.placements.push_back(place_gauge(s.instances, line, options_.target, search));
    if (!s.placements.back().fault.empty()) throw Failure(s.placements.back().fault);
    s.background =
        Canvas(std::max(s.placements.back().size.x, 1), std::max(s.placements.back().size.y, 1));
  } else {
    const WindowPlan plan = plan_window(options_.target, options_.window, options_.module_dirs);
    s.background          = window_background(plan);
    s.watched.push_back(options_.target);
    s.search = plan.search;
    s.config = plan.config;
    if (plan.background_file) s.watched.push_back(*plan.background_file);
    // Edits not saved yet stay placed over a reload (of a module that changed); else the
    // window's lines as the file gives them.
    if (!editing_ || !edited()) {
      s.loaded.emplace();
      s.loaded->config = plan.config;
      s.loaded->window = plan.window.number;
      s.loaded->loaded = plan.text;
      s.loaded->lines = s.loaded->saved = plan.window.gauges;
    }
    for (const PanelGauge& g : s.loaded ? s.loaded->lines : editing_->lines) {
      current_gauge_ = g.gauge;
      s.placements.push_back(place_gauge(s.instances, g, line_where(plan.config, g), plan.search));
    }
    current_gauge_.clear();
  }
  for (Placement& p : s.placements) {
    if (!p.module.empty() &&
        std::find(s.watched.begin(), s.watched.end(), p.module) == s.watched.end())
      s.watched.push_back(p.module);
    if (strict && !p.fault.empty()) throw Failure(p.fault);
    State::read_areas(p, s.extras.emplace_back());
  }
  s.refresh_views();
  return st;
}

void LivePanel::State::read_areas(Placement& p, Extra& x) {
  x.areas.clear();
  if (!p.live()) return map_areas(p, x);
  try {
    for (auto list : p.gauge->mouse_lists()) {
      for (const MOUSERECT& r : p.gauge->read_mouse_list(list))
        if (r.rect_type == MOUSE_RECT_CHILD) x.areas.push_back(r);
    }
  } catch (const host::ModuleError& e) {
    set_fault(p, e);
  }
  map_areas(p, x);
}

void LivePanel::State::map_areas(const Placement& p, Extra& x) {
  x.panel_areas.clear();
  if (!p.gauge) return;
  const PIXPOINT bg = p.gauge->background_size();
  // The area on the panel: its corners through the placement's scaling.
  const auto px = [&](std::int64_t v, int from, int to) {
    return static_cast<int>(std::floor(static_cast<double>(v) * to / from + 0.5));
  };
  for (const MOUSERECT& r : x.areas) {
    const PIXBOX& b = r.relative_box;
    LiveArea a;
    a.x      = p.line.x + px(b.x, bg.x, p.size.x);
    a.y      = p.line.y + px(b.y, bg.y, p.size.y);
    a.width  = px(static_cast<std::int64_t>(b.x) + b.size_x, bg.x, p.size.x) + p.line.x - a.x;
    a.height = px(static_cast<std::int64_t>(b.y) + b.size_y, bg.y, p.size.y) + p.line.y - a.y;
    a.cursor = r.cursor;
    x.panel_areas.push_back(a);
  }
}

void LivePanel::adopt(std::unique_ptr<State> state) {
  if (state_) {
    // The panel it replaces unloads as the simulator unloads it; the lines it ran, those calls
    // included, are kept.
    state_->close();
    if (options_.measuring.addresses)
      add_coverage(covered_, bench::coverage(state_->instances.modules(), options_.coverage_all));
  }
  state_ = std::move(state);
  if (state_->loaded) editing_ = std::move(state_->loaded);
  ++layout_version_;
  ++picture_version_;
  state_->pictures.resize(state_->placements.size());
  for (auto& p : state_->pictures) p.version = picture_version_;
}

int LivePanel::width() const { return state_->background.width; }
int LivePanel::height() const { return state_->background.height; }
const std::vector<LiveGauge>& LivePanel::gauges() const { return state_->views; }

}  // namespace bench
