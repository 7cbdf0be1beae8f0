// gaugebench render: one gauge, placed, run and drawn to a PNG, or to a GIF of every frame.
#include <CLI/CLI.hpp>
#include <memory>

#include "core/bench.h"
#include "core/modules.h"
#include "core/options.h"
#include "core/placements.h"
#include "core/values.h"
#include "draw/draw.h"
#include "draw/files.h"
#include "host.h"

namespace bench {

namespace {

// Runs one gauge and draws it at its placed size. Arguments are parsed first; then the module is
// loaded, variables and parameters are set, and the gauge is placed, in that order, so placing
// sees them all. Each frame sets the swept variable before running the gauge, and the picture
// lambda draws the state that results. A last picture is drawn after the loop for the final write.
struct RenderOptions {
  std::string target;
  RunOptions run;
  std::optional<std::string> parameters;
  std::string size;
  bool checkerboard = false;
  std::vector<std::string> modules;
  std::string out;
};

void render(const RenderOptions& o, const CLI::App& cmd) {
  // Check every argument before loading anything.
  const RunSettings run = parse_run_options(o.run);
  std::optional<SizeSetting> size;
  // Asks whether the option was given instead of testing for empty text, so an empty --size still
  // reaches parse_size.
  if (cmd.count("--size")) size = parse_size(o.size);
  PictureOutput output(o.out, run.sweep.has_value(), run.frames);
  const Target target       = parse_target(o.target);
  const ModuleSearch search = module_search(o.modules);

  host::Simulator sim;
  print_logged_lines(sim);
  host::Gauge& gauge = target_gauge(sim.load(find_module(target.module, search)), target);
  const auto set_var = [&](std::uint32_t token, double value) { sim.set_var(token, value); };
  apply_settings(run.sets, run.sweep, 1, run.frames, set_var);
  gauge.set_parameters(o.parameters);
  gauge.place();

  // The gauge as drawn now, at its placed size.
  auto picture = [&] {
    const Canvas drawn = draw_gauge(sim, gauge, run.night);
    // Without --size both arguments are nullopt. The width is wrapped by hand because both
    // branches of the conditional must share a type; the height is passed on as it is.
    const PIXPOINT placed =
        placed_size({drawn.width, drawn.height}, size ? std::optional(size->width) : std::nullopt,
                    size ? size->height : std::nullopt);
    Canvas out(placed.x, placed.y);
    // Has to come before the blit, which would otherwise be painted over.
    if (o.checkerboard) fill_checkerboard(out);
    blit_scaled(out, drawn, 0, 0, placed);
    return out;
  };
  for (int frame = 1; frame <= run.frames; ++frame) {
    if (run.sweep) sim.set_var(run.sweep->token, run.sweep->at(frame, run.frames));
    gauge.frame();
    if (output.every_frame()) output.add(picture());
  }
  output.write(picture());
  sim.unload(gauge.module());
}

}  // namespace

void setup_render(CLI::App& cmd) {
  auto o = std::make_shared<RenderOptions>();
  cmd.add_option("target", o->target, "The gauge: MODULE.gau!GAUGE, or MODULE.gau for its only one")
      ->required();
  add_run_options(cmd, o->run);
  add_modules_option(cmd, o->modules);
  add_param_option(cmd, o->parameters);
  add_size_option(cmd, o->size);
  cmd.add_flag("--checkerboard", o->checkerboard,
               "Draw over a grey checkerboard, so that undrawn parts show, instead of "
               "transparency");
  add_output_option(cmd, o->out);
  add_gdb_option(cmd);
  // The command is held by reference for its count() call, so it must still exist when the
  // callback runs.
  cmd.callback([o, &cmd] { render(*o, cmd); });
}

}  // namespace bench
