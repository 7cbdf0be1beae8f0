// gaugebench inspect: every record of a module as the simulator sees it.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "core/modules.h"
#include "core/options.h"
#include "host.h"
#include "records/records.h"

namespace bench {

namespace {

// Loads a module, has module_json gather its records into one JSON value, and prints that value as
// JSON or as text, so both forms come from the same data. A target without a gauge is accepted
// here and passed on as an empty optional, unlike in commands that need a single gauge. The value
// is printed before the module is unloaded.
struct InspectOptions {
  std::string target;
  bool as_json = false;
  std::vector<std::string> modules;
};

void inspect(const InspectOptions& o) {
  const Target t            = parse_target(o.target);
  const ModuleSearch search = module_search(o.modules);
  host::Simulator sim;
  host::Module& m = sim.load(find_module(t.module, search));
  const json out  = module_json(m, t.gauge);
  if (o.as_json) {
    std::printf("%s\n", json_text(out).c_str());
  } else {
    print_text(stdout, out);
  }
  sim.unload(m);
}

}  // namespace

void setup_inspect(CLI::App& cmd) {
  auto o = std::make_shared<InspectOptions>();
  cmd.add_option("module", o->target, "MODULE.gau (every gauge) or MODULE.gau!GAUGE")->required();
  add_json_flag(cmd, o->as_json);
  add_modules_option(cmd, o->modules);
  cmd.callback([o] { inspect(*o); });
}

}  // namespace bench
