// gaugebench panel: one window of a panel configuration, every gauge placed, scaled, run and
// drawn to a PNG, or to a GIF of every frame.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>

#include "core/bench.h"
#include "core/options.h"
#include "core/placements.h"
#include "core/values.h"
#include "draw/compose.h"
#include "draw/files.h"

namespace bench {

namespace {

// Builds a whole window in one simulator, runs it frame by frame and writes the composed picture.
// The options, output, window plan and background are prepared before the simulator exists. Each
// frame sets the swept variable, runs every placement and, if the output wants every frame,
// composes a picture. A faulty gauge does not stop the run: the file is written and the window
// ended first, and then the command fails.
struct PanelOptions {
  std::string config;
  std::optional<int> window;
  std::vector<std::string> modules;
  RunOptions run;
  std::string out;
};

void panel(const PanelOptions& o) {
  const RunSettings run = parse_run_options(o.run);
  PictureOutput output(o.out, run.sweep.has_value(), run.frames);
  const WindowPlan plan   = plan_window(o.config, o.window, o.modules);
  const Canvas background = window_background(plan);

  host::Simulator sim;
  print_logged_lines(sim);
  const auto set_var = [&](std::uint32_t token, double value) { sim.set_var(token, value); };
  // Applied for frame 1 before the gauges are placed, so that placing them already sees the
  // values.
  apply_settings(run.sets, run.sweep, 1, run.frames, set_var);
  Instances instances(sim);
  std::vector<Placement> placements = place_window(instances, plan);

  const Region whole{0, 0, plan.width, plan.height};
  Canvas canvas;
  // Returns the one canvas reused for every picture, so the reference shows this frame only until
  // the next call.
  auto picture = [&]() -> const Canvas& {
    compose(canvas, background, whole, sim, placements, run.night);
    return canvas;
  };
  for (int frame = 1; frame <= run.frames; ++frame) {
    if (run.sweep) sim.set_var(run.sweep->token, run.sweep->at(frame, run.frames));
    for (Placement& p : placements) frame_placement(p);
    if (output.every_frame()) output.add(picture());
  }
  output.write(picture());
  const auto faulty   = std::count_if(placements.begin(), placements.end(),
                                      [](const Placement& p) { return !p.fault.empty(); });
  const bool unloaded = end_window(instances, placements);
  // Faulty gauges take precedence over a failed unload, because this message also says that the
  // picture was written.
  if (faulty > 0) {
    throw Failure(o.out + ": written with " + std::to_string(faulty) + " faulty gauge" +
                  (faulty > 1 ? "s" : "") + " outlined in red");
  }
  if (!unloaded) throw Reported();  // each fault is on stderr already
}

}  // namespace

void setup_panel(CLI::App& cmd) {
  auto o = std::make_shared<PanelOptions>();
  cmd.add_option("config", o->config, "The panel configuration (panel.cfg)")->required();
  add_window_option(cmd, o->window);
  add_modules_option(cmd, o->modules);
  add_run_options(cmd, o->run);
  add_output_option(cmd, o->out);
  add_gdb_option(cmd);
  cmd.callback([o] { panel(*o); });
}

}  // namespace bench
