// The value syntaxes of the command line and the panel configuration: --set, --sweep and --size.
#include "core/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/bench.h"

namespace {

TEST(Settings, SweepFromTo) {
  const auto s = bench::parse_sweep("0x93=-10:30");
  EXPECT_EQ(s.token, 147u);
  EXPECT_EQ(s.at(1, 5), -10);
  // Frames count from 1 and the end points are both reached, so five frames make four equal steps:
  // the third is -10 + 40 * 2/4 = 10.
  EXPECT_EQ(s.at(3, 5), 10);
  EXPECT_EQ(s.at(5, 5), 30);
  // With a single frame there are no steps to divide the range by, so this case can't come from
  // the same formula.
  EXPECT_EQ(s.at(1, 1), -10) << "one frame shows the start";
  // Both ends are required and must be numbers; nan is refused here although a plain setting takes
  // it.
  for (const char* bad : {"147=0", "147=:5", "x=0:1", "147=0:nan", "147=0:1:2", "147"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(bench::parse_sweep(bad), bench::UsageError);
  }
}

TEST(Settings, TokenEqualsNumber) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t token;
    double value;
  };
  // 4294967296 is 2^32, one past the largest 32-bit token. Infinity must be spelled out: 1e999
  // overflows a double and is refused. The spelling of nan is case-sensitive.
  const Case cases[] = {
      {"148=20108", true, 148, 20108},
      {"0x93=-1.5", true, 147, -1.5},
      {"5=1e3", true, 5, 1000},
      {"148", false, 0, 0},
      {"=3", false, 0, 0},
      {"a=3", false, 0, 0},
      {"148=", false, 0, 0},
      {"148=3x", false, 0, 0},
      {"-1=3", false, 0, 0},
      {"4294967296=1", false, 0, 0},
      // What a variable may hold, as a script's set and the page take it.
      {"148=inf", true, 148, std::numeric_limits<double>::infinity()},
      {"148=-inf", true, 148, -std::numeric_limits<double>::infinity()},
      {"148=NaN", false, 0, 0},
      {"148=1e999", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.ok) {
      EXPECT_THROW(bench::parse_setting(c.text), bench::UsageError);
      continue;
    }
    const auto s = bench::parse_setting(c.text);
    EXPECT_EQ(s.token, c.token);
    EXPECT_EQ(s.value, c.value);
  }
  // Kept out of the table because NaN never equals itself, so EXPECT_EQ would fail on it.
  EXPECT_TRUE(std::isnan(bench::parse_setting("148=nan").value));
}

TEST(Settings, SizeIsWidthOrWidthByHeight) {
  struct Case {
    const char* text;
    bool ok;
    int width;
    // Empty when the text gives only a width; the comparison below tells that apart from a height
    // of 0.
    std::optional<int> height;
  };
  const Case cases[] = {
      {"122", true, 122, {}}, {"20x30", true, 20, 30}, {"20X30", true, 20, 30},
      {"0", false, 0, {}},    {"-5", false, 0, {}},    {"20x", false, 0, {}},
      {"x20", false, 0, {}},  {"ax3", false, 0, {}},   {"3y", false, 0, {}},
      {"", false, 0, {}},     {"99999", false, 0, {}}, {"2x3x4", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.ok) {
      EXPECT_THROW(bench::parse_size(c.text), bench::UsageError);
      continue;
    }
    const auto s = bench::parse_size(c.text);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
  }
}

}  // namespace
