// gaugebench panel run as a subprocess: a window is its background with each gauge over it as
// render draws it alone, panel lines as designers write them, and faulty gauges outlined while
// the rest are drawn.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "draw/files.h"
#include "host.h"
#include "tests/cli_fixture.h"

namespace {

using namespace cli_fixture;
using bench::Canvas;
using bench::Rgba;

// A little bottom-up 24-bit or 8-bit bitmap file of `colours` columns, one row.
std::string bmp(const std::vector<host::Rgb>& colours, int bits) {
  const int w = static_cast<int>(colours.size()), h = 1;
  const int row     = (w * bits + 31) / 32 * 4;
  const int palette = bits == 8 ? 256 * 4 : 0;
  std::string b(54 + palette + row * h, '\0');
  auto put32 = [&](int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'B', b[1] = 'M';
  put32(2, static_cast<std::uint32_t>(b.size()));
  put32(10, 54 + palette);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  b[26] = 1, b[28] = static_cast<char>(bits);
  for (int x = 0; x < w; ++x) {
    const auto& c = colours[x];
    if (bits == 8) {
      b[54 + x * 4] = static_cast<char>(c.b), b[54 + x * 4 + 1] = static_cast<char>(c.g);
      b[54 + x * 4 + 2]   = static_cast<char>(c.r);
      b[54 + palette + x] = static_cast<char>(x);
    } else {
      b[54 + x * 3] = static_cast<char>(c.b), b[54 + x * 3 + 1] = static_cast<char>(c.g);
      b[54 + x * 3 + 2] = static_cast<char>(c.r);
    }
  }
  return b;
}

TEST_F(Cli, PanelWindowIsItsBackgroundWithEachGaugeOverIt) {
  require(kDist / "lubegauge.gau");
  require(kDist / "heatgauge.gau");
  // lubegauge beside the configuration, heatgauge found through --gauges.
  fs::create_directories(dir_ / "gauges");
  fs::copy_file(kDist / "lubegauge.gau", dir_ / "lubegauge.gau");
  fs::copy_file(kDist / "heatgauge.gau", dir_ / "gauges" / "heatgauge.gau");
  write(dir_ / "back.bmp", bmp({{200, 0, 0}, {0, 0, 200}}, 24));
  write(dir_ / "back8.bmp", bmp({{0, 90, 0}, {10, 20, 30}, {250, 250, 0}}, 8));
  write(dir_ / "panel.cfg",
        "[Window00]\nsize_mm=200,90\nfile=back.bmp\n"
        "gauge00=lubegauge!lubegauge, 5, 3\n"
        "gauge01=heatgauge!heatgauge, 100, 0, 90\n"
        "[Window01]\nsize_mm=6,2\nfile=back8.bmp\n");
  const std::vector<std::string> sets = {"--set", "147=2340", "--set", "148=10054"};
  auto with                           = [&](std::vector<std::string> args) {
    args.insert(args.end(), sets.begin(), sets.end());
    return run(args);
  };
  const fs::path lube = dir_ / "lube.png", heat = dir_ / "heat.png";
  ASSERT_EQ(with({"panel", (dir_ / "panel.cfg").string(), "--gauges", (dir_ / "gauges").string(),
                  "-o", out().string()})
                .code,
            0);
  ASSERT_EQ(
      with({"render", (kDist / "lubegauge.gau!lubegauge").string(), "-o", lube.string()}).code, 0);
  ASSERT_EQ(with({"render", (kDist / "heatgauge.gau!heatgauge").string(), "--size", "90", "-o",
                  heat.string()})
                .code,
            0);
  const Canvas p = bench::read_png(out()), l = bench::read_png(lube), h = bench::read_png(heat);
  ASSERT_EQ(p.width, 200);
  ASSERT_EQ(p.height, 90);
  ASSERT_EQ(h.width, 90);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      Rgba want = x < 100 ? Rgba{200, 0, 0, 255} : Rgba{0, 0, 200, 255};
      if (x >= 5 && y >= 3 && x - 5 < l.width && y - 3 < l.height && l.at(x - 5, y - 3).a) {
        want = l.at(x - 5, y - 3);
      }
      if (x >= 100 && x - 100 < h.width && y < h.height && h.at(x - 100, y).a)
        want = h.at(x - 100, y);
      ASSERT_EQ(p.at(x, y), want) << x << "," << y;
    }
  }
  // The 8-bit background of the other window, stretched to its size.
  ASSERT_EQ(
      run({"panel", (dir_ / "panel.cfg").string(), "--window", "1", "-o", out().string()}).code, 0);
  const Canvas w1 = bench::read_png(out());
  ASSERT_EQ(w1.width, 6);
  for (int x = 0; x < 6; ++x) {
    const Rgba want[] = {{0, 90, 0, 255}, {10, 20, 30, 255}, {250, 250, 0, 255}};
    EXPECT_EQ(w1.at(x, 1), want[x / 2]) << x;
  }
}

// Panel lines as designers write them on Windows: each case's configuration is
// "[Window00]\nsize_mm=200,100\n" and the case's lines, beside heatgauge.gau and panel.bmp.
TEST_F(Cli, PanelLinesAsDesignersWriteThem) {
  require(kDist / "heatgauge.gau");
  fs::copy_file(kDist / "heatgauge.gau", dir_ / "heatgauge.gau");
  write(dir_ / "panel.bmp", bmp({{200, 0, 0}, {0, 0, 200}}, 24));
  struct Case {
    std::string lines;
    std::vector<std::string> options;
    int code;
    std::string message;                          // part of stderr; empty: nothing on stderr
    std::vector<std::pair<PIXPOINT, int>> alpha;  // pixels of the picture and their alpha
  };
  const Case cases[] = {
      // An inline comment after the size: the gauge is 122 wide, its centre at 71,71.
      {"gauge00=heatgauge!heatgauge, 10, 10, 122 // oil\n", {}, 0, "", {{{71, 71}, 255}}},
      {"gauge00=heatgauge!heatgauge, 10, 10 ; oil temp\n",
       {},
       0,
       "",
       {{{40, 40}, 255}, {{71, 71}, 0}}},
      // File names as Windows finds them.
      {"file=PANEL.BMP ; day\ngauge00=HeatGauge!heatgauge, 10, 10\n",
       {},
       0,
       "",
       {{{199, 99}, 255}}},
      // The same gauge twice: two instances, both drawn.
      {"gauge00=heatgauge!heatgauge, 0, 0\ngauge01=heatgauge!heatgauge, 100, 0\n",
       {},
       0,
       "",
       {{{30, 30}, 255}, {{130, 30}, 255}}},
      // The same key twice: a warning naming the key and its first line; both are placed.
      {"gauge00=heatgauge!heatgauge, 0, 0\ngauge00=heatgauge!heatgauge, 100, 0\n",
       {},
       0,
       "f.cfg:4: warning: gauge00 is given again (first on line 3); both are placed",
       {{{30, 30}, 255}, {{130, 30}, 255}}},
      {"gauge00=heatgauge!heatgauge, 10, 10, 122.5\n",
       {},
       2,
       "f.cfg:3: size '122.5' is not a whole number from 1 to 16384",
       {}},
      {"gauge00=heatgauge!heatgauge, 10, 10, 99999999999\n",
       {},
       2,
       "f.cfg:3: size '99999999999' is not a whole number",
       {}},
      {"gauge00=heatgauge!heatgauge, 10, 10, 61, 61, oil\n",
       {},
       0,
       "f.cfg:3: warning: heatgauge has no parameters field (version 610); its parameter text "
       "'oil' is ignored",
       {{{40, 40}, 255}}},
      {"gauge00=heatgauge!heatgauge, 10, 10\ngauge01=heatgauge!heatgauge, 300, 10\n",
       {},
       0,
       "f.cfg:4: warning: heatgauge!heatgauge at 300,10 lies outside the 200x100 window",
       {{{40, 40}, 255}}},
      {"gauge00=heatgauge!heatgauge, 10, 10\n", {"--frames", "0"}, 2, "--frames", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    write(dir_ / "f.cfg", "[Window00]\nsize_mm=200,100\n" + c.lines);
    std::vector<std::string> args = {"panel", (dir_ / "f.cfg").string(), "-o", out().string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result r = run(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.message.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
    }
    if (c.code != 0) {
      EXPECT_FALSE(fs::exists(out()));
      continue;
    }
    const Canvas p = bench::read_png(out());
    for (const auto& [at, alpha] : c.alpha)
      EXPECT_EQ(p.at(at.x, at.y).a, alpha) << at.x << "," << at.y;
    fs::remove(out());
  }
  // At night the panel bitmap is dimmed as elements are: 200 becomes 80.
  write(dir_ / "f.cfg", "[Window00]\nsize_mm=4,2\nfile=panel.bmp\n");
  ASSERT_EQ(run({"panel", (dir_ / "f.cfg").string(), "--night", "-o", out().string()}).code, 0);
  EXPECT_EQ(bench::read_png(out()).at(0, 0), (Rgba{80, 0, 0, 255}));
}

// A faulty gauge does not cost the panel: the others are drawn, the faulty ones outlined in red,
// each error named by its line, the PNG written, exit code 1.
TEST_F(Cli, FaultyGaugesAreOutlinedAndTheRestDrawn) {
  require(kDist / "heatgauge.gau");
  const fs::path broken = fs::path(GAUGE_FIXTURE_DIR) / "broken.gau";
  require(broken);
  fs::copy_file(kDist / "heatgauge.gau", dir_ / "heatgauge.gau");
  fs::copy_file(broken, dir_ / "broken.gau");
  write(dir_ / "f.cfg",
        "[Window00]\nsize_mm=200,100\n"
        "gauge00=heatgauge!ghost, 100, 0, 20, 20\n"
        "gauge01=heatgauge!heatgauge, 0, 0\n"
        "gauge02=broken!null_callback, 150, 50, 30, 30\n");
  const Result r =
      run({"panel", (dir_ / "f.cfg").string(), "--set", "147=2340", "-o", out().string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("f.cfg:3: heatgauge.gau: no gauge named \"ghost\""), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("f.cfg:5: gauge \"null_callback\": element callback"), std::string::npos)
      << r.err;
  const fs::path alone = dir_ / "alone.png";
  ASSERT_EQ(run({"render", (dir_ / "heatgauge.gau!heatgauge").string(), "--set", "147=2340", "-o",
                 alone.string()})
                .code,
            0);
  const Canvas p = bench::read_png(out()), h = bench::read_png(alone);
  for (int y = 0; y < h.height; ++y) {
    for (int x = 0; x < h.width; ++x) ASSERT_EQ(p.at(x, y), h.at(x, y)) << x << "," << y;
  }
  const Rgba red{255, 0, 0, 255};
  for (PIXPOINT at : {PIXPOINT{100, 0}, PIXPOINT{119, 19}, PIXPOINT{150, 50}, PIXPOINT{179, 79}})
    EXPECT_EQ(p.at(at.x, at.y), red) << at.x << "," << at.y;
  EXPECT_EQ(p.at(110, 10).a, 0) << "inside the frame nothing is drawn";
}

}  // namespace
