// The panel configuration parser: [WindowNN] sections, their size, background and gauge lines.
#include "core/panel_config.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/bench.h"
#include "core/modules.h"
#include "core/text.h"

namespace bench {

namespace {

// A whole decimal integer (optional sign), or nullopt.
std::optional<int> parse_int(std::string_view s) {
  // The int limits are what make the narrowing cast below lossless: a number beyond them gives
  // nullopt instead of wrapping.
  const auto v = parse_whole(trim(s), INT_MIN, INT_MAX);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

// "Window" followed by one or more digits, any case.
std::optional<int> window_number(std::string_view name) {
  std::string l = lower(trim(name));
  // "window" is 6 characters, so a length of 7 to 9 leaves one to three digits. [Window1000] is
  // therefore not a window, and the atoi below cannot overflow.
  if (l.rfind("window", 0) != 0 || l.size() == 6 || l.size() > 9) return std::nullopt;
  for (std::size_t i = 6; i < l.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(l[i]))) return std::nullopt;
  }
  return std::atoi(l.c_str() + 6);
}

// Expects a key already in lower case, as parse_panel_config passes it. One to three digits may
// follow: "gauge0" and "gauge999" match, "gauge" and "gauge1000" do not.
bool is_gauge_key(std::string_view key) {
  if (key.size() <= 5 || key.size() > 8 || key.substr(0, 5) != "gauge") return false;
  for (char c : key.substr(5)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Reads the values of a single line. It holds that line's place so that each error starts with it
// and each result records its line number; parse_panel_config makes a new one per line.
class Parser {
 public:
  Parser(std::string_view where, int line) : where_(where), line_(line) {}

  [[noreturn]] void fail(const std::string& what) const { throw UsageError(where_ + ": " + what); }

  void size_mm(PanelWindow& w, std::string_view value) const {
    auto parts = split(value, ',');
    std::optional<int> width, height;
    if (parts.size() == 2) {
      width  = parse_int(parts[0]);
      height = parse_int(parts[1]);
    }
    // The window is changed only after both numbers pass, so a bad line never leaves it with a
    // width and no height.
    if (!width || !height || *width <= 0 || *height <= 0 || *width > kMaxPixels ||
        *height > kMaxPixels) {
      fail("expected size_mm=W,H with whole numbers from 1 to " + std::to_string(kMaxPixels) +
           ", got '" + shown(value) + "'");
    }
    w.width     = width;
    w.height    = height;
    w.size_line = line_;
  }

  // `form` is how the line starts, as messages show it: "gauge00=" or "place ".
  PanelGauge gauge(std::string_view key, std::string_view form, std::string_view value) const {
    const std::string expected =
        "expected " + std::string(form) + "MODULE!GAUGE, X, Y[, W[, H]][, PARAMETERS]";
    PanelGauge g;
    g.key  = std::string(key);
    g.line = line_;
    // The parameter text is the rest of the line from the first field that is not a size.
    const std::vector<std::string_view> fields = split(value, ',');
    if (fields.size() < 3) fail(expected + ", got '" + shown(value) + "'");

    const std::string_view name = trim(fields[0]);
    // "a!b!c" splits into module "a" and gauge "b!c", which the check for a second '!' refuses.
    // Both halves are trimmed, so blanks around the '!' do no harm.
    const Target target         = split_target(name);
    g.module                    = std::string(trim(target.module));
    g.gauge                     = std::string(trim(target.gauge.value_or("")));
    if (g.module.empty() || g.gauge.empty() || g.gauge.find('!') != std::string::npos) {
      fail(expected + "; '" + shown(name) + "' is not MODULE!GAUGE");
    }
    auto x = parse_int(fields[1]);
    auto y = parse_int(fields[2]);
    if (!x || !y || std::abs(*x) > kMaxPixels || std::abs(*y) > kMaxPixels) {
      fail(expected + " with whole-number X and Y, got '" + shown(trim(fields[1])) + "', '" +
           shown(trim(fields[2])) + "'");
    }
    g.x = *x;
    g.y = *y;

    // Fields 4 and 5 are the size when they are whole numbers; the first that is not starts
    // the parameter text.
    std::size_t next = 3;
    // Takes at most two whole numbers, W first. For "m!g, 10, 20, 300, abc, 5" W is 300, "abc"
    // ends the loop and the parameter text is "abc, 5". A whole number out of range, such as 0, is
    // an error and does not start the parameter text.
    for (std::optional<int>* size : {&g.width, &g.height}) {
      if (next >= fields.size()) break;
      auto v = parse_int(fields[next]);
      if (!v) break;
      if (*v <= 0 || *v > kMaxPixels) {
        fail(expected + " with W and H from 1 to " + std::to_string(kMaxPixels) + ", got '" +
             shown(trim(fields[next])) + "'");
      }
      *size = v;
      ++next;
    }
    if (next < fields.size()) {
      const std::string first(trim(fields[next]));
      // Only noted, not refused: "122.5" in the place of W is valid parameter text but may be a
      // mistyped size.
      if (parse_number(first)) g.size_like_parameter = first;
      // Everything from this field to the end of the line, commas kept.
      std::size_t from = static_cast<std::size_t>(fields[next].data() - value.data());
      g.parameters     = std::string(trim(value.substr(from)));
    }
    return g;
  }

 private:
  std::string where_;  // "FILE:LINE"
  int line_;
};

}  // namespace

// The pointer goes into `windows`, so adding a window may invalidate it.
const PanelWindow* PanelConfig::window(int number) const {
  for (const auto& w : windows) {
    if (w.number == number) return &w;
  }
  return nullptr;
}

PanelGauge parse_gauge_line(std::string_view value, std::string_view where) {
  return Parser(where, 0).gauge("place", "place ", value);
}

// Goes through the text once, with `current` and `in_other` as its state: before the first section
// neither is set, in a window `current` points to it, and in another section only `in_other` is
// true. The first bad line throws, so a caller never gets a partial configuration.
PanelConfig parse_panel_config(std::string_view text, std::string_view file_name) {
  PanelConfig config;
  PanelWindow* current = nullptr;
  bool in_other        = false;
  int line_number      = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 mark
  for (std::string_view raw : split(text, '\n')) {
    // Counted before any line is skipped, so blank and comment lines count too and the numbers
    // match the file's.
    ++line_number;
    Parser p(std::string(file_name) + ":" + std::to_string(line_number), line_number);
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#' || line.substr(0, 2) == "//") {
      continue;
    }
    if (line.front() == '[') {
      // Nothing may follow the closing bracket, not even a comment, and "[]" is refused for its
      // empty name.
      if (line.back() != ']' || line.size() < 3) {
        p.fail("expected a section header [NAME], got '" + shown(line) + "'");
      }
      std::string_view name = line.substr(1, line.size() - 2);
      if (auto n = window_number(name)) {
        // Compares numbers, not spelling, so [Window1] and [Window01] are the same window and the
        // second is an error.
        if (config.window(*n) != nullptr) {
          p.fail("window [" + shown(name) + "] appears twice; expected each window once");
        }
        PanelWindow w;
        w.number = *n;
        w.line   = line_number;
        config.windows.push_back(std::move(w));
        // Taken again after each push_back, since growing the vector moves the windows and would
        // leave an older pointer dangling.
        current  = &config.windows.back();
        in_other = false;
      } else {
        current  = nullptr;
        in_other = true;
      }
      continue;
    }
    auto eq = line.find('=');
    // This check comes before other sections are skipped, so a line without KEY= is an error in
    // those as well.
    if (eq == std::string_view::npos || trim(line.substr(0, eq)).empty()) {
      p.fail("expected KEY=VALUE, a [SECTION] header or a ; comment, got '" + shown(line) + "'");
    }
    if (current == nullptr) {
      if (!in_other) p.fail("expected a [WindowNN] section before '" + shown(line) + "'");
      continue;  // a section the bench does not use
    }
    // Lower case here lets the comparisons below ignore case, and is_gauge_key relies on it. The
    // value has lost its inline comment, so parameter text in a configuration cannot hold ';' or
    // "//".
    std::string key        = lower(trim(line.substr(0, eq)));
    std::string_view value = trim(line_value(line));
    if (key == "size_mm") {
      p.size_mm(*current, value);
    } else if (key == "file") {
      if (value.empty()) p.fail("expected file=NAME.bmp, got an empty name");
      current->background      = std::string(value);
      current->background_line = line_number;
    } else if (is_gauge_key(key)) {
      // Gauges are kept in file order. A repeated size_mm or file line replaces the earlier one,
      // while each gauge line adds an entry.
      current->gauges.push_back(p.gauge(key, key + "=", value));
    }
    // Other window keys (position, visible, ident, ...) do not affect the picture.
  }
  return config;
}

std::string_view line_value(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  const std::string_view value = line.substr(eq + 1);
  // A find that fails gives npos, the largest value, so min picks the earlier comment mark, or the
  // whole rest when there is neither. "file=a.bmp ; old // x" gives "a.bmp " with its blank.
  return value.substr(0, std::min(value.find(';'), value.find("//")));
}

bool parameters_read_as_size(const PanelGauge& g) {
  // With H set both size places are filled, so no parameter text can slip into them. Parser::gauge
  // never yields a gauge for which this is true, as it would have taken the number as a size; one
  // put together in code can be.
  if (!g.parameters || g.height) return false;
  return parse_int(std::string_view(*g.parameters).substr(0, g.parameters->find(','))).has_value();
}

std::string gauge_value(std::string_view module, const PanelGauge& g,
                        std::optional<std::pair<int, int>> placed, std::string_view comma) {
  std::optional<int> width = g.width, height = g.height;
  // With no sizes, parameters "5,abc" and a placed size of 200 by 100, the line ends in "200, 100,
  // 5,abc", so the 5 stays parameter text. A given W is kept and only H is filled in. Without
  // `placed` the text is written as it stands.
  if (parameters_read_as_size(g) && placed) {
    if (!width) width = placed->first;
    height = placed->second;
  }
  std::string line = fmt::format("{}!{}{}{}{}{}", module, g.gauge, comma, g.x, comma, g.y);
  if (width) line += fmt::format("{}{}", comma, *width);
  if (height) line += fmt::format("{}{}", comma, *height);
  if (g.parameters) line += std::string(comma) + *g.parameters;
  return line;
}

// Keeps gauge_value's default ", " between fields. parse_gauge_line expects the text after "place
// ", not the whole line.
std::string place_line(std::string_view module, const PanelGauge& g,
                       std::optional<std::pair<int, int>> placed) {
  return "place " + gauge_value(module, g, placed);
}

}  // namespace bench
