// The one grammar of values (see values.h).
#include "core/values.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/bench.h"
#include "core/text.h"

namespace bench {

// Parses the numbers, tokens, points and option texts that users type. The small parsers return
// nullopt for text they cannot take in full, and parse_setting, parse_sweep and parse_size build
// on them and turn that into a UsageError quoting the text. White space is trimmed only by the
// parsers that split at a comma, an equals sign or a colon, so a number passed directly must have
// none around it.
std::optional<double> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // One sign, then a digit or a point: from_chars would also read "inf" and "nan".
  const std::string_view body = !s.empty() && s.front() == '-' ? s.substr(1) : s;
  if (body.empty() ||
      !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.'))
    return std::nullopt;
  double v       = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end is compared too: "1.5x" is
  // refused, as is "1e999", which is out of range.
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> parse_value(std::string_view s) {
  // These spellings are matched exactly, case included: "NaN" and "+inf" fall through to
  // parse_number, which refuses them.
  if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (s == "inf") return std::numeric_limits<double>::infinity();
  if (s == "-inf") return -std::numeric_limits<double>::infinity();
  return parse_number(s);
}

std::optional<std::uint32_t> parse_token(std::string_view s) {
  int base = 10;
  // A bare "0x" is too short for the prefix, is read as decimal and fails at the x. "0x93" becomes
  // "93" in base 16, which is 147.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  std::uint32_t v = 0;
  auto [end, ec]  = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<long long> parse_whole(std::string_view s, long long lo, long long hi) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v    = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v < lo || v > hi)
    return std::nullopt;
  return v;
}

std::optional<Point> parse_point(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto x = parse_whole(trim(text.substr(0, comma)), -kMaxCoordinate, kMaxCoordinate);
  // The rest after the first comma must be one whole number, so "1,2,3" is refused.
  const auto y = parse_whole(trim(text.substr(comma + 1)), -kMaxCoordinate, kMaxCoordinate);
  if (!x || !y) return std::nullopt;
  return Point{static_cast<int>(*x), static_cast<int>(*y)};
}

VariableSetting parse_setting(std::string_view text) {
  const auto eq = text.find('=');
  const auto token =
      eq == std::string_view::npos ? std::nullopt : parse_token(trim(text.substr(0, eq)));
  const auto value =
      eq == std::string_view::npos ? std::nullopt : parse_value(trim(text.substr(eq + 1)));
  if (!token || !value) {
    throw UsageError("--set '" + shown(text) +
                     "': expected TOKEN=VALUE with a whole-number token and " + kValueExpected);
  }
  return {*token, *value};
}

double SweepSetting::at(int k, int frames) const {
  // A single frame would divide by zero below, so it gets FROM. From 0 to 10 over 5 frames, frame
  // 3 gives 0 + 10 * 2 / 4 = 5.
  if (frames <= 1) return from;
  return from + (to - from) * static_cast<double>(k - 1) / static_cast<double>(frames - 1);
}

SweepSetting parse_sweep(std::string_view text) {
  const auto eq    = text.find('=');
  const auto colon = text.rfind(':');
  // The colon must follow the equals sign, or the length colon - eq - 1 used below would wrap
  // around.
  const bool form  = eq != std::string_view::npos && colon != std::string_view::npos && colon > eq;
  const auto token = form ? parse_token(trim(text.substr(0, eq))) : std::nullopt;
  // Both ends go through parse_number, not parse_value, because nan or inf would spoil the steps
  // between them.
  const auto from  = form ? parse_number(trim(text.substr(eq + 1, colon - eq - 1))) : std::nullopt;
  const auto to    = form ? parse_number(trim(text.substr(colon + 1))) : std::nullopt;
  if (!token || !from || !to) {
    throw UsageError("--sweep '" + shown(text) +
                     "': expected TOKEN=FROM:TO with a whole-number token and finite numbers");
  }
  return {*token, *from, *to};
}

SizeSetting parse_size(std::string_view text) {
  const std::string expected = "--size '" + shown(text) +
                               "': expected W or WxH, whole numbers from 1 to " +
                               std::to_string(kMaxPixels);
  const auto x = text.find_first_of("xX");
  // Without an x, substr takes the whole text as the width. "64x" is refused, since an x must be
  // followed by a height.
  const auto w = parse_whole(text.substr(0, x), 1, kMaxPixels);
  if (!w) throw UsageError(expected);
  SizeSetting s{static_cast<int>(*w), std::nullopt};
  if (x != std::string_view::npos) {
    const auto h = parse_whole(text.substr(x + 1), 1, kMaxPixels);
    if (!h) throw UsageError(expected);
    s.height = static_cast<int>(*h);
  }
  return s;
}

}  // namespace bench
