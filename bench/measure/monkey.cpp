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

// The kinds of finding; a script detects only its own finding's kind, so that the others go on
// as they do in the simulator (a masked x87, a heap left to grow).
enum class Kind { fault, invalid, leak };

struct Found {
  Kind kind = Kind::fault;
  std::string message;
  std::vector<std::string> backtrace;
  std::vector<std::size_t> placements;  // whose code it is in (a leak: its module's placements)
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

std::string kind_name(const Found& f) {
  switch (f.kind) {
    case Kind::invalid:
      return "x87 invalid conversion";
    case Kind::leak:
      return "leak";
    case Kind::fault:
      break;
  }
  return f.message.find(" did not return within ") != std::string::npos ? "runaway" : "fault";
}

// What a host watches for: the main run everything, a replay its finding's kind.
struct Watch {
  bool invalid  = false;
  bool leaks    = false;
  bool measured = false;  // the run's coverage, as asked for
};

// The name a script's click line gives each placement: the gauge's, with "#N" for its N-th
// placement after the first.
std::vector<std::string> instance_names(const std::vector<PanelGauge>& gauges) {
  std::vector<std::string> names;
  std::map<std::string, int> seen;
  for (const auto& g : gauges) {
    const int n = ++seen[g.gauge];
    names.push_back(n > 1 ? g.gauge + "#" + std::to_string(n) : g.gauge);
  }
  return names;
}

// The gauges in one host, driven one action at a time.
class World {
 public:
  World(const MonkeyOptions& o, Watch watch)
      : instances_(sim_), watch_(watch), names_(instance_names(o.gauges)) {
    host::Measuring m = watch.measured ? measuring_for(o.measure) : host::Measuring{};
    m.x87_invalid     = watch.invalid;
    m.x87_goes_on     = true;
    if (m.any()) sim_.measure(m);
    for (const auto& line : o.gauges) {
      placed_.push_back(place_gauge(instances_, line, "monkey", o.search));
      if (!placed_.back().fault.empty()) {
        placed_found_.push_back(
            {Kind::fault, placed_.back().fault, placed_.back().backtrace, {placed_.size() - 1}});
      }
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

  const std::vector<Found>& placed_found() const { return placed_found_; }
  const std::vector<Placement>& placed() const { return placed_; }
  const std::vector<host::Module*>& modules() const { return instances_.modules(); }
  bool any_live() const {
    return std::any_of(placed_.begin(), placed_.end(), [](const Placement& p) { return p.live(); });
  }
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

  // Closes the window as the simulator does, unloading the modules: the faults met there, each
  // of the gauges' code.
  std::vector<Found> close() {
    std::vector<Found> found;
    for (Fault& f : close_window(instances_, placed_))
      found.push_back({Kind::fault, std::move(f.what), std::move(f.backtrace), {}});
    return found;
  }

  // The findings of one action, in the order they were met.
  std::vector<Found> apply(const Action& a) {
    std::vector<Found> found;
    switch (a.kind) {
      case Action::set:
        sim_.set_var(a.token, a.value);
        break;
      case Action::click:
        if (placed_[a.placement].live()) {
          run(a.placement, found, [&](host::Gauge& g) { g.click(a.x, a.y, a.flags); });
        }
        sim_.clear_events();
        break;
      case Action::frame:
        for (std::size_t k = 0; k < placed_.size(); ++k) {
          if (placed_[k].live()) run(k, found, [](host::Gauge& g) { g.frame(); });
        }
        sim_.clear_events();
        if (watch_.leaks) {
          if (auto leak = leaks_.after_frame(instances_.modules())) {
            const std::string file = leak->substr(0, leak->find(':'));
            Found f{Kind::leak, *leak, {}, {}};
            for (std::size_t k = 0; k < placed_.size(); ++k) {
              if (placed_[k].module.filename().string() == file) f.placements.push_back(k);
            }
            found.push_back(std::move(f));
          }
        }
        break;
    }
    return found;
  }

 private:
  // Runs code of placement `k`: the invalid conversions it met, then its fault, which ends it.
  template <class F>
  void run(std::size_t k, std::vector<Found>& found, F&& f) {
    Placement& p = placed_[k];
    std::optional<Found> fault;
    try {
      f(*p.gauge);
    } catch (const host::ModuleError& e) {
      const auto* mf = dynamic_cast<const host::ModuleFault*>(&e);
      p.fault        = e.what();
      p.backtrace    = mf ? mf->backtrace() : std::vector<std::string>{};
      fault          = Found{Kind::fault, p.fault, p.backtrace, {k}};
    }
    for (auto& n : sim_.take_noted())
      found.push_back({Kind::invalid, n.what(), n.backtrace(), {k}});
    if (fault) found.push_back(std::move(*fault));
  }

  host::Simulator sim_;
  Instances instances_;
  Watch watch_;
  std::vector<std::string> names_;
  std::vector<Placement> placed_;
  LeakWatch leaks_;
  std::vector<Found> placed_found_;
  std::map<std::uint32_t, std::vector<double>> edges_;
};

// One finding's replays: its gauges alone (or all), watching for its kind alone.
struct Replay {
  const MonkeyOptions& options;  // the placements replayed
  Kind kind;
  std::string key;

  // The number of actions up to the finding, and the finding as it shows; nullopt when it does
  // not show, or another finding shows first.
  std::optional<std::pair<std::size_t, Found>> operator()(
      const std::vector<Action>& actions) const {
    World world(options, {.invalid = kind == Kind::invalid, .leaks = kind == Kind::leak});
    if (!world.placed_found().empty()) {
      const Found& f = world.placed_found().front();
      if (finding_key(f.message) == key) return std::pair<std::size_t, Found>{0, f};
      return std::nullopt;
    }
    for (std::size_t k = 0; k < actions.size(); ++k) {
      auto found = world.apply(actions[k]);
      if (found.empty()) continue;
      if (finding_key(found.front().message) == key)
        return std::pair<std::size_t, Found>{k + 1, std::move(found.front())};
      return std::nullopt;
    }
    // A finding at unload needs every action.
    for (Found& f : world.close()) {
      if (finding_key(f.message) == key) return std::pair<std::size_t, Found>{actions.size(), f};
    }
    return std::nullopt;
  }
};

// Removes chunks of actions, halving the chunk each round, as long as the finding still shows
// first; until the deadline.
std::vector<Action> shrink(const Replay& replay, std::vector<Action> actions,
                           std::chrono::steady_clock::time_point deadline) {
  if (actions.empty()) return actions;
  // First the frames alone: a finding that needs no value or click (a leak) is then shrunk in one
  // replay.
  std::vector<Action> frames;
  for (const Action& a : actions) {
    if (a.kind == Action::frame) frames.push_back(a);
  }
  if (frames.size() < actions.size()) {
    if (auto shown = replay(frames)) {
      frames.resize(shown->first);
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
    if (auto shown = replay(last)) {
      last.resize(shown->first);
      actions = std::move(last);
    }
  }
  for (std::size_t chunk = std::max<std::size_t>(actions.size() / 2, 1);; chunk /= 2) {
    for (std::size_t at = 0; at < actions.size();) {
      if (std::chrono::steady_clock::now() > deadline) return actions;
      std::vector<Action> fewer(actions.begin(), actions.begin() + static_cast<long>(at));
      const std::size_t end = std::min(actions.size(), at + chunk);
      fewer.insert(fewer.end(), actions.begin() + static_cast<long>(end), actions.end());
      if (auto shown = replay(fewer)) {
        fewer.resize(shown->first);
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

std::string script_text(const MonkeyOptions& o, Kind kind, const std::vector<std::string>& names,
                        const std::vector<Action>& actions, const std::string& finding) {
  std::string text = fmt::format("# gaugebench monkey --seed {}: {}\n", o.seed, finding);
  if (kind == Kind::leak) text += "detect leak\n";
  if (kind == Kind::invalid) text += "detect invalid\n";
  for (std::size_t k = 0; k < o.gauges.size(); ++k) {
    const auto& g = o.gauges[k];
    text += place_line(o.script_modules.empty() ? g.module : o.script_modules[k], g) + "\n";
  }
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

// The options with only the placements `keep`, and the actions with the others' clicks left out.
std::pair<MonkeyOptions, std::vector<Action>> only(const MonkeyOptions& o,
                                                   const std::vector<std::size_t>& keep,
                                                   const std::vector<Action>& actions) {
  MonkeyOptions out = o;
  out.gauges.clear();
  out.script_modules.clear();
  std::map<std::size_t, std::size_t> index;
  for (std::size_t k : keep) {
    index[k] = out.gauges.size();
    out.gauges.push_back(o.gauges[k]);
    if (!o.script_modules.empty()) out.script_modules.push_back(o.script_modules[k]);
  }
  std::vector<Action> kept;
  for (Action a : actions) {
    if (a.kind == Action::click) {
      const auto it = index.find(a.placement);
      if (it == index.end()) continue;
      a.placement = it->second;
    }
    kept.push_back(a);
  }
  return {std::move(out), std::move(kept)};
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A finding's script: the run up to it with its gauges alone (else all of them), shrunk; the
// finding as the script shows it. Unshrunk when no replay shows it first.
MonkeyFinding scripted(const MonkeyOptions& o, const Found& found,
                       const std::vector<Action>& actions,
                       std::chrono::steady_clock::time_point deadline) {
  const std::string key = finding_key(found.message);
  MonkeyFinding out{kind_name(found), found.message, found.backtrace, "", false, 0};
  std::vector<std::size_t> all(o.gauges.size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
  // Its gauges alone; a leak's, each alone first (the gauges of one module share its heap).
  std::vector<std::vector<std::size_t>> tries;
  if (found.kind == Kind::leak && found.placements.size() > 1) {
    for (std::size_t k : found.placements) tries.push_back({k});
  }
  if (!found.placements.empty() && found.placements.size() < all.size())
    tries.push_back(found.placements);
  tries.push_back(all);
  for (const auto& keep : tries) {
    auto [sub, sub_actions] = only(o, keep, actions);
    const Replay replay{sub, found.kind, key};
    const auto names = instance_names(sub.gauges);
    if (out.found_lines == 0) {
      out.found_lines = line_count(script_text(sub, found.kind, names, sub_actions, found.message));
    }
    if (!replay(sub_actions)) continue;
    sub_actions           = shrink(replay, std::move(sub_actions), deadline);
    const auto shown      = replay(sub_actions);
    const std::string why = shown ? shown->second.message : found.message;
    out.message           = why;
    if (shown) out.backtrace = shown->second.backtrace;
    out.script     = script_text(sub, found.kind, names, sub_actions, why);
    out.reproduces = shown.has_value();
    return out;
  }
  out.script = script_text(o, found.kind, instance_names(o.gauges), actions, found.message);
  return out;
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

std::string script_module_name(const std::filesystem::path& module, const ModuleSearch& search,
                               const std::filesystem::path& script_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const fs::path& folder : search.folders) {
    if (fs::equivalent(module.parent_path(), folder, ec)) return module.filename().string();
  }
  const fs::path from = fs::absolute(script_dir.empty() ? fs::path(".") : script_dir);
  return fs::absolute(module)
      .lexically_normal()
      .lexically_relative(from.lexically_normal())
      .generic_string();
}

MonkeyResult run_monkey(const MonkeyOptions& o) {
  MonkeyResult result;
  World world(o, {.invalid = o.invalid, .leaks = true, .measured = true});
  std::vector<Action> actions;
  // Each distinct finding, and the number of actions up to it.
  std::vector<std::pair<Found, std::size_t>> found;
  std::set<std::string> keys;
  auto note = [&](std::vector<Found> fs) {
    for (auto& f : fs) {
      if (keys.insert(finding_key(f.message)).second)
        found.emplace_back(std::move(f), actions.size());
    }
  };
  note(world.placed_found());
  Random random(o.seed);
  auto last_shown = std::chrono::steady_clock::now();
  auto show       = [&](bool end) {
    if (!o.progress) return;
    std::fprintf(
              stderr, "\rmonkey: frame %llu of %llu, values tried %llu, clicks %llu, findings %zu%s",
              static_cast<unsigned long long>(result.frames), static_cast<unsigned long long>(o.frames),
              static_cast<unsigned long long>(result.values),
              static_cast<unsigned long long>(result.clicks), found.size(), end ? "\n" : "");
  };
  while (result.frames < o.frames && world.any_live()) {
    for (std::uint32_t token : world.variables()) {
      if (random.below(2)) continue;
      actions.push_back(
          {.kind = Action::set, .token = token, .value = pick_value(random, world.edges(token))});
      world.apply(actions.back());
      ++result.values;
    }
    for (std::size_t k = 0; k < world.placed().size(); ++k) {
      if (!world.placed()[k].live()) continue;
      std::vector<MOUSERECT> areas;
      try {
        areas = world.placed()[k].gauge->click_areas();
      } catch (const host::ModuleError&) {
        continue;  // check names a broken list; the monkey drives the rest
      }
      for (const MOUSERECT& area : areas) {
        for (std::uint32_t bit = 1; bit != 0 && world.placed()[k].live(); bit <<= 1) {
          if (!(area.mouse_flags & bit) || random.below(8)) continue;
          const PIXBOX& b = area.relative_box;
          Action a{.kind = Action::click, .placement = k, .flags = bit};
          a.x = b.x +
                static_cast<int>(random.below(static_cast<std::uint64_t>(std::max(b.size_x, 1))));
          a.y = b.y +
                static_cast<int>(random.below(static_cast<std::uint64_t>(std::max(b.size_y, 1))));
          actions.push_back(a);
          ++result.clicks;
          note(world.apply(a));
        }
      }
    }
    actions.push_back({.kind = Action::frame});
    ++result.frames;
    note(world.apply(actions.back()));
    if (o.progress &&
        std::chrono::steady_clock::now() - last_shown > std::chrono::milliseconds(200)) {
      show(false);
      last_shown = std::chrono::steady_clock::now();
    }
  }
  show(true);
  // The modules unload at the run's end, as the simulator unloads them; after a finding, the
  // run stopped as the simulator would have.
  note(world.close());
  if (!o.measure.coverage.empty())
    result.coverage = coverage(world.modules(), o.measure.coverage_all);
  // Ten seconds of shrinking in all, shared among the findings.
  const auto budget = std::chrono::seconds(10) / std::max<std::size_t>(found.size(), 1);
  for (const auto& [f, upto] : found) {
    if (!o.shrink) {
      result.findings.push_back({kind_name(f), f.message, f.backtrace, "", false, 0});
      continue;
    }
    const std::vector<Action> prefix(actions.begin(), actions.begin() + static_cast<long>(upto));
    result.findings.push_back(scripted(o, f, prefix, std::chrono::steady_clock::now() + budget));
  }
  return result;
}

}  // namespace bench
