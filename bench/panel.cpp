// gaugebench panel: one window of a panel configuration, every gauge placed, scaled and run.
#include "panel.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "bench.h"
#include "draw.h"
#include "gif.h"
#include "options.h"
#include "panel_config.h"

namespace bench {

namespace {

namespace fs = std::filesystem;

// The CLI options hold references into this struct and panel() reads it once parsing is done. An
// empty sweep means none was asked for, and an unset window means the first one in the file.
struct PanelOptions {
  std::string config;
  std::optional<int> window;
  std::vector<std::string> modules;
  RunOptions run;
  bool night = false;
  std::string sweep;
  std::string out;
};

// Pads to at least two digits for messages: 5 gives 05, while 12 and 123 stay as they are.
std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// One placement of the window: its gauge instance, or what went wrong with it.
struct Placement {
  // Points into the plan's gauge list, so the plan must outlive the placements.
  const PanelGauge* line = nullptr;
  // Stays null when a ModuleError came before an instance was chosen; error is set in that case.
  host::Gauge* gauge     = nullptr;
  std::string error;  // set once the gauge has failed; it is then outlined, not drawn
};

constexpr Rgba kFaultColour{255, 0, 0, 255};

// Draws the window: the background, then each gauge in file order, or a red frame where a
// faulty one stands.
Canvas compose(const host::Simulator& sim, const Canvas& background,
               const std::vector<Placement>& placements, bool night) {
  // Works on a copy, because a GIF calls this once per frame and each picture must start from the
  // bare background.
  Canvas canvas = background;
  for (const Placement& p : placements) {
    const PanelGauge& g = *p.line;
    PIXPOINT bg{0, 0};
    if (p.gauge != nullptr) bg = p.gauge->background_size();
    if (!p.error.empty() || p.gauge == nullptr || !p.gauge->installed()) {
      // A gauge that failed early may have no background size to scale. The frame then uses the
      // configured size: W=40 without H gives 40x40, and neither gives 16x16.
      PIXPOINT size = bg.x > 0
                          ? placed_size(bg, g.width, g.height)
                          : PIXPOINT{g.width.value_or(16), g.height.value_or(g.width.value_or(16))};
      outline(canvas, g.x, g.y, size, kFaultColour);
      continue;
    }
    draw_placed_gauge(canvas, sim, *p.gauge, g, night);
  }
  return canvas;
}

void panel(const PanelOptions& o) {
  // Parsed here only to reject a bad setting before any file is read or module loaded; the values
  // are applied once the simulator exists.
  for (const auto& s : o.run.sets) parse_setting(s);
  std::optional<SweepSetting> sweep;
  if (!o.sweep.empty()) sweep = parse_sweep(o.sweep);
  const bool gif = lower_extension(o.out) == ".gif";
  if (gif && o.run.frames > kMaxGifFrames) {
    throw UsageError("--frames " + std::to_string(o.run.frames) + ": expected at most " +
                     std::to_string(kMaxGifFrames) + " frames for a GIF");
  }
  const PanelWindowPlan plan = plan_panel_window(o.config, o.window, o.modules);
  const PanelWindow* window  = &plan.window;
  Canvas background          = plan.background;
  // The background is dimmed once, on this copy. Gauges get their night lighting each time compose
  // draws them.
  if (o.night) dim(background);
  const std::vector<fs::path>& files = plan.modules;

  host::Simulator sim;
  for (const auto& s : o.run.sets) {
    const auto setting = parse_setting(s);
    sim.set_var(setting.token, setting.value);
  }
  // Set before any gauge is placed, so that placing already sees the sweep's FROM value and not an
  // unset variable.
  if (sweep) sim.set_var(sweep->token, sweep->at(1, o.run.frames));
  // Each further placement of a gauge gets its own instance, from its own load of the module.
  std::map<fs::path, std::vector<host::Module*>> loads;
  std::set<std::uint32_t> placed;  // header addresses
  std::vector<Placement> placements;
  for (std::size_t k = 0; k < window->gauges.size(); ++k) {
    const PanelGauge& g  = window->gauges[k];
    const std::string at = o.config + ":" + std::to_string(g.line);
    Placement p{&g, nullptr, {}};
    try {
      auto& instances = loads[files[k]];
      // Looks for a load of this module whose copy of the gauge is still free. Two different
      // gauges of one module can share a load, but a second placement of the same gauge finds its
      // header address taken and makes the code below load the module again.
      for (host::Module* m : instances) {
        host::Gauge& candidate = m->gauge(g.gauge);
        if (!placed.count(candidate.header_address())) p.gauge = &candidate;
        if (p.gauge) break;
      }
      if (p.gauge == nullptr) {
        instances.push_back(&sim.load(files[k]));
        p.gauge = &instances.back()->gauge(g.gauge);
      }
      // Marked as taken before the checks that can throw, so a later line never picks up an
      // instance that failed halfway through placing.
      placed.insert(p.gauge->header_address());
      check_placement(g, *p.gauge, at);
      p.gauge->set_parameters(g.parameters);
      p.gauge->place();
    } catch (const host::ModuleError& e) {
      // A module error spoils this placement alone. It is still added to the list, so compose can
      // outline it and the final count includes it.
      p.error = e.what();
      std::fprintf(stderr, "gaugebench: %s: %s\n", at.c_str(), e.what());
    }
    placements.push_back(std::move(p));
  }

  std::unique_ptr<GifWriter> animation;
  if (gif) animation = std::make_unique<GifWriter>(background.width, background.height, 4);
  for (int frame = 1; frame <= o.run.frames; ++frame) {
    // Frames count from 1, so the first run frame repeats the FROM value set before placing and
    // the last one reaches TO.
    if (sweep) sim.set_var(sweep->token, sweep->at(frame, o.run.frames));
    for (Placement& p : placements) {
      // A gauge that has failed is not run again in later frames, while the others carry on.
      if (!p.error.empty()) continue;
      try {
        p.gauge->frame();
      } catch (const host::ModuleError& e) {
        p.error = e.what();
        std::fprintf(stderr, "gaugebench: %s:%d: %s\n", o.config.c_str(), p.line->line, e.what());
      }
    }
    if (animation) animation->add(compose(sim, background, placements, o.night));
  }
  if (animation) {
    write_output(animation->finish(), o.out);
  } else {
    // Without a GIF the window is composed once, after the last frame, so the PNG shows the state
    // all the frames led to.
    write_png(compose(sim, background, placements, o.night), o.out);
  }
  // Counted after the picture is written: faulty gauges make the command fail, but the output is
  // there to look at.
  const auto faulty = std::count_if(placements.begin(), placements.end(),
                                    [](const Placement& p) { return !p.error.empty(); });
  if (faulty > 0) {
    throw Failure(o.out + ": written with " + std::to_string(faulty) + " faulty gauge" +
                  (faulty > 1 ? "s" : "") + " outlined in red");
  }
}

}  // namespace

PanelWindowPlan plan_panel_window(const std::string& config_file, std::optional<int> number,
                                  const std::vector<std::string>& module_dirs) {
  const auto folders = module_folders(module_dirs);
  std::error_code ec;
  if (fs::is_directory(config_file, ec))
    throw UsageError(config_file + ": is a folder; expected a panel configuration file");
  // Binary mode keeps the bytes as they are; the parser trims the carriage returns of CRLF lines
  // itself.
  std::ifstream in(config_file, std::ios::binary);
  if (!in) throw UsageError(config_file + ": cannot open; expected a panel configuration file");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const PanelConfig config = parse_panel_config(text, config_file);

  const PanelWindow* window = nullptr;
  if (number) {
    window = config.window(*number);
  } else if (!config.windows.empty()) {
    // The first in file order, which need not be the lowest number.
    window = &config.windows.front();
  }
  if (window == nullptr) {
    std::string names;
    for (const auto& w : config.windows)
      names += (names.empty() ? "" : ", ") + ("Window" + two_digits(w.number));
    throw UsageError(config_file + ": no [Window" + two_digits(number.value_or(0)) +
                     "] section; expected one of: " + (names.empty() ? "(none)" : names));
  }
  const std::string where = config_file + ":" + std::to_string(window->line);
  if (!window->width || !window->height) {
    throw UsageError(where + ": [Window" + two_digits(window->number) +
                     "] has no size_mm=W,H; expected the window's size");
  }
  // Copies the window, since config and everything window points at end with this function.
  PanelWindowPlan plan{config_file, *window, Canvas(*window->width, *window->height), {}};
  const fs::path beside = fs::path(config_file).parent_path();
  if (window->background) {
    const auto file = find_file(beside, *window->background);
    if (!file) {
      throw UsageError(config_file + ":" + std::to_string(window->background_line) +
                       ": background '" + *window->background +
                       "' not found; expected a .bmp beside the configuration");
    }
    const Canvas bitmap = read_bmp(*file);
    // Stretches the bitmap over the whole window, whatever its own size.
    blit_scaled(plan.background, bitmap, 0, 0, {plan.background.width, plan.background.height});
  }
  for (const PanelGauge& g : window->gauges) {
    const std::string at = config_file + ":" + std::to_string(g.line);
    // The canonical path is what panel() keys its loads by, so two spellings of one file count as
    // the same module.
    plan.modules.push_back(fs::weakly_canonical(find_module(g.module, {beside}, folders, at)));
    // Without a size the gauge counts as one pixel here, and W alone means a square. In a 100-wide
    // window, X=100 is outside, and so is X=-20 with W=20, because its right edge is at 0. This
    // only warns; the gauge is placed anyway.
    const PIXPOINT nominal{g.width.value_or(1), g.height.value_or(g.width.value_or(1))};
    if (g.x >= plan.background.width || g.y >= plan.background.height || g.x + nominal.x <= 0 ||
        g.y + nominal.y <= 0) {
      std::fprintf(stderr,
                   "gaugebench: %s: warning: %s!%s at %d,%d lies outside the %dx%d window\n",
                   at.c_str(), g.module.c_str(), g.gauge.c_str(), g.x, g.y, plan.background.width,
                   plan.background.height);
    }
  }
  return plan;
}

void draw_placed_gauge(Canvas& canvas, const host::Simulator& sim, const host::Gauge& gauge,
                       const PanelGauge& placement, bool night) {
  const Canvas picture = draw_gauge(sim, gauge, night);
  blit_scaled(canvas, picture, placement.x, placement.y,
              placed_size({picture.width, picture.height}, placement.width, placement.height));
}

void add_panel_command(CLI::App& app) {
  // Shared with the callback below, because CLI11 fills the options and runs the callback after
  // this function has returned.
  auto o    = std::make_shared<PanelOptions>();
  auto* cmd = app.add_subcommand("panel", "Draw one window of a panel configuration to a PNG");
  cmd->add_option("config", o->config, "The panel configuration (panel.cfg)")->required();
  cmd->add_option("--window", o->window, "The window number NN of [WindowNN] (default: the first)")
      ->check(CLI::Range(0, 999));
  add_modules_option(*cmd, o->modules);
  one_word_each(
      cmd->add_option("--set", o->run.sets, "Set a variable first: TOKEN=VALUE (repeatable)"));
  cmd->add_flag("--night", o->night,
                "Night lighting: dim the panel bitmap and every element without the bright flag");
  cmd->add_option("--sweep", o->sweep,
                  "TOKEN=FROM:TO: move the variable from FROM on the first frame to TO on the "
                  "last (with -o OUT.gif, one picture per frame)");
  // This bounds every run; a GIF has its own limit, which panel() checks once the output name is
  // known.
  cmd->add_option("--frames", o->run.frames, "Frames to run each gauge before drawing (default 1)")
      ->check(whole_number(1, 1'000'000));
  cmd->add_option("-o,--output", o->out, "The PNG to write (- for standard output)")->required();
  add_gdb_option(*cmd);
  cmd->callback([o] { panel(*o); });
}

}  // namespace bench
