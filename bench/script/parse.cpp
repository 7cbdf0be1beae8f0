// The script parser: text to commands. Knows nothing of modules or of the emulator.
#include <fmt/format.h>

#include <limits>

#include "core/bench.h"
#include "core/text.h"
#include "core/values.h"
#include "script/script.h"

namespace bench {
namespace {

// Turns the text of a script into a list of commands and throws a UsageError that names the file
// and line at the first malformed one. parse_script cuts the text into lines, skips blank ones and
// comments, and lets the first word of a line choose how the remainder is read. Numbers and
// keywords go through a LineParser, which consumes words from left to right. Text that may hold
// blanks, such as gauge names, file paths and log text, is cut from the unsplit line instead. The
// words are views into the caller's text, so that text must outlive the parsing.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t k = 0;
  while (k < s.size()) {
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\r')) ++k;
    std::size_t start = k;
    while (k < s.size() && s[k] != ' ' && s[k] != '\t' && s[k] != '\r') ++k;
    // Trailing blanks leave start equal to k, so no empty word is added: "a  b " gives "a" and
    // "b". LineParser relies on words not being empty.
    if (k > start) out.push_back(s.substr(start, k - start));
  }
  return out;
}

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw UsageError(fmt::format("{}: {}", where, what));
}

// A piece of input in quotes, as a message shows it.
std::string quoted(std::string_view s) { return "\"" + shown(s) + "\""; }

// A cursor over the words of one line. The readers take one word and fail with the line's location
// if it is missing or malformed. Words left over go unnoticed unless the caller finishes with
// end().
struct LineParser {
  std::string where;
  std::vector<std::string_view> w;
  std::size_t next = 0;

  bool done() const { return next >= w.size(); }
  // At the end of the line this is an empty view, which equals no keyword, so callers can compare
  // without asking done() first.
  std::string_view peek() const { return done() ? std::string_view{} : w[next]; }

  std::string_view take(const char* expected) {
    if (done()) fail(where, fmt::format("expected {} at the end of the line", expected));
    return w[next++];
  }
  std::uint32_t u32(const char* expected) {
    auto s = take(expected);
    auto v = parse_token(s);
    if (!v)
      fail(where, fmt::format("expected {} (a number 0 to 4294967295, decimal or 0x hex), got {}",
                              expected, quoted(s)));
    return *v;
  }
  // What a variable may be set to (parse_value).
  double value() {
    const auto s = take("a value");
    const auto v = parse_value(s);
    if (!v) fail(where, fmt::format("expected {}, got {}", kValueExpected, quoted(s)));
    return *v;
  }
  double number(const char* expected) {
    auto s = take(expected);
    auto v = parse_number(s);
    if (!v) fail(where, fmt::format("expected {} (a finite number), got {}", expected, quoted(s)));
    return *v;
  }
  // Both bounds pass through long long, so hi must fit one; the largest used here is 4294967295.
  std::uint64_t count(const char* expected, std::uint64_t lo, std::uint64_t hi) {
    auto s       = take(expected);
    const auto v = parse_whole(s, static_cast<long long>(lo), static_cast<long long>(hi));
    // A leading plus is refused even where parse_whole would accept it. front() is valid because a
    // word has at least one character.
    if (!v || s.front() == '+') {
      fail(where, fmt::format("expected {} (a whole number {} to {}), got {}", expected, lo, hi,
                              quoted(s)));
    }
    return static_cast<std::uint64_t>(*v);
  }
  // "~ TOL", if present.
  double tolerance() {
    // The sign must stand alone as a word. "~ 0.5" gives 0.5, while "~0.5" yields the default here
    // and is then reported by end() as unexpected.
    if (peek() != "~") return 1e-6;
    ++next;
    double t = number("a tolerance after ~");
    if (t < 0) fail(where, fmt::format("expected a tolerance of 0 or more, got {}", t));
    return t;
  }
  void end() {
    if (!done()) fail(where, fmt::format("unexpected {} at the end of the line", quoted(w[next])));
  }
};

// Splits "... @ GAUGE NAME" into the part before and the gauge name.
std::pair<std::string_view, std::string> split_gauge(std::string_view rest,
                                                     const std::string& where) {
  // The first @ splits, and the name is everything after it, so it may hold blanks: "10,20 @ Fuel
  // Gauge" gives "10,20 " and "Fuel Gauge". Without an @ the name is empty, which the runner reads
  // as the gauge placed last.
  auto at = rest.find('@');
  if (at == std::string_view::npos) return {rest, {}};
  std::string name(trim(rest.substr(at + 1)));
  if (name.empty()) fail(where, "expected a gauge name after @");
  return {rest.substr(0, at), name};
}

void parse_point(std::string_view text, ScriptCommand& c, const std::string& where) {
  // The qualified name is needed: a plain parse_point would find this function, which hides the
  // one in bench.
  const auto point = bench::parse_point(text);
  if (!point)
    fail(where, fmt::format("expected a point X,Y of whole numbers, got {}", quoted(trim(text))));
  c.x = point->x;
  c.y = point->y;
}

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
    // The literal word value makes the rule take its amount from the event when it is sent;
    // otherwise a number must stand here.
    if (p.peek() == "value") {
      ++p.next;
      c.rule.use_event_value = true;
    } else {
      c.rule.amount = p.number("a value or the word value");
    }
  } else {
    fail(p.where, fmt::format("expected an action toggle, set or add, got {}", quoted(action)));
  }
  p.end();
}

// `rest` is the whole line, still starting with "expect", while p has already consumed that word.
// The offsets below count on this.
void parse_expect(LineParser& p, std::string_view rest, ScriptCommand& c) {
  auto what = p.take("what to expect (event, no, events, var, shown, log or instructions)");
  if (what == "log") {
    c.op   = ScriptOp::expect_log;
    // Cut from the line rather than joined from words, so blanks inside the text survive: "expect
    // log fuel  low" looks for "fuel  low" with both blanks.
    c.text = std::string(trim(trim(trim(rest).substr(6)).substr(3)));  // past "expect" and "log"
    if (c.text.empty()) fail(p.where, "expected the text of a logged line after expect log");
  } else if (what == "event") {
    c.op        = ScriptOp::expect_event;
    c.event     = p.u32("an event id");
    c.has_event = true;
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
  } else if (what == "instructions") {
    c.op                 = ScriptOp::expect_cost;
    auto [before, gauge] = split_gauge(rest, p.where);
    c.gauge              = gauge;
    // The gauge name is removed before the split, since its words would otherwise be read as
    // arguments. Starting at index 2 steps over the two words already known.
    LineParser q{p.where, words(before), 2};  // past "expect instructions"
    const auto which = q.take("average or largest");
    if (which != "average" && which != "largest")
      fail(p.where, fmt::format("expected average or largest, got {}", quoted(which)));
    c.largest = which == "largest";
    c.count =
        q.count("a bound of instructions per frame", 0, std::numeric_limits<std::uint32_t>::max());
    q.end();
  } else if (what == "shown") {
    c.op                 = ScriptOp::expect_shown;
    auto [before, gauge] = split_gauge(rest, p.where);
    c.gauge              = gauge;
    LineParser q{p.where, words(before), 2};  // past "expect shown"
    // For "expect shown x 3 12.5 ~ 0.1 @ Fuel" this takes x, then element 3, the value 12.5 and
    // the tolerance 0.1.
    if (q.peek() == "x") {
      ++q.next;
      c.axis_x = true;
    }
    c.element   = q.count("an element index (0 is the background)", 0, 1000);
    c.number    = q.number("the expected shown value");
    c.tolerance = q.tolerance();
    q.end();
  } else {
    fail(p.where,
         fmt::format("expected event, no event, events, var, shown, log or instructions after "
                     "expect, got {}",
                     quoted(what)));
  }
}

}  // namespace

Script parse_script(std::string_view text, const std::string& file) {
  Script script{file, {}};
  int number = 0;
  // Left in place, the mark would become part of the first word and the command would not be
  // recognised.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 mark
  while (!text.empty() || number == 0) {
    auto nl              = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text                 = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++number;
    std::string where = fmt::format("{}:{}", file, number);
    // Tested ahead of the comment check, so a NUL byte in a comment is refused too.
    if (raw.find('\0') != std::string_view::npos) fail(where, "expected text, found a NUL byte");
    std::string_view line = trim(raw);
    // A # starts a comment only at the front of a line; further on it belongs to the text, as in
    // the gauge name "Fuel#2".
    if (line.empty() || line.front() == '#') {
      if (text.empty()) break;
      continue;
    }
    ScriptCommand c;
    c.line = number;
    LineParser p{where, words(line), 0};
    auto verb             = p.take("a command");
    std::string_view rest = trim(line.substr(verb.size()));
    if (verb == "place") {
      c.op        = ScriptOp::place;
      c.placement = parse_gauge_line(rest, where);
    } else if (verb == "set") {
      c.op     = ScriptOp::set;
      c.token  = p.u32("a variable token");
      c.number = p.value();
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
      // "frame" alone means one frame, and "frame 5" works like "frames 5"; "frames" alone is an
      // error.
      c.count = verb == "frame" && p.done() ? 1 : p.count("a frame count", 1, kMaxScriptFrames);
      p.end();
    } else if (verb == "click") {
      c.op                = ScriptOp::click;
      auto [point, gauge] = split_gauge(rest, where);
      c.gauge             = gauge;
      // The gauge is already split off, so a name holding " flags " does no harm. In "10,20 flags
      // 4" the match is at 5 and its 7 characters end just before the 4.
      if (auto f = point.find(" flags "); f != std::string_view::npos) {
        LineParser q{where, words(point.substr(f + 7)), 0};
        c.flags = q.u32("mouse flags after flags");
        q.end();
        point = point.substr(0, f);
      }
      parse_point(point, c, where);
    } else if (verb == "detect") {
      c.op   = ScriptOp::detect;
      // The path field carries the word leak or invalid for this command, and the runner compares
      // against the same two spellings.
      c.path = std::string(p.take("leak or invalid"));
      if (c.path != "leak" && c.path != "invalid")
        fail(where, fmt::format("expected leak or invalid after detect, got {}", quoted(c.path)));
      p.end();
    } else if (verb == "expect") {
      parse_expect(p, line, c);
    } else if (verb == "render") {
      c.op = ScriptOp::render;
      if (rest.empty()) fail(where, "expected a PNG file after render");
      c.path = std::string(rest);
    } else if (verb == "on") {
      c.op = ScriptOp::rule;
      parse_rule(p, c);
    } else if (verb == "kill") {
      c.op                 = ScriptOp::kill;
      auto [before, gauge] = split_gauge(rest, where);
      // "kill Fuel" without the @ is refused; otherwise the empty gauge name would kill the one
      // placed last.
      if (!trim(before).empty())
        fail(where, fmt::format("expected \"kill [@ GAUGE]\", got {}", quoted(rest)));
      c.gauge = gauge;
    } else {
      fail(where, fmt::format("expected a command (place, set, ramp, frames, click, expect, "
                              "render, on, kill, detect), got {}",
                              quoted(verb)));
    }
    script.commands.push_back(std::move(c));
    if (text.empty()) break;
  }
  return script;
}

}  // namespace bench
