// gaugebench serve: runs a panel (or one gauge) continuously and shows it live in a web page.
#include "serve/serve.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <memory>

#include "core/options.h"
#include "core/values.h"

namespace bench {

// Gathers the command line into one shared ServeOptions and passes it to serve. Most options are
// bound straight to its fields, but size, settings, sweep and measuring need parsing or deriving,
// so the callback fills those in after CLI11 has stored the raw values. All of that must be done
// before serve is called.
void setup_serve(CLI::App& cmd) {
  auto o = std::make_shared<ServeOptions>();
  cmd.add_option("target", o->live.target,
                 "A panel configuration, or a gauge: MODULE.gau!GAUGE, or MODULE.gau for its only "
                 "one")
      ->required();
  add_window_option(cmd, o->live.window);
  add_modules_option(cmd, o->live.module_dirs);
  add_run_options(cmd, o->run);
  add_param_option(cmd, o->live.parameters);
  // Holds the raw text of --size until the callback parses it; without the option, live.size is
  // left as it was.
  auto size = std::make_shared<std::string>();
  add_size_option(cmd, *size);
  cmd.add_option("--script", o->live.script,
                 "A bench script whose set and on-event lines are applied first");
  cmd.add_option("--rate", o->rate, "Frames per second (default 18)");
  cmd.add_option("--port", o->port, "The port (default 8018; 0 takes a free one)")
      ->check(CLI::Range(0, 65535));
  cmd.add_option("--bind", o->bind,
                 "The address to listen on (default 127.0.0.1; any other is reachable by "
                 "others)");
  cmd.add_flag("--edit", o->edit,
               "Open the page in edit mode: move, resize, add and remove gauges, saved to the "
               "configuration");
  add_gdb_option(cmd);
  add_measure_options(cmd, o->measure, false);
  cmd.callback([o, size, &cmd] {
    if (cmd.count("--size")) o->live.size = parse_size(*size);
    const RunSettings run = parse_run_options(o->run);
    o->live.sets          = run.sets;
    o->live.sweep         = run.sweep;
    // Serving is continuous, so the frame count serves here as the length of the sweep.
    o->live.sweep_frames  = run.frames;
    // --coverage counts the lines run; the page shows each gauge's instructions per frame,
    // counted once a second.
    o->live.measuring    = measuring_for(o->measure);
    o->live.coverage_all = o->measure.coverage_all;
    // A rate of 18 counts every 18th frame, about once a second. A rate of 0.4 rounds to 0 and is
    // raised to 1, which also keeps a negative value out of the unsigned cast.
    o->live.count_every  = static_cast<std::uint64_t>(std::max(1.0, std::round(o->rate)));
    serve(*o);
  });
}

}  // namespace bench
