// gaugebench serve: runs a panel (or one gauge) continuously and shows it live in a web page.
#include "serve/serve.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "core/options.h"
#include "core/values.h"

namespace bench {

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
  add_gdb_option(cmd);
  cmd.callback([o, size, &cmd] {
    if (cmd.count("--size")) o->live.size = parse_size(*size);
    const RunSettings run = parse_run_options(o->run);
    o->live.sets          = run.sets;
    o->live.sweep         = run.sweep;
    o->live.sweep_frames  = run.frames;
    serve(*o);
  });
}

}  // namespace bench
