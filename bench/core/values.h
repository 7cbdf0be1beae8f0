// The one grammar of values that the command line (--set, --sweep, --size, points), the
// script, the page and the HTTP API share, so that the same text means the same everywhere.
//
//   number  an optional sign, decimal digits with an optional fraction and exponent: "42",
//           "-2.5", "+.5", "1e3"; always finite.
//   value   what a variable is set to (--set, a script's set, the page, the HTTP API): a number,
//           or "nan", "inf" or "-inf", which a simulator's variable may hold and a gauge must
//           answer.
//   token   a 32-bit whole number, decimal or 0x-prefixed hexadecimal: "147", "0x93".
//   whole   an optional sign and decimal digits, within the range the place allows.
//   point   X,Y: two whole numbers, spaces allowed around each.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace bench {

std::optional<double> parse_number(std::string_view text);
std::optional<double> parse_value(std::string_view text);
// What parse_value takes, for messages.
inline constexpr const char* kValueExpected = "a value (a finite number, nan, inf or -inf)";
std::optional<std::uint32_t> parse_token(std::string_view text);
std::optional<long long> parse_whole(std::string_view text, long long lo, long long hi);

// Pixel sizes and window sizes: 1 to kMaxPixels.
inline constexpr int kMaxPixels = 16384;
// Panel and gauge coordinates stay well inside int, so sums of them cannot overflow.
inline constexpr int kMaxCoordinate = 1'000'000;

struct Point {
  int x = 0;
  int y = 0;
};
// Coordinates from -kMaxCoordinate to kMaxCoordinate.
std::optional<Point> parse_point(std::string_view text);

// `--set TOKEN=VALUE`.
struct VariableSetting {
  std::uint32_t token = 0;
  double value        = 0;
};
VariableSetting parse_setting(std::string_view text);

// `--sweep TOKEN=FROM:TO`: the variable moves from FROM on the first frame to TO on the last.
struct SweepSetting {
  std::uint32_t token = 0;
  double from         = 0;
  double to           = 0;
  // The value on frame `k` (1 to `frames`): FROM + (TO - FROM) * (k - 1) / (frames - 1).
  double at(int k, int frames) const;
};
SweepSetting parse_sweep(std::string_view text);

// The one order of --set and --sweep, in every command: each --set in the order given, then the
// sweep's value for frame `frame` of `frames`. So a sweep drives its variable on every frame, a
// --set of the same token included. `set_var(token, value)` sets one.
template <class SetVar>
void apply_settings(const std::vector<VariableSetting>& sets,
                    const std::optional<SweepSetting>& sweep, int frame, int frames,
                    SetVar&& set_var) {
  for (const VariableSetting& s : sets) set_var(s.token, s.value);
  if (sweep) set_var(sweep->token, sweep->at(frame, frames));
}

// `--size W[xH]`: positive pixel sizes up to kMaxPixels; H absent keeps the aspect ratio.
struct SizeSetting {
  int width = 0;
  std::optional<int> height;
};
SizeSetting parse_size(std::string_view text);

}  // namespace bench
