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
#include "compose.h"
#include "files.h"
#include "host.h"
#include "placements.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

// A gauge (MODULE!GAUGE, MODULE.gau, or a name that is no file here), else a panel
// configuration.
bool is_gauge_target(const std::string& target) {
  const auto slash = target.find_last_of('/');
  std::error_code ec;
  return target.find('!', slash == std::string::npos ? 0 : slash) != std::string::npos ||
         lower_extension(target) == ".gau" ||
         (fs::path(target).extension().empty() && !fs::exists(target, ec));
}

std::uint64_t bits(double v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

std::string number_text(double v) { return fmt::format("{:.17g}", v); }

std::string read_text(const std::string& file, const char* what) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError(fmt::format("{}: cannot open; expected {}", file, what));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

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
  // What the live panel keeps of each placement beside the placement itself.
  struct Extra {
    std::vector<MOUSERECT> areas;  // click areas, on the background
    std::vector<LiveArea> panel_areas;
    std::set<std::uint32_t> lookups;
    // What it shows: the values drawn, and a version that moves when they change.
    std::vector<std::uint64_t> signature;
    std::uint64_t version = 0;
    // Its picture at its background size, kept for redrawing its neighbours' boxes.
    Canvas drawn;
    std::uint64_t drawn_version = 0;
    bool drawn_night            = false;
  };

  host::Simulator sim;
  Instances instances{sim};
  Canvas background;
  std::vector<Placement> placements;
  std::vector<Extra> extras;  // one for each placement
  std::vector<LiveGauge> views;
  std::vector<fs::path> watched;

  ~State() {
    for (auto it = placements.rbegin(); it != placements.rend(); ++it) {
      try {
        if (it->gauge && it->gauge->installed()) it->gauge->kill();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "gaugebench: %s\n", e.what());
      }
    }
    const auto& modules = instances.modules();
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
      try {
        sim.unload(**it);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "gaugebench: %s\n", e.what());
      }
    }
  }

  void refresh_views() {
    views.clear();
    for (std::size_t k = 0; k < placements.size(); ++k) {
      const Placement& p = placements[k];
      views.push_back({p.line.gauge,
                       p.module.empty() ? p.line.module : p.module.filename().string(), p.line,
                       p.size.x, p.size.y, p.fault, extras[k].panel_areas});
    }
  }
};

namespace {

// The tokens an element binds, each with the range its records give.
struct Use {
  std::uint32_t token;
  std::optional<double> min, max;
};

std::vector<Use> element_uses(const host::Simulator& sim, const host::Module& module,
                              const host::ElementState& e, PIXPOINT background) {
  std::vector<Use> out;
  for (const host::BoundVariable& bound : host::bound_variables(sim, e)) {
    Use use{bound.token, {}, {}};
    switch (e.type) {
      case ELEMENT_TYPE_ICON: {
        // Without a callback the variable picks the image; a callback may map any value.
        if (sim.read<ELEMENT_ICON>(e.address).element_callback == 0 && !e.images.empty()) {
          use.min = 0;
          use.max = static_cast<double>(e.images.size() - 1);
        }
        break;
      }
      case ELEMENT_TYPE_NEEDLE: {
        const auto needle = sim.read<ELEMENT_NEEDLE>(e.address);
        const auto count  = needle.nonlinearity_count;
        if (needle.nonlinearity_table != 0 && count > 0 && count <= host::kMaxNonlinearity &&
            module.contains(needle.nonlinearity_table, count * sizeof(NONLINEARITY))) {
          for (const auto& n : sim.read_array<NONLINEARITY>(needle.nonlinearity_table, count)) {
            if (!std::isfinite(n.value)) continue;
            use.min = std::min(use.min.value_or(n.value), n.value);
            use.max = std::max(use.max.value_or(n.value), n.value);
          }
        }
        break;
      }
      case ELEMENT_TYPE_SLIDER: {
        // Full scale: the value that carries the image from its place to the background's edge.
        const auto s       = sim.read<ELEMENT_SLIDER>(e.address);
        const auto* image  = e.images.empty() ? nullptr : e.images.front();
        const double scale = bound.x_axis ? s.scale_x : s.scale_y;
        const int at       = bound.x_axis ? s.header.position.x - s.header.image_offset.x
                                          : s.header.position.y - s.header.image_offset.y;
        const int extent   = bound.x_axis ? background.x : background.y;
        const int size     = image ? (bound.x_axis ? image->width : image->height) : 0;
        if (scale != 0 && std::isfinite(scale) && image) {
          const double travel = scale < 0 ? at : extent - (at + size);
          if (travel > 0) {
            use.min = 0;
            use.max = std::floor(travel / std::fabs(scale));
          }
        }
        break;
      }
      default:
        break;
    }
    out.push_back(use);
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
  for (const auto& [token, value] : script_sets_) known_tokens_.insert(token);
  adopt(build(false));
  stamps_ = current_stamps();
}

LivePanel::~LivePanel() { state_.reset(); }

std::unique_ptr<LivePanel::State> LivePanel::build(bool strict) {
  auto st        = std::make_unique<State>();
  State& s       = *st;
  s.sim.on_event = [this](const host::KeyEvent& e) { on_event(e.id, e.value); };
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
    line.module = t.module;
    line.gauge  = t.gauge.value_or("");
    s.placements.push_back(
        place_gauge(s.instances, line, options_.target, module_search(options_.module_dirs)));
    if (!s.placements.back().fault.empty()) throw Failure(s.placements.back().fault);
    s.background =
        Canvas(std::max(s.placements.back().size.x, 1), std::max(s.placements.back().size.y, 1));
  } else {
    const WindowPlan plan = plan_window(options_.target, options_.window, options_.module_dirs);
    s.background          = plan.background;
    s.watched.push_back(options_.target);
    if (plan.background_file) s.watched.push_back(*plan.background_file);
    for (const PanelGauge& g : plan.window.gauges) {
      current_gauge_ = g.gauge;
      s.placements.push_back(
          place_gauge(s.instances, g, plan.config + ":" + std::to_string(g.line), plan.search));
    }
    current_gauge_.clear();
  }
  for (Placement& p : s.placements) {
    if (!p.module.empty() &&
        std::find(s.watched.begin(), s.watched.end(), p.module) == s.watched.end())
      s.watched.push_back(p.module);
    if (strict && !p.fault.empty()) throw Failure(p.fault);
    State::Extra& x = s.extras.emplace_back();
    if (!p.live()) continue;
    try {
      const PIXPOINT bg = p.gauge->background_size();
      for (auto list : p.gauge->mouse_lists()) {
        for (const MOUSERECT& r : p.gauge->read_mouse_list(list)) {
          if (r.rect_type != MOUSE_RECT_CHILD) continue;
          x.areas.push_back(r);
          // The area on the panel: its corners through the placement's scaling.
          const auto px = [&](std::int64_t v, int from, int to) {
            return static_cast<int>(std::floor(static_cast<double>(v) * to / from + 0.5));
          };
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
    } catch (const host::ModuleError& e) {
      set_fault(p, e.what());
    }
  }
  s.refresh_views();
  return st;
}

void LivePanel::adopt(std::unique_ptr<State> state) {
  state_ = std::move(state);
  ++layout_version_;
  ++picture_version_;
  for (auto& e : state_->extras) e.version = picture_version_;
}

int LivePanel::width() const { return state_->background.width; }
int LivePanel::height() const { return state_->background.height; }
const std::vector<LiveGauge>& LivePanel::gauges() const { return state_->views; }

// --- frames
// ----------------------------------------------------------------------------------------

void LivePanel::frame() {
  State& s            = *state_;
  bool layout_changed = false;
  for (std::size_t k = 0; k < s.placements.size(); ++k) {
    Placement& p = s.placements[k];
    if (!p.live()) continue;
    current_gauge_ = p.line.gauge;
    layout_changed |= !frame_placement(p);
    // A token looked up for the first time gets its control.
    auto& lookups = s.extras[k].lookups;
    if (p.gauge->looked_up_tokens().size() != lookups.size()) {
      lookups        = p.gauge->looked_up_tokens();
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
  State& s = *state_;
  for (std::size_t k = 0; k < s.placements.size(); ++k) {
    const Placement& p = s.placements[k];
    auto& extra        = s.extras[k];
    // Reused from frame to frame: a shown value changes, the buffer stays.
    signature_.clear();
    signature_.push_back(p.fault.empty() ? 0 : 1);
    if (p.gauge) {
      for (const auto& e : p.gauge->elements()) {
        signature_.push_back(e.shown ? bits(*e.shown) : 1);
        signature_.push_back(e.shown_x ? bits(*e.shown_x) : 1);
      }
    }
    if (signature_ != extra.signature) {
      extra.signature.assign(signature_.begin(), signature_.end());
      extra.version = ++picture_version_;
    }
  }
}

std::uint64_t LivePanel::gauge_version(std::size_t index) const {
  return state_->extras.at(index).version;
}

// The window compositor's work for one box, from each gauge's kept picture.
void LivePanel::draw_region(Canvas& out, int x, int y, int width, int height, bool night) {
  State& s   = *state_;
  out.width  = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height);
  for (int row = 0; row < height; ++row) {
    const Rgba* from = &s.background.at(x, y + row);
    std::copy(from, from + width, &out.at(0, row));
  }
  bool faulted = false;
  for (std::size_t k = 0; k < s.placements.size(); ++k) {
    Placement& p = s.placements[k];
    auto& extra  = s.extras[k];
    if (p.line.x >= x + width || p.line.y >= y + height || p.line.x + p.size.x <= x ||
        p.line.y + p.size.y <= y)
      continue;
    if (p.live() && !p.gauge->elements().empty()) {
      try {
        if (extra.drawn.pixels.empty() || extra.drawn_version != extra.version ||
            extra.drawn_night != night) {
          draw_gauge(s.sim, *p.gauge, night, extra.drawn);
          extra.drawn_version = extra.version;
          extra.drawn_night   = night;
        }
        blit_scaled(out, extra.drawn, p.line.x - x, p.line.y - y, p.size);
        continue;
      } catch (const std::exception& e) {
        extra.drawn.pixels.clear();
        set_fault(p, e.what());
        faulted = true;
      }
    }
    if (!p.fault.empty()) outline(out, p.line.x - x, p.line.y - y, p.size, kFaultColour);
  }
  if (faulted) {
    // A gauge whose records cannot be drawn is shown as faulted.
    s.refresh_views();
    ++layout_version_;
  }
}

const Canvas& LivePanel::picture(bool night) {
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
  for (std::size_t k = s.placements.size(); k-- > 0;) {
    Placement& p      = s.placements[k];
    const auto& areas = s.extras[k].areas;
    const auto& pl    = p.line;
    const auto& name  = p.line.gauge;
    if (!p.live()) continue;
    if (x < pl.x || y < pl.y || x >= pl.x + p.size.x || y >= pl.y + p.size.y) continue;
    const PIXPOINT bp =
        to_background_point({x - pl.x, y - pl.y}, p.gauge->background_size(), p.size);
    const bool hit = std::any_of(areas.begin(), areas.end(), [&](const MOUSERECT& r) {
      const PIXBOX& b = r.relative_box;
      return (r.mouse_flags & MOUSE_LEFTSINGLE) && bp.x >= b.x && bp.y >= b.y &&
             bp.x < static_cast<std::int64_t>(b.x) + b.size_x &&
             bp.y < static_cast<std::int64_t>(b.y) + b.size_y;
    });
    if (!hit) continue;
    out.gauge = name;
    out.x     = bp.x;
    out.y     = bp.y;
    Action action;
    action.frame    = frames_;
    action.is_click = true;
    action.gauge    = name;
    action.x        = bp.x;
    action.y        = bp.y;
    click_events_   = &action.events;
    current_gauge_  = name;
    try {
      out.result = p.gauge->click(bp.x, bp.y);
    } catch (const host::ModuleError& e) {
      out.fault = e.what();
      set_fault(p, e.what());
      s.refresh_views();
      ++layout_version_;
      ++picture_version_;
    }
    click_events_ = nullptr;
    current_gauge_.clear();
    s.sim.clear_events();
    end_batch(false);
    if (recording_ && out.fault.empty()) recording_->actions.push_back(std::move(action));
    return out;
  }
  return out;
}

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
  std::map<std::uint32_t, LiveVariable> vars;
  const auto use = [&](const Use& u, const std::string& gauge) {
    auto& v = vars[u.token];
    v.token = u.token;
    if (std::find(v.gauges.begin(), v.gauges.end(), gauge) == v.gauges.end())
      v.gauges.push_back(gauge);
    if (u.min) v.min = std::min(v.min.value_or(*u.min), *u.min);
    if (u.max) v.max = std::max(v.max.value_or(*u.max), *u.max);
  };
  for (std::size_t k = 0; k < state_->placements.size(); ++k) {
    const Placement& p = state_->placements[k];
    if (!p.gauge) continue;
    for (const auto& e : p.gauge->elements()) {
      try {
        for (const Use& u :
             element_uses(state_->sim, p.gauge->module(), e, p.gauge->background_size()))
          use(u, p.line.gauge);
      } catch (const host::ModuleError&) {
        // Records the host cannot read offer no variable; the gauge's fault says why.
      }
    }
    for (auto token : state_->extras[k].lookups) use({token, {}, {}}, p.line.gauge);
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
  line.number    = next_line_++;
  line.first_seq = line.last_seq = next_seq_++;
  line.id                        = id;
  line.value                     = value;
  line.gauge                     = current_gauge_;
  line.frame = line.last_frame = frames_ + (click_events_ ? 0 : 1);
  line.time_ms                 = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  batch_.push_back({line.gauge, id, value});
  log_.push_back(std::move(line));
  while (log_.size() > kMaxLogLines) {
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

LiveEventPage LivePanel::events_after(std::uint64_t seq, std::size_t max_lines) const {
  LiveEventPage page;
  page.last_seq = next_seq_ - 1;
  if (seq < evicted_seq_) page.lost = evicted_seq_ - seq;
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
  stamps_      = now;
  reload();
  return true;
}

void LivePanel::reload() {
  std::unique_ptr<State> next;
  try {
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
  stamps_ = current_stamps();
}

// --- recording ----------------------------------------------------------------------------------

void LivePanel::start_recording() {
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
  Recording r = std::move(*recording_);
  recording_.reset();

  std::string out =
      "# Recorded by gaugebench serve; replay with: gaugebench run FILE --modules DIR\n";
  for (const auto& p : state_->placements) {
    if (p.gauge && p.fault.empty()) out += place_line(p.module.filename().string(), p.line) + "\n";
  }
  for (const auto& rule : rules_) out += rule_line(rule) + "\n";
  for (const auto& [token, value] : r.values)
    out += fmt::format("set {} {}\n", token, number_text(value));
  std::uint64_t at  = r.start_frame;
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
  for (const auto& p : state_->placements) {
    if (!p.gauge || !p.fault.empty()) continue;
    const auto& elements = p.gauge->elements();
    for (std::size_t k = 0; k < elements.size(); ++k) {
      if (elements[k].shown && std::isfinite(*elements[k].shown))
        out += fmt::format("expect shown {} {} @ {}\n", k, number_text(*elements[k].shown),
                           p.line.gauge);
      if (elements[k].shown_x && std::isfinite(*elements[k].shown_x))
        out += fmt::format("expect shown x {} {} @ {}\n", k, number_text(*elements[k].shown_x),
                           p.line.gauge);
    }
  }
  return out;
}

}  // namespace bench
