// What serve sends of a live panel, driven without HTTP: the boxes that changed and their
// encoding.
#include "live/dirty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "draw/draw.h"
#include "live/live.h"
#include "tests/live_fixture.h"

namespace {

using namespace live_test;
using bench::LivePanel;

TEST(DirtyBoxes, OverlappingBoxesMergeIntoTheirBoundsAndOthersStay) {
  using bench::Region;
  struct Case {
    const char* what;
    std::vector<Region> in, out;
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
  const std::vector<bench::Region> whole = {{0, 0, 560, 330}};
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
  EXPECT_EQ(boxes, (std::vector<bench::Region>{{10, 10, 122, 122}, {330, 30, 102, 102}}));
  bench::Canvas box;
  std::string text;
  for (const auto& b : boxes) {
    panel.draw(box, b, false);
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
    bench::Region box;
  } cases[] = {{147, {10, 10, 61, 61}}, {326, {100, 10, 50, 50}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    panel.set_var(c.token, 1000);
    panel.frame();
    EXPECT_EQ(tracker.changed(panel), std::vector<bench::Region>{c.box});
  }
}

}  // namespace
