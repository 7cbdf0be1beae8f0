// One window of a panel configuration, resolved and ready to place: the pieces that the panel
// and serve commands share, so that both draw a window the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "draw.h"
#include "panel_config.h"

namespace bench {

struct PanelWindowPlan {
  std::string config_name;  // the configuration file as given, for messages
  PanelWindow window;
  Canvas background;  // the window's size, its file= bitmap drawn, else transparent
  std::vector<std::filesystem::path> modules;  // the module file of each gauge line, in order
};

// Reads the configuration and resolves window `number` (default the first): its size, its
// background and each gauge's module file, looked for beside the configuration and then in
// each of `module_dirs`. Throws UsageError "FILE:LINE: what was expected".
PanelWindowPlan plan_panel_window(const std::string& config_file, std::optional<int> number,
                                  const std::vector<std::string>& module_dirs);

// Draws a placed gauge onto the window's canvas at its place and placed size.
void draw_placed_gauge(Canvas& canvas, const host::Simulator& sim, const host::Gauge& gauge,
                       const PanelGauge& placement, bool night);

}  // namespace bench
