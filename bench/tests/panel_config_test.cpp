// The panel configuration parser: windows, sizes, backgrounds and gauge lines, and the errors
// that name a bad line.
#include "core/panel_config.h"

#include <gtest/gtest.h>

#include <string>

#include "core/bench.h"

namespace {

using bench::parse_panel_config;

TEST(PanelConfig, ReadsWindowsSizesBackgroundsAndGaugeLines) {
  const char* text =
      "\xEF\xBB\xBF// an aircraft's panel\n"
      "[Window Titles]\n"
      "Window00=Main panel\n"
      "\n"
      "[Window00]\n"
      "SIZE_MM = 300, 120\n"
      "file=panel.bmp\n"
      "position=0\n"
      "gauge00=lubegauge!lubegauge, 10, 20\n"
      "gauge01=heatgauge.gau!heatgauge,50,-4,122\n"
      "gauge02=tankgauge!tankgauge, 1, 2, 30, 40\r\n"
      "gauge03=speedgate!Variable_Spoiler_AutoSlat, 5, 6, 150, fast, slow\n"
      "gauge04=baydoors!Bomb Bay Doors, 7, 8, 20, 20, 3\n"
      "; a comment\n"
      "[window01]\n"
      "size_mm=10,10\n";
  const auto c = parse_panel_config(text, "p.cfg");
  ASSERT_EQ(c.windows.size(), 2u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.number, 0);
  EXPECT_EQ(*w.width, 300);
  EXPECT_EQ(*w.height, 120);
  EXPECT_EQ(*w.background, "panel.bmp");
  ASSERT_EQ(w.gauges.size(), 5u);

  struct Want {
    const char* module;
    const char* gauge;
    int x, y;
    std::optional<int> width, height;
    std::optional<std::string> parameters;
    int line;
  };
  const Want want[] = {
      {"lubegauge", "lubegauge", 10, 20, {}, {}, {}, 9},
      {"heatgauge.gau", "heatgauge", 50, -4, 122, {}, {}, 10},
      {"tankgauge", "tankgauge", 1, 2, 30, 40, {}, 11},
      // The first field that is not a size starts the parameter text, commas and all.
      {"speedgate", "Variable_Spoiler_AutoSlat", 5, 6, 150, {}, "fast, slow", 12},
      {"baydoors", "Bomb Bay Doors", 7, 8, 20, 20, "3", 13},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const auto& g = w.gauges[i];
    EXPECT_EQ(g.module, want[i].module);
    EXPECT_EQ(g.gauge, want[i].gauge);
    EXPECT_EQ(g.x, want[i].x);
    EXPECT_EQ(g.y, want[i].y);
    EXPECT_EQ(g.width, want[i].width);
    EXPECT_EQ(g.height, want[i].height);
    EXPECT_EQ(g.parameters, want[i].parameters);
    EXPECT_EQ(g.line, want[i].line);
  }
  ASSERT_NE(c.window(1), nullptr);
  EXPECT_EQ(*c.window(1)->width, 10);
  EXPECT_EQ(c.window(2), nullptr);
}

TEST(PanelConfig, BadLinesNameFileAndLine) {
  struct Case {
    const char* text;
    const char* message;  // the start of the message
  };
  const Case cases[] = {
      {"[Window00]\nsize_mm=10\n", "f.cfg:2: expected size_mm=W,H"},
      {"[Window00]\nsize_mm=10,0\n", "f.cfg:2: expected size_mm=W,H"},
      {"[Window00]\nsize_mm=a,b\n", "f.cfg:2: expected size_mm=W,H"},
      {"[Window00]\n\ngauge00=lubegauge, 1, 2\n", "f.cfg:3: expected gauge00=MODULE!GAUGE"},
      {"[Window00]\ngauge00=a!b, 1\n", "f.cfg:2: expected gauge00=MODULE!GAUGE"},
      {"[Window00]\ngauge00=a!b, x, 2\n", "f.cfg:2: expected gauge00=MODULE!GAUGE"},
      {"[Window00]\ngauge00=!b, 1, 2\n", "f.cfg:2: expected gauge00=MODULE!GAUGE"},
      {"[Window00]\ngauge00=a!, 1, 2\n", "f.cfg:2: expected gauge00=MODULE!GAUGE"},
      {"[Window00]\ngauge00=a!b!c, 1, 2\n", "f.cfg:2: expected gauge00=MODULE!GAUGE"},
      {"[Window00]\ngauge00=a!b, 1, 2, 0\n", "f.cfg:2: expected gauge00=MODULE!GAUGE"},
      {"[Window00]\ngauge00=a!b, 1, 99999999999\n", "f.cfg:2: expected gauge00=MODULE!GAUGE"},
      {"[Window00]\nnot a pair\n", "f.cfg:2: expected KEY=VALUE"},
      {"[Window00\n", "f.cfg:1: expected a section header"},
      {"size_mm=1,1\n", "f.cfg:1: expected a [WindowNN] section"},
      {"[Window00]\n[Window00]\n", "f.cfg:2: window [Window00] appears twice"},
      {"[Window00]\nfile=\n", "f.cfg:2: expected file=NAME.bmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_panel_config(c.text, "f.cfg");
      ADD_FAILURE() << "no error";
    } catch (const bench::UsageError& e) {
      const std::string m = e.what();
      EXPECT_EQ(m.rfind(c.message, 0), 0u) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    }
  }
}

// Lines as designers write them: comments after the fields, and a W or H that is a number but
// not a whole size, kept aside so that a gauge without parameter text can refuse it.
TEST(PanelConfig, InlineCommentsAndSizeSlips) {
  struct Case {
    const char* line;
    std::optional<int> width;
    std::optional<std::string> parameters;
    std::optional<std::string> size_like;
  };
  const Case cases[] = {
      {"gauge00=heatgauge!heatgauge, 10, 10, 122 // oil", 122, {}, {}},
      {"gauge00=heatgauge!heatgauge, 10, 10 ; oil temp", {}, {}, {}},
      {"gauge00=heatgauge!heatgauge, 10, 10, 122.5", {}, "122.5", "122.5"},
      {"gauge00=heatgauge!heatgauge, 10, 10, 99999999999", {}, "99999999999", "99999999999"},
      {"gauge00=heatgauge!heatgauge, 10, 10, 30, 1e3", 30, "1e3", "1e3"},
      {"gauge00=speedgate!Variable_Spoiler_AutoSlat, 0, 0, 150, fast", 150, "fast", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto config = parse_panel_config(std::string("[Window00]\n") + c.line + "\n", "f.cfg");
    const auto& g     = config.windows.at(0).gauges.at(0);
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.parameters, c.parameters);
    EXPECT_EQ(g.size_like_parameter, c.size_like);
  }
  const auto config =
      parse_panel_config("[Window00]\nfile=PANEL.BMP ; day\nsize_mm=5,6 // mm\n", "f.cfg");
  EXPECT_EQ(config.windows[0].background, "PANEL.BMP");
  EXPECT_EQ(config.windows[0].width, 5);
}

// A placement written as a script's place line reads back as the same placement: a parameter
// text that would read as a size gets the placed size before it.
TEST(PanelConfig, APlaceLineReadsBackAsItsPlacement) {
  const struct {
    const char* line;  // as a configuration gives it, after "gaugeNN="
    const char* written;
  } cases[] = {
      {"m!g, 10, 20", "place m.gau!g, 10, 20"},
      {"m!g, 10, 20, 50", "place m.gau!g, 10, 20, 50"},
      {"m!g, 10, 20, 50, 40, 300", "place m.gau!g, 10, 20, 50, 40, 300"},
      {"m!g, 10, 20, gate ten", "place m.gau!g, 10, 20, gate ten"},
      {"m!g, 10, 20, 12.5, x", "place m.gau!g, 10, 20, 12.5, x"},
      {"m!g, 10, 20, 50, 40, 7, 8", "place m.gau!g, 10, 20, 50, 40, 7, 8"},
  };
  for (const auto& c : cases) {
    const bench::PanelGauge g = bench::parse_gauge_line(c.line, "cfg:1");
    const std::string written = bench::place_line("m.gau", g, std::pair{61, 62});
    EXPECT_EQ(written, c.written) << c.line;
    const bench::PanelGauge back = bench::parse_gauge_line(written.substr(6), "script:1");
    EXPECT_EQ(back.width, g.width) << c.line;
    EXPECT_EQ(back.height, g.height) << c.line;
    EXPECT_EQ(back.parameters, g.parameters) << c.line;
  }
  // A parameter text that reads as a whole number (as serve --param gives one, with no size):
  // the placed size comes first, so that the text stays the parameter text.
  bench::PanelGauge numeric = bench::parse_gauge_line("m!g, 0, 0", "serve");
  numeric.parameters        = "300";
  EXPECT_EQ(bench::place_line("m.gau", numeric, std::pair{61, 62}),
            "place m.gau!g, 0, 0, 61, 62, 300");
  const bench::PanelGauge back = bench::parse_gauge_line("m.gau!g, 0, 0, 61, 62, 300", "script:1");
  EXPECT_EQ(back.parameters, std::optional<std::string>("300"));
  numeric.width = 50;
  EXPECT_EQ(bench::place_line("m.gau", numeric, std::pair{50, 62}),
            "place m.gau!g, 0, 0, 50, 62, 300");
}

}  // namespace
