// Running a live panel (live.h): its frames, the boxes it draws from each gauge's kept picture,
// clicks and variables, reloading and recording.
#include "live/live.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/bench.h"
#include "core/placements.h"
#include "core/text.h"
#include "draw/compose.h"
#include "draw/files.h"
#include "host.h"
#include "live/state.h"

namespace bench {

namespace {

std::uint64_t bits(double v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace

// --- frames
// ----------------------------------------------------------------------------------------

void LivePanel::frame() {
  State& s = *state_;
  if (options_.sweep) {
    const int k = static_cast<int>(frames_ % static_cast<std::uint64_t>(sweep_frames())) + 1;
    s.sim.set_var(options_.sweep->token, options_.sweep->at(k, sweep_frames()));
  }
  bool layout_changed = false;
  const bool sampled  = options_.count_every && frames_ % options_.count_every == 0;
  const bool counting = sampled || options_.measuring.instructions;
  if (sampled) {
    host::Measuring m = options_.measuring;
    m.instructions    = true;
    m.address_hits    = true;  // for each gauge's hottest lines
    s.sim.measure(m);
    s.sim.take_address_hits();
  }
  for (std::size_t k = 0; k < s.placements.size(); ++k) {
    Placement& p = s.placements[k];
    if (!p.live()) continue;
    current_gauge_             = p.line.gauge;
    const std::uint64_t before = s.sim.instructions();
    layout_changed |= !frame_placement(p);
    if (counting)
      s.extras[k].instructions =
          p.live() ? std::optional(s.sim.instructions() - before) : std::nullopt;
    if (sampled) s.extras[k].address_hits = s.sim.take_address_hits();
    // A token looked up for the first time gets its control.
    auto& lookups = s.extras[k].lookups;
    if (p.gauge->looked_up_tokens().size() != lookups.size()) {
      lookups        = p.gauge->looked_up_tokens();
      layout_changed = true;
    }
  }
  current_gauge_.clear();
  if (sampled) s.sim.measure(options_.measuring);
  s.sim.clear_events();
  ++frames_;
  log_.end_batch(true);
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
      s.pictures[k].version = ++picture_version_;
    }
  }
}

std::optional<std::uint64_t> LivePanel::instructions_per_frame(std::size_t index) const {
  return state_->extras.at(index).instructions;
}

std::vector<std::pair<std::string, std::uint64_t>> LivePanel::hot_lines(std::size_t index,
                                                                        std::size_t count) {
  State& s = *state_;
  std::map<std::string, std::uint64_t> lines;
  for (const auto& [address, n] : s.extras.at(index).address_hits) {
    auto [line, added] = s.source_lines.try_emplace(address);
    if (added) {
      line->second = hex(address);
      for (const host::Module* m : s.instances.modules())
        if (m->contains(address, 1)) line->second = source_line(*m, address - m->base());
    }
    lines[line->second] += n;
  }
  return largest(lines, count);
}

Coverage LivePanel::coverage() const {
  Coverage all = covered_;
  if (options_.measuring.addresses)
    add_coverage(all, bench::coverage(state_->instances.modules(), options_.coverage_all));
  return all;
}

std::uint64_t LivePanel::gauge_version(std::size_t index) const {
  return state_->pictures.at(index).version;
}

void LivePanel::draw(Canvas& out, const Region& region, bool night) {
  State& s = *state_;
  if (compose(out, s.background, region, s.sim, s.placements, night, &s.pictures) > 0) {
    // A gauge whose records cannot be drawn is shown as faulted.
    s.refresh_views();
    ++layout_version_;
  }
}

const Canvas& LivePanel::picture(bool night) {
  if (picture_drawn_version_ == picture_version_ && picture_night_ == night) return picture_;
  draw(picture_, {0, 0, width(), height()}, night);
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
    RecordedAction action;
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
      set_fault(p, e);
      s.refresh_views();
      ++layout_version_;
      ++picture_version_;
    }
    click_events_ = nullptr;
    current_gauge_.clear();
    s.sim.clear_events();
    log_.end_batch(false);
    if (recording_ && out.fault.empty()) recording_->actions.push_back(std::move(action));
    return out;
  }
  return out;
}

void LivePanel::set_var(std::uint32_t token, double value) {
  known_tokens_.insert(token);
  state_->sim.set_var(token, value);
  if (recording_) {
    RecordedAction a;
    a.frame = frames_;
    a.token = token;
    a.value = value;
    recording_->actions.push_back(a);
  }
}

double LivePanel::var(std::uint32_t token) const { return state_->sim.var(token); }

std::vector<LiveVariable> LivePanel::variables() const {
  VariableList vars(state_->sim);
  for (std::size_t k = 0; k < state_->placements.size(); ++k) {
    const Placement& p = state_->placements[k];
    if (!p.gauge) continue;
    vars.add_elements(*p.gauge, p.line.gauge);
    for (auto token : state_->extras[k].lookups) vars.add(token, p.line.gauge);
  }
  return vars.list();
}

// --- the event log ------------------------------------------------------------------------------

void LivePanel::on_event(std::uint32_t id, std::uint32_t value) {
  log_.add(id, value, current_gauge_, frames_ + (click_events_ ? 0 : 1));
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

void LivePanel::on_log(const host::LogLine& line) {
  std::fprintf(stderr, "gaugebench: log: %s\n", logged_line(line).c_str());
  log_.add_log(line.text, line.gauge.empty() ? line.module : line.gauge,
               frames_ + (click_events_ ? 0 : 1));
}

LiveEventPage LivePanel::events_after(std::uint64_t seq, std::size_t max_lines) const {
  return log_.after(seq, max_lines);
}

// --- reloading ----------------------------------------------------------------------------------

bool LivePanel::reload_if_changed() {
  if (!watcher_.settled_change()) return false;
  // Edits are never reloaded over: a configuration changed on disk waits for the person editing
  // (save refuses; they reload or save under another name).
  if (editing_ && edited()) {
    std::string now;
    try {
      now = read_text_file(editing_->config, "a panel configuration file");
    } catch (const UsageError&) {
    }
    if (now != editing_->loaded) {
      editing_->changed_on_disk = true;
      ++layout_version_;
      return false;
    }
  }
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
  watcher_.watch(state_->watched);
}

// --- recording ----------------------------------------------------------------------------------

void LivePanel::start_recording() {
  // Record restarts the panel: its modules load afresh with the variables as they stand, as the
  // replay loads them, so that a gauge that keeps state between frames replays what it showed.
  adopt(build(false));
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
  return recording_script(r, state_->placements, rules_, frames_);
}

}  // namespace bench
