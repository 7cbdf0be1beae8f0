// Writing a panel configuration back after edits: the round-trip table (each edit changes
// exactly its own line, every other byte stays) and the save that refuses to overwrite a file
// changed on disk.
#include "core/panel_edit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bench.h"
#include "core/panel_config.h"
#include "core/text.h"

namespace {

namespace fs = std::filesystem;
using bench::PanelGauge;

// CRLF, comments, a blank line, a section the bench does not use, key case of every kind, a
// parameter text, two windows, and no newline after the last line.
const std::vector<std::string> kLines = {
    "// the test aircraft's panel",                                              // 1
    "[Window Titles]",                                                           // 2
    "Window00=Main panel",                                                       // 3
    "",                                                                          // 4
    "[Window00]",                                                                // 5
    "size_mm=300,200",                                                           // 6
    "Gauge00 = lubegauge!lubegauge,10,20 ; oil",                                 // 7
    "GAUGE01=speedgate!Variable_Spoiler_AutoSlat, 40, 50, 150, 60, fast, slow",  // 8
    "gauge02=heatgauge!heatgauge,  70 ,  80,  90",                               // 9
    "; the lower row",                                                           // 10
    "[Window01]",                                                                // 11
    "size_mm=100,100",                                                           // 12
    "gauge00=tankgauge!tankgauge, 1, 2",                                         // 13
};

// Puts CRLF between lines and nothing after the last, so {"a", "b"} becomes "a\r\nb". Both the
// input and the expected output go through it, which makes the comparison cover line endings as
// well as text.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k)
    out += lines[k] + (k + 1 < lines.size() ? "\r\n" : "");
  return out;
}

// What a row does to the file's lines: line N becomes TEXT (nullopt: is removed), or TEXT comes
// after line N (insert).
struct Change {
  // Counts from 1 in the unedited file, like the numbers beside kLines, even when another change
  // of the same row removes or inserts a line.
  int line;
  std::optional<std::string> text;
  // An insertion must have a text, since the test dereferences it without looking.
  bool insert = false;
};

// One round trip: edit alters the parsed gauges of the window in memory, and changes states
// separately what that should do to the file's lines. An empty changes list means the output must
// equal the input.
struct Row {
  const char* name;
  int window;
  std::function<void(std::vector<PanelGauge>&)> edit;
  std::vector<Change> changes;
};

// Builds a gauge without appending it. The key is taken from the gauges present at the call, so
// any removal has to come first; size and parameter text are not set here.
PanelGauge added(std::vector<PanelGauge>& gauges, const char* module, const char* gauge, int x,
                 int y) {
  PanelGauge g;
  g.key    = bench::next_gauge_key(gauges);
  g.module = module;
  g.gauge  = gauge;
  g.x      = x;
  g.y      = y;
  return g;
}

TEST(PanelEdit, EachEditChangesExactlyItsOwnLine) {
  const Row rows[] = {
      {"nothing edited", 0, [](auto&) {}, {}},
      {"move keeps key case, comment and spacing",
       0,
       [](auto& g) { g[0].x = 13, g[0].y = -5; },
       {{7, "Gauge00 = lubegauge!lubegauge,13,-5 ; oil"}}},
      {"resize keeps the parameter text",
       0,
       [](auto& g) { g[1].width = 75, g[1].height = 30; },
       {{8, "GAUGE01=speedgate!Variable_Spoiler_AutoSlat, 40, 50, 75, 30, fast, slow"}}},
      {"move and W alone keep odd spacing",
       0,
       [](auto& g) { g[2].x = 71, g[2].width = 45; },
       {{9, "gauge02=heatgauge!heatgauge,  71 ,  80,  45"}}},
      {"W alone given where there was none",
       0,
       [](auto& g) { g[0].width = 50; },
       {{7, "Gauge00 = lubegauge!lubegauge,10,20,50 ; oil"}}},
      {"H added after W, in the line's comma style",
       0,
       [](auto& g) { g[2].height = 30; },
       {{9, "gauge02=heatgauge!heatgauge,  70 ,  80 ,  90 ,  30"}}},
      {"W and H taken away before a parameter text",
       0,
       [](auto& g) { g[1].width.reset(), g[1].height.reset(); },
       {{8, "GAUGE01=speedgate!Variable_Spoiler_AutoSlat, 40, 50, fast, slow"}}},
      {"remove takes the line and its CRLF",
       0,
       [](auto& g) { g.erase(g.begin() + 1); },
       {{8, std::nullopt}}},
      {"add goes after the window's last gauge line",
       0,
       [](auto& g) { g.push_back(added(g, "baydoors", "Bomb Bay Doors", 5, 6)); },
       {{9, "gauge03=baydoors!Bomb Bay Doors,  5,  6", true}}},
      {"remove a last line with no newline: the file still ends without one",
       1,
       [](auto& g) { g.clear(); },
       {{13, std::nullopt}}},
      {"remove the last gauge line and add: the new line stands in its place",
       1,
       [](auto& g) {
         g.clear();
         g.push_back(added(g, "lubegauge", "lubegauge", 3, 4));
       },
       {{13, "gauge00=lubegauge!lubegauge, 3, 4"}}},
      {"add after a last line with no newline",
       1,
       [](auto& g) { g.push_back(added(g, "lubegauge", "lubegauge", -3, 4)); },
       {{13, "gauge01=lubegauge!lubegauge, -3, 4", true}}},
  };
  const std::string text = joined(kLines);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Parsing afresh for each row keeps one row's edits out of the next. The gauges must be copied
    // here, not bound by reference, because the configuration that window() points into is a
    // temporary that ends with this statement.
    auto gauges = bench::parse_panel_config(text, "p.cfg").window(row.window)->gauges;
    row.edit(gauges);
    const std::string out = bench::edited_panel_config(text, "p.cfg", row.window, gauges);

    // A removed line becomes an empty optional and keeps its slot, so the line numbers of the
    // other changes stay valid. Insertions are held apart for the same reason.
    std::vector<std::optional<std::string>> want(kLines.begin(), kLines.end());
    std::vector<std::pair<int, std::string>> inserts;
    for (const Change& c : row.changes) {
      if (c.insert) {
        inserts.emplace_back(c.line, *c.text);
      } else {
        want[c.line - 1] = c.text;
      }
    }
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < want.size(); ++k) {
      if (want[k]) lines.push_back(*want[k]);
      for (const auto& [after, line] : inserts)
        if (after == static_cast<int>(k + 1)) lines.push_back(line);
    }
    EXPECT_EQ(out, joined(lines));

    // And it reads back as edited.
    const auto back = bench::parse_panel_config(out, "p.cfg").window(row.window)->gauges;
    // The loop indexes both vectors by the size of back, so a mismatch has to end the test here.
    ASSERT_EQ(back.size(), gauges.size());
    for (std::size_t k = 0; k < back.size(); ++k) {
      // Keys are compared without regard to case, and by position: gauges must read back in the
      // order they have in memory, which suits an added gauge because it is last in both.
      EXPECT_EQ(bench::lower(back[k].key), bench::lower(gauges[k].key));
      EXPECT_EQ(back[k].x, gauges[k].x);
      EXPECT_EQ(back[k].y, gauges[k].y);
      EXPECT_EQ(back[k].width, gauges[k].width);
      EXPECT_EQ(back[k].height, gauges[k].height);
      EXPECT_EQ(back[k].parameters, gauges[k].parameters);
    }
  }
}

TEST(PanelEdit, RefusesALineThatIsNoGaugeOfTheWindow) {
  const std::string text = joined(kLines);
  auto gauges            = bench::parse_panel_config(text, "p.cfg").window(0)->gauges;
  gauges[0].line         = 13;  // Window01's line
  EXPECT_THROW(bench::edited_panel_config(text, "p.cfg", 0, gauges), bench::UsageError);
  EXPECT_THROW(bench::edited_panel_config(text, "p.cfg", 7, {}), bench::UsageError);
}

// The highest number counts, not the last or the number of gauges: 0, 7 and 3 give 08, and the
// gaps are not filled. Prefix case and a missing leading zero do not matter on input; the result
// is lower case with two digits.
TEST(PanelEdit, NextKeyIsOnePastTheHighest) {
  std::vector<PanelGauge> g(3);
  g[0].key = "Gauge00", g[1].key = "GAUGE07", g[2].key = "gauge3";
  EXPECT_EQ(bench::next_gauge_key(g), "gauge08");
  EXPECT_EQ(bench::next_gauge_key({}), "gauge00");
}

// Gives each test a folder of its own, named after the process and the test, so that tests running
// in parallel do not share files and entries() counts only what the test made.
class SavedFile : public ::testing::Test {
 protected:
  fs::path dir =
      fs::temp_directory_path() / ("gaugebench-edit-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Must stay declared after dir, since members are initialised in declaration order and this one
  // is built from it.
  fs::path file = dir / "panel.cfg";
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // save under test reads it. Binary mode writes line ends unchanged.
  void write(const fs::path& to, const std::string& text) {
    std::ofstream(to, std::ios::binary) << text;
  }
  std::string read(const fs::path& from) {
    return bench::read_text_file(from.string(), "a test file");
  }
  // Counts whatever is in the folder, so a leftover temporary file shows up without the test
  // knowing its name.
  std::size_t entries() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
  }
};

TEST_F(SavedFile, ReplacesTheFileAndKeepsThePreviousAsBak) {
  write(file, "[Window00]\nsize_mm=1,1\n");
  // The second argument is the text as it was loaded and matches the disk here, so the save goes
  // ahead; the third is the new content.
  bench::save_edited_file(file, "[Window00]\nsize_mm=1,1\n", "edited\n");
  EXPECT_EQ(read(file), "edited\n");
  EXPECT_EQ(read(dir / "panel.cfg.bak"), "[Window00]\nsize_mm=1,1\n");
  EXPECT_EQ(entries(), 2u);  // no temporary file left
}

TEST_F(SavedFile, AFileChangedOnDiskIsNotOverwritten) {
  write(file, "theirs\n");
  try {
    bench::save_edited_file(file, "as loaded\n", "ours\n");
    // Reached only if the save did not throw; it ends the test at once. An exception of another
    // type is not caught below and fails the test too.
    FAIL() << "saved over a file changed on disk";
  } catch (const bench::EditConflict& e) {
    EXPECT_NE(std::string(e.what()).find("changed on disk since it was loaded"), std::string::npos);
  }
  EXPECT_EQ(read(file), "theirs\n");
  EXPECT_EQ(entries(), 1u);  // no .bak, no temporary file
}

}  // namespace
