// gaugebench panel: one window of a panel configuration, every gauge placed, scaled and run.
#include "panel.h"

#include <CLI/CLI.hpp>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "bench.h"
#include "draw.h"
#include "panel_config.h"

namespace bench {

namespace {

namespace fs = std::filesystem;

struct PanelOptions {
  std::string config;
  std::optional<int> window;
  std::string gauges;
  RunOptions run;
  bool night = false;
  std::string out;
};

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The module file a line names: beside the configuration first, then in the given folders.
fs::path find_module(const PanelGauge& g, const fs::path& beside,
                     const std::vector<std::string>& module_dirs, const std::string& config_name) {
  fs::path name = g.module;
  if (name.extension() != ".gau" && name.extension() != ".GAU") name += ".gau";
  std::vector<fs::path> dirs{beside};
  std::string elsewhere;
  for (const auto& d : module_dirs) {
    if (d.empty()) continue;
    dirs.emplace_back(d);
    elsewhere += (elsewhere.empty() ? " or in " : ", ") + d;
  }
  std::error_code ec;
  for (const fs::path& dir : dirs) {
    const fs::path candidate = dir / name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  throw UsageError(config_name + ":" + std::to_string(g.line) + ": module '" + name.string() +
                   "' not found; expected it beside the configuration" + elsewhere);
}

void panel(const PanelOptions& o) {
  for (const auto& s : o.run.sets) parse_setting(s);
  const PanelWindowPlan plan = plan_panel_window(o.config, o.window, {o.gauges});
  Canvas canvas              = plan.background;

  host::Simulator sim;
  std::map<fs::path, host::Module*> modules;
  std::set<std::uint32_t> placed;
  for (const auto& s : o.run.sets) {
    const auto setting = parse_setting(s);
    sim.set_var(setting.token, setting.value);
  }
  for (std::size_t k = 0; k < plan.window.gauges.size(); ++k) {
    const PanelGauge& g = plan.window.gauges[k];
    auto& module        = modules[plan.modules[k]];
    if (module == nullptr) module = &load_module(sim, plan.modules[k]);
    host::Gauge& gauge = module->gauge(g.gauge);
    if (!placed.insert(gauge.header_address()).second) {
      throw UsageError(o.config + ":" + std::to_string(g.line) + ": " + g.module + "!" + g.gauge +
                       " is already placed in this window; expected each gauge once");
    }
    RunOptions run = o.run;
    run.sets.clear();
    run.parameters = g.parameters;
    run_gauge(sim, gauge, run);
    draw_placed_gauge(canvas, sim, gauge, g, o.night);
  }
  write_png(canvas, o.out);
}

}  // namespace

PanelWindowPlan plan_panel_window(const std::string& config_file, std::optional<int> number,
                                  const std::vector<std::string>& module_dirs) {
  std::ifstream in(config_file, std::ios::binary);
  if (!in) throw UsageError(config_file + ": cannot open; expected a panel configuration file");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const PanelConfig config = parse_panel_config(text, config_file);

  const PanelWindow* window = nullptr;
  if (number) {
    window = config.window(*number);
  } else if (!config.windows.empty()) {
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
  PanelWindowPlan plan{config_file, *window, Canvas(*window->width, *window->height), {}};
  const fs::path beside = fs::path(config_file).parent_path();
  if (window->background) {
    const fs::path file = beside / *window->background;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      throw UsageError(config_file + ":" + std::to_string(window->background_line) +
                       ": background '" + *window->background +
                       "' not found; expected a .bmp beside the configuration");
    }
    const Canvas background = read_bmp(file);
    blit_scaled(plan.background, background, 0, 0, {plan.background.width, plan.background.height});
  }
  for (const PanelGauge& g : window->gauges)
    plan.modules.push_back(fs::weakly_canonical(find_module(g, beside, module_dirs, config_file)));
  return plan;
}

void draw_placed_gauge(Canvas& canvas, const host::Simulator& sim, const host::Gauge& gauge,
                       const PanelGauge& placement, bool night) {
  const Canvas picture = draw_gauge(sim, gauge, night);
  blit_scaled(canvas, picture, placement.x, placement.y,
              placed_size({picture.width, picture.height}, placement.width, placement.height));
}

void add_panel_command(CLI::App& app) {
  auto o    = std::make_shared<PanelOptions>();
  auto* cmd = app.add_subcommand("panel", "Draw one window of a panel configuration to a PNG");
  cmd->add_option("config", o->config, "The panel configuration (panel.cfg)")->required();
  cmd->add_option("--window", o->window, "The window number NN of [WindowNN] (default: the first)")
      ->check(CLI::Range(0, 999));
  cmd->add_option("--gauges", o->gauges, "Another folder to look for modules in");
  cmd->add_option("--set", o->run.sets, "Set a variable first: TOKEN=VALUE (repeatable)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  cmd->add_flag("--night", o->night, "Night lighting: dim every element without the bright flag");
  cmd->add_option("--frames", o->run.frames, "Frames to run each gauge before drawing (default 1)")
      ->check(CLI::Range(1, 1'000'000));
  cmd->add_option("-o,--output", o->out, "The PNG to write")->required();
  cmd->callback([o] { panel(*o); });
}

}  // namespace bench
