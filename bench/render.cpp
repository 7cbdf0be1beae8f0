// gaugebench render: one gauge, placed, run and drawn to a PNG.
#include <CLI/CLI.hpp>
#include <memory>

#include "bench.h"
#include "draw.h"
#include "panel_config.h"

namespace bench {

namespace {

struct RenderOptions {
  std::string target;
  RunOptions run;
  std::string parameters;
  std::string size;
  bool night        = false;
  bool checkerboard = false;
  std::string out;
};

void render(const RenderOptions& o, const CLI::App& cmd) {
  // Check every argument before loading anything.
  for (const auto& s : o.run.sets) parse_setting(s);
  std::optional<SizeSetting> size;
  if (cmd.count("--size")) size = parse_size(o.size);
  const Target target = parse_target(o.target, true);

  host::Simulator sim;
  host::Module& module = load_module(sim, target.module);
  host::Gauge& gauge   = module.gauge(*target.gauge);
  RunOptions run       = o.run;
  if (cmd.count("--param")) run.parameters = o.parameters;
  run_gauge(sim, gauge, run);

  const Canvas picture = draw_gauge(sim, gauge, o.night);
  const PIXPOINT placed =
      placed_size({picture.width, picture.height}, size ? std::optional(size->width) : std::nullopt,
                  size ? size->height : std::nullopt);
  Canvas out(placed.x, placed.y);
  if (o.checkerboard) fill_checkerboard(out);
  blit_scaled(out, picture, 0, 0, placed);
  write_png(out, o.out);
}

}  // namespace

void add_render_command(CLI::App& app) {
  auto o    = std::make_shared<RenderOptions>();
  auto* cmd = app.add_subcommand("render", "Place one gauge, run its frames and draw it to a PNG");
  cmd->add_option("target", o->target, "The gauge, as MODULE.gau!GAUGE")->required();
  cmd->add_option("--set", o->run.sets, "Set a variable first: TOKEN=VALUE (repeatable)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  cmd->add_option("--param", o->parameters, "Parameter text for a version-700 gauge");
  cmd->add_option("--size", o->size, "Draw at W or WxH pixels (W alone keeps the aspect ratio)");
  cmd->add_flag("--night", o->night, "Night lighting: dim every element without the bright flag");
  cmd->add_flag(
      "--checkerboard", o->checkerboard,
      "Draw over a grey checkerboard, so that undrawn parts show, instead of transparency");
  cmd->add_option("--frames", o->run.frames, "Frames to run before drawing (default 1)")
      ->check(CLI::Range(1, 1'000'000));
  cmd->add_option("-o,--output", o->out, "The PNG to write")->required();
  cmd->callback([o, cmd] { render(*o, *cmd); });
}

}  // namespace bench
