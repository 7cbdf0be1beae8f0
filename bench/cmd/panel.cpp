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

struct PanelOptions {
  std::string config;
  std::optional<int> window;
  std::vector<std::string> modules;
  std::vector<std::string> sets;
  bool night = false;
  std::string sweep;
  int frames = 1;
  std::string out;
};

void panel(const PanelOptions& o) {
  std::vector<VariableSetting> sets;
  for (const auto& s : o.sets) sets.push_back(parse_setting(s));
  std::optional<SweepSetting> sweep;
  if (!o.sweep.empty()) sweep = parse_sweep(o.sweep);
  PictureOutput output(o.out, sweep.has_value(), o.frames);
  const WindowPlan plan   = plan_window(o.config, o.window, o.modules);
  const Canvas background = window_background(plan);

  host::Simulator sim;
  print_logged_lines(sim);
  const auto set_var = [&](std::uint32_t token, double value) { sim.set_var(token, value); };
  apply_settings(sets, sweep, 1, o.frames, set_var);
  Instances instances(sim);
  std::vector<Placement> placements = place_window(instances, plan);

  const Region whole{0, 0, plan.width, plan.height};
  Canvas canvas;
  auto picture = [&]() -> const Canvas& {
    compose(canvas, background, whole, sim, placements, o.night);
    return canvas;
  };
  for (int frame = 1; frame <= o.frames; ++frame) {
    if (sweep) sim.set_var(sweep->token, sweep->at(frame, o.frames));
    for (Placement& p : placements) frame_placement(p);
    if (output.every_frame()) output.add(picture());
  }
  output.write(picture());
  const auto faulty = std::count_if(placements.begin(), placements.end(),
                                    [](const Placement& p) { return !p.fault.empty(); });
  if (faulty > 0) {
    throw Failure(o.out + ": written with " + std::to_string(faulty) + " faulty gauge" +
                  (faulty > 1 ? "s" : "") + " outlined in red");
  }
}

}  // namespace

void setup_panel(CLI::App& cmd) {
  auto o = std::make_shared<PanelOptions>();
  cmd.add_option("config", o->config, "The panel configuration (panel.cfg)")->required();
  add_window_option(cmd, o->window);
  add_modules_option(cmd, o->modules);
  add_set_option(cmd, o->sets);
  add_night_flag(cmd, o->night);
  add_sweep_option(cmd, o->sweep);
  add_frames_option(cmd, o->frames);
  add_output_option(cmd, o->out);
  add_gdb_option(cmd);
  cmd.callback([o] { panel(*o); });
}

}  // namespace bench
