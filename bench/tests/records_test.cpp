// gaugebench list, inspect, click and run as a subprocess, on the test fixtures: what they
// print, and the exit code and one-line message for every broken module and bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "draw.h"
#include "files.h"
#include "host.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = GAUGE_FIXTURE_DIR;

struct Result {
  int code;
  std::string out, err;
};

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::string slurp(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fmt_hex(std::uint32_t v) {
  std::ostringstream out;
  out << "0x" << std::hex << v;
  return out.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class Bench : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* m : {"fixture.gau", "broken.gau", "badlinkage.gau"}) {
      ASSERT_TRUE(fs::exists(kFixtures / m)) << (kFixtures / m) << " is not built";
    }
    dir_ =
        fs::temp_directory_path() / ("gaugebench-inspect-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  Result run(const std::vector<std::string>& args) {
    std::string cmd = quote(GAUGEBENCH);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " >" + quote((dir_ / "stdout").string()) + " 2>" + quote((dir_ / "stderr").string());
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir_ / "stdout"),
            slurp(dir_ / "stderr")};
  }
  // Runs a script written into the test's folder, with the fixtures on the module path.
  Result script(const std::string& text) {
    std::ofstream(dir_ / "s.gbs", std::ios::binary) << text;
    return run({"run", (dir_ / "s.gbs").string(), "--modules", kFixtures.string()});
  }
  std::string module(const char* name) const { return (kFixtures / name).string(); }
  std::string where(int line) const {
    return (dir_ / "s.gbs").string() + ":" + std::to_string(line) + ": ";
  }
  fs::path dir_;
};

// One line on stderr, starting "gaugebench: ".
void expect_one_line_error(const Result& r, const std::string& contains) {
  EXPECT_EQ(r.err.rfind("gaugebench: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(contains), std::string::npos) << r.err;
}

TEST_F(Bench, ListShowsEachGaugeSummary) {
  auto r = run({"list", module("fixture.gau!fixture610")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "fixture610: version 610, size_x_mm 40, background 40x20, elements 3, variables 5,6, "
            "looked up none, click areas 1\n");
  r = run({"list", module("broken.gau!flood")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "flood: version 610, size_x_mm 10, background 40x20, elements 2, variables none, "
            "looked up none, click areas 0\n");
}

TEST_F(Bench, InspectJsonHoldsRecordsWithHostFieldsApart) {
  auto r = run({"inspect", module("fixture.gau"), "--json"});
  ASSERT_EQ(r.code, 1) << "the unsupported gauge fails when placed";
  expect_one_line_error(
      r, "gauge \"unsupported\": query routine called the services table slot at offset 40");

  r = run({"inspect", module("fixture.gau!fixture610"), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["Linkage"]["module_id"], "0x13");
  EXPECT_EQ(j["Linkage"]["gauge_headers"].size(), 3u) << "the list ends at its first null";
  EXPECT_EQ(j["ImportTable"]["module"]["import_id"], "0xf");
  EXPECT_EQ(j["ImportTable"]["host"]["panels"], "0x102000");
  std::vector<std::string> ids;
  for (const auto& b : j["bitmaps"]) ids.push_back(b["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"0x1000", "0x1003", "0x1004", "0x2000", "0x2003"}));
  EXPECT_EQ(j["bitmaps"][0]["bits_per_pixel"], 8);
  EXPECT_EQ(j["bitmaps"][0]["palette"].size(), j["bitmaps"][0]["palette_entries"]);
  EXPECT_EQ(j["version"]["strings"]["ProductName"], "fixture");
  EXPECT_EQ(j["version"]["strings"]["FileDescription"], "Test fixture");

  ASSERT_EQ(j["gauges"].size(), 1u);
  const auto& g = j["gauges"][0];
  EXPECT_EQ(g["module"]["name"], "fixture610");
  EXPECT_EQ(g["module"]["size_x_mm"], 40);
  EXPECT_EQ(g["host"]["background_size"], nlohmann::json::array({40, 20}));
  EXPECT_EQ(g["variables"], nlohmann::json::array({5, 6}));
  ASSERT_EQ(g["elements"].size(), 3u);
  const auto& icon = g["elements"][1];
  EXPECT_EQ(icon["module"]["element_type"], "4 (icon)");
  EXPECT_EQ(icon["module"]["position"], nlohmann::json::array({4, 2}));
  EXPECT_EQ(icon["module"]["source_var"]["module"]["token"], 5);
  EXPECT_TRUE(icon["module"]["source_var"]["host"].contains("var_ptr"));
  EXPECT_FALSE(icon["module"].contains("previous_element"));
  EXPECT_TRUE(icon["host"].contains("previous_element"));
  EXPECT_EQ(icon["host"]["images"], nlohmann::json::array({"0x2000", "0x2003"}));
  const auto& slider = g["elements"][2];
  EXPECT_EQ(slider["module"]["scale_y"], -1.0);
  EXPECT_EQ(slider["module"]["source_var_y"]["module"]["token"], 6);
  EXPECT_NE(g["elements"][0]["host"]["image"], "0x0")
      << "the host stores the image record at install";
  ASSERT_EQ(g["mouse_areas"].size(), 1u) << "the list the install routine laid out";
  const auto& areas = g["mouse_areas"][0]["areas"];
  ASSERT_EQ(areas.size(), 4u);
  EXPECT_EQ(areas[1]["rect_type"], "2 (child)");
  EXPECT_EQ(areas[1]["box"], nlohmann::json::array({2, 3, 10, 5}));
  EXPECT_EQ(areas[1]["mouse_flags"], "0x20000000");
}

TEST_F(Bench, InspectTextShowsCalibrationAndFailureLists) {
  const fs::path heat = fs::path(GAUGE_DIST_DIR) / "heatgauge.gau";
  auto r              = run({"inspect", heat.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* want :
       {"  module_id: 0x13\n", "      nonlinearity_count: 6\n", "      calibration[5]:\n",
        "        point: 38 50\n", "        value: 11700.0\n", "      failures[0]:\n",
        "        key: 0x1\n", "        action: 3\n", "\nversion:\n", "    host:\n"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(r.out.find("calibration[6]"), std::string::npos);
  EXPECT_EQ(r.out.find("failures[1]"), std::string::npos) << "the failure list ends at key 0";
}

TEST_F(Bench, ClickPrintsEventsAndResultOrSaysNothingWasHit) {
  auto r = run({"click", module("fixture.gau!fixture610"), "3,4"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "event 0x11111 (69905) value 7\nmouse function returned 0\n");
  r = run({"click", module("fixture.gau!fixture610"), "12,4"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no click area of \"fixture610\" at 12,4\n") << "the area spans x 2 to 11";
}

TEST_F(Bench, BadCommandLineValues) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  const std::string fx = module("fixture.gau");
  const Case cases[]   = {
        {{"click", fx + "!fixture610", "3;4"}, 2, "point \"3;4\": expected X,Y"},
        {{"click", fx + "!fixture610", "3,"}, 2, "point \"3,\": expected X,Y"},
        {{"click", fx + "!fixture610", "3,4", "--set", "5"}, 2, "--set '5': expected TOKEN=VALUE"},
        {{"click", fx + "!fixture610", "3,4", "--set", "5=fast"},
         2,
         "--set '5=fast': expected TOKEN=VALUE"},
        {{"click", fx, "3,4"}, 2, "expected MODULE.gau!GAUGE"},
        {{"click", fx + "!nope", "3,4"}, 1, "no gauge named \"nope\"; the module has \"fixture610\""},
        {{"list", (dir_ / "absent.gau").string()}, 1, "absent.gau' not found; looked in"},
        {{"inspect", fx + "!"}, 2, "expected MODULE.gau!GAUGE, or MODULE.gau"},
        {{"run", (dir_ / "absent.gbs").string()}, 2, "cannot read the file"},
        {{"run", (dir_ / "absent.gbs").string(), "--modules", (dir_ / "nowhere").string()},
         2,
         "nowhere': no such folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    expect_one_line_error(r, c.message);
  }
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
  expect_one_line_error(r, "is a folder; expected a script file");
}

// list runs each gauge one frame and reports what it looked up besides what its records bind;
// --json uses inspect's names.
TEST_F(Bench, ListReportsVariablesLookedUpAtRunTime) {
  auto r = run({"list", module("fixture.gau!fixture700")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("variables 61, looked up 7,"), std::string::npos) << r.out;
  r = run({"list", "--json", module("fixture.gau!fixture700")});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["gauges"].size(), 1u);
  const auto& g = j["gauges"][0];
  EXPECT_EQ(g["name"], "fixture700");
  EXPECT_EQ(g["version"], 700);
  EXPECT_EQ(g["variables"], nlohmann::json::array({61}));
  EXPECT_EQ(g["looked_up_variables"], nlohmann::json::array({7}));
  EXPECT_EQ(g["background_size"], nlohmann::json::array({40, 20}));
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

}  // namespace

namespace {

// `inspect --json` of each of our modules shows each element's records as the host reads them:
// position, variables, slider scales, calibration and failure list; and each click area's box.
// A module's names may hold any byte: the JSON of every command shows bytes that are not UTF-8
// as U+FFFD, and the command goes on.
TEST_F(Bench, JsonShowsANameThatIsNotUtf8) {
  std::string bytes = slurp(fs::path(GAUGE_DIST_DIR) / "tankgauge.gau");
  const auto name   = bytes.find(std::string("tankgauge\0", 10));
  ASSERT_NE(name, std::string::npos);
  bytes[name]         = '\xff';
  const fs::path file = dir_ / "tank.gau";
  std::ofstream(file, std::ios::binary) << bytes;
  for (const char* command : {"inspect", "list", "check"}) {
    SCOPED_TRACE(command);
    const auto r = run({command, file.string(), "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\xef\xbf\xbd"
                         "ankgauge"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
  }
}

TEST_F(Bench, InspectJsonOfOurModulesShowsTheRecordsTheHostReads) {
  using nlohmann::json;
  const auto point = [](PIXPOINT p) { return json::array({p.x, p.y}); };
  for (const char* file : {"speedgate.gau", "lubegauge.gau", "tankgauge.gau", "heatgauge.gau",
                           "baydoors.gau", "togglebank.gau"}) {
    SCOPED_TRACE(file);
    const fs::path path = fs::path(GAUGE_DIST_DIR) / file;
    auto r              = run({"inspect", path.string(), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const json j = json::parse(r.out);
    host::Simulator sim;
    host::Module& m = sim.load(path);
    ASSERT_EQ(j.at("gauges").size(), m.gauges().size());
    for (std::size_t gi = 0; gi < m.gauges().size(); ++gi) {
      host::Gauge& g = m.gauges()[gi];
      SCOPED_TRACE(g.name());
      g.place();
      const json& jg = j.at("gauges")[gi];
      ASSERT_EQ(jg.at("elements").size(), g.elements().size());
      for (std::size_t k = 0; k < g.elements().size(); ++k) {
        SCOPED_TRACE(k);
        const std::uint32_t at = g.elements()[k].address;
        const json& e          = jg.at("elements")[k].at("module");
        const auto h           = sim.read<ELEMENT_HEADER>(at);
        EXPECT_EQ(e.at("position"), point(h.position));
        json failures = json::array();
        for (std::uint32_t f = h.failure_list; f != 0; f += sizeof(FAILURE_RECORD)) {
          const auto rec = sim.read<FAILURE_RECORD>(f);
          if (rec.key == 0) break;
          failures.push_back(
              {{"key", fmt_hex(rec.key)}, {"action", rec.action}, {"reserved", rec.reserved}});
        }
        EXPECT_EQ(e.at("failures"), failures);
        if (h.element_type == ELEMENT_TYPE_ICON) {
          EXPECT_EQ(e.at("source_var").at("module").at("token"),
                    sim.read<ELEMENT_ICON>(at).source_var.token);
        } else if (h.element_type == ELEMENT_TYPE_SLIDER) {
          const auto sl = sim.read<ELEMENT_SLIDER>(at);
          EXPECT_EQ(e.at("source_var_y").at("module").at("token"), sl.source_var_y.token);
          EXPECT_EQ(e.at("scale_y").get<double>(), sl.scale_y);
          EXPECT_EQ(e.at("scale_x").get<double>(), sl.scale_x);
        } else if (h.element_type == ELEMENT_TYPE_NEEDLE) {
          const auto n = sim.read<ELEMENT_NEEDLE>(at);
          const auto table =
              sim.read_array<NONLINEARITY>(n.nonlinearity_table, n.nonlinearity_count);
          ASSERT_EQ(e.at("calibration").size(), table.size());
          for (std::size_t c = 0; c < table.size(); ++c) {
            EXPECT_EQ(e.at("calibration")[c].at("point"), point(table[c].point)) << c;
            EXPECT_EQ(e.at("calibration")[c].at("value").get<double>(), table[c].value) << c;
          }
        }
      }
      const auto lists = g.mouse_lists();
      ASSERT_EQ(jg.at("mouse_areas").size(), lists.size());
      for (std::size_t l = 0; l < lists.size(); ++l) {
        const auto areas = g.read_mouse_list(lists[l]);
        ASSERT_EQ(jg.at("mouse_areas")[l].at("areas").size(), areas.size());
        for (std::size_t a = 0; a < areas.size(); ++a) {
          const PIXBOX& b = areas[a].relative_box;
          EXPECT_EQ(jg.at("mouse_areas")[l].at("areas")[a].at("box"),
                    json::array({b.x, b.y, b.size_x, b.size_y}))
              << "area " << a;
        }
      }
    }
  }
}

}  // namespace
