// gaugebench list, inspect and click as a subprocess, on the test fixtures: what they print,
// and the exit code and one-line message for every broken module and bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "bench_fixture.h"
#include "draw.h"
#include "files.h"
#include "host.h"

namespace {

using namespace bench_fixture;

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
  // Inspecting a whole module places its gauges, and one that fails makes the exit code 1. The
  // rest of the test therefore names a single gauge.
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
  // The background's palette as its file holds it: 256 entries, black, red, green, blue first.
  EXPECT_EQ(j["bitmaps"][0]["palette_entries"], 256);
  const auto& palette = j["bitmaps"][0]["palette"];
  ASSERT_EQ(palette.size(), 256u);
  // Four distinct colours show the channel order as well as the entry order: a swap of red and
  // blue would turn the second entry into #0000ff.
  EXPECT_EQ(std::vector<std::string>(palette.begin(), palette.begin() + 4),
            (std::vector<std::string>{"#000000", "#ff0000", "#00ff00", "#0000ff"}));
  EXPECT_EQ(j["version"]["strings"]["ProductName"], "fixture");
  EXPECT_EQ(j["version"]["strings"]["FileDescription"], "Test fixture");

  ASSERT_EQ(j["gauges"].size(), 1u);
  const auto& g = j["gauges"][0];
  EXPECT_EQ(g["module"]["name"], "fixture610");
  EXPECT_EQ(g["module"]["size_x_mm"], 40);
  EXPECT_EQ(g["host"]["background_size"], nlohmann::json::array({40, 20}));
  // These are the tokens that the element records bind: 5 comes from the icon's source_var and 6
  // from the slider's source_var_y, both checked below.
  EXPECT_EQ(g["variables"], nlohmann::json::array({5, 6}));
  ASSERT_EQ(g["elements"].size(), 3u);
  const auto& icon = g["elements"][1];
  EXPECT_EQ(icon["module"]["element_type"], "4 (icon)");
  EXPECT_EQ(icon["module"]["position"], nlohmann::json::array({4, 2}));
  EXPECT_EQ(icon["module"]["source_var"]["module"]["token"], 5);
  EXPECT_TRUE(icon["module"]["source_var"]["host"].contains("var_ptr"));
  // The output keeps the fields a module supplies under "module" and those the host fills in under
  // "host". Checking both sides shows that previous_element has moved, not merely been copied.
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
  // The box is x, y, width, height, so it covers x 2 to 11 and y 3 to 7. The click test relies on
  // this: 3,4 falls inside it and 12,4 just misses.
  EXPECT_EQ(areas[1]["box"], nlohmann::json::array({2, 3, 10, 5}));
  EXPECT_EQ(areas[1]["mouse_flags"], "0x20000000");
}

TEST_F(Bench, InspectTextShowsCalibrationAndFailureLists) {
  const fs::path heat = fs::path(GAUGE_DIST_DIR) / "heatgauge.gau";
  auto r              = run({"inspect", heat.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The leading spaces are part of the check, since they show how deep a record is nested; a field
  // printed at a shallower level is not found. Each text is searched for on its own, so their
  // order is not tested.
  for (const char* want :
       {"  module_id: 0x13\n", "      nonlinearity_count: 6\n", "      calibration[5]:\n",
        "        point: 38 50\n", "        value: 11700.0\n", "      failures[0]:\n",
        "        key: 0x1\n", "        action: 3\n", "\nversion:\n", "    host:\n"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want;
  }
  // With a nonlinearity_count of 6 the last point is calibration[5]; an entry 6 would mean that
  // the table was read past its end.
  EXPECT_EQ(r.out.find("calibration[6]"), std::string::npos);
  EXPECT_EQ(r.out.find("failures[1]"), std::string::npos) << "the failure list ends at key 0";
}

TEST_F(Bench, ClickPrintsEventsAndResultOrSaysNothingWasHit) {
  auto r = run({"click", module("fixture.gau!fixture610"), "3,4"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "event 0x11111 (69905) value 7\nmouse function returned 0\n");
  // A miss is an ordinary answer: the text goes to the standard output and the exit code stays 0.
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
  // Exit code 2 stands for arguments that cannot be used: a malformed point, --set or target, or a
  // script or folder that is not there. Code 1 is for a well-formed request whose module or gauge
  // is not found. In the last case both the script and the folder are absent and the message names
  // the folder, so this also fixes which of the two is reported.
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
        {{"run", (dir_ / "absent.gbs").string()},
         2,
         "absent.gbs: cannot open; expected a bench script file"},
        {{"run", (dir_ / "absent.gbs").string(), "--modules", (dir_ / "nowhere").string()},
         2,
         "nowhere': no such folder"},
  };
  for (const auto& c : cases) {
    // The trace reads the first two arguments, so a new case needs at least two.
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
    // The line of the three-line script below that must be blamed: 1 is place, 2 is frames and 3
    // is click. It shows when a fault comes to light: bad records when the gauge is placed, a bad
    // callback or an endless update when a frame runs, and an endless mouse list only at the
    // click.
    int line;
    const char* message;
  };
  // Messages that go on with an address stop at 0x, so the cases do not depend on where a record
  // lies in memory. The checks after the loop look at what follows the address.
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
    // The script does not change from case to case, so a gauge that fails early also shows that
    // the script stops there: the later lines must add no second error line.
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
  // The click is needed here, because placing this gauge succeeds and its mouse list is read only
  // when a point is looked up.
  r = script("place broken.gau!endless_mouse, 0, 0\nclick 1,1\n");
  EXPECT_NE(r.err.find("has no end record within 256 entries"), std::string::npos) << r.err;

  // The same faults through the other commands.
  r = run({"click", module("broken.gau!endless_mouse"), "1,1"});
  // There is no script here, so the expected message starts at the gauge and has no script line
  // before it.
  EXPECT_EQ(r.code, 1);
  expect_one_line_error(r, "gauge \"endless_mouse\": mouse-area list");
  r = run({"inspect", module("broken.gau!missing_bitmap")});
  EXPECT_EQ(r.code, 1);
  expect_one_line_error(r, "has no bitmap resource 0x3000");
  // Unlike the faults above, an unknown image flag is no error: inspect exits with 0 and shows the
  // flag in the element's record.
  r = run({"inspect", module("broken.gau!flood"), "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      nlohmann::json::parse(r.out)["gauges"][0]["elements"][1]["module"]["unknown_image_flags"],
      "0x100")
      << "flags the host does not know are reported";
  // This module fails before any gauge is known by name, so the message gives the file and the
  // index of the header instead.
  r = run({"list", module("badlinkage.gau")});
  EXPECT_EQ(r.code, 1);
  expect_one_line_error(r, "badlinkage.gau: gauge header 0 at 0x7ff00000 lies outside the image");
}

// list runs each gauge one frame and reports what it looked up besides what its records bind;
// --json uses inspect's names.
TEST_F(Bench, ListReportsVariablesLookedUpAtRunTime) {
  auto r = run({"list", module("fixture.gau!fixture700")});
  EXPECT_EQ(r.code, 0) << r.err;
  // The comma after the 7 keeps a longer token such as 71 from matching. A list such as 7,8 would
  // still match; the JSON check below compares the whole array.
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

// A module's names may hold any byte: the JSON of every command shows bytes that are not UTF-8
// as U+FFFD, and the command goes on.
TEST_F(Bench, JsonShowsANameThatIsNotUtf8) {
  std::string bytes = slurp(fs::path(GAUGE_DIST_DIR) / "tankgauge.gau");
  // The length of 10 takes in the terminating null, so the search finds a string that ends in
  // tankgauge and not the start of a longer one. Without the length, the constructor would stop at
  // the null.
  const auto name   = bytes.find(std::string("tankgauge\0", 10));
  ASSERT_NE(name, std::string::npos);
  // One byte is replaced in place, so the file keeps its size and its offsets stay valid. The byte
  // 0xff cannot occur in UTF-8.
  bytes[name]         = '\xff';
  const fs::path file = dir_ / "tank.gau";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the commands read it.
  std::ofstream(file, std::ios::binary) << bytes;
  for (const char* command : {"inspect", "list", "check"}) {
    SCOPED_TRACE(command);
    const auto r = run({command, file.string(), "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The three bytes are U+FFFD in UTF-8. The literal is split because a hex escape takes in all
    // hex digits that follow, and the a of ankgauge would become part of it.
    EXPECT_NE(r.out.find("\xef\xbf\xbd"
                         "ankgauge"),
              std::string::npos)
        << r.out;
    // The parser refuses invalid UTF-8 as well as bad syntax, so a raw 0xff elsewhere in the
    // output would fail here.
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
  }
}

// `inspect --json` of each of our modules shows each element's records as the host reads them:
// position, variables, slider scales, calibration and failure list; and each click area's box.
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
    // A second host in this process loads the same file, and its records are what the subprocess's
    // output is compared with. Gauges, elements and lists are paired by index, so their counts are
    // asserted before anything is indexed.
    host::Simulator sim;
    host::Module& m = sim.load(path);
    ASSERT_EQ(j.at("gauges").size(), m.gauges().size());
    for (std::size_t gi = 0; gi < m.gauges().size(); ++gi) {
      host::Gauge& g = m.gauges()[gi];
      SCOPED_TRACE(g.name());
      // inspect places a gauge before it prints it, so this one is placed too, and both sides
      // describe the same state.
      g.place();
      const json& jg = j.at("gauges")[gi];
      ASSERT_EQ(jg.at("elements").size(), g.elements().size());
      for (std::size_t k = 0; k < g.elements().size(); ++k) {
        SCOPED_TRACE(k);
        // This is an address in the simulator's memory and not a pointer of this process, so
        // records are copied out through sim.read.
        const std::uint32_t at = g.elements()[k].address;
        const json& e          = jg.at("elements")[k].at("module");
        const auto h           = sim.read<ELEMENT_HEADER>(at);
        EXPECT_EQ(e.at("position"), point(h.position));
        json failures = json::array();
        // The list may be absent, with address 0, or run until a record whose key is 0. That end
        // record is left out: heatgauge's record with key 1 and action 3 gives an array of one.
        // Comparing whole arrays also catches an extra entry in the output.
        for (std::uint32_t f = h.failure_list; f != 0; f += sizeof(FAILURE_RECORD)) {
          const auto rec = sim.read<FAILURE_RECORD>(f);
          if (rec.key == 0) break;
          failures.push_back(
              {{"key", fmt_hex(rec.key)}, {"action", rec.action}, {"reserved", rec.reserved}});
        }
        EXPECT_EQ(e.at("failures"), failures);
        // The header's type says which full record lies at this address, so it must be checked
        // before the larger read. For a type not named here only the position and the failures are
        // compared.
        if (h.element_type == ELEMENT_TYPE_ICON) {
          EXPECT_EQ(e.at("source_var").at("module").at("token"),
                    sim.read<ELEMENT_ICON>(at).source_var.token);
        } else if (h.element_type == ELEMENT_TYPE_SLIDER) {
          const auto sl = sim.read<ELEMENT_SLIDER>(at);
          EXPECT_EQ(e.at("source_var_y").at("module").at("token"), sl.source_var_y.token);
          // The scales are compared without a tolerance, so the printed number must read back as
          // exactly the value in the record.
          EXPECT_EQ(e.at("scale_y").get<double>(), sl.scale_y);
          EXPECT_EQ(e.at("scale_x").get<double>(), sl.scale_x);
        } else if (h.element_type == ELEMENT_TYPE_NEEDLE) {
          const auto n = sim.read<ELEMENT_NEEDLE>(at);
          // The number of points comes from the record itself, so the output must show neither
          // fewer nor more than the needle declares.
          const auto table =
              sim.read_array<NONLINEARITY>(n.nonlinearity_table, n.nonlinearity_count);
          ASSERT_EQ(e.at("calibration").size(), table.size());
          for (std::size_t c = 0; c < table.size(); ++c) {
            EXPECT_EQ(e.at("calibration")[c].at("point"), point(table[c].point)) << c;
            EXPECT_EQ(e.at("calibration")[c].at("value").get<double>(), table[c].value) << c;
          }
        }
      }
      // The lists are compared in the order in which the host returns them, so a change in that
      // order fails even if the areas are the same.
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
