// The monkey (see monkey.h): a seeded run of values and clicks, its finding shrunk by replaying
// the run with lines removed.
#include "measure/monkey.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "core/bench.h"
#include "core/placements.h"
#include "script/script.h"
#include "variable_range.h"

namespace bench {
namespace {

// splitmix64: the same numbers from the same seed on every machine and library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z               = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z               = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

// Values no simulator gives but a gauge must survive: zero, negatives, the ends of the integer
// types' ranges and just past them, huge values, NaN, the infinities and subnormals. Besides
// these, each variable gets the ends of the ranges its records give (add_edges).
constexpr double kInf       = std::numeric_limits<double>::infinity();
constexpr double kHostile[] = {0.0,
                               -0.0,
                               -1.0,
                               -0.5,
                               0.5,
                               -1e6,
                               255.0,
                               256.0,
                               32767.0,
                               32768.0,
                               -32768.0,
                               -32769.0,
                               65535.0,
                               65536.0,
                               2147483647.0,
                               2147483648.0,
                               -2147483648.0,
                               -2147483649.0,
                               4294967295.0,
                               4294967296.0,
                               9.2233720368547758e18,
                               1e300,
                               -1e300,
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::lowest(),
                               std::numeric_limits<double>::quiet_NaN(),
                               kInf,
                               -kInf,
                               std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::min() / 2};
constexpr double kScales[]  = {1, 10, 100, 1000, 10000, 100000};

// The values at and just past the ends of a range a record gives: where a table, a list of
// images or a scale stops, and the nearest values beyond (the next double, and one more).
void add_edges(const host::VariableRange& range, std::vector<double>& out) {
  if (range.min) {
    out.insert(out.end(), {*range.min, std::nextafter(*range.min, -kInf), *range.min - 1});
  }
  if (range.max) {
    out.insert(out.end(), {*range.max, std::nextafter(*range.max, kInf), *range.max + 1});
  }
}

// A value for a variable: a quarter hostile (half of those, for a variable whose records give it
// a range, at or just past that range's ends), the rest as a simulator gives them, whole numbers
// or not, mostly positive.
double pick_value(Random& r, const std::vector<double>& edges) {
  if (r.below(4) == 0) {
    if (!edges.empty() && r.below(2)) return edges[r.below(edges.size())];
    return kHostile[r.below(std::size(kHostile))];
  }
  const double scale = kScales[r.below(std::size(kScales))];
  double v           = r.unit() * scale;
  if (r.below(2)) v = std::floor(v);
  if (r.below(8) == 0) v = -v;
  return v;
}

struct Action {
  enum Kind { set, click, frame } kind = frame;
  std::uint32_t token                  = 0;
  double value                         = 0;
  std::size_t placement                = 0;
  int x = 0, y = 0;
  std::uint32_t flags = MOUSE_LEFTSINGLE;
};

// The gauges in one host, driven one action at a time.
class World {
 public:
  World(const MonkeyOptions& o, bool quiet) : instances_(sim_) {
    host::Measuring m = quiet ? host::Measuring{} : measuring_for(o.measure);
    m.x87_invalid     = o.invalid;
    if (m.any()) sim_.measure(m);
    for (const auto& line : o.gauges) {
      placed_.push_back(place_gauge(instances_, line, "monkey", o.search));
      const auto instance = std::count_if(placed_.begin(), placed_.end(), [&](const Placement& p) {
        return p.line.gauge == line.gauge;
      });
      names_.push_back(instance > 1 ? line.gauge + "#" + std::to_string(instance) : line.gauge);
      if (!placed_.back().fault.empty() && !finding_) finding_ = placed_.back().fault;
    }
    for (const auto& p : placed_) {
      if (!p.live()) continue;
      try {
        for (const auto& e : p.gauge->elements()) {
          for (const auto& v : host::bound_variables(sim_, e))
            add_edges(host::variable_range(sim_, e, v, p.gauge->background_size()),
                      edges_[v.token]);
        }
      } catch (const host::ModuleError&) {
        continue;  // records the host cannot read give no range; check names them
      }
    }
    for (auto& [token, values] : edges_) {
      std::sort(values.begin(), values.end());
      values.erase(std::unique(values.begin(), values.end()), values.end());
    }
  }

  const std::optional<std::string>& placed_finding() const { return finding_; }
  const std::vector<Placement>& placed() const { return placed_; }
  const std::vector<std::string>& names() const { return names_; }
  host::Simulator& simulator() { return sim_; }
  const std::vector<host::Module*>& modules() const { return instances_.modules(); }
  // The values at and just past the ends of the ranges that the records using `token` give.
  const std::vector<double>& edges(std::uint32_t token) const {
    static const std::vector<double> none;
    const auto it = edges_.find(token);
    return it == edges_.end() ? none : it->second;
  }

  // The variables the live gauges use: bound by their elements or looked up.
  std::set<std::uint32_t> variables() const {
    std::set<std::uint32_t> tokens;
    for (const auto& p : placed_) {
      if (!p.live()) continue;
      for (const auto& e : p.gauge->elements()) {
        for (const auto& v : host::bound_variables(sim_, e)) tokens.insert(v.token);
      }
      tokens.insert(p.gauge->looked_up_tokens().begin(), p.gauge->looked_up_tokens().end());
    }
    return tokens;
  }

  // Closes the window as the simulator does: the first fault met, if any.
  std::optional<std::string> close() {
    const std::vector<Fault> faults = close_window(instances_, placed_);
    if (faults.empty()) return std::nullopt;
    return faults.front().what;
  }

  std::optional<std::string> apply(const Action& a) {
    switch (a.kind) {
      case Action::set:
        sim_.set_var(a.token, a.value);
        return std::nullopt;
      case Action::click: {
        Placement& p = placed_[a.placement];
        if (!p.live()) return std::nullopt;
        try {
          p.gauge->click(a.x, a.y, a.flags);
        } catch (const host::ModuleError& e) {
          p.fault = e.what();
          return p.fault;
        }
        sim_.clear_events();
        return std::nullopt;
      }
      case Action::frame:
        for (auto& p : placed_) {
          if (!p.live()) continue;
          try {
            p.gauge->frame();
          } catch (const host::ModuleError& e) {
            p.fault = e.what();
            return p.fault;
          }
        }
        sim_.clear_events();
        return leaks_.after_frame(instances_.modules());
    }
    return std::nullopt;
  }

 private:
  host::Simulator sim_;
  Instances instances_;
  std::vector<Placement> placed_;
  std::vector<std::string> names_;
  LeakWatch leaks_;
  std::optional<std::string> finding_;
  std::map<std::uint32_t, std::vector<double>> edges_;
};

// What makes two findings the same: the message, less what varies with the run's length or the
// value that caused it (a leak's byte counts, a runaway's stopping point, the converted value).
std::string finding_key(const std::string& message) {
  if (auto at = message.find(": leak: "); at != std::string::npos) return message.substr(0, at + 7);
  if (auto at = message.find(" (stopped at eip"); at != std::string::npos)
    return message.substr(0, at);
  if (auto at = message.find("x87 invalid operation: "); at != std::string::npos)
    return message.substr(0, at + 21);
  return message;
}

// Replays `actions` in a fresh host: the number of actions up to the finding with `key`; nullopt
// when it does not show (or another finding shows first).
std::optional<std::size_t> replay(const MonkeyOptions& o, const std::vector<Action>& actions,
                                  const std::string& key) {
  World world(o, true);
  if (world.placed_finding()) return std::nullopt;
  for (std::size_t k = 0; k < actions.size(); ++k) {
    if (auto f = world.apply(actions[k])) {
      if (finding_key(*f) == key) return k + 1;
      return std::nullopt;
    }
  }
  // A finding at unload needs every action.
  if (auto f = world.close(); f && finding_key(*f) == key) return actions.size();
  return std::nullopt;
}

// Removes chunks of actions, halving the chunk each round, as long as the finding still shows;
// within a budget of replays.
std::vector<Action> shrink(const MonkeyOptions& o, std::vector<Action> actions,
                           const std::string& key) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // First the frames alone: a finding that needs no value or click (a leak) is then shrunk in one
  // replay.
  std::vector<Action> frames;
  for (const Action& a : actions) {
    if (a.kind == Action::frame) frames.push_back(a);
  }
  if (frames.size() < actions.size()) {
    if (auto shown = replay(o, frames, key)) {
      frames.resize(*shown);
      actions = std::move(frames);
    }
  }
  // Then the last round alone: the values and clicks since the frame before the finding, usually
  // all a value-dependent fault needs.
  if (actions.empty()) return actions;  // the finding needs no action at all
  std::size_t round = actions.size() - 1;
  while (round > 0 && actions[round - 1].kind != Action::frame) --round;
  if (round > 0) {
    std::vector<Action> last(actions.begin() + static_cast<long>(round), actions.end());
    if (auto shown = replay(o, last, key)) {
      last.resize(*shown);
      actions = std::move(last);
    }
  }
  for (std::size_t chunk = std::max<std::size_t>(actions.size() / 2, 1);; chunk /= 2) {
    for (std::size_t at = 0; at < actions.size();) {
      if (std::chrono::steady_clock::now() > deadline) return actions;
      std::vector<Action> fewer(actions.begin(), actions.begin() + static_cast<long>(at));
      const std::size_t end = std::min(actions.size(), at + chunk);
      fewer.insert(fewer.end(), actions.begin() + static_cast<long>(end), actions.end());
      if (auto shown = replay(o, fewer, key)) {
        fewer.resize(*shown);
        actions = std::move(fewer);
      } else {
        at += chunk;
      }
    }
    if (chunk == 1) return actions;
  }
}

std::string format_value(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

std::string script_text(const MonkeyOptions& o, const std::vector<std::string>& names,
                        const std::vector<Action>& actions, const std::string& finding) {
  std::string text = fmt::format("# gaugebench monkey --seed {}: {}\n", o.seed, finding);
  text += "detect leak\n";
  if (o.invalid) text += "detect invalid\n";
  for (const auto& g : o.gauges) text += place_line(g.module, g) + "\n";
  for (std::size_t k = 0; k < actions.size();) {
    const Action& a = actions[k];
    if (a.kind == Action::frame) {
      std::size_t n = 0;
      while (k < actions.size() && actions[k].kind == Action::frame && n < kMaxScriptFrames) {
        ++n;
        ++k;
      }
      text += n == 1 ? "frame\n" : fmt::format("frames {}\n", n);
      continue;
    }
    if (a.kind == Action::set) {
      text += fmt::format("set {} {}\n", a.token, format_value(a.value));
    } else {
      text += fmt::format("click {},{}{} @ {}\n", a.x, a.y,
                          a.flags == MOUSE_LEFTSINGLE ? "" : fmt::format(" flags {:#x}", a.flags),
                          names[a.placement]);
    }
    ++k;
  }
  return text;
}

}  // namespace

std::vector<PanelGauge> monkey_target(const std::string& text, const ModuleSearch& search) {
  const Target t                   = parse_target(text);
  const std::filesystem::path file = std::filesystem::absolute(find_module(t.module, search));
  std::vector<PanelGauge> out;
  host::Simulator sim;
  host::Module& m = sim.load(file);
  for (auto& g : m.gauges()) {
    if (t.gauge && g.name() != *t.gauge) continue;
    PanelGauge line;
    line.module = file.string();
    line.gauge  = g.name();
    out.push_back(std::move(line));
  }
  if (out.empty()) m.gauge(*t.gauge);  // names the gauges there are
  sim.unload(m);
  return out;
}

MonkeyResult run_monkey(const MonkeyOptions& o) {
  MonkeyResult result;
  World world(o, false);
  std::vector<Action> actions;
  std::optional<std::string> finding = world.placed_finding();
  Random random(o.seed);
  auto last_shown = std::chrono::steady_clock::now();
  auto show       = [&](bool end) {
    if (!o.progress) return;
    std::fprintf(
              stderr, "\rmonkey: frame %llu of %llu, values tried %llu, clicks %llu, findings %d%s",
              static_cast<unsigned long long>(result.frames), static_cast<unsigned long long>(o.frames),
              static_cast<unsigned long long>(result.values),
              static_cast<unsigned long long>(result.clicks), finding ? 1 : 0, end ? "\n" : "");
  };
  while (!finding && result.frames < o.frames) {
    for (std::uint32_t token : world.variables()) {
      if (random.below(2)) continue;
      actions.push_back(
          {.kind = Action::set, .token = token, .value = pick_value(random, world.edges(token))});
      world.apply(actions.back());
      ++result.values;
    }
    for (std::size_t k = 0; k < world.placed().size() && !finding; ++k) {
      const Placement& p = world.placed()[k];
      if (!p.live()) continue;
      std::vector<MOUSERECT> areas;
      try {
        areas = p.gauge->click_areas();
      } catch (const host::ModuleError&) {
        continue;  // check names a broken list; the monkey drives the rest
      }
      for (const MOUSERECT& area : areas) {
        for (std::uint32_t bit = 1; bit != 0 && !finding; bit <<= 1) {
          if (!(area.mouse_flags & bit) || random.below(8)) continue;
          const PIXBOX& b = area.relative_box;
          Action a{.kind = Action::click, .placement = k, .flags = bit};
          a.x = b.x +
                static_cast<int>(random.below(static_cast<std::uint64_t>(std::max(b.size_x, 1))));
          a.y = b.y +
                static_cast<int>(random.below(static_cast<std::uint64_t>(std::max(b.size_y, 1))));
          actions.push_back(a);
          ++result.clicks;
          finding = world.apply(a);
        }
      }
    }
    if (finding) break;
    actions.push_back({.kind = Action::frame});
    ++result.frames;
    finding = world.apply(actions.back());
    if (o.progress &&
        std::chrono::steady_clock::now() - last_shown > std::chrono::milliseconds(200)) {
      show(false);
      last_shown = std::chrono::steady_clock::now();
    }
  }
  show(true);
  // The modules unload at the run's end, as the simulator unloads them; after a finding, the
  // run stopped as the simulator would have.
  if (!finding) finding = world.close();
  if (!o.measure.coverage.empty())
    result.coverage = coverage(world.modules(), o.measure.coverage_all);
  if (!finding) return result;
  result.finding             = finding;
  const std::string unshrunk = script_text(o, world.names(), actions, *finding);
  result.found_lines = static_cast<std::size_t>(std::count(unshrunk.begin(), unshrunk.end(), '\n'));
  const std::string key = finding_key(*finding);
  if (!world.placed_finding()) actions = shrink(o, std::move(actions), key);
  result.script = script_text(o, world.names(), actions, *finding);
  return result;
}

}  // namespace bench
