// gaugebench inspect as a subprocess, on the test fixtures and our modules: the records it
// shows, in text and JSON, as the host reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host.h"
#include "tests/bench_fixture.h"

namespace {

using namespace bench_fixture;

// Two runs on one file. Naming the whole module takes in a gauge that cannot be placed, so the
// command exits 1 with a single error line; adding "!fixture610" narrows the run to one gauge,
// which exits 0 and yields the JSON checked in the rest of the test.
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
  // The background's palette as its file holds it: 256 entries, black, red, green, blue first.
  EXPECT_EQ(j["bitmaps"][0]["palette_entries"], 256);
  const auto& palette = j["bitmaps"][0]["palette"];
  // An assertion rather than an expectation, because the slice below advances an iterator by four
  // and needs at least that many entries to exist.
  ASSERT_EQ(palette.size(), 256u);
  EXPECT_EQ(std::vector<std::string>(palette.begin(), palette.begin() + 4),
            (std::vector<std::string>{"#000000", "#ff0000", "#00ff00", "#0000ff"}));
  EXPECT_EQ(j["version"]["strings"]["ProductName"], "fixture");
  EXPECT_EQ(j["version"]["strings"]["FileDescription"], "Test fixture");

  ASSERT_EQ(j["gauges"].size(), 1u);
  const auto& g = j["gauges"][0];
  EXPECT_EQ(g["module"]["name"], "fixture610");
  EXPECT_EQ(g["module"]["size_x_mm"], 40);
  EXPECT_EQ(g["host"]["background_size"], nlohmann::json::array({40, 20}));
  // The same two tokens turn up again below: 5 as the icon's source variable and 6 as the slider's
  // vertical one.
  EXPECT_EQ(g["variables"], nlohmann::json::array({5, 6}));
  ASSERT_EQ(g["elements"].size(), 3u);
  const auto& icon = g["elements"][1];
  EXPECT_EQ(icon["module"]["element_type"], "4 (icon)");
  EXPECT_EQ(icon["module"]["position"], nlohmann::json::array({4, 2}));
  EXPECT_EQ(icon["module"]["source_var"]["module"]["token"], 5);
  // Each record is split in two: "module" for what the module itself supplies, "host" for what the
  // host fills in. A pointer such as var_ptr or previous_element must therefore appear on the host
  // side, and previous_element must be absent from the module side.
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
  // Order is x, y, width, height: this area starts at 2,3 and is 10 wide and 5 high.
  EXPECT_EQ(areas[1]["box"], nlohmann::json::array({2, 3, 10, 5}));
  EXPECT_EQ(areas[1]["mouse_flags"], "0x20000000");
}

TEST_F(Bench, InspectTextShowsCalibrationAndFailureLists) {
  const fs::path heat = fs::path(GAUGE_DIST_DIR) / "heatgauge.gau";
  auto r              = run({"inspect", heat.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The leading spaces and closing newline are part of each match, so a change of indentation or
  // of number format (11700.0 to 11700) fails the test.
  for (const char* want :
       {"  module_id: 0x13\n", "      nonlinearity_count: 6\n", "      calibration[5]:\n",
        "        point: 38 50\n", "        value: 11700.0\n", "      failures[0]:\n",
        "        key: 0x1\n", "        action: 3\n", "\nversion:\n", "    host:\n"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want;
  }
  // Six calibration points are numbered 0 to 5, so an entry 6 would mean the table was read past
  // its count.
  EXPECT_EQ(r.out.find("calibration[6]"), std::string::npos);
  EXPECT_EQ(r.out.find("failures[1]"), std::string::npos) << "the failure list ends at key 0";
}

// A module's names may hold any byte: the JSON of every command shows bytes that are not UTF-8
// as U+FFFD, and the command goes on.
TEST_F(Bench, JsonShowsANameThatIsNotUtf8) {
  std::string bytes = slurp(fs::path(GAUGE_DIST_DIR) / "tankgauge.gau");
  // The explicit length of 10 keeps the terminating null in the search text: nine letters plus the
  // null. Without it the string would stop at the null, and the search could match the same
  // letters inside a longer name or a path.
  const auto name   = bytes.find(std::string("tankgauge\0", 10));
  ASSERT_NE(name, std::string::npos);
  // One byte is overwritten in place, so the file's size and every offset in it stay as they were.
  // The byte 0xff occurs nowhere in valid UTF-8.
  bytes[name]         = '\xff';
  const fs::path file = dir_ / "tank.gau";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // subprocess opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  for (const char* command : {"inspect", "list", "check"}) {
    SCOPED_TRACE(command);
    const auto r = run({command, file.string(), "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    // These three bytes are U+FFFD in UTF-8. The literal is split because a hex escape takes every
    // hex digit that follows, and the "a" of "ankgauge" is one.
    EXPECT_NE(r.out.find("\xef\xbf\xbd"
                         "ankgauge"),
              std::string::npos)
        << r.out;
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
    // The same file is loaded a second time, in this process, and its records are read straight
    // from the simulator's memory. The subprocess's JSON is compared with those, so no expected
    // values are written out here.
    host::Simulator sim;
    host::Module& m = sim.load(path);
    // Size checks such as this one stop the test before any indexing, since operator[] on a const
    // json array does not check bounds.
    ASSERT_EQ(j.at("gauges").size(), m.gauges().size());
    for (std::size_t gi = 0; gi < m.gauges().size(); ++gi) {
      host::Gauge& g = m.gauges()[gi];
      SCOPED_TRACE(g.name());
      // Placing comes before any of the gauge's elements or mouse lists are read.
      g.place();
      const json& jg = j.at("gauges")[gi];
      ASSERT_EQ(jg.at("elements").size(), g.elements().size());
      for (std::size_t k = 0; k < g.elements().size(); ++k) {
        SCOPED_TRACE(k);
        const std::uint32_t at = g.elements()[k].address;
        const json& e          = jg.at("elements")[k].at("module");
        // The header is read first to learn the element's type; the branches below then read the
        // same address again as the full record of that type. Other types have only their position
        // and failures compared.
        const auto h           = sim.read<ELEMENT_HEADER>(at);
        EXPECT_EQ(e.at("position"), point(h.position));
        // Starts as an empty array, not a default json, which would be null: an element without
        // failures must show an empty list.
        json failures = json::array();
        // The list has no count. It ends at the first record with key 0, and an address of 0 means
        // there is no list: a record with key 1 followed by one with key 0 gives one entry.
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
          // Compared exactly, so the JSON must print enough digits for the number to read back
          // unchanged.
          EXPECT_EQ(e.at("scale_y").get<double>(), sl.scale_y);
          EXPECT_EQ(e.at("scale_x").get<double>(), sl.scale_x);
        } else if (h.element_type == ELEMENT_TYPE_NEEDLE) {
          const auto n = sim.read<ELEMENT_NEEDLE>(at);
          // The needle's record gives both the table's address and its length, so unlike the
          // failure list it needs no end mark.
          const auto table =
              sim.read_array<NONLINEARITY>(n.nonlinearity_table, n.nonlinearity_count);
          ASSERT_EQ(e.at("calibration").size(), table.size());
          for (std::size_t c = 0; c < table.size(); ++c) {
            EXPECT_EQ(e.at("calibration")[c].at("point"), point(table[c].point)) << c;
            EXPECT_EQ(e.at("calibration")[c].at("value").get<double>(), table[c].value) << c;
          }
        }
      }
      // A gauge may have several lists, each with its own areas; both levels must match in count
      // and in order.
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
