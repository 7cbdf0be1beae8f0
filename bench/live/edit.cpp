// Editing a live panel's window (live.h): gauges moved, resized, added and removed while they
// run, undone and redone, and saved into the configuration line for line (panel_edit.h).
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "core/bench.h"
#include "core/modules.h"
#include "core/panel_edit.h"
#include "core/text.h"
#include "draw/files.h"
#include "host.h"
#include "live/live.h"
#include "live/state.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

// The identity of a gauge across edits: the line number tells apart lines that share a key, and
// the key's case does not count.
bool same_line(const PanelGauge& a, const PanelGauge& b) {
  return a.line == b.line && lower(a.key) == lower(b.key);
}

// Compares place and size only; module, gauge and parameters are not looked at.
bool same_numbers(const PanelGauge& a, const PanelGauge& b) {
  return same_line(a, b) && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

void check_position(int x, int y) {
  if (std::abs(x) > kMaxPixels || std::abs(y) > kMaxPixels)
    throw UsageError(fmt::format("position {},{}: expected X and Y from -{} to {}", x, y,
                                 kMaxPixels, kMaxPixels));
}

}  // namespace

const std::vector<PanelGauge>& LivePanel::lines() const {
  static const std::vector<PanelGauge> none;
  return editing_ ? editing_->lines : none;
}

// Measured against the saved lines, not the undo history, so a move that is undone leaves the
// panel unedited. Order counts, since the lines are compared pairwise.
bool LivePanel::edited() const {
  if (!editing_) return false;
  const auto& a = editing_->lines;
  const auto& b = editing_->saved;
  return a.size() != b.size() || !std::equal(a.begin(), a.end(), b.begin(), same_numbers);
}

// The iterator points into editing_->lines and is good only until apply_lines replaces that
// vector. Callers turn it into an index or copy the line before they call edit.
std::vector<PanelGauge>::iterator LivePanel::line_of(const std::string& key) {
  if (!editing_) throw UsageError("serving one gauge; expected a panel configuration to edit");
  auto& lines   = editing_->lines;
  const auto is = [&](const PanelGauge& g) { return lower(g.key) == lower(key); };
  const auto it = std::find_if(lines.begin(), lines.end(), is);
  if (it == lines.end()) {
    std::string keys;
    for (const auto& g : lines) keys += (keys.empty() ? "" : ", ") + g.key;
    throw UsageError(fmt::format("key '{}': no such gauge in [Window{:02}]; expected one of: {}",
                                 shown(key), editing_->window, keys.empty() ? "(none)" : keys));
  }
  if (std::find_if(it + 1, lines.end(), is) != lines.end())
    throw UsageError(
        fmt::format("key '{}' stands on more than one line of [Window{:02}]; "
                    "expected each key once (edit the file to tell them apart)",
                    shown(key), editing_->window));
  return it;
}

// With join the change goes into the undo step already there: one move without join and two with
// it leave a single entry, and one undo returns to the lines before all three. Redo steps are
// dropped because they led on from lines this edit replaces. Needs editing_ to be set.
void LivePanel::edit(std::vector<PanelGauge> lines, bool join) {
  if (!join || editing_->undo.empty()) editing_->undo.push_back(editing_->lines);
  editing_->redo.clear();
  apply_lines(std::move(lines));
}

// Makes the running panel match `lines`: placements with the same line are carried over, the
// others are loaded, and those left unclaimed are killed. New vectors are filled in the order of
// `lines`, so placements, extras, pictures and lines keep sharing one index.
void LivePanel::apply_lines(std::vector<PanelGauge> lines) {
  State& s = *state_;
  std::vector<Placement> placements;
  std::vector<State::Extra> extras;
  std::vector<KeptPicture> pictures;
  std::vector<bool> kept(s.placements.size());
  ++picture_version_;
  for (const PanelGauge& g : lines) {
    // kept is tested first because a claimed placement has been moved from and must not be matched
    // again. Reaching the end means the line has no running gauge.
    std::size_t k = 0;
    while (k < s.placements.size() && (kept[k] || !same_line(s.placements[k].line, g))) ++k;
    if (k < s.placements.size()) {
      // Moved or resized: the same instance, running on.
      kept[k]      = true;
      Placement& p = placements.emplace_back(std::move(s.placements[k]));
      p.line.x     = g.x;
      p.line.y     = g.y;
      p.line.width = g.width, p.line.height = g.height;
      // Without a gauge there is no background to scale from, so the size stays as it was.
      if (p.gauge) p.size = placed_size(p.gauge->background_size(), g.width, g.height);
      // The gauge's own areas do not change with its place, so they are only mapped again, without
      // asking the gauge; a new gauge below has to be read first.
      State::map_areas(p, extras.emplace_back(std::move(s.extras[k])));
      pictures.push_back(std::move(s.pictures[k]));
    } else {
      // Also the way back for a removed gauge: its instance was killed, so an undo places a fresh
      // one.
      current_gauge_ = g.gauge;
      Placement& p =
          placements.emplace_back(place_gauge(s.instances, g, line_where(s.config, g), s.search));
      current_gauge_.clear();
      State::read_areas(p, extras.emplace_back());
      pictures.emplace_back();
    }
    pictures.back().version = picture_version_;
  }
  // Removed: killed, as the simulator kills a gauge whose window closes.
  for (std::size_t k = 0; k < s.placements.size(); ++k) {
    // Must run before s.placements is replaced below. A kill that throws is reported and the edit
    // still goes through.
    Placement& p = s.placements[k];
    if (kept[k] || !p.gauge || !p.gauge->installed()) continue;
    try {
      p.gauge->kill();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "gaugebench: %s\n", e.what());
    }
  }
  s.placements    = std::move(placements);
  s.extras        = std::move(extras);
  s.pictures      = std::move(pictures);
  editing_->lines = std::move(lines);
  s.refresh_views();
  ++layout_version_;
  // DirtyTracker repaints the whole panel when this moves; the spot a removed gauge leaves belongs
  // to no gauge whose version could show it.
  ++edits_;
}

// Everything is checked before anything changes, so a refused move leaves the panel and its undo
// steps alone. Without a width the line keeps the size it had.
void LivePanel::move_gauge(const std::string& key, int x, int y, std::optional<int> width,
                           std::optional<int> height, bool join) {
  const auto it = line_of(key);
  check_position(x, y);
  for (const auto& [name, v] : {std::pair{"W", width}, std::pair{"H", height}}) {
    if (v && (*v < 1 || *v > kMaxPixels))
      throw UsageError(
          fmt::format("size {}={}: expected a whole number from 1 to {}", name, *v, kMaxPixels));
  }
  if (height && !width) throw UsageError("H without W: expected W, or W and H");
  PanelGauge g = *it;
  g.x = x, g.y = y;
  // W alone also clears an earlier H, leaving the height to placed_size.
  if (width) {
    g.width  = width;
    g.height = height;
    // A parameter text that would be read as H (or W and H) gets the size written before it.
    const Placement& p = state_->placements[static_cast<std::size_t>(it - editing_->lines.begin())];
    if (parameters_read_as_size(g) && p.gauge)
      g.height = placed_size(p.gauge->background_size(), g.width, g.height).y;
  }
  // Changed in a copy, since edit still needs the old lines for its undo step.
  std::vector<PanelGauge> lines                                 = editing_->lines;
  lines[static_cast<std::size_t>(it - editing_->lines.begin())] = g;
  edit(std::move(lines), join);
}

std::string LivePanel::add_gauge(const std::string& target, int x, int y) {
  if (!editing_) throw UsageError("serving one gauge; expected a panel configuration to edit");
  const Target t = split_target(target);
  if (t.module.empty() || !t.gauge || t.gauge->empty())
    throw UsageError(fmt::format("gauge '{}': expected MODULE!GAUGE", shown(target)));
  check_position(x, y);
  PanelGauge g;
  // One past every key the window has had, so that an undone removal gets its key back.
  std::vector<PanelGauge> all = editing_->lines;
  all.insert(all.end(), editing_->saved.begin(), editing_->saved.end());
  for (const auto& step : editing_->undo) all.insert(all.end(), step.begin(), step.end());
  for (const auto& step : editing_->redo) all.insert(all.end(), step.begin(), step.end());
  g.key    = next_gauge_key(all);
  g.module = t.module;
  g.gauge  = *t.gauge;
  g.x = x, g.y = y;
  std::vector<PanelGauge> lines = editing_->lines;
  // Added at the end, which is why placements.back() below is the new gauge.
  lines.push_back(g);
  edit(std::move(lines));
  // A gauge that cannot be had is not added.
  const Placement& p = state_->placements.back();
  if (!p.fault.empty()) {
    // Copied because undo() replaces the placements and leaves p dangling.
    const std::string fault = p.fault;
    undo();
    // undo() has just put the failed line among the redo steps, where redo() would bring it back.
    editing_->redo.clear();
    throw UsageError(fault);
  }
  return g.key;
}

void LivePanel::remove_gauge(const std::string& key) {
  const auto it                 = line_of(key);
  std::vector<PanelGauge> lines = editing_->lines;
  lines.erase(lines.begin() + (it - editing_->lines.begin()));
  edit(std::move(lines));
}

bool LivePanel::undo() { return editing_ && step(editing_->undo, editing_->redo); }

bool LivePanel::redo() { return editing_ && step(editing_->redo, editing_->undo); }

// Shared by undo and redo with the stacks swapped. With lines B and undo holding A, an undo leaves
// A in place and B on redo. It calls apply_lines rather than edit, which would clear the redo
// steps.
bool LivePanel::step(std::vector<std::vector<PanelGauge>>& from,
                     std::vector<std::vector<PanelGauge>>& to) {
  if (from.empty()) return false;
  to.push_back(editing_->lines);
  auto lines = std::move(from.back());
  from.pop_back();
  apply_lines(std::move(lines));
  return true;
}

// Writes first and updates the state after, so a write that throws leaves the edits and their undo
// steps in place.
void LivePanel::save() {
  if (!editing_) throw UsageError("serving one gauge; expected a panel configuration to save");
  Editing& e             = *editing_;
  const std::string text = edited_panel_config(e.loaded, e.config, e.window, e.lines);
  save_edited_file(e.config, e.loaded, text);
  // The lines now stand where the file puts them: in the same order, the new ones numbered.
  const auto saved = parse_panel_config(text, e.config).window(e.window)->gauges;
  // Lines and placements must get the same numbers, or same_line would fail at the next edit and
  // restart running gauges.
  for (std::size_t k = 0; k < saved.size() && k < e.lines.size(); ++k) {
    e.lines[k].line                 = saved[k].line;
    state_->placements[k].line.line = saved[k].line;
    state_->placements[k].where     = line_where(e.config, saved[k]);
  }
  e.loaded          = text;
  e.saved           = e.lines;
  e.changed_on_disk = false;
  // The old steps hold line numbers from before the save, which may no longer match the
  // placements.
  e.undo.clear();
  e.redo.clear();
  state_->refresh_views();
  ++layout_version_;
  // The panel's own save is no change to reload for.
  watcher_.watch(state_->watched);
}

// Writes a copy only: the panel goes on editing its own configuration, and its edits still count
// as unsaved.
std::string LivePanel::save_as(const std::string& name) {
  if (!editing_) throw UsageError("serving one gauge; expected a panel configuration to save");
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.front() == '.' ||
      lower_extension(name) != ".cfg")
    throw UsageError(fmt::format("name '{}': expected a file name NAME.cfg, saved beside {}",
                                 shown(name), editing_->config));
  const fs::path beside = fs::path(editing_->config).parent_path();
  const fs::path file   = (beside.empty() ? fs::path(".") : beside) / name;
  std::error_code ec;
  if (fs::exists(file, ec))
    throw UsageError(
        fmt::format("{}: is there already; expected a name no file has", file.string()));
  const Editing& e       = *editing_;
  const std::string text = edited_panel_config(e.loaded, e.config, e.window, e.lines);
  // The x mode refuses an existing file, so one created since the check above is not overwritten.
  std::FILE* out         = std::fopen(file.c_str(), "wbx");
  // fclose is checked too, as buffered bytes may fail to be written only then.
  if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0)
    throw Failure(fmt::format("{}: cannot write", file.string()));
  return file.string();
}

void LivePanel::discard_edits() {
  if (!editing_) throw UsageError("serving one gauge; expected a panel configuration to reload");
  // editing_ has to be empty during the reload, as build keeps unsaved lines placed while it holds
  // any.
  auto kept = std::move(editing_);
  editing_.reset();
  reload();
  if (!reload_error_.empty()) editing_ = std::move(kept);  // nothing lost
}

}  // namespace bench
