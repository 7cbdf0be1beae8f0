// The event lines serve prints of a live panel, driven without HTTP, with repeats folded.
#include "live/event_echo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "live/live.h"
#include "tests/live_fixture.h"

namespace {

using namespace live_test;
using bench::LivePanel;

TEST(EventEcho, RepeatsFoldIntoALineWhenTheyStartAndOneWithTheCountWhenTheyStop) {
  Scratch s;
  LivePanel panel(
      options(s.write("panel.cfg", window("gauge00=broken!flood, 0, 0\n"
                                          "gauge01=baydoors!Bomb Bay Doors, 100, 0\n"))));
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  bench::EventEcho echo(out);
  for (int k = 0; k < 5; ++k) {
    panel.frame();
    echo.update(panel);
  }
  panel.click(125, 25);  // the doors' event ends the run: the next frame starts new lines
  echo.update(panel);
  panel.frame();
  echo.update(panel);
  echo.finish();

  std::rewind(out);
  std::vector<std::string> lines;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, out)) lines.emplace_back(buffer);
  std::fclose(out);
  const auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](auto& l) { return l.find(text) != std::string::npos; });
  };
  // 6000 flood events and one click, in 4001 lines: each event of the first run as it is first
  // sent, when it starts repeating and when it stops; the click's; the last frame's, alone.
  EXPECT_EQ(lines.size(), 4001u);
  EXPECT_EQ(count("\" frame 1\n"), 1000);
  EXPECT_EQ(count("repeats every frame from frame 1\n"), 1000);
  EXPECT_EQ(count("sent 5 times, frames 1-5\n"), 1000);
  EXPECT_EQ(count("\" frame 6\n"), 1000);
  EXPECT_EQ(lines[0], "event 0x11000 (69632) value 0 gauge \"flood\" frame 1\n");
  EXPECT_EQ(count("event 0x10035 (65589) value 0 gauge \"Bomb Bay Doors\" frame 5\n"), 1);
}

}  // namespace
