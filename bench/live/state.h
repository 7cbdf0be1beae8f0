// What a live panel is built of (live.h): one host, its gauges placed in it, and what the panel
// keeps beside each placement. Built whole on each load and reload, then adopted.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/placements.h"
#include "draw/compose.h"
#include "host.h"
#include "live/live.h"

namespace bench {

// Where a gauge line stands, for messages: "FILE:LINE", or "FILE: KEY (added)" for one not saved.
inline std::string line_where(const std::string& config, const PanelGauge& g) {
  return g.line ? config + ":" + std::to_string(g.line) : config + ": " + g.key + " (added)";
}

struct LivePanel::State {
  // What the live panel keeps of each placement beside the placement itself.
  struct Extra {
    std::vector<MOUSERECT> areas;  // click areas, on the background
    std::vector<LiveArea> panel_areas;
    std::set<std::uint32_t> lookups;
    // What it shows: the values drawn (its kept picture's version moves when they change).
    std::vector<std::uint64_t> signature;
    std::optional<std::uint64_t> instructions;  // run in its last frame, when measured
    // How often each address ran in its last frame counted.
    std::unordered_map<std::uint32_t, std::uint64_t> address_hits;
  };

  host::Simulator sim;
  Instances instances{sim};
  Canvas background;
  std::vector<Placement> placements;
  std::vector<Extra> extras;  // one for each placement
  // Each address's source line, looked up once (hot_lines).
  std::unordered_map<std::uint32_t, std::string> source_lines;
  // Each placement's picture at its background size, kept for redrawing its neighbours' boxes.
  std::vector<KeptPicture> pictures;
  std::vector<LiveGauge> views;
  std::vector<std::filesystem::path> watched;
  ModuleSearch search;  // where the window's modules are found
  std::string config;   // the configuration, for messages
  // The window's lines as the file gives them, when they were placed (no edits were kept).
  std::optional<Editing> loaded;

  // Reads a placement's click areas (when it runs) and puts them on the panel; a fault reading
  // them is recorded.
  static void read_areas(Placement& p, Extra& x);
  // The click areas on the panel, through the placement's place and scaling.
  static void map_areas(const Placement& p, Extra& x);

  // Closes the window, once (end_window); false when it faulted.
  ~State() { close(); }
  bool close() {
    if (closed) return true;
    closed = true;
    return end_window(instances, placements);
  }
  bool closed = false;

  void refresh_views() {
    views.clear();
    for (std::size_t k = 0; k < placements.size(); ++k) {
      const Placement& p = placements[k];
      const PIXPOINT bg  = p.gauge ? p.gauge->background_size() : PIXPOINT{};
      views.push_back({p.line.gauge,
                       p.module.empty() ? p.line.module : p.module.filename().string(), p.line,
                       p.size.x, p.size.y, static_cast<int>(bg.x), static_cast<int>(bg.y), p.fault,
                       extras[k].panel_areas, p.backtrace});
    }
  }
};

}  // namespace bench
