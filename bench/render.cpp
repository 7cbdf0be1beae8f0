// gaugebench render: one gauge, placed, run and drawn to a PNG.
#include <CLI/CLI.hpp>
#include <memory>

#include "bench.h"
#include "draw.h"
#include "gif.h"
#include "options.h"
#include "panel_config.h"

namespace bench {

namespace {

// Runs a single gauge and writes what it looks like as a PNG, or as an animated GIF when the
// output name ends in .gif. The command's options are parsed into this struct, which the callback
// hands to render once the command line is read. render checks the arguments, loads the module,
// sets the gauge up through run_gauge, and then runs the frames itself so that it can move the
// swept variable and take a picture between them.
struct RenderOptions {
  std::string target;
  RunOptions run;
  std::string parameters;
  std::string size;
  bool night        = false;
  bool checkerboard = false;
  std::vector<std::string> modules;
  std::string sweep;
  std::string out;
};

// Takes the subcommand beside its options because only its count tells an option that was given
// from one left empty.
void render(const RenderOptions& o, const CLI::App& cmd) {
  // Check every argument before loading anything.
  for (const auto& s : o.run.sets) parse_setting(s);
  std::optional<SizeSetting> size;
  if (cmd.count("--size")) size = parse_size(o.size);
  std::optional<SweepSetting> sweep;
  if (cmd.count("--sweep")) sweep = parse_sweep(o.sweep);
  const bool gif = lower_extension(o.out) == ".gif";
  // The lower limit holds for a GIF only, which keeps one picture per frame; a PNG run may have up
  // to 1,000,000 frames.
  if (gif && o.run.frames > kMaxGifFrames) {
    throw UsageError("--frames " + std::to_string(o.run.frames) + ": expected at most " +
                     std::to_string(kMaxGifFrames) + " frames for a GIF");
  }
  const Target target = parse_target(o.target, true);

  host::Simulator sim;
  host::Module& module = load_target(sim, target, o.modules);
  host::Gauge& gauge   = module.gauge(*target.gauge);
  RunOptions run       = o.run;
  if (cmd.count("--param")) run.parameters = o.parameters;
  // The loop below runs the frames, so the copy given to run_gauge asks for none.
  run.frames = 0;
  // Set ahead of run_gauge, so the gauge already starts with the value that belongs to frame 1.
  if (sweep) sim.set_var(sweep->token, sweep->at(1, o.run.frames));
  run_gauge(sim, gauge, run);

  // The gauge as drawn now, at its placed size.
  auto picture = [&] {
    const Canvas drawn = draw_gauge(sim, gauge, o.night);
    const PIXPOINT placed =
        placed_size({drawn.width, drawn.height}, size ? std::optional(size->width) : std::nullopt,
                    size ? size->height : std::nullopt);
    Canvas out(placed.x, placed.y);
    if (o.checkerboard) fill_checkerboard(out);
    blit_scaled(out, drawn, 0, 0, placed);
    return out;
  };
  // Stays null for a PNG, which is how the output is chosen at the end. It is created on the first
  // picture because the size is known only then.
  std::unique_ptr<GifWriter> animation;
  for (int frame = 1; frame <= o.run.frames; ++frame) {
    if (sweep) sim.set_var(sweep->token, sweep->at(frame, o.run.frames));
    gauge.frame();
    if (gif) {
      Canvas p = picture();
      if (!animation) animation = std::make_unique<GifWriter>(p.width, p.height, 4);
      animation->add(p);
    }
  }
  if (animation) {
    write_output(animation->finish(), o.out);
  } else {
    write_png(picture(), o.out);
  }
}

}  // namespace

void add_render_command(CLI::App& app) {
  // The callback shares ownership, so the strings and flags that the options write into outlive
  // this function.
  auto o    = std::make_shared<RenderOptions>();
  auto* cmd = app.add_subcommand("render", "Place one gauge, run its frames and draw it to a PNG");
  cmd->add_option("target", o->target, "The gauge, as MODULE.gau!GAUGE")->required();
  one_word_each(
      cmd->add_option("--set", o->run.sets, "Set a variable first: TOKEN=VALUE (repeatable)"));
  add_modules_option(*cmd, o->modules);
  cmd->add_option("--param", o->parameters, "Parameter text for a version-700 gauge");
  cmd->add_option("--size", o->size, "Draw at W or WxH pixels (W alone keeps the aspect ratio)");
  cmd->add_flag("--night", o->night, "Night lighting: dim every element without the bright flag");
  cmd->add_option("--sweep", o->sweep,
                  "TOKEN=FROM:TO: move the variable from FROM on the first frame to TO on the "
                  "last (with -o OUT.gif, one picture per frame)");
  cmd->add_flag(
      "--checkerboard", o->checkerboard,
      "Draw over a grey checkerboard, so that undrawn parts show, instead of transparency");
  cmd->add_option("--frames", o->run.frames, "Frames to run before drawing (default 1)")
      ->check(whole_number(1, 1'000'000));
  cmd->add_option("-o,--output", o->out,
                  "The PNG to write, or OUT.gif for an animation (- for standard output)")
      ->required();
  add_gdb_option(*cmd);
  cmd->callback([o, cmd] { render(*o, *cmd); });
}

}  // namespace bench
