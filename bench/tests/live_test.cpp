// The live panel behind serve, driven without HTTP: placing, clicking at panel points, the
// variables offered, the event log, faults, reloading and recording.
#include "live/live.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/bench.h"
#include "draw/draw.h"
#include "draw/files.h"
#include "tests/live_fixture.h"

namespace {

using namespace live_test;
using bench::LiveOptions;
using bench::LivePanel;

const bench::LiveVariable* find_var(const std::vector<bench::LiveVariable>& vars,
                                    std::uint32_t token) {
  auto it = std::find_if(vars.begin(), vars.end(), [&](auto& v) { return v.token == token; });
  return it == vars.end() ? nullptr : &*it;
}

// Pixels of a rectangle of the picture, to tell whether it changed.
std::vector<bench::Rgba> region(const bench::Canvas& c, int x, int y, int w, int h) {
  std::vector<bench::Rgba> out;
  for (int j = y; j < y + h; ++j)
    for (int i = x; i < x + w; ++i) out.push_back(c.at(i, j));
  return out;
}

// A gauge drawn on its own after one frame, its variables unset.
bench::Canvas drawn_alone(const fs::path& module, const std::string& name) {
  host::Simulator sim;
  host::Gauge& g = sim.load(module).gauge(name);
  g.place();
  g.frame();
  return bench::draw_gauge(sim, g, false);
}

TEST(LivePanel, OffersEveryVariableWithTheGaugesThatUseItAndTheirRecordsRanges) {
  Scratch s;
  LivePanel panel(options(s.write("panel.cfg", kExample)));
  panel.frame();
  const auto vars = panel.variables();
  struct Expected {
    std::uint32_t token;
    std::vector<std::string> gauges;
    std::optional<double> min, max;
  };
  const Expected table[] = {
      {147, {"heatgauge"}, 0, 11700},                           // the needle's calibration values
      {326, {"Bomb Bay Doors"}, 0, 1},                          // the lamp's two images
      {13, {"togglebank"}, 0, 1},                               // a switch's two images
      {10, {"togglebank", "Variable_Spoiler_AutoSlat"}, 0, 1},  // looked up while running
      {61, {"97kt_Spoiler_AutoSlat", "Variable_Spoiler_AutoSlat"}, {}, {}},  // a callback maps it
  };
  for (const auto& e : table) {
    SCOPED_TRACE(e.token);
    const auto* v = find_var(vars, e.token);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->gauges, e.gauges);
    EXPECT_EQ(v->min, e.min);
    EXPECT_EQ(v->max, e.max);
  }
  // A slider's full scale carries its pointer over the plate: it covers the gauge's clamp.
  const auto* oil = find_var(vars, 148);
  ASSERT_NE(oil, nullptr);
  EXPECT_EQ(oil->gauges, (std::vector<std::string>{"lubegauge", "tankgauge"}));
  ASSERT_TRUE(oil->max.has_value());
  EXPECT_GE(*oil->max, 80432);
}

TEST(LivePanel, ClickReachesTheAreaUnderThePointOfAScaledGaugeAndTheRuleMovesTheLever) {
  Scratch s;
  LivePanel panel(options(s.write("panel.cfg", kExample), s.write("rules.gbs", kRules)));
  panel.frame();
  const auto before  = region(panel.picture(false), 10, 165, 270, 75);
  const auto version = panel.picture_version();

  // The gauge is drawn at half size: panel pixel (15, 40) of it samples background (31, 81),
  // on the pitot switch.
  const auto seen  = panel.events_after(0).last_seq;
  const auto click = panel.click(10 + 15, 165 + 40);
  ASSERT_EQ(click.gauge, "togglebank");
  EXPECT_EQ(click.x, 31);
  EXPECT_EQ(click.y, 81);
  const auto page = panel.events_after(seen);
  ASSERT_EQ(page.lines.size(), 1u);
  EXPECT_EQ(page.lines[0].id, 0x10142u);
  EXPECT_EQ(page.lines[0].gauge, "togglebank");
  EXPECT_EQ(page.lines[0].frame, 1u);
  EXPECT_EQ(panel.var(13), 1);

  panel.frame();
  EXPECT_NE(panel.picture_version(), version);
  EXPECT_NE(region(panel.picture(false), 10, 165, 270, 75), before);
}

TEST(LivePanel, ClicksOutsideAreasOrOnInvisibleGaugesGoNowhereElse) {
  Scratch s;
  LivePanel panel(options(s.write("panel.cfg", kExample), s.write("rules.gbs", kRules)));
  // Between the switches, and off every gauge: nothing is hit, nothing is sent.
  for (auto [x, y] : {std::pair{10 + 50, 165 + 40}, std::pair{555, 325}}) {
    EXPECT_FALSE(panel.click(x, y).gauge.has_value());
  }
  // The invisible speed gate placed over the lamp has no areas: the lamp takes the click.
  EXPECT_EQ(panel.click(330 + 50, 30 + 50).gauge, "Bomb Bay Doors");
  const auto page = panel.events_after(0);
  ASSERT_EQ(page.lines.size(), 1u);
  EXPECT_EQ(page.lines[0].id, 0x10035u);
}

TEST(LivePanel, ClickAreasAreGivenOnThePanelThroughThePlacementsScale) {
  Scratch s;
  LivePanel panel(options(s.write("panel.cfg", kExample)));
  const auto& gauges = panel.gauges();
  auto bank =
      std::find_if(gauges.begin(), gauges.end(), [](auto& g) { return g.name == "togglebank"; });
  ASSERT_NE(bank, gauges.end());
  ASSERT_EQ(bank->areas.size(), 4u);
  EXPECT_EQ(bank->width, 270);
  for (const auto& a : bank->areas) {
    EXPECT_GE(a.x, 10);
    EXPECT_LE(a.x + a.width, 10 + 270);
    EXPECT_GE(a.y, 165);
    EXPECT_EQ(a.cursor, CURSOR_HAND);
  }
}

// The same gauge twice, as on twin-engine panels: two instances, each with its click area at
// its own place.
TEST(LivePanel, TheSameGaugeTwiceIsTwoInstances) {
  Scratch s;
  LivePanel panel(
      options(s.write("panel.cfg", window("gauge00=baydoors!Bomb Bay Doors, 0, 0\n"
                                          "gauge01=baydoors!Bomb Bay Doors, 100, 0\n"))));
  const auto& gauges = panel.gauges();
  ASSERT_EQ(gauges.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(gauges[k].fault, "");
    ASSERT_EQ(gauges[k].areas.size(), 1u);
    EXPECT_GE(gauges[k].areas[0].x, static_cast<int>(100 * k));
    EXPECT_LT(gauges[k].areas[0].x, static_cast<int>(100 * k + 51));
  }
}

TEST(LivePanel, RepeatedFramesFoldIntoOneLinePerEventWithEverySequenceNumberAccounted) {
  Scratch s;
  LivePanel panel(options(s.write("panel.cfg", window("gauge00=broken!flood, 0, 0\n"))));
  for (int k = 0; k < 5; ++k) panel.frame();
  auto page = panel.events_after(0, 100000);
  ASSERT_EQ(page.lines.size(), 1000u);
  EXPECT_EQ(page.last_seq, 5000u);
  for (std::size_t k = 0; k < page.lines.size(); ++k) {
    EXPECT_EQ(page.lines[k].value, k);
    EXPECT_EQ(page.lines[k].repeats, 5u);
  }
  EXPECT_EQ(page.lines.back().last_seq, 5000u);
  EXPECT_EQ(page.lines.back().last_frame, 5u);

  // A page that has everything up to a point gets the folded lines that grew since.
  panel.frame();
  page = panel.events_after(5000, 100000);
  ASSERT_EQ(page.lines.size(), 1000u);
  EXPECT_EQ(page.lines.front().repeats, 6u);
  // Paging: a bounded answer says there is more.
  page = panel.events_after(0, 10);
  EXPECT_EQ(page.lines.size(), 10u);
  EXPECT_TRUE(page.more);
}

TEST(LivePanel, ALogThatOutgrowsItsBoundSaysHowManyEventsItNoLongerHolds) {
  Scratch s;
  LivePanel panel(
      options(s.write("panel.cfg", window("gauge00=broken!flood, 0, 0\n"
                                          "gauge01=baydoors!Bomb Bay Doors, 100, 0\n"))));
  // A click between frames keeps each frame's thousand events from folding.
  const int frames = static_cast<int>(LivePanel::kMaxLogLines / 1001) + 3;
  for (int k = 0; k < frames; ++k) {
    panel.frame();
    panel.click(125, 25);
  }
  const auto all = panel.events_after(0, 1'000'000);
  ASSERT_GT(all.lost, 0u);
  // What is held starts right after what was lost, and runs without a gap to the newest.
  EXPECT_EQ(all.lines.front().first_seq, all.lost + 1);
  std::uint64_t expected = all.lost + 1;
  for (const auto& l : all.lines) {
    ASSERT_EQ(l.first_seq, expected);
    expected = l.last_seq + 1;
  }
  EXPECT_EQ(expected - 1, all.last_seq);
  EXPECT_EQ(all.last_seq, static_cast<std::uint64_t>(frames) * 1001);
  // A page that kept up loses nothing.
  EXPECT_EQ(panel.events_after(all.last_seq - 10).lost, 0u);
}

TEST(LivePanel, AFaultingGaugeIsMarkedAndTheOthersKeepRunning) {
  for (const char* name : {"null_callback", "runaway", "endless_mouse", "missing_bitmap"}) {
    SCOPED_TRACE(name);
    Scratch s;
    LivePanel panel(
        options(s.write("panel.cfg", window(std::string("gauge00=broken!") + name +
                                            ", 0, 0\ngauge01=baydoors!Bomb Bay Doors, 100, 0\n"))));
    panel.frame();
    panel.frame();
    ASSERT_EQ(panel.gauges().size(), 2u);
    EXPECT_NE(panel.gauges()[0].fault, "");
    EXPECT_NE(panel.gauges()[0].fault.find(name), std::string::npos) << panel.gauges()[0].fault;
    EXPECT_EQ(panel.gauges()[1].fault, "");
    EXPECT_EQ(panel.click(125, 25).gauge, "Bomb Bay Doors");
    EXPECT_EQ(panel.frame_count(), 2u);
    // The picture still shows the healthy lamp at its place, as it draws on its own.
    const bench::Canvas lamp     = drawn_alone(kDist / "baydoors.gau", "Bomb Bay Doors");
    const bench::Canvas& picture = panel.picture(false);
    int compared                 = 0;
    for (int y = 0; y < lamp.height; ++y) {
      for (int x = 0; x < lamp.width; ++x) {
        if (lamp.at(x, y).a == 0) continue;
        ASSERT_EQ(picture.at(100 + x, y), lamp.at(x, y)) << x << "," << y;
        ++compared;
      }
    }
    EXPECT_GT(compared, lamp.width * lamp.height / 2);
  }
}

// Clicks are not frames: two clicks that send the same event stay two lines, whether a frame
// ran between them or not.
TEST(LivePanel, RepeatedClicksStayALineEach) {
  Scratch s;
  LivePanel panel(options(s.write("panel.cfg", window("gauge00=baydoors!Bomb Bay Doors, 0, 0\n"))));
  panel.frame();
  panel.click(25, 25);
  panel.click(25, 25);
  panel.frame();
  panel.click(25, 25);
  panel.frame();
  panel.click(25, 25);
  const auto page = panel.events_after(0);
  ASSERT_EQ(page.lines.size(), 4u);
  for (const auto& line : page.lines) {
    EXPECT_EQ(line.id, 0x10035u);
    EXPECT_EQ(line.repeats, 1u);
  }
  EXPECT_EQ(page.last_seq, 4u);
}

TEST(LivePanel, ReloadsAChangedConfigurationKeepingTheValues) {
  Scratch s;
  s.copy(kDist / "baydoors.gau");
  const fs::path cfg = s.write("panel.cfg", window("gauge00=baydoors!Bomb Bay Doors, 0, 0\n"));
  LivePanel panel(options(cfg));
  panel.set_var(326, 1);
  EXPECT_FALSE(panel.reload_if_changed());

  s.write("panel.cfg", window("gauge00=baydoors!Bomb Bay Doors, 40, 0\n", "200,100"));
  fs::last_write_time(cfg, fs::last_write_time(cfg) + std::chrono::seconds(2));
  // The change is taken once it has held still for one look.
  EXPECT_FALSE(panel.reload_if_changed());
  EXPECT_TRUE(panel.reload_if_changed());
  EXPECT_EQ(panel.reload_error(), "");
  EXPECT_EQ(panel.reloads(), 1u);
  EXPECT_EQ(panel.width(), 200);
  EXPECT_EQ(panel.gauges()[0].placement.x, 40);
  EXPECT_EQ(panel.var(326), 1);
  panel.frame();
  EXPECT_EQ(panel.click(65, 25).gauge, "Bomb Bay Doors");
}

TEST(LivePanel, AModuleThatNoLongerLoadsLeavesTheLastGoodPanel) {
  Scratch s;
  const fs::path module = s.copy(kDist / "baydoors.gau");
  LivePanel panel(options(s.write("panel.cfg", window("gauge00=baydoors!Bomb Bay Doors, 0, 0\n"))));
  s.write("baydoors.gau", "not a module");
  panel.reload();
  EXPECT_NE(panel.reload_error().find("baydoors.gau"), std::string::npos) << panel.reload_error();
  EXPECT_EQ(panel.reloads(), 0u);
  panel.frame();
  EXPECT_EQ(panel.click(25, 25).gauge, "Bomb Bay Doors");

  // Rebuilt: the next reload takes it and clears the error.
  s.copy(kDist / "baydoors.gau");
  panel.reload();
  EXPECT_EQ(panel.reload_error(), "");
  EXPECT_EQ(panel.reloads(), 1u);
}

TEST(LivePanel, ScriptSettingsAndRulesApplyAndOtherLinesAreLeftOut) {
  Scratch s;
  const auto script = s.write("rules.gbs",
                              "set 147 2340\non event 0x10035 set 326 value\n"
                              "place baydoors.gau!Bomb Bay Doors, 0, 0\nframes 3\n");
  LivePanel panel(options(s.write("panel.cfg", kExample), script));
  EXPECT_EQ(panel.var(147), 2340);
  panel.set_var(326, 7);
  panel.click(330 + 50, 30 + 50);
  EXPECT_EQ(panel.var(326), 0);  // the event's value, 0
  EXPECT_EQ(panel.frame_count(), 0u);
}

// A target, configuration or script that cannot be read is a UsageError; one gauge that cannot
// be had leaves nothing to serve, a Failure. (A gauge of a panel that cannot be had is marked.)
TEST(LivePanel, BadTargetsAreErrorsNamingTheInput) {
  Scratch s;
  const struct {
    std::string target;
    std::string config;
    std::string script;
    std::string names;
    bool usage = true;
  } table[] = {
      {"missing.cfg", "", "", "missing.cfg"},
      {"panel.cfg", "[Window00]\ngauge00=baydoors!Bomb Bay Doors, 0, 0\n", "", "size_mm"},
      {"panel.cfg", window(""), "bogus line\n", "rules.gbs:1"},
      {"nosuch.gau!gauge", "", "", "nosuch.gau", false},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.target + " " + t.config);
    if (!t.config.empty()) s.write("panel.cfg", t.config);
    LiveOptions o = options(s.dir() / t.target);
    if (!t.script.empty()) o.script = s.write("rules.gbs", t.script).string();
    try {
      LivePanel panel(o);
      ADD_FAILURE() << "no error";
    } catch (const bench::UsageError& e) {
      EXPECT_TRUE(t.usage);
      EXPECT_NE(std::string(e.what()).find(t.names), std::string::npos) << e.what();
    } catch (const bench::Failure& e) {
      EXPECT_FALSE(t.usage);
      EXPECT_NE(std::string(e.what()).find(t.names), std::string::npos) << e.what();
    }
  }
}

TEST(LivePanel, OneGaugeIsAWindowOfItsOwnSize) {
  LiveOptions o;
  o.target = (kDist / "heatgauge.gau").string() + "!heatgauge";
  LivePanel panel(o);
  EXPECT_EQ(panel.width(), 61);
  EXPECT_EQ(panel.height(), 61);
  panel.set_var(147, 11700);
  panel.frame();
  EXPECT_EQ(panel.picture(false).width, 61);
}

// Gauges that overlap are drawn in the order they are placed, the later over the earlier: by the
// live panel and by the panel command alike.
TEST(LivePanel, OverlappingGaugesAreDrawnInTheOrderOfTheirPlacement) {
  Scratch s;
  const fs::path config = s.write("panel.cfg", window("gauge00=baydoors!Bomb Bay Doors, 0, 0, 100\n"
                                                      "gauge01=heatgauge!heatgauge, 20, 20\n",
                                                      "120,100"));
  LiveOptions alone_options;
  alone_options.target = (kDist / "heatgauge.gau").string() + "!heatgauge";
  LivePanel alone_panel(alone_options);
  alone_panel.frame();
  const bench::Canvas alone = alone_panel.picture(false);
  LivePanel panel(options(config));
  panel.frame();
  const fs::path png        = s.dir() / "panel.png";
  const std::string command = std::string(GAUGEBENCH) + " panel '" + config.string() +
                              "' --modules '" + kDist.string() + "' -o '" + png.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const struct {
    const char* what;
    bench::Canvas picture;
  } pictures[] = {{"live", panel.picture(false)}, {"panel", bench::read_png(png)}};
  for (const auto& p : pictures) {
    SCOPED_TRACE(p.what);
    int opaque = 0;
    for (int y = 0; y < alone.height; ++y) {
      for (int x = 0; x < alone.width; ++x) {
        if (alone.at(x, y).a != 255) continue;
        ++opaque;
        ASSERT_EQ(p.picture.at(20 + x, 20 + y), alone.at(x, y)) << x << "," << y;
      }
    }
    EXPECT_GT(opaque, 1000);
  }
}

TEST(LivePanel, ARecordingReplaysAsAPassingBenchScript) {
  Scratch s;
  LivePanel panel(options(s.write("panel.cfg", kExample), s.write("rules.gbs", kRules)));
  panel.set_var(61, 150);
  for (int k = 0; k < 3; ++k) panel.frame();
  panel.start_recording();
  panel.click(330 + 50, 30 + 50);  // the doors open
  panel.frame();
  panel.set_var(147, 2340);
  panel.frame();
  panel.frame();
  panel.click(10 + 15, 165 + 40);  // pitot heat on
  const std::string script = panel.stop_recording();
  EXPECT_FALSE(panel.recording());
  for (const char* line :
       {"place baydoors.gau!Bomb Bay Doors, 330, 30, 102\n",
        "place speedgate.gau!Variable_Spoiler_AutoSlat, 450, 10, 42, 54, 0\n",  // stretched
        "on event 0x10035 toggle 326\n", "set 61 150\n",
        "click 25,25 @ Bomb Bay Doors\nexpect event 0x10035 0\n", "frames 1\n", "set 147 2340\n",
        "frames 2\nclick 31,81 @ togglebank\n", "expect shown 1 1 @ Bomb Bay Doors\n",
        "expect shown 1 2340 @ heatgauge\n"}) {
    EXPECT_NE(script.find(line), std::string::npos) << line << " not in:\n" << script;
  }
  const fs::path file       = s.write("recorded.gbs", script);
  const std::string command = std::string(GAUGEBENCH) + " run '" + file.string() + "' --modules '" +
                              kDist.string() + "' >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << script;
  // The replay checks what it recorded: a changed expectation fails it.
  std::string wrong = script;
  wrong.replace(wrong.find("expect shown 1 2340 @ heatgauge"), 31,
                "expect shown 1 2341 @ heatgauge");
  s.write("recorded.gbs", wrong);
  EXPECT_NE(std::system((command + " 2>/dev/null").c_str()), 0);
}

// Record restarts the panel, so that a gauge that keeps state between frames (the runtime
// fixture's frame counter, element 4) replays what the page showed: frames run before Record are
// not in the script, and the count starts again with them left out.
TEST(LivePanel, ARecordingOfAGaugeThatKeepsStateReplays) {
  Scratch s;
  LiveOptions o;
  o.target      = (kFixtures / "runtime.gau").string() + "!runtime";
  o.module_dirs = {kFixtures.string()};
  LivePanel panel(o);
  for (int k = 0; k < 5; ++k) panel.frame();
  panel.start_recording();
  for (int k = 0; k < 3; ++k) panel.frame();
  const std::string script = panel.stop_recording();
  EXPECT_NE(script.find("expect shown 4 4 @ runtime\n"), std::string::npos) << script;
  const fs::path file       = s.write("recorded.gbs", script);
  const std::string command = std::string(GAUGEBENCH) + " run '" + file.string() + "' --modules '" +
                              kFixtures.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << script;
}

// A line a gauge logs is in the event log with the gauge and the frame it ran.
TEST(LivePanel, LoggedLinesJoinTheEventLog) {
  LiveOptions o;
  o.target      = (kFixtures / "runtime.gau").string() + "!runtime";
  o.module_dirs = {kFixtures.string()};
  LivePanel panel(o);
  const auto seen = panel.events_after(0).last_seq;
  panel.frame();
  panel.frame();
  const auto page = panel.events_after(seen);
  ASSERT_EQ(page.lines.size(), 2u);
  ASSERT_EQ(page.lines[0].text.rfind("frame ", 0), 0u) << page.lines[0].text;
  const int n = std::stoi(page.lines[0].text.substr(6));  // frames the gauge has run
  EXPECT_EQ(page.lines[0].gauge, "runtime");
  EXPECT_EQ(page.lines[0].frame, static_cast<std::uint64_t>(n));
  EXPECT_EQ(page.lines[1].text, "frame " + std::to_string(n + 1));
  EXPECT_EQ(page.lines[1].frame, page.lines[0].frame + 1);
}

}  // namespace
