// The script runner: runs a parsed script against the host, frame by frame. Its gauges are
// placements of the one model (placements.h) under the one policy: a gauge that cannot be had
// or faults is reported and outlined, the rest run, and the run fails at the end.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "core/bench.h"
#include "core/placements.h"
#include "core/text.h"
#include "draw/compose.h"
#include "draw/files.h"
#include "host.h"
#include "measure/measure.h"
#include "script/script.h"

namespace bench {
namespace {

// Runs the commands of a parsed script in order against one simulator and the gauges placed in it.
// Events and log lines that gauges cause arrive through two handlers and pile up, while two window
// indices mark how far expectations have consumed them. A gauge's fault is kept in its placement
// and the script goes on, whereas a failed expectation or a usage error throws and stops it.
// Either way end() unloads the modules and writes the measurements. where_ holds the current file
// and line and must be set before a command runs, since messages and placements copy it.
class Runner {
 public:
  // The script and the measuring options are held by reference and must outlive the runner. The
  // handlers capture `this`, so a runner must stay where it was built.
  Runner(const Script& script, ModuleSearch search, const MeasureOptions& measure)
      : script_(script), search_(std::move(search)), measure_(measure) {
    sim_.on_event = [this](const host::KeyEvent& e) { on_event(e); };
    sim_.on_log   = [this](const host::LogLine& line) {
      std::fprintf(stderr, "gaugebench: log: %s\n", logged_line(line).c_str());
      logged_.push_back(line.text);
    };
    host::Measuring what = measuring_for(measure);
    // The script is scanned ahead because an expect instructions line judges frames that ran
    // before it. These flags only add to what the options already ask for.
    for (const auto& c : script.commands) {
      what.instructions |= c.op == ScriptOp::expect_cost;
      what.x87_invalid |= c.op == ScriptOp::detect && c.path == "invalid";
    }
    if (what.any()) sim_.measure(what);
  }

  void run() {
    try {
      run_commands();
    } catch (...) {
      // A stopped script still unloads its modules and writes its measurements; the exception that
      // stopped it then goes on to the caller.
      end();
      throw;
    }
    // Unloading comes before the verdict, so a fault in it still keeps the passed line from being
    // printed.
    const bool unloaded = end();
    const auto faulty   = std::count_if(placed_.begin(), placed_.end(),
                                        [](const Placement& p) { return !p.fault.empty(); });
    if (faulty > 0 || !unloaded) throw Reported();  // each fault is on stderr already
    std::printf("%s: passed, %zu commands\n", script_.file.c_str(), script_.commands.size());
  }

 private:
  // The script's end, passed or not: the modules unload, then what was measured, those calls
  // included, is written. False when the unloading faulted.
  bool end() {
    // Without this, a fault while unloading would be blamed on the last command that touched the
    // gauge.
    for (auto& p : placed_) p.where = script_.file + ": at the end";
    const bool unloaded = end_window(instances_, placed_);
    write_measurements(measure_, sim_, instances_.modules());
    return unloaded;
  }

  void run_commands() {
    for (const auto& c : script_.commands) {
      where_ = fmt::format("{}:{}", script_.file, c.line);
      try {
        // The usage errors and failures this class throws already start with the location, so they
        // pass unchanged. Other exceptions get it put in front here and become a Failure.
        step(c);
      } catch (const UsageError&) {
        throw;
      } catch (const Failure&) {
        throw;
      } catch (const std::exception& e) {
        throw Failure(fmt::format("{}: {}", where_, e.what()));
      }
    }
  }

  const Script& script_;
  ModuleSearch search_;
  const MeasureOptions& measure_;
  std::optional<LeakWatch> leaks_;  // from a detect leak line on
  host::Simulator sim_;
  // Built from sim_, so it must stay declared after it: members are constructed in this order and
  // destroyed in reverse.
  Instances instances_{sim_};
  // names_ runs parallel to this: index k in both is the same gauge. Killed and faulty gauges keep
  // their entries, so indices stay stable.
  std::vector<Placement> placed_;
  std::vector<std::string> names_;  // each placement's name: "NAME", "NAME#2" for a further one
  std::vector<ScriptRule> rules_;
  std::size_t window_ = 0;           // first event not yet consumed by an expectation
  std::vector<std::string> logged_;  // every line the gauges logged
  std::size_t log_window_ = 0;       // first line not yet consumed by an expectation
  std::string where_;

  void on_event(const host::KeyEvent& e) {
    std::printf("event %s (%u) value %u\n", fmt::format("{:#x}", e.id).c_str(), e.id, e.value);
    // Rules run in script order and read the variable afresh, so they build on one another: with
    // the variable at 1, rules adding 2 and then 3 leave 6. Events sent before an on line do not
    // see its rule.
    for (const auto& r : rules_) {
      if (r.event != e.id) continue;
      sim_.set_var(r.token, rule_result(r, sim_.var(r.token), e.value));
    }
  }

  // The placement a command names ("" for the last one placed).
  std::size_t find(const std::string& name) {
    if (placed_.empty())
      throw UsageError(
          fmt::format("{}: no gauge is placed yet; expected a place line first", where_));
    if (name.empty()) return placed_.size() - 1;
    // The test comes before the decrement, so the body sees the last index down to 0 and the
    // unsigned k does not wrap inside it.
    for (std::size_t k = names_.size(); k-- > 0;) {
      if (names_[k] == name) return k;
    }
    std::string names;
    for (const auto& n : names_) names += (names.empty() ? "\"" : ", \"") + n + "\"";
    throw UsageError(fmt::format("{}: no placed gauge \"{}\"; placed are {}", where_, name, names));
  }

  // Faults from here on are reported at the command that runs.
  void frame() {
    for (auto& p : placed_) {
      p.where = where_;
      frame_placement(p);
    }
    // Checked once per frame, after the gauges have run. A leak throws, so unlike a gauge's fault
    // it stops the script.
    if (leaks_) {
      if (auto leak = leaks_->after_frame(instances_.modules())) failed(*leak);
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
    // The number is the size of the whole window, not of the part left out: ten events print as
    // eight followed by "(10 in all)".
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
        placed_.push_back(place_gauge(instances_, c.placement, where_, search_));
        const std::string& gauge = placed_.back().line.gauge;
        // The new placement is already in the list and counts itself, so the first gets 1 and
        // keeps its plain name, and the second becomes "NAME#2".
        const auto instance =
            std::count_if(placed_.begin(), placed_.end(),
                          [&](const Placement& p) { return p.line.gauge == gauge; });
        names_.push_back(instance > 1 ? gauge + "#" + std::to_string(instance) : gauge);
        break;
      }
      case ScriptOp::set:
        sim_.set_var(c.token, c.number);
        break;
      case ScriptOp::ramp:
        // k starts at 1, so the start value itself is not set and the last frame gets the end
        // value: 0 to 10 over 4 frames gives 2.5, 5, 7.5 and 10. The parser keeps count at 1 or
        // more, so the division is defined.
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
        const std::size_t k = find(c.gauge);
        Placement& p        = placed_[k];
        const char* name    = names_[k].c_str();
        // Asked before installed(), so p.gauge is used only when the placement has no fault. The
        // click is skipped rather than failed, because the fault fails the run at the end anyway.
        if (!p.fault.empty()) {
          std::printf("click %d,%d on \"%s\": not clicked, the gauge is faulty\n", c.x, c.y, name);
          break;
        }
        if (!p.gauge->installed())
          throw UsageError(fmt::format("{}: gauge \"{}\" was killed", where_, name));
        p.where           = where_;
        const auto result = click_placement(p, c.x, c.y, c.flags);
        // The click itself faulted, so there is no result to print; the script goes on with the
        // next command.
        if (!p.fault.empty()) break;
        if (result) {
          std::printf("click %d,%d on \"%s\": mouse function returned %u\n", c.x, c.y, name,
                      *result);
        } else {
          std::printf("click %d,%d on \"%s\": no click area there\n", c.x, c.y, name);
        }
        break;
      }
      case ScriptOp::expect_event: {
        for (std::size_t k = window_; k < ev.size(); ++k) {
          if (ev[k].id == c.event && (!c.value || ev[k].value == *c.value)) {
            // Events passed over on the way to the match are consumed too. After 0x10, 0x20 and
            // 0x30, expecting 0x20 leaves only 0x30, and expecting 0x10 next fails.
            window_ = k + 1;
            return;
          }
        }
        failed(fmt::format("expected event {:#x}{} but got {}", c.event,
                           c.value ? fmt::format(" value {}", *c.value) : "", describe_window()));
      }
      case ScriptOp::expect_log: {
        for (std::size_t k = log_window_; k < logged_.size(); ++k) {
          // A match anywhere in the line is enough. Log lines have their own window, so expecting
          // one leaves the events untouched.
          if (logged_[k].find(c.text) != std::string::npos) {
            log_window_ = k + 1;
            return;
          }
        }
        std::string got;
        for (std::size_t k = log_window_; k < logged_.size() && k < log_window_ + 4; ++k) {
          got += fmt::format("{}\"{}\"", got.empty() ? "" : ", ", logged_[k]);
        }
        if (logged_.size() > log_window_ + 4) {
          got += fmt::format(", ... ({} in all)", logged_.size() - log_window_);
        }
        failed(fmt::format("expected a logged line holding \"{}\" but got {}", c.text,
                           got.empty() ? "no lines" : got));
      }
      case ScriptOp::expect_no_event: {
        for (std::size_t k = window_; k < ev.size(); ++k) {
          if (!c.has_event || ev[k].id == c.event) {
            failed(fmt::format("expected no event{} but got {}",
                               c.has_event ? fmt::format(" {:#x}", c.event) : "",
                               describe_window()));
          }
        }
        // The window is emptied even when one id was named, so other events in it can no longer be
        // expected.
        window_ = ev.size();
        break;
      }
      case ScriptOp::expect_count: {
        std::uint64_t n = 0;
        // The comparison adds 0 or 1. With 0x10, 0x20 and 0x10 in the window, "expect events 2
        // 0x10" counts 2 and passes, and then consumes all three.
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
        // Written as "not within" so that a NaN fails: a comparison with NaN is false, and a plain
        // "greater than" test would let it pass.
        if (!(std::fabs(v - c.number) <= c.tolerance)) {
          failed(fmt::format("expected variable {} = {} (within {}) but it is {}", c.token,
                             c.number, c.tolerance, v));
        }
        break;
      }
      case ScriptOp::expect_shown: {
        const std::size_t k = find(c.gauge);
        Placement& p        = placed_[k];
        if (!p.live()) {
          failed(fmt::format("expected element {} to show {} but gauge \"{}\" is {}", c.element,
                             c.number, names_[k], p.fault.empty() ? "killed" : "faulty"));
        }
        const auto& elements = p.gauge->elements();
        // The parser bounds the index only roughly; the gauge's real number of elements is known
        // here. A bad index is a mistake in the script, hence a UsageError and not a Failure.
        if (c.element >= elements.size()) {
          throw UsageError(
              fmt::format("{}: gauge \"{}\" has elements 0 to {}; expected an index among them",
                          where_, names_[k], elements.size() - 1));
        }
        const auto& shown = c.axis_x ? elements[c.element].shown_x : elements[c.element].shown;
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
      case ScriptOp::detect:
        // A second detect leak line keeps the running watch rather than starting a new one.
        if (c.path == "leak" && !leaks_) leaks_.emplace();
        break;  // invalid conversions: measured from the start
      case ScriptOp::expect_cost: {
        const std::size_t k     = find(c.gauge);
        const auto& cost        = placed_[k].cost;
        const std::uint64_t got = c.largest ? cost.largest : cost.average();
        // The bound is inclusive: a cost equal to it passes.
        if (got > c.count) {
          failed(
              fmt::format("expected gauge \"{}\" to run at most {} instructions per frame "
                          "({}) but it ran {} over {} frames",
                          names_[k], c.count, c.largest ? "largest" : "average", got, cost.frames));
        }
        break;
      }
      case ScriptOp::kill: {
        Placement& p = placed_[find(c.gauge)];
        if (!p.live()) break;
        try {
          p.gauge->kill();
        } catch (const host::ModuleError& e) {
          // Handled here so that an error in the kill becomes this gauge's fault and the script
          // goes on; left to run_commands it would end the script.
          p.where = where_;
          set_fault(p, e);
        }
        break;
      }
    }
  }

  // The placed gauges drawn on a window that just holds them all.
  void render(const std::string& file) {
    PictureOutput output(file, false, 1);
    // Starting at 1 gives a picture of one pixel when there is nothing to draw.
    int width = 1, height = 1;
    for (const auto& p : placed_) {
      // A faulty gauge still takes its room in the picture; only a killed one is left out. A gauge
      // at x 100 that is 50 wide needs a width of at least 150.
      if (!p.live() && p.fault.empty()) continue;  // killed
      width  = std::max(width, p.line.x + p.size.x);
      height = std::max(height, p.line.y + p.size.y);
    }
    if (width > kMaxPixels || height > kMaxPixels) {
      throw UsageError(
          fmt::format("{}: the placed gauges span {}x{} pixels; expected at most {} each way",
                      where_, width, height, kMaxPixels));
    }
    Canvas canvas;
    for (auto& p : placed_) p.where = where_;
    compose(canvas, Canvas(width, height), {0, 0, width, height}, sim_, placed_, false);
    output.write(canvas);
    std::printf("rendered %s (%dx%d)\n", file.c_str(), width, height);
  }
};

}  // namespace

void run_script(const std::string& file, const std::vector<std::string>& module_dirs,
                const MeasureOptions& measure) {
  ModuleSearch search = module_search(module_dirs);
  std::string text;
  std::filesystem::path beside;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    beside = std::filesystem::current_path();
  } else {
    text   = read_text_file(file, "a bench script file");
    beside = std::filesystem::path(file).parent_path();
  }
  Script script = parse_script(text, file == "-" ? "(standard input)" : file);
  // Must come before the first output to stdout. With line buffering, finished lines appear at
  // once, even when the output goes to a file or pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // For a script from standard input this is the current folder. The whole script has been parsed
  // by now, so a malformed line is reported before a module loads.
  search.first = {beside};
  Runner(script, std::move(search), measure).run();
}

}  // namespace bench
