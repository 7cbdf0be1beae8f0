// Feeds arbitrary bytes to the panel-configuration parser: it must either return windows whose
// gauge lines are whole, or throw one UsageError whose message is a single line starting with
// the file name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/bench.h"
#include "core/panel_config.h"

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
