// gaugebench run as a subprocess on the test fixtures: scripts that place gauges, click, set,
// answer events with rules, expect what is shown and sent, and render; and broken gauges
// reported, not crashed on, by run and the other commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "draw/draw.h"
#include "draw/files.h"
#include "tests/bench_fixture.h"

namespace {

using namespace bench_fixture;

TEST_F(Bench, ThousandEventsFromOneCallbackArriveInOrder) {
  auto r =
      script("place broken.gau!flood, 0, 0\nframe\nexpect events 1000 0x11000\nexpect no event\n");
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 1001u);
  for (int k = 0; k < 1000; ++k) {
    ASSERT_EQ(out[static_cast<std::size_t>(k)], "event 0x11000 (69632) value " + std::to_string(k));
  }
  // Expectations consume the log in order: value 999 is last, so nothing follows it.
  r = script(
      "place broken.gau!flood, 0, 0\nframe\nexpect event 0x11000 999\nexpect event 0x11000 0\n");
  EXPECT_EQ(r.code, 1);
  expect_one_line_error(r, where(4) + "expected event 0x11000 value 0 but got no events");
  r = script("place broken.gau!flood, 0, 0\nframes 2\nexpect events 1999\n");
  EXPECT_EQ(r.code, 1);
  expect_one_line_error(r, where(3) + "expected 1999 events but got 2000: 0x11000=0, 0x11000=1");
}

TEST_F(Bench, ScriptRulesExpectationsAndFailures) {
  // The 610 fixture's click sends 0x11111 with value 7; its icon shows variable 5, its slider
  // half of variable 6.
  const std::string head = "place fixture.gau!fixture610, 0, 0\non event 0x11111 add 5 value\n";
  auto r                 = script(head +
                                  "click 3,4\nexpect var 5 7\nframe\nexpect shown 1 7\nclick 3,4\nexpect var 5 14\n"
                                                  "set 6 9\nframe\nexpect shown 2 4.5\nexpect events 2\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("event 0x11111 (69905) value 7\nclick 3,4 on \"fixture610\": mouse function "
                       "returned 0\n"),
            std::string::npos)
      << r.out;

  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"click 3,4\nexpect var 5 8", 1,
       where(4) + "expected variable 5 = 8 (within 1e-06) but it is 7"},
      {"frame\nexpect shown 1 1 ~ 0.5", 1,
       where(4) + "expected element 1 to show 1 (within 0.5) but it shows 0"},
      {"expect shown 1 0", 1, where(3) + "expected element 1 to show 0 but it shows no value yet"},
      {"expect shown 9 0", 2, where(3) + "gauge \"fixture610\" has elements 0 to 2"},
      {"click 3,4\nexpect no event 0x11111", 1,
       where(4) + "expected no event 0x11111 but got 0x11111=7"},
      {"click 50,50\nexpect event 0x11111", 1,
       where(4) + "expected event 0x11111 but got no events"},
      {"click 1,1 @ other", 2, where(3) + "no placed gauge \"other\"; placed are \"fixture610\""},
      // A gauge that cannot be had is reported, the rest run, and the run fails.
      {"place absent.gau!x, 0, 0", 1,
       where(3) + "gauge \"x\": module 'absent.gau' not found; looked in "},
      {"place fixture.gau!x, 0, 0", 1, where(3) + "fixture.gau: no gauge named \"x\""},
      {"kill\nexpect shown 1 0", 1,
       where(4) + "expected element 1 to show 0 but gauge \"fixture610\" is killed"},
      {"frames 1\nbogus", 2, where(4) + "expected a command"},
      {"kill\nclick 3,4", 2, where(4) + "gauge \"fixture610\" was killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    r = script(head + c.body + "\n");
    EXPECT_EQ(r.code, c.code);
    expect_one_line_error(r, c.message);
  }
  r = script("click 1,1\n");
  EXPECT_EQ(r.code, 2);
  expect_one_line_error(r, where(1) + "no gauge is placed yet");
}

// Placing a gauge again makes a further instance with its own click areas, named NAME#2 for @.
// Killing the first leaves the second's areas in place.
TEST_F(Bench, ScriptPlacesTwinInstances) {
  auto r = script(
      "place fixture.gau!fixture610, 0, 0\n"
      "place fixture.gau!fixture610, 50, 0\n"
      "on event 0x11111 add 5 value\n"
      "kill @ fixture610\n"
      "click 3,4 @ fixture610#2\n"
      "expect event 0x11111 7\n"
      "frame\n"
      "expect shown 1 7 @ fixture610#2\n"
      "expect shown 1 7 @ fixture610\n");
  EXPECT_EQ(r.code, 1);
  expect_one_line_error(
      r, where(9) + "expected element 1 to show 7 but gauge \"fixture610\" is killed");
  EXPECT_NE(r.out.find("click 3,4 on \"fixture610#2\": mouse function returned 0"),
            std::string::npos)
      << r.out;
}

// The script file as people give it: from standard input, with a byte-order mark, or by mistake
// a folder.
TEST_F(Bench, ScriptSources) {
  std::ofstream(dir_ / "bom.gbs", std::ios::binary)
      << "\xEF\xBB\xBFplace fixture.gau!fixture610, 0, 0\nframe\nexpect shown 1 0\n";
  auto r = run({"run", (dir_ / "bom.gbs").string(), "--modules", kFixtures.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string cmd =
      std::string("cd ") + quote(kFixtures.string()) + " && printf " +
      quote("place fixture.gau!fixture610, 0, 0\\nset 5 1\\nframe\\nexpect shown 1 2\\n") + " | " +
      quote(GAUGEBENCH) + " run - 2>" + quote((dir_ / "err").string());
  const int status = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(slurp(dir_ / "err").find("(standard input):4: expected element 1 to show 2"),
            std::string::npos)
      << slurp(dir_ / "err");
  r = run({"run", dir_.string()});
  EXPECT_EQ(r.code, 2);
  expect_one_line_error(r, "is a folder; expected a bench script file");
}

TEST_F(Bench, ToggleRuleLightsTheLampOnTheNextFrame) {
  auto r = script(
      "place fixture.gau!fixture610, 0, 0\n"
      "on event 0x11111 toggle 5\n"
      "frame\n"
      "expect shown 1 0\n"
      "click 3,4\n"
      "expect shown 1 0\n"
      "frame\n"
      "expect shown 1 1\n"
      "click 3,4\n"
      "frame\n"
      "expect shown 1 0\n"
      "expect var 5 0\n");
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(Bench, RenderWritesThePlacedGauges) {
  auto png = dir_ / "two.png";
  auto r   = script(
        "place fixture.gau!fixture610, 0, 0\nplace fixture.gau!fixture700, 50, 10\nframe\nrender " +
        png.string() + "\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("rendered " + png.string() + " (90x30)"), std::string::npos) << r.out;
  // Each gauge at its place, as it draws on its own; nothing drawn elsewhere.
  const bench::Canvas picture = bench::read_png(png);
  ASSERT_EQ(picture.width, 90);
  ASSERT_EQ(picture.height, 30);
  std::vector<bool> covered(90 * 30, false);
  for (auto [name, x0, y0] : {std::tuple{"fixture610", 0, 0}, std::tuple{"fixture700", 50, 10}}) {
    SCOPED_TRACE(name);
    host::Simulator sim;
    host::Gauge& g = sim.load(kFixtures / "fixture.gau").gauge(name);
    g.place();
    g.frame();
    const bench::Canvas alone = bench::draw_gauge(sim, g, false);
    for (int y = 0; y < alone.height; ++y) {
      for (int x = 0; x < alone.width; ++x) {
        ASSERT_EQ(picture.at(x0 + x, y0 + y), alone.at(x, y)) << x << "," << y;
        covered[static_cast<std::size_t>((y0 + y) * 90 + x0 + x)] = true;
      }
    }
  }
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 90; ++x) {
      if (!covered[static_cast<std::size_t>(y * 90 + x)]) {
        ASSERT_EQ(picture.at(x, y).a, 0) << x << "," << y;
      }
    }
  }
}

// A variable's value is read one way by a script's set and by --set (and by the page, in
// serve_test.py): NaN is taken. A NaN airspeed takes the slat gauge's at-or-below branch; the
// needle dial shows a NaN at the start of its scale.
TEST_F(Bench, NanIsTakenAlikeByAScriptAndSet) {
  const std::string dist = GAUGE_DIST_DIR;
  std::ofstream(dir_ / "nan.gbs") << "place speedgate.gau!97kt_Spoiler_AutoSlat, 0, 0\nset 61 nan\n"
                                     "frame\nexpect event 0x10210 1\n";
  auto r = run({"run", (dir_ / "nan.gbs").string(), "--modules", dist});
  EXPECT_EQ(r.code, 0) << r.err;
  auto picture = [&](const std::string& value) {
    const auto png = (dir_ / (value + ".png")).string();
    const auto r =
        run({"render", dist + "/heatgauge.gau!heatgauge", "--set", "147=" + value, "-o", png});
    EXPECT_EQ(r.code, 0) << value << ": " << r.err;
    return slurp(png);
  };
  const std::string at_nan = picture("nan");
  EXPECT_FALSE(at_nan.empty());
  EXPECT_EQ(at_nan, picture("0"));
  EXPECT_NE(at_nan, picture("5000"));
}

// Each broken gauge, placed, run a frame and clicked: exit 1, one line naming the gauge, the
// routine or callback and the fault, or the missing record; nothing crashes.
TEST_F(Bench, BrokenModulesAreReportedNotCrashedOn) {
  struct Case {
    const char* gauge;
    int line;
    const char* message;
  };
  const Case cases[] = {
      {"null_callback", 2, "gauge \"null_callback\": element callback 0x"},
      {"unknown_type", 1, "gauge \"unknown_type\": element 0x"},
      {"endless_children", 1,
       "gauge \"endless_children\": more than 64 children without a null end"},
      {"missing_bitmap", 1, "gauge \"missing_bitmap\": broken.gau: has no bitmap resource 0x3000"},
      {"runaway", 2,
       "gauge \"runaway\": update routine did not return within 10000000 instructions"},
      {"endless_mouse", 3, "gauge \"endless_mouse\": mouse-area list 0x"},
      {"wild_needle", 1, "gauge \"wild_needle\": needle 0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gauge);
    auto r = script(std::string("place broken.gau!") + c.gauge + ", 0, 0\nframes 1\nclick 1,1\n");
    EXPECT_EQ(r.code, 1);
    expect_one_line_error(r, where(c.line) + c.message);
  }
  auto r = script("place broken.gau!null_callback, 0, 0\nframe\n");
  EXPECT_NE(r.err.find("faulted at eip 0x"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("access violation: read of unmapped memory at 0x00000000"),
            std::string::npos)
      << r.err;
  r = script("place broken.gau!unknown_type, 0, 0\n");
  EXPECT_NE(r.err.find("has type 7; expected 0, 1, 3 or 4"), std::string::npos) << r.err;
  r = script("place broken.gau!wild_needle, 0, 0\n");
  EXPECT_NE(r.err.find("has a calibration table of 100000 points at 0x"), std::string::npos)
      << r.err;
  r = script("place broken.gau!endless_mouse, 0, 0\nclick 1,1\n");
  EXPECT_NE(r.err.find("has no end record within 256 entries"), std::string::npos) << r.err;

  // The same faults through the other commands.
  r = run({"click", module("broken.gau!endless_mouse"), "1,1"});
  EXPECT_EQ(r.code, 1);
  expect_one_line_error(r, "gauge \"endless_mouse\": mouse-area list");
  r = run({"inspect", module("broken.gau!missing_bitmap")});
  EXPECT_EQ(r.code, 1);
  expect_one_line_error(r, "has no bitmap resource 0x3000");
  r = run({"inspect", module("broken.gau!flood"), "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      nlohmann::json::parse(r.out)["gauges"][0]["elements"][1]["module"]["unknown_image_flags"],
      "0x100")
      << "flags the host does not know are reported";
  r = run({"list", module("badlinkage.gau")});
  EXPECT_EQ(r.code, 1);
  expect_one_line_error(r, "badlinkage.gau: gauge header 0 at 0x7ff00000 lies outside the image");
}

}  // namespace
