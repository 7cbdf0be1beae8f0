// What serve sends of a live panel, driven without HTTP: the boxes that changed and their
// encoding, and the event lines it prints with repeats folded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dirty.h"
#include "draw.h"
#include "event_echo.h"
#include "event_log.h"
#include "live.h"
#include "live_fixture.h"

namespace {

using namespace live_test;
using bench::LivePanel;

TEST(DirtyBoxes, OverlappingBoxesMergeIntoTheirBoundsAndOthersStay) {
  using bench::Box;
  struct Case {
    const char* what;
    std::vector<Box> in, out;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"apart", {{0, 0, 10, 10}, {20, 0, 5, 5}}, {{0, 0, 10, 10}, {20, 0, 5, 5}}},
      {"touching edges do not overlap",
       {{0, 0, 10, 10}, {10, 0, 5, 5}},
       {{0, 0, 10, 10}, {10, 0, 5, 5}}},
      {"overlapping", {{0, 0, 10, 10}, {5, 5, 10, 10}}, {{0, 0, 15, 15}}},
      {"a chain through a merged box",
       {{0, 0, 10, 10}, {30, 0, 10, 10}, {8, 0, 24, 2}},
       {{0, 0, 40, 10}}},
      {"a merged box that reaches a third",
       {{0, 0, 4, 4}, {3, 3, 4, 4}, {0, 6, 2, 2}},
       {{0, 0, 7, 8}}},
      {"empty boxes dropped", {{0, 0, 0, 10}, {1, 1, 3, -1}, {2, 2, 1, 1}}, {{2, 2, 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bench::merge_boxes(c.in), c.out);
  }
}

// Standard base64 back to bytes.
std::vector<unsigned char> unbase64(const std::string& text) {
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> out;
  std::uint32_t acc = 0;
  int bits          = 0;
  for (char ch : text) {
    if (ch == '=') break;
    acc = (acc << 6) | static_cast<std::uint32_t>(digits.find(ch));
    if ((bits += 6) >= 8) out.push_back(static_cast<unsigned char>(acc >> (bits -= 8)));
  }
  return out;
}

TEST(DirtyBoxes, OnlyTheChangedGaugesBoxesGoOutAndRebuildThePicture) {
  Scratch s;
  const auto config = s.write("panel.cfg", kExample);
  const auto rules  = s.write("rules.gbs", kRules);
  LivePanel panel(options(config, rules));
  panel.frame();
  bench::DirtyTracker tracker;
  const std::vector<bench::Box> whole = {{0, 0, 560, 330}};
  EXPECT_EQ(tracker.changed(panel), whole);
  bench::Canvas page = panel.picture(false);  // what a page has
  panel.frame();
  EXPECT_TRUE(tracker.changed(panel).empty());

  // The needle moves and the doors open: the heat gauge's box, and the doors' box, which a
  // speed gauge placed over it shares.
  panel.set_var(147, 5000);
  panel.click(330 + 50, 30 + 50);
  panel.frame();
  const auto boxes = tracker.changed(panel);
  EXPECT_EQ(boxes, (std::vector<bench::Box>{{10, 10, 122, 122}, {330, 30, 102, 102}}));
  bench::Canvas box;
  std::string text;
  for (const auto& b : boxes) {
    panel.draw_region(box, b.x, b.y, b.width, b.height, false);
    bench::encode_box(box, text);
    const auto bytes = unbase64(text);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(b.width) * b.height * 4);
    for (int y = 0; y < b.height; ++y)
      std::memcpy(&page.at(b.x, y + b.y), &bytes[static_cast<std::size_t>(y) * b.width * 4],
                  static_cast<std::size_t>(b.width) * 4);
  }
  // The page, painted with just those boxes, is the picture a fresh panel draws.
  LivePanel fresh(options(config, rules));
  fresh.set_var(147, 5000);
  fresh.set_var(326, 1);
  fresh.frame();
  EXPECT_TRUE(page.pixels == fresh.picture(false).pixels);
  // Night is drawn apart: its picture differs, and a day picture drawn after it is the day's.
  EXPECT_TRUE(panel.picture(true).pixels != page.pixels);
  EXPECT_TRUE(panel.picture(false).pixels == page.pixels);

  // A reload sends the whole picture again.
  panel.reload();
  panel.frame();
  EXPECT_EQ(tracker.changed(panel), whole);
}

// Each gauge's own box goes out when it alone changes: the first gauge of a window and the last.
TEST(DirtyBoxes, AGaugeThatAloneChangedSendsItsBoxTheLastGaugeToo) {
  Scratch s;
  LivePanel panel(
      options(s.write("panel.cfg", window("gauge00=heatgauge!heatgauge, 10, 10\n"
                                          "gauge01=baydoors!Bomb Bay Doors, 100, 10, 50\n",
                                          "200,100"))));
  panel.frame();
  bench::DirtyTracker tracker;
  tracker.changed(panel);
  const struct {
    std::uint32_t token;
    bench::Box box;
  } cases[] = {{147, {10, 10, 61, 61}}, {326, {100, 10, 50, 50}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    panel.set_var(c.token, 1000);
    panel.frame();
    EXPECT_EQ(tracker.changed(panel), std::vector<bench::Box>{c.box});
  }
}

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
