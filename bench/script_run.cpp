// The run command: runs a parsed script against the host, frame by frame.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include "bench.h"
#include "draw.h"
#include "host.h"
#include "options.h"
#include "panel_config.h"
#include "script.h"

namespace bench {
namespace {

// Provides the run subcommand: it reads a script, parses it whole and lets a Runner carry out the
// commands one by one against its own simulator. Place commands load modules as needed and add an
// entry to placed_, which the later commands search by name. Events sent by gauges come back
// through on_event, where the script's rules change variables, and expectations consume them
// through window_. An exception from a command ends the run at that command. The gauge pointers
// lead into modules loaded through the simulator, so they are of use only while the Runner exists.
struct Placed {
  host::Gauge* gauge = nullptr;
  ScriptPlacement placement;
  std::string name;  // the gauge's name, "NAME#2" and so on for further instances
};

class Runner {
 public:
  // The script is held by reference and must outlive the runner. The handler captures `this`, so
  // the runner must not be moved once built.
  Runner(const Script& script, std::filesystem::path dir, std::vector<std::filesystem::path> search)
      : script_(script), dir_(std::move(dir)), search_(std::move(search)) {
    sim_.on_event = [this](const host::KeyEvent& e) { on_event(e); };
  }

  void run() {
    for (const auto& c : script_.commands) {
      where_ = fmt::format("{}:{}", script_.file, c.line);
      try {
        // Usage errors and failures go on unchanged, since those thrown in this class already name
        // the line. Anything else, such as an error from the host, is given the location and
        // turned into a Failure.
        step(c);
      } catch (const UsageError&) {
        throw;
      } catch (const Failure&) {
        throw;
      } catch (const std::exception& e) {
        throw Failure(fmt::format("{}: {}", where_, e.what()));
      }
    }
    std::printf("%s: passed, %zu commands\n", script_.file.c_str(), script_.commands.size());
  }

 private:
  const Script& script_;
  std::filesystem::path dir_;
  std::vector<std::filesystem::path> search_;
  host::Simulator sim_;
  // One file may be loaded several times, because a gauge object serves a single placement and a
  // second instance needs another load.
  std::map<std::filesystem::path, std::vector<host::Module*>> modules_;  // loads of each file
  std::vector<Placed> placed_;
  std::vector<ScriptRule> rules_;
  std::size_t window_ = 0;  // first event not yet consumed by an expectation
  std::string where_;

  void on_event(const host::KeyEvent& e) {
    std::printf("event %s (%u) value %u\n", fmt::format("{:#x}", e.id).c_str(), e.id, e.value);
    // The variable is read again for each matching rule, so a later rule sees what an earlier one
    // wrote: from 0, a toggle followed by an add of 4 leaves 5.
    for (const auto& r : rules_) {
      if (r.event != e.id) continue;
      sim_.set_var(r.token, rule_result(r, sim_.var(r.token), e.value));
    }
  }

  // A gauge of the module `name` not placed yet: from a load of the module where it is free,
  // else from a further load of it.
  host::Gauge& free_gauge(const std::string& name, const std::string& gauge) {
    std::vector<std::filesystem::path> first{dir_};
    // The canonical path is the key, so two spellings of the same file share their loads.
    const auto file = std::filesystem::weakly_canonical(find_module(name, first, search_, where_));
    // A file seen for the first time gets an empty list here, skips the loop and is loaded below.
    auto& loads     = modules_[file];
    for (host::Module* m : loads) {
      host::Gauge& g = m->gauge(gauge);
      bool taken     = false;
      // Compared by address. A killed gauge stays in placed_ and so still counts as taken, and
      // placing it again uses another load. A different gauge of the same module is free in the
      // first load and needs no new one.
      for (const auto& p : placed_) taken |= p.gauge == &g;
      if (!taken) return g;
    }
    // Kept in the list before the gauge is looked up, so the load is recorded even if that lookup
    // throws.
    loads.push_back(&sim_.load(file));
    return loads.back()->gauge(gauge);
  }

  // The reference points into placed_ and is good only until the next place command adds to it. An
  // empty name gives the last gauge placed, even if it was killed.
  Placed& find(const std::string& name) {
    if (placed_.empty())
      throw UsageError(
          fmt::format("{}: no gauge is placed yet; expected a place line first", where_));
    if (name.empty()) return placed_.back();
    // Searched from the back, so the latest placement wins if two should carry the same name.
    for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
      if (it->name == name) return *it;
    }
    std::string names;
    for (const auto& p : placed_) names += (names.empty() ? "\"" : ", \"") + p.name + "\"";
    throw UsageError(fmt::format("{}: no placed gauge \"{}\"; placed are {}", where_, name, names));
  }

  void frame() {
    for (auto& p : placed_) {
      // Killed gauges stay in the list and are skipped here; the others run in the order they were
      // placed.
      if (p.gauge->installed()) p.gauge->frame();
    }
  }

  std::string describe_window() const {
    const auto& ev = sim_.events();
    if (window_ >= ev.size()) return "no events";
    std::string s;
    std::size_t shown_count = 0;
    for (std::size_t k = window_; k < ev.size() && shown_count < 8; ++k, ++shown_count) {
      s += fmt::format("{}{:#x}={}", s.empty() ? "" : ", ", ev[k].id, ev[k].value);
    }
    // The total covers the eight events listed as well: nine events end in "(9 in all)".
    if (ev.size() - window_ > 8) s += fmt::format(", ... ({} in all)", ev.size() - window_);
    return s;
  }

  [[noreturn]] void failed(const std::string& what) {
    throw Failure(fmt::format("{}: {}", where_, what));
  }

  void step(const ScriptCommand& c) {
    const auto& ev = sim_.events();
    switch (c.op) {
      case ScriptOp::place: {
        host::Gauge* g = nullptr;
        try {
          g = &free_gauge(c.placement.module, c.placement.gauge);
        } catch (const host::ModuleFault&) {
          throw;
        } catch (const host::ModuleError& e) {
          // A module without that gauge is a reference to a gauge that does not exist.
          if (std::string_view(e.what()).find("no gauge named") == std::string_view::npos) throw;
          throw UsageError(fmt::format("{}: {}", where_, e.what()));
        }
        // Checked before the gauge is given its parameters or placed, so a refused placement
        // leaves it untouched.
        check_placement(c.placement, *g, where_);
        g->set_parameters(c.placement.parameters);
        g->place();
        std::size_t instance = 1;
        // The new gauge is not in the list yet, hence the start at 1: with two earlier "Fuel"
        // gauges the third becomes "Fuel#3". Only gauge names are compared, so gauges of the same
        // name from different modules share one numbering.
        for (const auto& p : placed_) instance += p.placement.gauge == c.placement.gauge;
        std::string name = c.placement.gauge;
        if (instance > 1) name += "#" + std::to_string(instance);
        placed_.push_back({g, c.placement, name});
        break;
      }
      case ScriptOp::set:
        sim_.set_var(c.token, c.number);
        break;
      case ScriptOp::ramp:
        // Counting from 1 puts the end value in the last frame: 100 to 0 over 5 frames sets 80,
        // 60, 40, 20 and 0. The variable is set first, so the frame already runs with it.
        for (std::uint64_t k = 1; k <= c.count; ++k) {
          double t = static_cast<double>(k) / static_cast<double>(c.count);
          sim_.set_var(c.token, c.number + (c.number2 - c.number) * t);
          frame();
        }
        break;
      case ScriptOp::frames:
        for (std::uint64_t k = 0; k < c.count; ++k) frame();
        break;
      case ScriptOp::click: {
        Placed& p = find(c.gauge);
        // Clicking a killed gauge is a mistake in the script, so it stops the run instead of being
        // passed over.
        if (!p.gauge->installed())
          throw UsageError(fmt::format("{}: gauge \"{}\" was killed", where_, p.name));
        auto result = p.gauge->click(c.x, c.y);
        if (result) {
          std::printf("click %d,%d on \"%s\": mouse function returned %u\n", c.x, c.y,
                      p.name.c_str(), *result);
        } else {
          std::printf("click %d,%d on \"%s\": no click area there\n", c.x, c.y, p.name.c_str());
        }
        break;
      }
      case ScriptOp::expect_event: {
        for (std::size_t k = window_; k < ev.size(); ++k) {
          // Without a value in the script, the id alone decides.
          if (ev[k].id == c.event && (!c.value || ev[k].value == *c.value)) {
            // The next expectation starts after the match, so events must be expected in the order
            // they were sent, though others may lie between them.
            window_ = k + 1;
            return;
          }
        }
        failed(fmt::format("expected event {:#x}{} but got {}", c.event,
                           c.value ? fmt::format(" value {}", *c.value) : "", describe_window()));
      }
      case ScriptOp::expect_no_event: {
        for (std::size_t k = window_; k < ev.size(); ++k) {
          if (!c.has_event || ev[k].id == c.event) {
            failed(fmt::format("expected no event{} but got {}",
                               c.has_event ? fmt::format(" {:#x}", c.event) : "",
                               describe_window()));
          }
        }
        // Passing empties the window, including events with other ids that were not asked about.
        window_ = ev.size();
        break;
      }
      case ScriptOp::expect_count: {
        std::uint64_t n = 0;
        // Without an id the whole window counts; with one, only its events do, though the window
        // is emptied below either way.
        for (std::size_t k = window_; k < ev.size(); ++k) n += !c.has_event || ev[k].id == c.event;
        if (n != c.count) {
          failed(fmt::format("expected {} events{} but got {}: {}", c.count,
                             c.has_event ? fmt::format(" {:#x}", c.event) : "", n,
                             describe_window()));
        }
        window_ = ev.size();
        break;
      }
      case ScriptOp::expect_var: {
        double v = sim_.var(c.token);
        // The negated form makes a NaN fail, since its comparison with the tolerance is false.
        if (!(std::fabs(v - c.number) <= c.tolerance)) {
          failed(fmt::format("expected variable {} = {} (within {}) but it is {}", c.token,
                             c.number, c.tolerance, v));
        }
        break;
      }
      case ScriptOp::expect_shown: {
        Placed& p = find(c.gauge);
        if (!p.gauge->installed()) {
          failed(fmt::format("expected element {} to show {} but gauge \"{}\" is killed", c.element,
                             c.number, p.name));
        }
        const auto& elements = p.gauge->elements();
        if (c.element >= elements.size()) {
          throw UsageError(
              fmt::format("{}: gauge \"{}\" has elements 0 to {}; expected an index among them",
                          where_, p.name, elements.size() - 1));
        }
        const auto& shown = c.axis_x ? elements[c.element].shown_x : elements[c.element].shown;
        // An element without a value fails the expectation; it is not treated as 0.
        if (!shown)
          failed(fmt::format("expected element {} to show {} but it shows no value yet", c.element,
                             c.number));
        if (!(std::fabs(*shown - c.number) <= c.tolerance)) {
          failed(fmt::format("expected element {} to show {}{} (within {}) but it shows {}",
                             c.element, c.axis_x ? "x " : "", c.number, c.tolerance, *shown));
        }
        break;
      }
      case ScriptOp::render:
        render(c.path);
        break;
      case ScriptOp::rule:
        rules_.push_back(c.rule);
        break;
      case ScriptOp::kill: {
        Placed& p = find(c.gauge);
        // Killing a gauge twice does nothing the second time.
        if (p.gauge->installed()) p.gauge->kill();
        break;
      }
    }
  }

  void render(const std::string& file) {
    int width = 1, height = 1;
    // The canvas size is known only once the gauges have been measured, so their pictures are kept
    // here and put together afterwards.
    struct Piece {
      Canvas picture;
      int x, y;
      PIXPOINT size;
    };
    std::vector<Piece> pieces;
    for (auto& p : placed_) {
      if (!p.gauge->installed()) continue;
      // The size on the window may differ from the gauge's own background, so the picture is
      // scaled to it when it is copied.
      PIXPOINT size =
          placed_size(p.gauge->background_size(), p.placement.width, p.placement.height);
      pieces.push_back({draw_gauge(sim_, *p.gauge, false), p.placement.x, p.placement.y, size});
      // std::max needs one type for both arguments; naming int settles it whatever integer type
      // size.x has. A gauge at x 200 that is 80 wide gives at least 280.
      width  = std::max<int>(width, p.placement.x + size.x);
      height = std::max<int>(height, p.placement.y + size.y);
    }
    // Refused before the canvas is created, so a stray coordinate cannot ask for a huge picture.
    if (width > kMaxPixels || height > kMaxPixels) {
      throw UsageError(
          fmt::format("{}: the placed gauges span {}x{} pixels; expected at most {} each way",
                      where_, width, height, kMaxPixels));
    }
    Canvas canvas(width, height);
    // Copied in the order of placing, so where gauges overlap the later one is on top.
    for (const auto& piece : pieces)
      blit_scaled(canvas, piece.picture, piece.x, piece.y, piece.size);
    std::filesystem::path path(file);
    // A relative path counts from the current folder, not from the script's, unlike the search for
    // modules.
    if (path.is_relative()) path = std::filesystem::current_path() / path;
    write_png(canvas, path);
    std::printf("rendered %s (%dx%d)\n", file.c_str(), width, height);
  }
};

void run_script(const std::string& file, const std::vector<std::string>& module_dirs) {
  const std::vector<std::filesystem::path> dirs = module_folders(module_dirs);
  std::string text;
  std::filesystem::path beside;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    beside = std::filesystem::current_path();
  } else {
    std::error_code ec;
    // With the error code this check does not throw; a missing file falls through to the open
    // below, which reports it.
    if (std::filesystem::is_directory(file, ec))
      throw UsageError(fmt::format("script \"{}\": is a folder; expected a script file", file));
    std::ifstream in(file, std::ios::binary);
    if (!in) throw UsageError(fmt::format("script \"{}\": cannot read the file", file));
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    beside = std::filesystem::path(file).parent_path();
  }
  Script script = parse_script(text, file == "-" ? "(standard input)" : file);
  // Set before the first output to stdout, so each finished line appears at once even when the
  // output is redirected.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Runner(script, beside, dirs).run();
}

}  // namespace

void add_run_command(CLI::App& app) {
  auto* cmd = app.add_subcommand("run", "Run a bench script (see bench/SCRIPTS.md)");
  struct Args {
    std::string file;
    std::vector<std::string> dirs;
  };
  // Shared because the callback runs after this function has returned. The options write into this
  // object during parsing, and the callback's copy of the pointer keeps it alive until then.
  auto args = std::make_shared<Args>();
  cmd->add_option("script", args->file, "The script file (- for standard input)")->required();
  add_modules_option(*cmd, args->dirs);
  add_gdb_option(*cmd);
  cmd->callback([args] { run_script(args->file, args->dirs); });
}

}  // namespace bench
