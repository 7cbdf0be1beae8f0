// Feeds arbitrary bytes to the panel-configuration parser: it must either return windows whose
// gauge lines are whole, or throw one UsageError whose message is a single line starting with
// the file name. Of a configuration it reads, the line-for-line writer must give back every byte
// when nothing was edited, and a text that reads back with each gauge moved when all were.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/bench.h"
#include "core/panel_config.h"
#include "core/panel_edit.h"
#include "core/values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    bench::PanelConfig config = bench::parse_panel_config(text, "fuzz.cfg");
    for (const auto& w : config.windows) {
      if (w.line <= 0 || config.window(w.number) == nullptr) std::abort();
      for (const auto& g : w.gauges) {
        if (g.line <= w.line || g.module.empty() || g.gauge.empty()) std::abort();
        if ((g.width && *g.width <= 0) || (g.height && *g.height <= 0)) std::abort();
      }
      if (bench::edited_panel_config(text, "fuzz.cfg", w.number, w.gauges) != text) std::abort();
      auto moved = w.gauges;
      for (auto& g : moved) {
        g.x = g.x < bench::kMaxPixels ? g.x + 1 : g.x - 1;
        g.y = g.y > -bench::kMaxPixels ? g.y - 1 : g.y + 1;
      }
      const std::string out = bench::edited_panel_config(text, "fuzz.cfg", w.number, moved);
      const auto back       = bench::parse_panel_config(out, "fuzz.cfg").window(w.number)->gauges;
      if (back.size() != moved.size()) std::abort();
      for (std::size_t k = 0; k < back.size(); ++k) {
        if (back[k].x != moved[k].x || back[k].y != moved[k].y || back[k].line != moved[k].line ||
            back[k].width != moved[k].width || back[k].height != moved[k].height ||
            back[k].parameters != moved[k].parameters)
          std::abort();
      }
    }
  } catch (const bench::UsageError& e) {
    std::string_view m = e.what();
    if (m.find('\n') != std::string_view::npos || m.rfind("fuzz.cfg:", 0) != 0) {
      std::fprintf(stderr, "bad message: %s\n", e.what());
      std::abort();
    }
  }
  return 0;
}
