// The event lines serve prints of a live panel, driven without HTTP, with repeats folded; and
// the event log behind them: what folds, and what a reader that fell behind lost.
#include "live/event_echo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "live/event_log.h"
#include "live/live.h"
#include "tests/live_fixture.h"

namespace {

using namespace live_test;
using bench::LivePanel;

// What the log keeps of a run of events: a frame that sends just what the frame before it sent
// folds into its lines; a click never folds, nor a frame into a click.
TEST(EventLog, OnlyAFrameThatRepeatsTheFrameBeforeFolds) {
  struct Batch {
    bool is_frame;
    std::uint32_t id;
  };
  const struct {
    const char* what;
    std::vector<Batch> batches;
    std::vector<std::uint64_t> repeats;  // of each line
  } cases[] = {
      {"frame, same frame", {{true, 1}, {true, 1}}, {2}},
      {"frame, other frame", {{true, 1}, {true, 2}}, {1, 1}},
      {"frame, click with the frame's events", {{true, 1}, {false, 1}}, {1, 1}},
      {"click, frame with the click's events", {{false, 1}, {true, 1}}, {1, 1}},
      {"click, same click", {{false, 1}, {false, 1}}, {1, 1}},
      {"three frames alike", {{true, 1}, {true, 1}, {true, 1}}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bench::EventLog log;
    std::uint64_t frame = 1;
    for (const auto& b : c.batches) {
      log.add(0x10000 + b.id, 0, "g", frame++);
      log.end_batch(b.is_frame);
    }
    std::vector<std::uint64_t> repeats;
    for (const auto& l : log.after(0, 100).lines) repeats.push_back(l.repeats);
    EXPECT_EQ(repeats, c.repeats);
  }
}

// A reader that asks for events the log no longer holds is told how many it lost, counting every
// event folded into an evicted line.
TEST(EventLog, CountsTheEventsOfEvictedLinesAsLost) {
  bench::EventLog log;
  for (std::uint64_t frame = 1; frame <= 3; ++frame) {  // one line, events 1-3
    log.add(0x10000, 0, "g", frame);
    log.end_batch(true);
  }
  for (std::uint32_t k = 0; k < bench::EventLog::kMaxLines; ++k) {  // pushes that line out
    log.add(0x10001, k, "g", 4);
    log.end_batch(false);
  }
  for (std::uint64_t seq : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(seq);
    EXPECT_EQ(log.after(seq, 1).lost, seq < 3 ? 3 - seq : 0);
  }
  EXPECT_EQ(log.after(3, 1).lines.front().first_seq, 4u);
}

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
