// gaugebench list: a module's gauges, one line (or one JSON record) each.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/modules.h"
#include "core/options.h"
#include "host.h"
#include "records/records.h"

namespace bench {

namespace {

// Frames list runs of each gauge to find its instructions per frame.
constexpr int kListFrames = 8;

struct ListOptions {
  std::string target;
  std::vector<std::string> modules;
  bool as_json = false;
};

std::string token_list(const json& tokens) {
  std::string out;
  for (const auto& t : tokens)
    out += (out.empty() ? "" : ",") + std::to_string(t.get<std::uint32_t>());
  return out.empty() ? "none" : out;
}

void list(const ListOptions& o) {
  const Target t            = parse_target(o.target);
  const ModuleSearch search = module_search(o.modules);
  host::Simulator sim;
  sim.measure({.instructions = true});
  host::Module& m = sim.load(find_module(t.module, search));
  if (t.gauge) m.gauge(*t.gauge);  // names the gauges there are when none matches
  json gauges = json::array();
  for (auto& g : m.gauges()) {
    if (t.gauge && g.name() != *t.gauge) continue;
    g.place();
    // The variables looked up at run time show only while the gauge runs; its cost per frame,
    // with the variables as they stand.
    std::uint64_t total = 0, largest = 0;
    for (int k = 0; k < kListFrames; ++k) {
      const std::uint64_t before = sim.instructions();
      g.frame();
      total += sim.instructions() - before;
      largest = std::max(largest, sim.instructions() - before);
    }
    json s                      = gauge_summary(g);
    s["instructions_per_frame"] = {{"average", total / kListFrames}, {"largest", largest}};
    if (o.as_json) {
      gauges.push_back(s);
      continue;
    }
    std::printf(
        "%s\n",
        fmt::format("{}: version {}, size_x_mm {}, background {}x{}, elements {}, "
                    "variables {}, looked up {}, click areas {}, instructions per frame {}",
                    g.name(), g.version(), g.header().size_x_mm, s["background_size"][0].get<int>(),
                    s["background_size"][1].get<int>(), g.elements().size(),
                    token_list(s["variables"]), token_list(s["looked_up_variables"]),
                    s["click_area_count"].get<std::size_t>(), total / kListFrames)
            .c_str());
  }
  if (o.as_json)
    std::printf("%s\n", json_text(json{{"file", m.file().string()}, {"gauges", gauges}}).c_str());
  sim.unload(m);
}

}  // namespace

void setup_list(CLI::App& cmd) {
  auto o = std::make_shared<ListOptions>();
  cmd.add_option("module", o->target, "MODULE.gau (every gauge) or MODULE.gau!GAUGE")->required();
  add_modules_option(cmd, o->modules);
  add_json_flag(cmd, o->as_json);
  cmd.callback([o] { list(*o); });
}

}  // namespace bench
