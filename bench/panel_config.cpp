/*
 * Turns panel configuration text, and the variable, sweep and size settings of the command line,
 * into checked structures, throwing UsageError with the expected form when the input does not fit.
 * parse_panel_config walks the text line by line and remembers the window it is in, so a section
 * header has to come before its keys. For each line it makes a Parser that carries FILE:LINE for
 * messages and turns size and gauge values into fields. parse_gauge_line sends a single placement
 * through the same Parser, so both follow one grammar. Helpers pass views into the caller's text,
 * and results are copied into strings before they are kept.
 */
#include "panel_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "bench.h"

namespace bench {

namespace {

// Returns a view into the same storage. The casts matter: std::isspace is undefined for the
// negative values a plain char can hold.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Printable form of user text for a message: one line, bounded.
std::string shown(std::string_view s) {
  std::string out;
  // Bytes, not characters, are counted: a 75-byte text is shown as its first 60 and three dots.
  for (char c : s.substr(0, 60)) {
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  }
  if (s.size() > 60) out += "...";
  return out;
}

// A whole decimal integer (optional sign), or nullopt.
std::optional<int> parse_int(std::string_view s) {
  s = trim(s);
  // std::from_chars takes a minus sign but no plus, so the plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int v        = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the whole text to be used rejects 12px, and the error code rejects numbers too large
  // for an int.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty fields are kept, so "a,,b" gives three and an empty text gives one. The fields are views
// into s, which Parser::gauge relies on to find its place in the line.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// "Window" followed by one or more digits, any case.
std::optional<int> window_number(std::string_view name) {
  std::string l = lower(trim(name));
  // Six letters and one to three digits, so at most nine characters. Window7 and Window007 both
  // give 7, and atoi below cannot overflow.
  if (l.rfind("window", 0) != 0 || l.size() == 6 || l.size() > 9) return std::nullopt;
  for (std::size_t i = 6; i < l.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(l[i]))) return std::nullopt;
  }
  return std::atoi(l.c_str() + 6);
}

// Expects a key already in lower case, then one to three digits: gauge0 and gauge00 pass, a bare
// gauge does not.
bool is_gauge_key(std::string_view key) {
  if (key.size() <= 5 || key.size() > 8 || key.substr(0, 5) != "gauge") return false;
  for (char c : key.substr(5)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

class Parser {
 public:
  Parser(std::string_view where, int line) : where_(where), line_(line) {}

  [[noreturn]] void fail(const std::string& what) const { throw UsageError(where_ + ": " + what); }

  void size_mm(PanelWindow& w, std::string_view value) const {
    auto parts = split(value, ',');
    std::optional<int> width, height;
    // With any other number of fields both values stay unset, so the one check below covers a
    // wrong count, a bad number and a bad range.
    if (parts.size() == 2) {
      width  = parse_int(parts[0]);
      height = parse_int(parts[1]);
    }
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

    std::string_view name = trim(fields[0]);
    auto bang             = name.find('!');
    // Needs exactly one exclamation mark, with text on both sides.
    if (bang == std::string_view::npos || bang == 0 || bang + 1 == name.size() ||
        name.find('!', bang + 1) != std::string_view::npos) {
      fail(expected + "; '" + shown(name) + "' is not MODULE!GAUGE");
    }
    g.module = std::string(trim(name.substr(0, bang)));
    g.gauge  = std::string(trim(name.substr(bang + 1)));
    if (g.module.empty() || g.gauge.empty()) {
      fail(expected + "; '" + shown(name) + "' is not MODULE!GAUGE");
    }
    auto x = parse_int(fields[1]);
    auto y = parse_int(fields[2]);
    // Negative positions are allowed, so a gauge can start left of or above the window.
    if (!x || !y || std::abs(*x) > kMaxPixels || std::abs(*y) > kMaxPixels) {
      fail(expected + " with whole-number X and Y, got '" + shown(trim(fields[1])) + "', '" +
           shown(trim(fields[2])) + "'");
    }
    g.x = *x;
    g.y = *y;

    // Fields 4 and 5 are the size when they are whole numbers; the first that is not starts
    // the parameter text.
    std::size_t next = 3;
    // Takes up to two sizes in order. In "M!G, 10, 20, 100, foo, bar", 100 becomes the width, foo
    // ends the sizes, the height stays unset and the parameters are "foo, bar".
    for (std::optional<int>* size : {&g.width, &g.height}) {
      if (next >= fields.size()) break;
      auto v = parse_int(fields[next]);
      if (!v) break;
      // A whole number out of range is an error here and does not fall through to the parameter
      // text.
      if (*v <= 0 || *v > kMaxPixels) {
        fail(expected + " with W and H from 1 to " + std::to_string(kMaxPixels) + ", got '" +
             shown(trim(fields[next])) + "'");
      }
      *size = v;
      ++next;
    }
    if (next < fields.size()) {
      const std::string first(trim(fields[next]));
      char* end = nullptr;
      std::strtod(first.c_str(), &end);
      // Notes a first parameter that is wholly a number, such as 12.5, or the 5 in "M!G, 1, 2,
      // 100, 80, 5". The digit test is needed because strtod also reads inf and nan.
      if (!first.empty() && end == first.c_str() + first.size() &&
          first.find_first_of("0123456789") != std::string::npos) {
        g.size_like_parameter = first;
      }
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

// The pointer goes into the windows vector and holds only until that vector changes. It is null
// when no window has the number.
const PanelWindow* PanelConfig::window(int number) const {
  for (const auto& w : windows) {
    if (w.number == number) return &w;
  }
  return nullptr;
}

PanelGauge parse_gauge_line(std::string_view value, std::string_view where) {
  return Parser(where, 0).gauge("place", "place ", value);
}

PanelConfig parse_panel_config(std::string_view text, std::string_view file_name) {
  PanelConfig config;
  PanelWindow* current = nullptr;
  bool in_other        = false;
  int line_number      = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 mark
  for (std::string_view raw : split(text, '\n')) {
    ++line_number;
    Parser p(std::string(file_name) + ":" + std::to_string(line_number), line_number);
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#' || line.substr(0, 2) == "//") {
      continue;
    }
    if (line.front() == '[') {
      // The bracket must be the last character, so a comment after a header on the same line is an
      // error.
      if (line.back() != ']' || line.size() < 3) {
        p.fail("expected a section header [NAME], got '" + shown(line) + "'");
      }
      std::string_view name = line.substr(1, line.size() - 2);
      if (auto n = window_number(name)) {
        // Compared by number, so [Window1] and [Window01] clash.
        if (config.window(*n) != nullptr) {
          p.fail("window [" + shown(name) + "] appears twice; expected each window once");
        }
        PanelWindow w;
        w.number = *n;
        w.line   = line_number;
        config.windows.push_back(std::move(w));
        // Taken again after each push_back, since growing the vector can move the windows already
        // in it.
        current  = &config.windows.back();
        in_other = false;
      } else {
        current  = nullptr;
        in_other = true;
      }
      continue;
    }
    auto eq = line.find('=');
    // Checked before the section is, so even ignored sections must consist of KEY=VALUE lines.
    if (eq == std::string_view::npos || trim(line.substr(0, eq)).empty()) {
      p.fail("expected KEY=VALUE, a [SECTION] header or a ; comment, got '" + shown(line) + "'");
    }
    if (current == nullptr) {
      if (!in_other) p.fail("expected a [WindowNN] section before '" + shown(line) + "'");
      continue;  // a section the bench does not use
    }
    std::string key        = lower(trim(line.substr(0, eq)));
    std::string_view value = line.substr(eq + 1);
    // Cuts at whichever comment mark comes first; with neither, both finds give npos and the whole
    // value stays. This holds for gauge parameters too.
    value                  = trim(value.substr(0, std::min(value.find(';'), value.find("//"))));
    if (key == "size_mm") {
      p.size_mm(*current, value);
    } else if (key == "file") {
      if (value.empty()) p.fail("expected file=NAME.bmp, got an empty name");
      current->background      = std::string(value);
      current->background_line = line_number;
    } else if (is_gauge_key(key)) {
      // Kept in file order and not by number: gauge10 written before gauge02 is drawn first.
      current->gauges.push_back(p.gauge(key, key + "=", value));
    }
    // Other window keys (position, visible, ident, ...) do not affect the picture.
  }
  return config;
}

VariableSetting parse_setting(std::string_view text) {
  const std::string expected =
      "--set '" + shown(text) + "': expected TOKEN=VALUE with a whole-number token and a number";
  auto eq = text.find('=');
  if (eq == std::string_view::npos) throw UsageError(expected);
  std::string_view token = trim(text.substr(0, eq));
  std::string_view value = trim(text.substr(eq + 1));
  VariableSetting s;
  int base = 10;
  // std::from_chars does not accept the 0x prefix, so it is removed and the base switched: 0x1F
  // gives 31. A bare 0x stays decimal and fails at the x.
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    token.remove_prefix(2);
    base = 16;
  }
  auto [tp, tec] = std::from_chars(token.data(), token.data() + token.size(), s.token, base);
  if (token.empty() || tec != std::errc{} || tp != token.data() + token.size()) {
    throw UsageError(expected);
  }
  std::string v(value);
  // The empty check is needed because strtod reads nothing from an empty text and the end test
  // below would pass.
  if (v.empty() || v.size() > 64) throw UsageError(expected);
  char* end = nullptr;
  s.value   = std::strtod(v.c_str(), &end);
  if (end != v.c_str() + v.size()) throw UsageError(expected);
  return s;
}

double SweepSetting::at(int k, int frames) const {
  // Also keeps the division below from having a zero divisor.
  if (frames <= 1) return from;
  // k counts from 1. From 0 to 100 over 5 frames, frame 3 gives 100 * 2 / 4 = 50 and frame 5 gives
  // 100.
  return from + (to - from) * static_cast<double>(k - 1) / static_cast<double>(frames - 1);
}

SweepSetting parse_sweep(std::string_view text) {
  const std::string expected =
      "--sweep '" + shown(text) + "': expected TOKEN=FROM:TO with a whole-number token and numbers";
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw UsageError(expected);
  SweepSetting s;
  try {
    const VariableSetting start = parse_setting(text.substr(0, colon));
    // Borrows the number check of parse_setting by putting a dummy token in front of TO.
    const VariableSetting end   = parse_setting("0=" + std::string(text.substr(colon + 1)));
    s.token                     = start.token;
    s.from                      = start.value;
    s.to                        = end.value;
  } catch (const UsageError&) {
    // Replaces the --set wording of the inner error with the --sweep one.
    throw UsageError(expected);
  }
  // strtod accepts inf and nan, which would spoil every step in between.
  if (!std::isfinite(s.from) || !std::isfinite(s.to)) throw UsageError(expected);
  return s;
}

SizeSetting parse_size(std::string_view text) {
  const std::string expected = "--size '" + shown(text) +
                               "': expected W or WxH, whole numbers from 1 to " +
                               std::to_string(kMaxPixels);
  auto x = text.find_first_of("xX");
  SizeSetting s;
  auto w = parse_int(text.substr(0, x));
  // parse_int trims its input, so outer spaces have to be rejected separately.
  if (!w || *w <= 0 || *w > kMaxPixels || trim(text) != text) throw UsageError(expected);
  s.width = *w;
  if (x != std::string_view::npos) {
    auto h = parse_int(text.substr(x + 1));
    if (!h || *h <= 0 || *h > kMaxPixels || text.substr(x + 1).empty()) throw UsageError(expected);
    s.height = h;
  }
  return s;
}

}  // namespace bench
