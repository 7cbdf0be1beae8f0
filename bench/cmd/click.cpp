// gaugebench click: places a gauge, clicks a point of it and prints the events it sends.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "core/bench.h"
#include "core/modules.h"
#include "core/options.h"
#include "core/text.h"
#include "core/values.h"
#include "host.h"

namespace bench {

namespace {

// The command line fills a shared ClickOptions, and click runs once parsing is done. It turns the
// text into a target, a point and variable settings before a simulator exists, so a malformed
// argument ends the command with nothing loaded. After that the order matters: variables and
// parameters are set, the gauge is placed with them, and one click goes to it.
struct ClickOptions {
  std::string target, point;
  std::vector<std::string> sets;
  std::optional<std::string> param;
  std::vector<std::string> modules;
};

void click(const ClickOptions& o) {
  const Target t   = parse_target(o.target);
  const auto point = parse_point(o.point);
  if (!point) {
    throw UsageError(
        fmt::format("point \"{}\": expected X,Y in whole pixels, e.g. 12,30", shown(o.point)));
  }
  std::vector<VariableSetting> values;
  for (const auto& s : o.sets) values.push_back(parse_setting(s));
  const ModuleSearch search = module_search(o.modules);
  host::Simulator sim;
  print_logged_lines(sim);
  host::Gauge& g = target_gauge(sim.load(find_module(t.module, search)), t);
  for (const auto& v : values) sim.set_var(v.token, v.value);
  g.set_parameters(o.param);
  g.place();
  // Installed after place(), so events the gauge sends while it is being placed are not printed,
  // only those from here on.
  sim.on_event = [](const host::KeyEvent& e) {
    std::printf("event %s (%u) value %u\n", hex(e.id).c_str(), e.id, e.value);
  };
  const auto result = g.click(point->x, point->y);
  if (result) {
    std::printf("mouse function returned %u\n", *result);
  } else {
    std::printf("no click area of \"%s\" at %d,%d\n", g.name().c_str(), point->x, point->y);
  }
  sim.unload(g.module());
}

}  // namespace

void setup_click(CLI::App& cmd) {
  // The callback runs after this function returns, so it shares ownership of the object the
  // options are bound to.
  auto o = std::make_shared<ClickOptions>();
  cmd.add_option("gauge", o->target, "The gauge: MODULE.gau!GAUGE, or MODULE.gau for its only one")
      ->required();
  cmd.add_option("point", o->point, "X,Y on the gauge's background")->required();
  add_set_option(cmd, o->sets);
  add_param_option(cmd, o->param);
  add_modules_option(cmd, o->modules);
  cmd.callback([o] { click(*o); });
}

}  // namespace bench
