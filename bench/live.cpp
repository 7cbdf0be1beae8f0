// The live panel behind `gaugebench serve`.
#include "live.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "bench.h"
#include "host.h"
#include "panel.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

// Looks for '!' in the last path component alone, so "panels!old/main.cfg" is a panel file while
// "gauges/x.gau!Alt" names one gauge.
bool is_gauge_target(const std::string& target) {
  const auto slash = target.find_last_of('/');
  return target.find('!', slash == std::string::npos ? 0 : slash) != std::string::npos;
}

// Exposes the bit pattern so that signatures compare exactly: a NaN equals itself here, which ==
// on doubles would deny, and 0.0 differs from -0.0.
std::uint64_t bits(double v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Seventeen significant digits are enough for any double to read back unchanged, so a recorded
// value replays exactly; 0.1 comes out as 0.10000000000000001.
std::string number_text(double v) { return fmt::format("{:.17g}", v); }

std::string read_text(const std::string& file, const char* what) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError(fmt::format("{}: cannot open; expected {}", file, what));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Writes a rule back as script text for stop_recording. With event 0x10, action add, token 5 and
// amount 2 the line is "on event 0x10 add 5 2"; a toggle ends after the token, and a rule that
// takes the event's own value ends in the word "value".
std::string rule_line(const ScriptRule& r) {
  const char* action = r.action == RuleAction::toggle ? "toggle"
                       : r.action == RuleAction::set  ? "set"
                                                      : "add";
  std::string line   = fmt::format("on event {:#x} {} {}", r.event, action, r.token);
  if (r.action != RuleAction::toggle)
    line += " " + (r.use_event_value ? std::string("value") : number_text(r.amount));
  return line;
}

std::string place_line(const std::string& module_file, const PanelGauge& p) {
  std::string line = fmt::format("place {}!{}, {}, {}", module_file, p.gauge, p.x, p.y);
  if (p.width) line += fmt::format(", {}", *p.width);
  if (p.height) line += fmt::format(", {}", *p.height);
  if (p.parameters) line += ", " + *p.parameters;
  return line;
}

// --- the host and its placed gauges --------------------------------------------------------------

struct LivePanel::State {
  // One placement on the panel. gauge stays null when its module or gauge could not be loaded;
  // when placing failed, gauge is set and view.fault holds the reason, so users of this struct
  // test both.
  struct Placed {
    host::Gauge* gauge = nullptr;
    LiveGauge view;
    std::vector<MOUSERECT> areas;  // click areas, on the background
    std::set<std::uint32_t> lookups;
    // What it shows: the values drawn, and a version that moves when they change.
    std::vector<std::uint64_t> signature;
    // Taken from the panel-wide picture_version_. The cached picture in drawn is current while
    // drawn_version equals this and drawn_night matches the wanted lighting.
    std::uint64_t version = 0;
    // Its picture at its background size, kept for redrawing its neighbours' boxes.
    Canvas drawn;
    std::uint64_t drawn_version = 0;
    bool drawn_night            = false;
  };

  // Declared first and therefore destroyed last, after the vectors below that hold plain pointers
  // to its modules and their gauges.
  host::Simulator sim;
  Canvas background;
  std::vector<host::Module*> modules;
  std::vector<Placed> placed;
  std::vector<LiveGauge> views;
  std::vector<fs::path> watched;

  // Kills the gauges before unloading the modules they come from, both in reverse order of
  // creation. Each step has its own try because an exception leaving a destructor ends the
  // program, and one failing gauge must not keep the others from being torn down.
  ~State() {
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      try {
        if (it->gauge && it->gauge->installed()) it->gauge->kill();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "gaugebench: %s\n", e.what());
      }
    }
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
      try {
        sim.unload(**it);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "gaugebench: %s\n", e.what());
      }
    }
  }

  // views is a copy, and it is what gauges() hands out. After a change to a placed view, such as a
  // new fault, call this and raise layout_version_, or the change does not show.
  void refresh_views() {
    views.clear();
    for (const auto& p : placed) views.push_back(p.view);
  }
};

namespace {

// A fault as the page shows it: one line that names the gauge.
std::string fault_text(const std::string& gauge, const std::string& what) {
  // Newlines become spaces to keep one line, and the prefix is left off when the message already
  // quotes the gauge's name, so the name is not given twice.
  std::string line = what;
  std::replace(line.begin(), line.end(), '\n', ' ');
  if (line.find("\"" + gauge + "\"") != std::string::npos) return line;
  return fmt::format("gauge \"{}\": {}", gauge, line);
}

// The tokens an element binds, each with the range its records give.
struct Use {
  std::uint32_t token;
  std::optional<double> min, max;
};

// Reads the element's record from simulated memory and returns a use for each variable it binds.
// Token 0 means nothing is bound. min and max stay empty where the record gives no usable range;
// the variable is still offered.
std::vector<Use> element_uses(const host::Simulator& sim, const host::Module& module,
                              const host::ElementState& e, PIXPOINT background) {
  std::vector<Use> out;
  switch (e.type) {
    case ELEMENT_TYPE_ICON: {
      const auto icon = sim.read<ELEMENT_ICON>(e.address);
      if (icon.source_var.token == 0) break;
      Use use{icon.source_var.token, {}, {}};
      // Without a callback the variable picks the image; a callback may map any value.
      if (icon.element_callback == 0 && !e.images.empty()) {
        // Four images give the range 0 to 3. The emptiness test above keeps size() - 1 from
        // wrapping around.
        use.min = 0;
        use.max = static_cast<double>(e.images.size() - 1);
      }
      out.push_back(use);
      break;
    }
    case ELEMENT_TYPE_NEEDLE: {
      const auto needle = sim.read<ELEMENT_NEEDLE>(e.address);
      if (needle.source_var.token == 0) break;
      Use use{needle.source_var.token, {}, {}};
      const auto count = needle.nonlinearity_count;
      // The count and address come from the gauge's own record, so both are checked before the
      // table is read: the count against the host's limit, the whole table against the module's
      // memory. A table that fails the test costs the range, not the variable.
      if (needle.nonlinearity_table != 0 && count > 0 && count <= host::kMaxNonlinearity &&
          module.contains(needle.nonlinearity_table, count * sizeof(NONLINEARITY))) {
        for (const auto& n : sim.read_array<NONLINEARITY>(needle.nonlinearity_table, count)) {
          // A NaN or infinity would spoil the range, so it is passed over. The rest may come in
          // any order; the values 30, 0, 100 give 0 to 100.
          if (!std::isfinite(n.value)) continue;
          use.min = std::min(use.min.value_or(n.value), n.value);
          use.max = std::max(use.max.value_or(n.value), n.value);
        }
      }
      out.push_back(use);
      break;
    }
    case ELEMENT_TYPE_SLIDER: {
      // Full scale: the value that carries the image from its place to the background's edge.
      const auto s        = sim.read<ELEMENT_SLIDER>(e.address);
      const auto* image   = e.images.empty() ? nullptr : e.images.front();
      // One axis of the slider. With at 20, size 30 and extent 200, a scale of 0.5 leaves 150
      // pixels of travel and a maximum of 300; a scale of -0.5 moves the other way, with 20 pixels
      // and a maximum of 40. A zero scale, no image or no room to move leaves the range empty.
      const auto add_axis = [&](std::uint32_t token, double scale, int at, int extent, int size) {
        if (token == 0) return;
        Use use{token, {}, {}};
        if (scale != 0 && std::isfinite(scale) && image) {
          const double travel = scale < 0 ? at : extent - (at + size);
          if (travel > 0) {
            use.min = 0;
            use.max = std::floor(travel / std::fabs(scale));
          }
        }
        out.push_back(use);
      };
      const PIXPOINT top_left{s.header.position.x - s.header.image_offset.x,
                              s.header.position.y - s.header.image_offset.y};
      add_axis(s.source_var_x.token, s.scale_x, top_left.x, background.x, image ? image->width : 0);
      add_axis(s.source_var_y.token, s.scale_y, top_left.y, background.y,
               image ? image->height : 0);
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace

// --- building and adopting a panel ---------------------------------------------------------------

LivePanel::LivePanel(LiveOptions options) : options_(std::move(options)) {
  if (options_.script) {
    const Script script = parse_script(
        read_text(*options_.script, "a bench script (see bench/SCRIPTS.md)"), *options_.script);
    std::size_t skipped = 0;
    // A later set of the same token replaces an earlier one, while rules pile up in script order,
    // the order in which on_event applies them.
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
  // Script tokens count as known even if no gauge uses them, so they survive a reload and appear
  // in a recording.
  for (const auto& [token, value] : script_sets_) known_tokens_.insert(token);
  // At startup a module or gauge that fails to load becomes a fault on the panel instead of an
  // exception, so the panel can open and the file can be corrected while it runs.
  adopt(build(false));
  stamps_ = current_stamps();
}

LivePanel::~LivePanel() { state_.reset(); }

// Makes a complete new State and leaves the one in use in place until adopt(). With strict set, a
// module or gauge that cannot be loaded throws Failure; otherwise it turns into that placement's
// fault. A bad target throws in both modes.
std::unique_ptr<LivePanel::State> LivePanel::build(bool strict) {
  auto st        = std::make_unique<State>();
  State& s       = *st;
  s.sim.on_event = [this](const host::KeyEvent& e) { on_event(e.id, e.value); };
  // Variables carry over a reload; the script's settings come first.
  for (const auto& [token, value] : script_sets_) s.sim.set_var(token, value);
  // These writes come after the script's, so live values win: a token the script sets to 1 and the
  // user later moved to 3 is still 3 after a reload. The old state must still be in state_ here.
  if (state_) {
    for (const auto& v : variables()) s.sim.set_var(v.token, v.value);
    for (auto token : known_tokens_) s.sim.set_var(token, state_->sim.var(token));
  }
  // Clears building_ on return and on a throw alike, so on_event cannot keep using a store that is
  // no longer being built.
  struct Building {
    State*& at;
    ~Building() { at = nullptr; }
  } building{building_};
  building_ = st.get();

  struct Line {
    PanelGauge placement;
    fs::path module;
  };
  std::vector<Line> lines;
  // Stays empty for a single-gauge target, which is how the end of this function knows to size the
  // window from the gauge.
  std::optional<PanelWindowPlan> plan;
  if (is_gauge_target(options_.target)) {
    const Target t = parse_target(options_.target, true);
    fs::path file  = t.module;
    std::error_code ec;
    // A relative name is tried as given first, then under each module directory in order, and the
    // first hit wins. The error_code overloads make an unreadable path count as not found instead
    // of throwing.
    if (!fs::is_regular_file(file, ec) && file.is_relative()) {
      for (const auto& d : options_.module_dirs) {
        if (fs::is_regular_file(fs::path(d) / file, ec)) {
          file = fs::path(d) / file;
          break;
        }
      }
    }
    if (!fs::is_regular_file(file, ec))
      throw UsageError(file.string() + ": no such file; expected a gauge module (.gau)");
    PanelGauge g;
    g.module = file.filename().string();
    g.gauge  = *t.gauge;
    lines.push_back({g, fs::weakly_canonical(file)});
  } else {
    plan = plan_panel_window(options_.target, options_.window, options_.module_dirs);
    for (std::size_t k = 0; k < plan->window.gauges.size(); ++k)
      lines.push_back({plan->window.gauges[k], plan->modules[k]});
    s.background = plan->background;
    s.watched.push_back(options_.target);
    if (plan->window.background)
      s.watched.push_back(fs::path(options_.target).parent_path() / *plan->window.background);
  }

  // Keyed by path, so placements from one module share a load, and a module that failed is not
  // tried again for its next placement.
  std::map<fs::path, host::Module*> modules;
  std::map<fs::path, std::string> load_errors;
  std::set<std::uint32_t> headers;
  for (const Line& line : lines) {
    State::Placed p;
    p.view.name      = line.placement.gauge;
    p.view.module    = line.module.filename().string();
    p.view.placement = line.placement;
    // Watched before the load is tried, so a module that fails to load at startup can still
    // trigger a reload once its file changes.
    if (std::find(s.watched.begin(), s.watched.end(), line.module) == s.watched.end())
      s.watched.push_back(line.module);
    if (!modules.count(line.module) && !load_errors.count(line.module)) {
      try {
        host::Module& m      = s.sim.load(line.module);
        modules[line.module] = &m;
        s.modules.push_back(&m);
      } catch (const host::ModuleError& e) {
        if (strict) throw Failure(e.what());
        load_errors[line.module] = e.what();
      }
    }
    if (auto it = load_errors.find(line.module); it != load_errors.end()) {
      p.view.fault = fault_text(p.view.name, it->second);
    } else {
      try {
        p.gauge = &modules[line.module]->gauge(line.placement.gauge);
      } catch (const host::ModuleError& e) {
        if (strict) throw Failure(e.what());
        p.view.fault = fault_text(p.view.name, e.what());
      }
    }
    if (p.gauge && headers.count(p.gauge->header_address())) {
      // A further placement of a placed gauge: its own instance, from its own load of the module.
      p.gauge = nullptr;
      // p.gauge is null at this point, so if the extra load fails this placement does not keep a
      // pointer to the other placement's instance, which would then be driven twice.
      try {
        host::Module& m = s.sim.load(line.module);
        s.modules.push_back(&m);
        p.gauge = &m.gauge(line.placement.gauge);
      } catch (const host::ModuleError& e) {
        if (strict) throw Failure(e.what());
        p.view.fault = fault_text(p.view.name, e.what());
      }
    }
    if (p.gauge) headers.insert(p.gauge->header_address());
    if (p.gauge) {
      // Names the gauge for the log: on_event copies current_gauge_ into events sent while the
      // gauge is being placed.
      current_gauge_ = p.view.name;
      try {
        p.gauge->set_parameters(line.placement.parameters);
        p.gauge->place();
        const PIXPOINT size =
            placed_size(p.gauge->background_size(), line.placement.width, line.placement.height);
        p.view.width      = size.x;
        p.view.height     = size.y;
        const PIXPOINT bg = p.gauge->background_size();
        for (auto list : p.gauge->mouse_lists()) {
          for (const MOUSERECT& r : p.gauge->read_mouse_list(list)) {
            if (r.rect_type != MOUSE_RECT_CHILD) continue;
            // Each area is kept twice: here in background coordinates, which click() tests
            // against, and in p.view.areas in panel coordinates, for the page.
            p.areas.push_back(r);
            // The area on the panel: its corners through the placement's scaling.
            const auto px = [&](std::int64_t v, int from, int to) {
              return static_cast<int>(std::floor(static_cast<double>(v) * to / from + 0.5));
            };
            const PIXBOX& b = r.relative_box;
            LiveArea a;
            a.x     = line.placement.x + px(b.x, bg.x, size.x);
            a.y     = line.placement.y + px(b.y, bg.y, size.y);
            // The right edge is scaled and rounded, then the left edge subtracted, so neighbouring
            // areas still meet after scaling. At half size, x 51 with width 20 gives edges 26 and
            // 36, a width of 10; the 64-bit sum cannot overflow.
            a.width = px(static_cast<std::int64_t>(b.x) + b.size_x, bg.x, size.x) +
                      line.placement.x - a.x;
            a.height = px(static_cast<std::int64_t>(b.y) + b.size_y, bg.y, size.y) +
                       line.placement.y - a.y;
            a.cursor = r.cursor;
            p.view.areas.push_back(a);
          }
        }
      } catch (const host::ModuleError& e) {
        // Unlike a failed load, a failure while placing is kept as a fault even when strict is
        // set, so such a gauge does not stop a reload.
        p.view.fault = fault_text(p.view.name, e.what());
      }
      current_gauge_.clear();
    }
    s.placed.push_back(std::move(p));
  }
  if (!plan) {
    // One gauge: the window is the gauge.
    const auto& v = s.placed.front().view;
    // A gauge that failed to load has size 0 by 0; the minimum of 1 keeps the canvas from being
    // empty.
    s.background  = Canvas(std::max(v.width, 1), std::max(v.height, 1));
  }
  s.refresh_views();
  return st;
}

void LivePanel::adopt(std::unique_ptr<State> state) {
  // The move puts the new state in place before the old one is destroyed, so state_ already refers
  // to the new panel while the old gauges are being killed.
  state_ = std::move(state);
  ++layout_version_;
  ++picture_version_;
  // Version numbers run on across reloads instead of starting over, so a version seen on the old
  // panel cannot be mistaken for one on the new.
  for (auto& p : state_->placed) p.version = picture_version_;
}

int LivePanel::width() const { return state_->background.width; }
int LivePanel::height() const { return state_->background.height; }
// The reference points into the current state: refresh_views() rewrites the list and a reload
// replaces it, so do not hold it across frames, clicks or reloads.
const std::vector<LiveGauge>& LivePanel::gauges() const { return state_->views; }

// --- frames
// ----------------------------------------------------------------------------------------

void LivePanel::frame() {
  // Runs one frame of each working gauge, then closes the event batch and compares what is shown.
  // frames_ goes up after the gauges have run, which is why on_event stamps their events with
  // frames_ + 1.
  State& s            = *state_;
  bool layout_changed = false;
  for (auto& p : s.placed) {
    // A faulted gauge is not run again; its fault stays until a reload builds a new state.
    if (!p.gauge || !p.view.fault.empty() || !p.gauge->installed()) continue;
    current_gauge_ = p.view.name;
    try {
      p.gauge->frame();
    } catch (const host::ModuleError& e) {
      p.view.fault   = fault_text(p.view.name, e.what());
      layout_changed = true;
    }
    // A token looked up for the first time gets its control.
    if (p.gauge->looked_up_tokens().size() != p.lookups.size()) {
      p.lookups      = p.gauge->looked_up_tokens();
      layout_changed = true;
    }
  }
  current_gauge_.clear();
  s.sim.clear_events();
  ++frames_;
  end_batch(true);
  if (layout_changed) {
    s.refresh_views();
    ++layout_version_;
  }
  update_signature();
}

void LivePanel::update_signature() {
  for (auto& p : state_->placed) {
    // Reused from frame to frame: a shown value changes, the buffer stays.
    signature_.clear();
    // The fault flag goes first, so a gauge that becomes faulted gets a new version even if its
    // values stay put. It also makes the signature non-empty, so the first frame after a build
    // gives every placement a new version.
    signature_.push_back(p.view.fault.empty() ? 0 : 1);
    if (p.gauge) {
      for (const auto& e : p.gauge->elements()) {
        // The 1 marks an element that shows no value. As a bit pattern it is the smallest
        // denormal, so it is not confused with 0.0, whose bits are 0.
        signature_.push_back(e.shown ? bits(*e.shown) : 1);
        signature_.push_back(e.shown_x ? bits(*e.shown_x) : 1);
      }
    }
    if (signature_ != p.signature) {
      p.signature.assign(signature_.begin(), signature_.end());
      // All placements draw from one counter: if two change in a frame at version 7, they become 8
      // and 9, and the whole picture is at 9.
      p.version = ++picture_version_;
    }
  }
}

std::uint64_t LivePanel::gauge_version(std::size_t index) const {
  return state_->placed.at(index).version;
}

// Composes part of the panel into out, whose buffer is reused. The rectangle is not clipped here,
// so callers must pass one that lies within the background.
void LivePanel::draw_region(Canvas& out, int x, int y, int width, int height, bool night) {
  State& s   = *state_;
  out.width  = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height);
  for (int row = 0; row < height; ++row) {
    const Rgba* from = &s.background.at(x, y + row);
    std::copy(from, from + width, &out.at(0, row));
  }
  // Placement order is drawing order, so later gauges cover earlier ones; click() walks the list
  // backwards to match.
  for (auto& p : s.placed) {
    const auto& pl = p.view.placement;
    if (!p.gauge || !p.gauge->installed() || p.gauge->elements().empty()) continue;
    if (pl.x >= x + width || pl.y >= y + height || pl.x + p.view.width <= x ||
        pl.y + p.view.height <= y)
      continue;
    try {
      // The gauge is rendered only when its cached picture is out of date; otherwise the cache is
      // scaled into place. The version and lighting are noted after draw_gauge returns, so a
      // render that throws is not recorded as current.
      if (p.drawn.pixels.empty() || p.drawn_version != p.version || p.drawn_night != night) {
        draw_gauge(s.sim, *p.gauge, night, p.drawn);
        p.drawn_version = p.version;
        p.drawn_night   = night;
      }
      blit_scaled(out, p.drawn, pl.x - x, pl.y - y,
                  placed_size({p.drawn.width, p.drawn.height}, pl.width, pl.height));
    } catch (const std::exception& e) {
      // A gauge whose records cannot be drawn is shown as faulted.
      p.drawn.pixels.clear();
      // The first fault is kept, so a gauge that fails on each draw does not raise layout_version_
      // each time.
      if (p.view.fault.empty()) {
        p.view.fault = fault_text(p.view.name, e.what());
        s.refresh_views();
        ++layout_version_;
      }
    }
  }
}

const Canvas& LivePanel::picture(bool night) {
  // Redraws when a version or the lighting has changed. A variable set since the last frame does
  // not show yet, because versions move when frame() compares signatures. The returned canvas is
  // overwritten by the next redraw.
  if (picture_drawn_version_ == picture_version_ && picture_night_ == night) return picture_;
  draw_region(picture_, 0, 0, width(), height(), night);
  picture_drawn_version_ = picture_version_;
  picture_night_         = night;
  return picture_;
}

// --- clicks and variables -----------------------------------------------------------------------

LiveClick LivePanel::click(int x, int y) {
  LiveClick out;
  State& s = *state_;
  // Topmost gauge first. A point that misses every left-click area of one gauge falls through to
  // the gauge beneath it.
  for (auto it = s.placed.rbegin(); it != s.placed.rend(); ++it) {
    auto& p = *it;
    if (!p.gauge || !p.view.fault.empty() || !p.gauge->installed()) continue;
    const auto& pl = p.view.placement;
    if (x < pl.x || y < pl.y || x >= pl.x + p.view.width || y >= pl.y + p.view.height) continue;
    // Undoes the placement's scaling, since areas, the gauge's click handler and recorded clicks
    // all use background coordinates.
    const PIXPOINT bp = to_background_point({x - pl.x, y - pl.y}, p.gauge->background_size(),
                                            {p.view.width, p.view.height});
    const bool hit    = std::any_of(p.areas.begin(), p.areas.end(), [&](const MOUSERECT& r) {
      const PIXBOX& b = r.relative_box;
      return (r.mouse_flags & MOUSE_LEFTSINGLE) && bp.x >= b.x && bp.y >= b.y &&
             bp.x < static_cast<std::int64_t>(b.x) + b.size_x &&
             bp.y < static_cast<std::int64_t>(b.y) + b.size_y;
    });
    if (!hit) continue;
    out.gauge = p.view.name;
    out.x     = bp.x;
    out.y     = bp.y;
    Action action;
    action.frame    = frames_;
    action.is_click = true;
    action.gauge    = p.view.name;
    action.x        = bp.x;
    action.y        = bp.y;
    // While this is set, on_event also copies events into the action, for the recording's expect
    // lines, and stamps them with the current frame instead of the next.
    click_events_   = &action.events;
    current_gauge_  = p.view.name;
    try {
      out.result = p.gauge->click(bp.x, bp.y);
    } catch (const host::ModuleError& e) {
      out.fault    = e.what();
      p.view.fault = fault_text(p.view.name, e.what());
      s.refresh_views();
      ++layout_version_;
      ++picture_version_;
    }
    click_events_ = nullptr;
    current_gauge_.clear();
    s.sim.clear_events();
    end_batch(false);
    // A click that faulted is left out of the recording. The move comes last because click_events_
    // pointed into action until it was cleared.
    if (recording_ && out.fault.empty()) recording_->actions.push_back(std::move(action));
    return out;
  }
  return out;
}

// Takes effect in the store at once, while gauges react in the next frame. The recorded action
// carries frames_, so a replay sets the value between the same two frames.
void LivePanel::set_var(std::uint32_t token, double value) {
  known_tokens_.insert(token);
  state_->sim.set_var(token, value);
  if (recording_) {
    Action a;
    a.frame = frames_;
    a.token = token;
    a.value = value;
    recording_->actions.push_back(a);
  }
}

double LivePanel::var(std::uint32_t token) const { return state_->sim.var(token); }

std::vector<LiveVariable> LivePanel::variables() const {
  // Merges uses by token and yields them in ascending token order. Ranges widen to cover every
  // user: 0 to 3 from one gauge and 0 to 10 from another give 0 to 10.
  std::map<std::uint32_t, LiveVariable> vars;
  const auto use = [&](const Use& u, const std::string& gauge) {
    auto& v = vars[u.token];
    v.token = u.token;
    if (std::find(v.gauges.begin(), v.gauges.end(), gauge) == v.gauges.end())
      v.gauges.push_back(gauge);
    if (u.min) v.min = std::min(v.min.value_or(*u.min), *u.min);
    if (u.max) v.max = std::max(v.max.value_or(*u.max), *u.max);
  };
  for (const auto& p : state_->placed) {
    if (!p.gauge) continue;
    for (const auto& e : p.gauge->elements()) {
      try {
        for (const Use& u :
             element_uses(state_->sim, p.gauge->module(), e, p.gauge->background_size()))
          use(u, p.view.name);
      } catch (const host::ModuleError&) {
        // Records the host cannot read offer no variable; the gauge's fault says why.
      }
    }
    for (auto token : p.lookups) use({token, {}, {}}, p.view.name);
  }
  std::vector<LiveVariable> out;
  for (auto& [token, v] : vars) {
    v.value = state_->sim.var(token);
    out.push_back(std::move(v));
  }
  return out;
}

// --- the event log ------------------------------------------------------------------------------

void LivePanel::on_event(std::uint32_t id, std::uint32_t value) {
  LiveEventLine line;
  // Line numbers and sequence numbers differ on purpose: end_batch takes line numbers back when it
  // folds lines, but sequence numbers keep rising, so readers can tell that a folded line has
  // changed.
  line.number    = next_line_++;
  line.first_seq = line.last_seq = next_seq_++;
  line.id                        = id;
  line.value                     = value;
  line.gauge                     = current_gauge_;
  line.frame = line.last_frame = frames_ + (click_events_ ? 0 : 1);
  line.time_ms                 = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Must come before the push into log_, which moves line and its gauge name away.
  batch_.push_back({line.gauge, id, value});
  log_.push_back(std::move(line));
  while (log_.size() > kMaxLogLines) {
    // Remembers how far the log has been cut off, so events_after can tell a slow reader what it
    // missed.
    evicted_seq_ = log_.front().last_seq;
    log_.pop_front();
  }
  if (click_events_) click_events_->emplace_back(id, value);
  // The simulator's answer: the script's rules. While a new panel is built, the rules act on
  // the store being built, not on the old panel's.
  for (const auto& r : rules_) {
    if (r.event != id) continue;
    host::Simulator& sim = building_ ? building_->sim : state_->sim;
    known_tokens_.insert(r.token);
    sim.set_var(r.token, rule_result(r, sim.var(r.token), value));
  }
}

void LivePanel::end_batch(bool is_frame) {
  const std::size_t k = batch_.size();
  // A frame that sends just what the frame before it sent folds into its lines.
  if (is_frame && previous_batch_is_frame_ && k > 0 && batch_ == previous_batch_ &&
      log_.size() >= 2 * k) {
    for (std::size_t i = 0; i < k; ++i) {
      auto& older = log_[log_.size() - 2 * k + i];
      auto& newer = log_[log_.size() - k + i];
      older.repeats += 1;
      older.last_seq   = newer.last_seq;
      older.last_frame = newer.frame;
    }
    for (std::size_t i = 0; i < k; ++i) log_.pop_back();
    next_line_ -= k;
  } else {
    previous_batch_ = batch_;
  }
  previous_batch_is_frame_ = is_frame;
  batch_.clear();
}

// Returns lines oldest first, up to max_lines. page.last_seq is the newest event overall, so when
// more is set a reader continues from the last line it received, not from page.last_seq.
LiveEventPage LivePanel::events_after(std::uint64_t seq, std::size_t max_lines) const {
  LiveEventPage page;
  page.last_seq = next_seq_ - 1;
  // A reader at 25 when eviction has reached 40 is told it lost 15.
  if (seq < evicted_seq_) page.lost = evicted_seq_ - seq;
  // Searching back from the end works because last_seq rises along the log. A folded line has a
  // new last_seq, so it is sent again with its higher repeat count.
  std::size_t start = log_.size();
  while (start > 0 && log_[start - 1].last_seq > seq) --start;
  for (std::size_t k = start; k < log_.size(); ++k) {
    if (page.lines.size() == max_lines) {
      page.more = true;
      break;
    }
    page.lines.push_back(log_[k]);
  }
  return page;
}

// --- reloading ----------------------------------------------------------------------------------

std::map<fs::path, LivePanel::Stamp> LivePanel::current_stamps() const {
  // A file that is missing or cannot be read gets a stamp with exists unset instead of an error,
  // so deleting it and bringing it back both count as changes.
  std::map<fs::path, Stamp> out;
  for (const auto& file : state_->watched) {
    Stamp st;
    std::error_code ec;
    st.time = fs::last_write_time(file, ec);
    if (!ec) {
      st.size   = fs::file_size(file, ec);
      st.exists = !ec;
    }
    out[file] = st;
  }
  return out;
}

// Meant to be polled. The first call that sees a change stores the stamps; a later call that finds
// the same stamps reloads, and one that finds others starts waiting again. If the files return to
// their old stamps, the wait is dropped.
bool LivePanel::reload_if_changed() {
  const auto now = current_stamps();
  if (now == stamps_) {
    change_seen_ = false;
    return false;
  }
  // Wait until the file has stopped changing: a rebuild writes it in pieces.
  if (!change_seen_ || now != pending_stamps_) {
    change_seen_    = true;
    pending_stamps_ = now;
    return false;
  }
  change_seen_ = false;
  // Set before the reload, so a build that fails is not retried on every poll but waits for the
  // next change.
  stamps_      = now;
  reload();
  return true;
}

void LivePanel::reload() {
  std::unique_ptr<State> next;
  try {
    // The old panel keeps running if this throws; the message is kept and layout_version_ raised
    // so that it gets shown.
    next = build(true);
  } catch (const std::exception& e) {
    reload_error_ = e.what();
    ++layout_version_;
    return;
  }
  reload_error_.clear();
  ++reloads_;
  // The new panel's first frame draws from the values it was built with.
  adopt(std::move(next));
  // Taken again because the new panel may watch other files than the old one, for instance after a
  // gauge line was added.
  stamps_ = current_stamps();
}

// --- recording ----------------------------------------------------------------------------------

void LivePanel::start_recording() {
  // Captures the values a replay must start from: those the gauges use and those known from the
  // script, set_var or rules. Starting again discards a recording in progress.
  Recording r;
  r.start_frame = frames_;
  for (const auto& v : variables()) r.values[v.token] = v.value;
  for (auto token : known_tokens_) r.values[token] = var(token);
  recording_ = std::move(r);
}

std::string LivePanel::stop_recording() {
  if (!recording_) return {};
  // One more frame, so that what the script expects shown is what the last change shows.
  frame();
  // Moved out after the extra frame, so that frame is part of the recording and run_to(frames_)
  // below covers it.
  Recording r = std::move(*recording_);
  recording_.reset();

  std::string out =
      "# Recorded by gaugebench serve; replay with: gaugebench run FILE --modules DIR\n";
  for (const auto& p : state_->placed) {
    if (p.gauge && p.view.fault.empty()) out += place_line(p.view.module, p.view.placement) + "\n";
  }
  // Placements, rules and starting values come before the first frames line, so the replay starts
  // set up as the recording did.
  for (const auto& rule : rules_) out += rule_line(rule) + "\n";
  for (const auto& [token, value] : r.values)
    out += fmt::format("set {} {}\n", token, number_text(value));
  std::uint64_t at  = r.start_frame;
  // Turns absolute frame counts into frames lines: started at 100 with a click at 130, it writes
  // "frames 30". A gap longer than kMaxScriptFrames is split over several lines, and actions in
  // the same frame get none between them.
  const auto run_to = [&](std::uint64_t frame) {
    while (at < frame) {
      const std::uint64_t n = std::min<std::uint64_t>(frame - at, kMaxScriptFrames);
      out += fmt::format("frames {}\n", n);
      at += n;
    }
  };
  for (const Action& a : r.actions) {
    run_to(a.frame);
    if (a.is_click) {
      out += fmt::format("click {},{} @ {}\n", a.x, a.y, a.gauge);
      for (const auto& [id, value] : a.events)
        out += fmt::format("expect event {:#x} {}\n", id, value);
    } else {
      out += fmt::format("set {} {}\n", a.token, number_text(a.value));
    }
  }
  run_to(frames_);
  for (const auto& p : state_->placed) {
    if (!p.gauge || !p.view.fault.empty()) continue;
    const auto& elements = p.gauge->elements();
    for (std::size_t k = 0; k < elements.size(); ++k) {
      // Expectations name elements by their index in the gauge. Elements that show nothing, or a
      // value that is not finite, are left out.
      if (elements[k].shown && std::isfinite(*elements[k].shown))
        out += fmt::format("expect shown {} {} @ {}\n", k, number_text(*elements[k].shown),
                           p.view.name);
      if (elements[k].shown_x && std::isfinite(*elements[k].shown_x))
        out += fmt::format("expect shown x {} {} @ {}\n", k, number_text(*elements[k].shown_x),
                           p.view.name);
    }
  }
  return out;
}

}  // namespace bench
