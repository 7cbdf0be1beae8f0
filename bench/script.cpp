// The run command and the script parser behind it.
#include "script.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "bench.h"

#ifndef GAUGEBENCH_PARSER_ONLY
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include "draw.h"
#include "host.h"
#include "options.h"
#include "panel_config.h"
#endif

namespace bench {
namespace {

// Turns a bench script into a list of commands and carries them out in order against one
// simulator. parse_script reads the whole text first, so a malformed line is reported as
// "FILE:LINE: ..." before any module is loaded. Runner then steps through the commands, which
// share the placed gauges, the rules and the simulator's event log. Events are printed and
// answered by rules as they happen, while expectations read the log later, from a position that
// only moves forward. With GAUGEBENCH_PARSER_ONLY defined, just the parsing half is built.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The words are views into s, so its text must outlive them. Runs of blanks make no empty words:
// "set  5 " gives "set" and "5".
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t k = 0;
  while (k < s.size()) {
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\r')) ++k;
    std::size_t start = k;
    while (k < s.size() && s[k] != ' ' && s[k] != '\t' && s[k] != '\r') ++k;
    if (k > start) out.push_back(s.substr(start, k - start));
  }
  return out;
}

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw UsageError(fmt::format("{}: {}", where, what));
}

// Quotes a piece of input for a message, shortened and with control bytes escaped.
std::string shown(std::string_view s) {
  std::string out = "\"";
  for (std::size_t k = 0; k < s.size() && k < 60; ++k) {
    // A plain char may be signed, and a byte such as 0xe9 would then not format as \xe9.
    auto c = static_cast<unsigned char>(s[k]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > 60) out += "...";
  return out + "\"";
}

// An unsigned 32-bit number, decimal or 0x-prefixed hexadecimal.
std::optional<std::uint32_t> to_u32(std::string_view s) {
  int base = 10;
  // Needs a digit after the prefix: a bare "0x" is read as decimal, stops at the x and is refused.
  // "0x10" gives 16, while "010" gives 10.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  std::uint32_t v = 0;
  auto [end, ec]  = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Comparing end with the end of the text refuses trailing characters, as in "12a". A minus sign
  // and values above 4294967295 are refused through ec.
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Both bounds are inclusive. Unlike to_double, this refuses a leading plus, which from_chars does
// not accept.
std::optional<int> to_int(std::string_view s, int lo, int hi) {
  int v          = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v < lo || v > hi)
    return std::nullopt;
  return v;
}

// from_chars takes no leading plus, so one is removed first. It does read "inf" and "nan", which
// the isfinite test then refuses, so numbers from a script are finite wherever they are used
// later.
std::optional<double> to_double(std::string_view s) {
  double v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// Panel coordinates and sizes stay well inside int, so sums of them cannot overflow.
constexpr int kMaxCoordinate = 1'000'000;

// A cursor over the words of one line. Each read consumes a word or throws with `where` in front
// of the message, and a command finishes with end() so that leftover words are refused instead of
// ignored. The words are views into the script text, which must stay alive meanwhile.
struct LineParser {
  std::string where;
  std::vector<std::string_view> w;
  std::size_t next = 0;

  bool done() const { return next >= w.size(); }
  // Gives an empty view at the end of the line. words() never yields an empty word, so that cannot
  // be mistaken for a keyword.
  std::string_view peek() const { return done() ? std::string_view{} : w[next]; }

  std::string_view take(const char* expected) {
    if (done()) fail(where, fmt::format("expected {} at the end of the line", expected));
    return w[next++];
  }
  std::uint32_t u32(const char* expected) {
    auto s = take(expected);
    auto v = to_u32(s);
    if (!v)
      fail(where, fmt::format("expected {} (a number 0 to 4294967295, decimal or 0x hex), got {}",
                              expected, shown(s)));
    return *v;
  }
  double number(const char* expected) {
    auto s = take(expected);
    auto v = to_double(s);
    if (!v) fail(where, fmt::format("expected {} (a finite number), got {}", expected, shown(s)));
    return *v;
  }
  // Both bounds are inclusive, and a minus sign is refused because the number is read as unsigned.
  std::uint64_t count(const char* expected, std::uint64_t lo, std::uint64_t hi) {
    auto s          = take(expected);
    std::uint64_t v = 0;
    auto [end, ec]  = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || v < lo || v > hi) {
      fail(where, fmt::format("expected {} (a whole number {} to {}), got {}", expected, lo, hi,
                              shown(s)));
    }
    return v;
  }
  // "~ TOL", if present.
  double tolerance() {
    // The ~ must be a word of its own: "~0.5" is left unread here and refused by end(). Without
    // it, the small default absorbs rounding in doubles; "~ 0" asks for an exact match.
    if (peek() != "~") return 1e-6;
    ++next;
    double t = number("a tolerance after ~");
    if (t < 0) fail(where, fmt::format("expected a tolerance of 0 or more, got {}", t));
    return t;
  }
  void end() {
    if (!done()) fail(where, fmt::format("unexpected {} at the end of the line", shown(w[next])));
  }
};

// Splits "... @ GAUGE NAME" into the part before and the gauge name.
std::pair<std::string_view, std::string> split_gauge(std::string_view rest,
                                                     const std::string& where) {
  // Splits at the first @, and the name runs to the end of the line, so it may hold spaces: "10,20
  // @ Fuel Flow" gives "10,20 " and "Fuel Flow". Without an @ the name is empty, which
  // Runner::find takes as the gauge placed last.
  auto at = rest.find('@');
  if (at == std::string_view::npos) return {rest, {}};
  std::string name(trim(rest.substr(at + 1)));
  if (name.empty()) fail(where, "expected a gauge name after @");
  return {rest.substr(0, at), name};
}

// Drops blanks first, so "10, 20" and "10,20" read the same.
void parse_point(std::string_view text, ScriptCommand& c, const std::string& where) {
  std::string compact;
  for (char ch : text) {
    if (ch != ' ' && ch != '\t' && ch != '\r') compact += ch;
  }
  auto comma = compact.find(',');
  // fail does not return, so x and y are dereferenced below only when both hold a value.
  auto bad   = [&] {
    fail(where, fmt::format("expected a point X,Y of whole numbers, got {}", shown(trim(text))));
  };
  if (comma == std::string::npos) bad();
  auto x = to_int(std::string_view(compact).substr(0, comma), -kMaxCoordinate, kMaxCoordinate);
  // Everything after the first comma must be one number, so "1,2,3" is refused because of "2,3".
  auto y = to_int(std::string_view(compact).substr(comma + 1), -kMaxCoordinate, kMaxCoordinate);
  if (!x || !y) bad();
  c.x = *x;
  c.y = *y;
}

// Expects p just past "on". "on event 5 add 66 2" adds 2 to variable 66 at each event 5, while "on
// event 5 add 66 value" adds whatever value the event carries.
void parse_rule(LineParser& p, ScriptCommand& c) {
  if (p.take("\"event\" after on") != "event")
    fail(p.where, "expected \"on event ID ACTION TOKEN [VALUE]\"");
  c.rule.event = p.u32("an event id");
  auto action  = p.take("an action (toggle, set or add)");
  if (action == "toggle") {
    c.rule.action = RuleAction::toggle;
    c.rule.token  = p.u32("a variable token");
  } else if (action == "set" || action == "add") {
    c.rule.action = action == "set" ? RuleAction::set : RuleAction::add;
    c.rule.token  = p.u32("a variable token");
    // Looked at before number(), which would refuse the word.
    if (p.peek() == "value") {
      ++p.next;
      c.rule.use_event_value = true;
    } else {
      c.rule.amount = p.number("a value or the word value");
    }
  } else {
    fail(p.where, fmt::format("expected an action toggle, set or add, got {}", shown(action)));
  }
  p.end();
}

// `rest` is the whole line including "expect". Only the shown form uses it, because a gauge name
// after @ may contain spaces; the other forms read their words from p.
void parse_expect(LineParser& p, std::string_view rest, ScriptCommand& c) {
  auto what = p.take("what to expect (event, no, events, var or shown)");
  if (what == "event") {
    c.op        = ScriptOp::expect_event;
    c.event     = p.u32("an event id");
    c.has_event = true;
    // With no value given, c.value stays empty and an event with the right id matches whatever its
    // value.
    if (!p.done()) c.value = p.u32("an event value");
    p.end();
  } else if (what == "no") {
    if (p.take("\"event\" after no") != "event") fail(p.where, "expected \"expect no event [ID]\"");
    c.op = ScriptOp::expect_no_event;
    if (!p.done()) {
      c.event     = p.u32("an event id");
      c.has_event = true;
    }
    p.end();
  } else if (what == "events") {
    c.op    = ScriptOp::expect_count;
    c.count = p.count("an event count", 0, std::numeric_limits<std::uint32_t>::max());
    if (!p.done()) {
      c.event     = p.u32("an event id");
      c.has_event = true;
    }
    p.end();
  } else if (what == "var") {
    c.op        = ScriptOp::expect_var;
    c.token     = p.u32("a variable token");
    c.number    = p.number("the expected value");
    c.tolerance = p.tolerance();
    p.end();
  } else if (what == "shown") {
    c.op                 = ScriptOp::expect_shown;
    auto [before, gauge] = split_gauge(rest, p.where);
    c.gauge              = gauge;
    // p has split the gauge name into words as well, so a second parser reads just the part before
    // the @, and its end() checks for leftovers there.
    LineParser q{p.where, words(before), 2};  // past "expect shown"
    if (q.peek() == "x") {
      ++q.next;
      c.axis_x = true;
    }
    // 1000 is only the parser's limit; the gauge's real element count is checked when the command
    // runs.
    c.element   = q.count("an element index (0 is the background)", 0, 1000);
    c.number    = q.number("the expected shown value");
    c.tolerance = q.tolerance();
    q.end();
  } else {
    fail(p.where, fmt::format("expected event, no event, events, var or shown after expect, got {}",
                              shown(what)));
  }
}

}  // namespace

ScriptPlacement parse_placement(std::string_view text, const std::string& where) {
  return parse_gauge_line(text, where);
}

// Throws UsageError at the first bad line, so a returned script has been parsed to its end. Blank
// and comment lines give no command but are counted, which keeps the numbers in messages equal to
// those in the file.
Script parse_script(std::string_view text, const std::string& file) {
  Script script{file, {}};
  int number = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 mark
  while (!text.empty() || number == 0) {
    auto nl              = text.find('\n');
    // With no newline left, nl is npos and substr takes all the remaining text, so a last line
    // without a newline is still read.
    std::string_view raw = text.substr(0, nl);
    text                 = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++number;
    std::string where = fmt::format("{}:{}", file, number);
    // Tested before comments are skipped, so a NUL inside a comment is refused too.
    if (raw.find('\0') != std::string_view::npos) fail(where, "expected text, found a NUL byte");
    std::string_view line = trim(raw);
    // # starts a comment only at the front of a line; further on it is ordinary text, as in the
    // instance name "NAME#2".
    if (line.empty() || line.front() == '#') {
      if (text.empty()) break;
      continue;
    }
    ScriptCommand c;
    c.line = number;
    LineParser p{where, words(line), 0};
    auto verb             = p.take("a command");
    // The line is trimmed and not empty, so it begins with the verb, and cutting the verb's length
    // off leaves exactly its arguments.
    std::string_view rest = trim(line.substr(verb.size()));
    if (verb == "place") {
      c.op        = ScriptOp::place;
      c.placement = parse_placement(rest, where);
    } else if (verb == "set") {
      c.op     = ScriptOp::set;
      c.token  = p.u32("a variable token");
      c.number = p.number("a value");
      p.end();
    } else if (verb == "ramp") {
      c.op      = ScriptOp::ramp;
      c.token   = p.u32("a variable token");
      c.number  = p.number("the start value");
      c.number2 = p.number("the end value");
      c.count   = p.count("a frame count", 1, kMaxScriptFrames);
      p.end();
    } else if (verb == "frames" || verb == "frame") {
      c.op    = ScriptOp::frames;
      // "frame" alone means one frame and "frame 3" works like "frames 3", but "frames" needs its
      // count.
      c.count = verb == "frame" && p.done() ? 1 : p.count("a frame count", 1, kMaxScriptFrames);
      p.end();
    } else if (verb == "click") {
      c.op                = ScriptOp::click;
      auto [point, gauge] = split_gauge(rest, where);
      c.gauge             = gauge;
      parse_point(point, c, where);
    } else if (verb == "expect") {
      parse_expect(p, line, c);
    } else if (verb == "render") {
      c.op = ScriptOp::render;
      if (rest.empty()) fail(where, "expected a PNG file after render");
      // The whole remainder is the path, so file names may contain spaces.
      c.path = std::string(rest);
    } else if (verb == "on") {
      c.op = ScriptOp::rule;
      parse_rule(p, c);
    } else if (verb == "kill") {
      c.op                 = ScriptOp::kill;
      auto [before, gauge] = split_gauge(rest, where);
      // Only an @ part may follow kill, so "kill Fuel" is refused instead of killing the gauge
      // placed last.
      if (!trim(before).empty())
        fail(where, fmt::format("expected \"kill [@ GAUGE]\", got {}", shown(rest)));
      c.gauge = gauge;
    } else {
      fail(where, fmt::format("expected a command (place, set, ramp, frames, click, expect, "
                              "render, on, kill), got {}",
                              shown(verb)));
    }
    script.commands.push_back(std::move(c));
    if (text.empty()) break;
  }
  return script;
}

}  // namespace bench

#ifndef GAUGEBENCH_PARSER_ONLY

namespace bench {
namespace {

// The gauge pointer is borrowed, not owned. An entry stays in the list after its gauge is killed,
// so users of it must ask installed() first.
struct Placed {
  host::Gauge* gauge = nullptr;
  ScriptPlacement placement;
  std::string name;  // the gauge's name, "NAME#2" and so on for further instances
};

// Keeps a reference to the script, which must outlive it. The event callback captures `this`, so a
// Runner must stay at one address while it runs.
class Runner {
 public:
  Runner(const Script& script, std::filesystem::path dir, std::vector<std::filesystem::path> search)
      : script_(script), dir_(std::move(dir)), search_(std::move(search)) {
    // Connected before any module is loaded, so events sent while a gauge is being placed are
    // handled too.
    sim_.on_event = [this](const host::KeyEvent& e) { on_event(e); };
  }

  // Stops at the first command that throws. UsageError and Failure pass through unchanged; other
  // standard exceptions become a Failure that names the script line.
  void run() {
    for (const auto& c : script_.commands) {
      where_ = fmt::format("{}:{}", script_.file, c.line);
      try {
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
  std::map<std::filesystem::path, std::vector<host::Module*>> modules_;  // loads of each file
  std::vector<Placed> placed_;
  // Grows as "on" lines are reached, so a rule does not act on events sent before its line.
  std::vector<ScriptRule> rules_;
  std::size_t window_ = 0;  // first event not yet consumed by an expectation
  std::string where_;

  // Applies every matching rule in script order, each seeing the result of the one before: with a
  // variable at 0, a toggle followed by "add 2" leaves 3.
  void on_event(const host::KeyEvent& e) {
    std::printf("event %s (%u) value %u\n", fmt::format("{:#x}", e.id).c_str(), e.id, e.value);
    for (const auto& r : rules_) {
      if (r.event != e.id) continue;
      double amount = r.use_event_value ? static_cast<double>(e.value) : r.amount;
      switch (r.action) {
        case RuleAction::toggle:
          // Any value other than 0 counts as on, so 5 toggles to 0, and 0 toggles to 1.
          sim_.set_var(r.token, sim_.var(r.token) != 0 ? 0.0 : 1.0);
          break;
        case RuleAction::set:
          sim_.set_var(r.token, amount);
          break;
        case RuleAction::add:
          sim_.set_var(r.token, sim_.var(r.token) + amount);
          break;
      }
    }
  }

  // A gauge of the module `name` not placed yet: from a load of the module where it is free,
  // else from a further load of it.
  host::Gauge& free_gauge(const std::string& name, const std::string& gauge) {
    std::vector<std::filesystem::path> first{dir_};
    // The canonical path is the key, so one file reached by two spellings shares a single list of
    // loads.
    const auto file = std::filesystem::weakly_canonical(find_module(name, first, search_, where_));
    auto& loads     = modules_[file];
    for (host::Module* m : loads) {
      host::Gauge& g = m->gauge(gauge);
      bool taken     = false;
      // Compares addresses, not names. Killed gauges are still in placed_, so they count as taken
      // and are not placed a second time.
      for (const auto& p : placed_) taken |= p.gauge == &g;
      if (!taken) return g;
    }
    // Reached when every earlier load has this gauge in use, or when there is none yet. Placing
    // the same gauge twice therefore loads its module twice.
    loads.push_back(&sim_.load(file));
    return loads.back()->gauge(gauge);
  }

  // An empty name means the gauge placed last, even if it has been killed. The reference points
  // into placed_ and is valid only until the next place command adds an entry.
  Placed& find(const std::string& name) {
    if (placed_.empty())
      throw UsageError(
          fmt::format("{}: no gauge is placed yet; expected a place line first", where_));
    if (name.empty()) return placed_.back();
    for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
      if (it->name == name) return *it;
    }
    std::string names;
    for (const auto& p : placed_) names += (names.empty() ? "\"" : ", \"") + p.name + "\"";
    throw UsageError(fmt::format("{}: no placed gauge \"{}\"; placed are {}", where_, name, names));
  }

  // Runs one frame of each gauge still installed, in the order they were placed.
  void frame() {
    for (auto& p : placed_) {
      if (p.gauge->installed()) p.gauge->frame();
    }
  }

  // Lists up to eight events not yet consumed, for failure messages. With ten waiting, it shows
  // eight and then ", ... (10 in all)".
  std::string describe_window() const {
    const auto& ev = sim_.events();
    if (window_ >= ev.size()) return "no events";
    std::string s;
    std::size_t shown_count = 0;
    for (std::size_t k = window_; k < ev.size() && shown_count < 8; ++k, ++shown_count) {
      s += fmt::format("{}{:#x}={}", s.empty() ? "" : ", ", ev[k].id, ev[k].value);
    }
    if (ev.size() - window_ > 8) s += fmt::format(", ... ({} in all)", ev.size() - window_);
    return s;
  }

  [[noreturn]] void failed(const std::string& what) {
    throw Failure(fmt::format("{}: {}", where_, what));
  }

  // Throws UsageError where the script asks for something impossible and Failure where an
  // expectation is not met. Among the commands, only the three event expectations move window_.
  void step(const ScriptCommand& c) {
    const auto& ev = sim_.events();
    switch (c.op) {
      case ScriptOp::place: {
        host::Gauge* g = nullptr;
        try {
          g = &free_gauge(c.placement.module, c.placement.gauge);
        } catch (const host::ModuleFault&) {
          // Caught ahead of ModuleError, so a fault is passed on as it is and its text is not
          // searched for a missing gauge.
          throw;
        } catch (const host::ModuleError& e) {
          // A module without that gauge is a reference to a gauge that does not exist.
          if (std::string_view(e.what()).find("no gauge named") == std::string_view::npos) throw;
          throw UsageError(fmt::format("{}: {}", where_, e.what()));
        }
        check_placement(c.placement, *g, where_);
        // The parameters are handed over before place(), so the gauge has them by the time it is
        // placed.
        g->set_parameters(c.placement.parameters);
        g->place();
        std::size_t instance = 1;
        // Counts earlier placements by gauge name alone, whichever module they came from and even
        // if killed. The third "Fuel" finds two, so instance is 3 and its name becomes "Fuel#3".
        for (const auto& p : placed_) instance += p.placement.gauge == c.placement.gauge;
        std::string name = c.placement.gauge;
        if (instance > 1) name += "#" + std::to_string(instance);
        // Added only once place() has returned, so a placement that throws leaves no entry.
        placed_.push_back({g, c.placement, name});
        break;
      }
      case ScriptOp::set:
        sim_.set_var(c.token, c.number);
        break;
      case ScriptOp::ramp:
        // k starts at 1, so the first frame is already one step past the start value and the last
        // one gets the end value: 0 to 10 over 4 frames sets 2.5, 5, 7.5 and 10.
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
        if (!p.gauge->installed())
          throw UsageError(fmt::format("{}: gauge \"{}\" was killed", where_, p.name));
        auto result = p.gauge->click(c.x, c.y);
        // An empty result means the point hit no click area. That is only printed, and the script
        // goes on.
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
          if (ev[k].id == c.event && (!c.value || ev[k].value == *c.value)) {
            // Consumes the match and everything before it, skipped events included. After events
            // 1, 2, 3, expecting 2 leaves only 3, so expecting 1 next fails.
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
        // All waiting events are consumed, including those with other ids that the check passed
        // over, so a later expectation cannot find them.
        window_ = ev.size();
        break;
      }
      case ScriptOp::expect_count: {
        std::uint64_t n = 0;
        // Each comparison adds 1 or 0. Without an id every waiting event counts.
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
        // Written as "not within" because a comparison with NaN is false: a variable that holds
        // NaN fails the expectation instead of passing it.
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
        // Indexes start at 0, so a gauge with 3 elements accepts 0 to 2.
        if (c.element >= elements.size()) {
          throw UsageError(
              fmt::format("{}: gauge \"{}\" has elements 0 to {}; expected an index among them",
                          where_, p.name, elements.size() - 1));
        }
        const auto& shown = c.axis_x ? elements[c.element].shown_x : elements[c.element].shown;
        // An element without a value yet fails the expectation, and the optional is not
        // dereferenced below.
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
        // Killing a gauge again does nothing. The entry remains, so the names of other instances
        // do not shift.
        if (p.gauge->installed()) p.gauge->kill();
        break;
      }
    }
  }

  // Draws all installed gauges into one picture that starts at 0,0 and reaches the farthest right
  // and bottom edges.
  void render(const std::string& file) {
    // Starting at 1 keeps the canvas from being empty when no gauge is installed.
    int width = 1, height = 1;
    struct Piece {
      Canvas picture;
      int x, y;
      PIXPOINT size;
    };
    // The pictures are kept until all gauges are measured, because the canvas can be made only
    // when its final size is known.
    std::vector<Piece> pieces;
    for (auto& p : placed_) {
      if (!p.gauge->installed()) continue;
      PIXPOINT size =
          placed_size(p.gauge->background_size(), p.placement.width, p.placement.height);
      pieces.push_back({draw_gauge(sim_, *p.gauge, false), p.placement.x, p.placement.y, size});
      // A gauge at 100,50 of 200x150 and another at 0,0 of 120x400 give a width of 300 and a
      // height of 400.
      width  = std::max<int>(width, p.placement.x + size.x);
      height = std::max<int>(height, p.placement.y + size.y);
    }
    // Checked before the canvas is created, so an oversized span is refused without allocating its
    // pixels.
    if (width > kMaxPixels || height > kMaxPixels) {
      throw UsageError(
          fmt::format("{}: the placed gauges span {}x{} pixels; expected at most {} each way",
                      where_, width, height, kMaxPixels));
    }
    Canvas canvas(width, height);
    // Goes in placement order, so where gauges overlap the later one is drawn over the earlier.
    for (const auto& piece : pieces)
      blit_scaled(canvas, piece.picture, piece.x, piece.y, piece.size);
    std::filesystem::path path(file);
    // Relative paths start at the working directory, not at the script's folder, which serves for
    // finding modules.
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
    // Tested separately because opening a folder as a stream can succeed on some systems and then
    // read as an empty script. If the test itself fails it gives false, and the open below reports
    // the problem.
    if (std::filesystem::is_directory(file, ec))
      throw UsageError(fmt::format("script \"{}\": is a folder; expected a script file", file));
    std::ifstream in(file, std::ios::binary);
    if (!in) throw UsageError(fmt::format("script \"{}\": cannot read the file", file));
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    beside = std::filesystem::path(file).parent_path();
  }
  Script script = parse_script(text, file == "-" ? "(standard input)" : file);
  // Set before the first output of the run. Line buffering passes on each finished line even into
  // a pipe, so what was printed is not lost if a module brings the process down.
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
  // Shared with the callback, which runs after this function has returned and its locals are gone.
  auto args = std::make_shared<Args>();
  cmd->add_option("script", args->file, "The script file (- for standard input)")->required();
  add_modules_option(*cmd, args->dirs);
  cmd->callback([args] { run_script(args->file, args->dirs); });
}

}  // namespace bench
#endif
