// The renderer against the real gauges: slider rows, needle tips, icon images, night lighting,
// scaling and scaled clicks; every preview state pixel for pixel against its golden PNG; and
// gaugebench render as a subprocess: its PNG, its scaled PNG and its sweep as a GIF.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include "core/bench.h"
#include "core/placements.h"
#include "draw/files.h"
#include "draw/gif.h"
#include "tests/cli_fixture.h"

namespace fs = std::filesystem;
using bench::Canvas;
using bench::Rgba;

namespace {

const fs::path kDist     = GAUGE_DIST_DIR;
const fs::path kFixtures = GAUGE_FIXTURE_DIR;

// One gauge loaded in its own host, variables set, placed and run one frame.
struct Placed {
  host::Simulator sim;
  host::Gauge* gauge = nullptr;

  Placed(const fs::path& module, const std::string& name,
         std::vector<std::pair<std::uint32_t, double>> vars = {}) {
    gauge = &sim.load(module).gauge(name);
    for (auto [token, value] : vars) sim.set_var(token, value);
    gauge->place();
    gauge->frame();
  }
  Canvas draw(bool night = false) const { return bench::draw_gauge(sim, *gauge, night); }
  const host::ElementState& element(std::uint32_t type) const {
    for (const auto& e : gauge->elements()) {
      if (e.type == type) return e;
    }
    throw std::runtime_error("no element of that type");
  }
};

Rgba opaque(host::Rgb c) { return {c.r, c.g, c.b, 255}; }

// --- sliders ----------------------------------------------------------------------------------

// The slider pointer's image lies on `row`, from column 9, and nowhere else in its column span
// differs from the background.
void expect_pointer_row(const fs::path& module, const std::string& name, double value, int row) {
  SCOPED_TRACE(name + " at " + std::to_string(value));
  Placed g(module, name, {{148, value}});
  const Canvas c               = g.draw();
  const host::Bitmap& pointer  = *g.element(ELEMENT_TYPE_SLIDER).images.front();
  const host::Bitmap& backdrop = *g.gauge->elements().front().images.front();
  for (int x = 0; x < pointer.width; ++x) {
    const host::Rgb p = pointer.at(x, 0);
    if (p == host::Rgb{}) continue;  // transparent in the pointer
    EXPECT_EQ(c.at(9 + x, row), opaque(p)) << "column " << 9 + x;
  }
  for (int y = 0; y < c.height; ++y) {
    if (y == row) continue;
    for (int x = 9; x < 9 + pointer.width; ++x) {
      if (backdrop.at(x, y) == host::Rgb{}) continue;
      ASSERT_EQ(c.at(x, y), opaque(backdrop.at(x, y))) << "pointer also drawn at row " << y;
    }
  }
}

TEST(SliderRows, PointerRowFollowsTheReadingRoundedHalfDown) {
  struct Case {
    const char* module;
    double value;
    int row;
  };
  // 52 + value * scale_y, rounded by floor(v + 0.5): 10054 on lubegauge is 33.5 -> 34,
  // 20108 on tankgauge is 42.75 -> 43.
  const Case cases[] = {
      {"lubegauge", 0, 52},     {"lubegauge", 10054, 34}, {"lubegauge", 20108, 15},
      {"lubegauge", 99999, 15}, {"tankgauge", 0, 52},     {"tankgauge", 20108, 43},
      {"tankgauge", 80432, 15},
  };
  for (const auto& c : cases) {
    const fs::path file = kDist / (std::string(c.module) + ".gau");
    if (!fs::exists(file)) {
      ADD_FAILURE() << file << " missing";
      continue;
    }
    expect_pointer_row(file, c.module, c.value, c.row);
  }
}

// --- needles ----------------------------------------------------------------------------------

TEST(NeedleAngle, InterpolatesAlongTheShorterWayAndHoldsAtTheEnds) {
  const double deg                                  = std::numbers::pi / 180;
  const std::vector<bench::NeedleCalibration> table = {
      {0, 90 * deg}, {100, 170 * deg}, {200, -170 * deg}, {300, -90 * deg}};
  struct Case {
    double value, degrees;
  };
  const Case cases[] = {
      {0, 90},
      {50, 130},
      {100, 170},
      {150, 180},  // across +-180 the short way
      {250, -130},
      {300, -90},
      {-50, 90},
      {1e9, -90},
      {std::numeric_limits<double>::quiet_NaN(), 90},
  };
  for (const auto& c : cases) {
    const double a = bench::needle_angle(table, c.value);
    EXPECT_NEAR(std::remainder(a - c.degrees * deg, 2 * std::numbers::pi), 0, 1e-9) << c.value;
  }
  // No table: the value is degrees clockwise from pointing right.
  EXPECT_NEAR(bench::needle_angle({}, 90), 90 * deg, 1e-12);
  EXPECT_NEAR(bench::needle_angle({}, -45), -45 * deg, 1e-12);
}

// The needle of heatgauge on the calibration that the built module holds (read through the
// host): at each calibration value it points at that point, below the scale it holds at the
// first, and halfway between two values it points halfway along the shorter arc between their
// points, which between 2340 and 4680 crosses +-180 degrees. The drawn needle runs out from the
// pivot to its tip.
TEST(NeedleTip, HeatgaugeFollowsItsCalibration) {
  const fs::path file = kDist / "heatgauge.gau";
  std::vector<NONLINEARITY> table;
  {
    Placed g(file, "heatgauge");
    const auto needle = g.sim.read<ELEMENT_NEEDLE>(g.element(ELEMENT_TYPE_NEEDLE).address);
    table = g.sim.read_array<NONLINEARITY>(needle.nonlinearity_table, needle.nonlinearity_count);
  }
  ASSERT_GE(table.size(), 2u);
  const PIXPOINT pivot = {30, 30};
  const auto angle_to  = [&](PIXPOINT p) { return std::atan2(p.y - pivot.y, p.x - pivot.x); };
  const auto turn      = [](double from, double to) {
    return std::remainder(to - from, 2 * std::numbers::pi);
  };
  struct Case {
    double value;
    std::optional<PIXPOINT> tip;  // the point it aims at, or between points `from` and `from + 1`
    std::size_t from = 0;
  };
  std::vector<Case> cases = {{table.front().value - 5, table.front().point}};
  for (std::size_t k = 0; k < table.size(); ++k) {
    cases.push_back({table[k].value, table[k].point});
    if (k + 1 < table.size()) cases.push_back({(table[k].value + table[k + 1].value) / 2, {}, k});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Placed g(file, "heatgauge", {{147, c.value}});
    const auto pose = bench::needle_pose(g.sim, g.element(ELEMENT_TYPE_NEEDLE));
    ASSERT_EQ(pose.pivot.x, pivot.x);
    ASSERT_EQ(pose.pivot.y, pivot.y);
    if (c.tip) {
      // The tip lies on the ray through the point, at the needle's length, to the pixel.
      EXPECT_NEAR(turn(angle_to(*c.tip), angle_to(pose.tip)), 0, 0.05)
          << pose.tip.x << "," << pose.tip.y;
    } else {
      const double a = angle_to(table[c.from].point), b = angle_to(table[c.from + 1].point);
      const double arc = turn(a, b), to_tip = turn(a, angle_to(pose.tip));
      EXPECT_GT(to_tip * arc, 0) << "the tip turns from point " << c.from << " towards the next";
      EXPECT_LT(std::abs(to_tip), std::abs(arc)) << "and stops short of it";
      EXPECT_NEAR(to_tip, arc / 2, 0.1) << "halfway";
    }

    // The drawn needle: every pixel that differs from the face. Its farthest pixel from the
    // pivot lies next to the tip.
    const Canvas c_img       = g.draw();
    const host::Bitmap& face = *g.gauge->elements().front().images.front();
    double farthest          = -1;
    PIXPOINT far_pixel{};
    int drawn = 0;
    for (int y = 0; y < c_img.height; ++y) {
      for (int x = 0; x < c_img.width; ++x) {
        if (c_img.at(x, y).a == 0 || c_img.at(x, y) == opaque(face.at(x, y))) continue;
        ++drawn;
        const double d = std::hypot(x - pivot.x, y - pivot.y);
        if (d > farthest) farthest = d, far_pixel = {x, y};
      }
    }
    EXPECT_GE(drawn, 15);
    EXPECT_LE(std::abs(far_pixel.x - pose.tip.x), 1) << far_pixel.x << "," << far_pixel.y;
    EXPECT_LE(std::abs(far_pixel.y - pose.tip.y), 1) << far_pixel.x << "," << far_pixel.y;
  }
}

// --- icons ------------------------------------------------------------------------------------

TEST(IconIndex, NearestHeldWithinTheImages) {
  struct Case {
    double value;
    std::size_t count, index;
  };
  const double nan   = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0, 2, 0},      {1, 2, 1},   {0.49, 2, 0}, {0.5, 2, 1},  {-3, 2, 0},
      {7, 2, 1},      {nan, 2, 0}, {2.5, 4, 3},  {2.49, 4, 2}, {1e300, 4, 3},
      {-1e300, 4, 0}, {5, 1, 0},   {-0.0, 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bench::icon_index(c.value, c.count), c.index) << c.value << " of " << c.count;
  }
}

TEST(Icons, LampShowsItsImageAndLeavesBlackUndrawn) {
  const fs::path file = kDist / "baydoors.gau";
  for (double open : {0.0, 1.0}) {
    Placed g(file, "Bomb Bay Doors", {{326, open}});
    const Canvas c        = g.draw();
    const auto& lamp      = g.element(ELEMENT_TYPE_ICON);
    const host::Bitmap& b = *lamp.images.at(open == 0 ? 0 : 1);
    EXPECT_EQ(c.at(0, 0).a, 0) << "the corner is transparent";
    int checked = 0;
    for (int y = 0; y < b.height && y < c.height; ++y) {
      for (int x = 0; x < b.width && x < c.width; ++x) {
        if (b.at(x, y) == host::Rgb{}) continue;
        ASSERT_EQ(c.at(x, y), opaque(b.at(x, y))) << x << "," << y;
        ++checked;
      }
    }
    EXPECT_GT(checked, 0);
  }
}

// --- night, scaling, clicks ---------------------------------------------------------------------

TEST(Night, DimsAllButBrightElements) {
  const fs::path file = kDist / "heatgauge.gau";
  Placed g(file, "heatgauge", {{147, 0}});
  const Canvas day = g.draw(false), night = g.draw(true);
  int dimmed = 0, kept = 0;
  const host::Bitmap& face = *g.gauge->elements().front().images.front();
  for (int y = 0; y < day.height; ++y) {
    for (int x = 0; x < day.width; ++x) {
      const Rgba d = day.at(x, y), n = night.at(x, y);
      ASSERT_EQ(d.a, n.a);
      if (d.a == 0) continue;
      if (d == opaque(face.at(x, y))) {  // the face: no bright flag
        EXPECT_EQ(n.r, d.r * 2 / 5);
        EXPECT_EQ(n.g, d.g * 2 / 5);
        EXPECT_EQ(n.b, d.b * 2 / 5);
        ++dimmed;
      } else {  // the needle: bright
        EXPECT_EQ(n, d) << x << "," << y;
        ++kept;
      }
    }
  }
  EXPECT_GT(dimmed, 1000);
  EXPECT_GT(kept, 10);
}

TEST(Scaling, WidthAloneKeepsTheAspectRatio) {
  struct Case {
    PIXPOINT background;
    std::optional<int> w, h;
    PIXPOINT placed;
  };
  const Case cases[] = {
      {{61, 61}, std::nullopt, std::nullopt, {61, 61}},
      {{61, 61}, 122, std::nullopt, {122, 122}},
      {{40, 75}, 20, std::nullopt, {20, 38}},  // 37.5 rounds up
      {{40, 75}, 20, 20, {20, 20}},
      {{100, 3}, 10, std::nullopt, {10, 1}},  // never below one pixel
      {{40, 75}, std::nullopt, 150, {80, 150}},
  };
  for (const auto& c : cases) {
    const PIXPOINT p = bench::placed_size(c.background, c.w, c.h);
    EXPECT_EQ(p.x, c.placed.x);
    EXPECT_EQ(p.y, c.placed.y);
  }
}

TEST(Scaling, BlitSamplesPixelCentresAndMapsPointsBackAlike) {
  Canvas src(3, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) src.at(x, y) = {static_cast<std::uint8_t>(10 * x + y), 0, 0, 255};
  }
  src.at(2, 1).a = 0;  // undrawn: leaves what is beneath
  Canvas dst(8, 5);
  dst.at(6, 3) = {1, 2, 3, 255};
  bench::blit_scaled(dst, src, 1, 1, {6, 4});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) {
      const PIXPOINT s = bench::to_background_point({x, y}, {3, 2}, {6, 4});
      EXPECT_EQ(s.x, x / 2);
      EXPECT_EQ(s.y, y / 2);
      if (s.x == 2 && s.y == 1) continue;
      EXPECT_EQ(dst.at(1 + x, 1 + y), src.at(s.x, s.y)) << x << "," << y;
    }
  }
  EXPECT_EQ(dst.at(6, 3), (Rgba{1, 2, 3, 255}));
  EXPECT_EQ(dst.at(0, 0).a, 0);
  // Shrinking by 3 takes the middle pixel of each three.
  EXPECT_EQ(bench::to_background_point({0, 0}, {9, 9}, {3, 3}).x, 1);
  EXPECT_EQ(bench::to_background_point({2, 2}, {9, 9}, {3, 3}).y, 7);
}

TEST(Scaling, ClickOnAScaledGaugeReachesItsArea) {
  const fs::path file = kFixtures / "fixture.gau";
  Placed g(file, "fixture610");
  const PIXPOINT bg = g.gauge->background_size();
  const PIXPOINT placed{bg.x * 3, bg.y * 3};
  // The area is (2,3) size 10x5 on the background: (6,9) and (35,23) placed are inside it,
  // (5,9) and (36,24) are not.
  struct Case {
    PIXPOINT at;
    bool hit;
  };
  for (const Case& c :
       {Case{{6, 9}, true}, Case{{35, 23}, true}, Case{{5, 9}, false}, Case{{36, 24}, false}}) {
    const PIXPOINT p = bench::to_background_point(c.at, bg, placed);
    g.sim.clear_events();
    const auto result = g.gauge->click(p.x, p.y);
    EXPECT_EQ(result.has_value(), c.hit) << c.at.x << "," << c.at.y;
    EXPECT_EQ(g.sim.events().size(), c.hit ? 1u : 0u);
  }
}

// --- golden previews --------------------------------------------------------------------------

// A golden picture: a gauge state of bench/previews.txt (the render arguments), or a scene, a
// script bench/tests/golden/NAME.gbs that renders NAME.png.
struct Preview {
  std::string name, target, args;
  fs::path scene;
};

const fs::path kGoldenDir = fs::path(SOURCE_DIR) / "bench" / "tests" / "golden";

std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" \t"));
  s.erase(s.find_last_not_of(" \t\r") + 1);
  return s;
}

std::vector<Preview> previews() {
  std::vector<Preview> out;
  std::ifstream in(fs::path(SOURCE_DIR) / "bench" / "previews.txt");
  for (std::string line; std::getline(in, line);) {
    if (trimmed(line).empty() || trimmed(line)[0] == '#') continue;
    const auto a = line.find('|'), b = line.find('|', a + 1);
    out.push_back({trimmed(line.substr(0, a)),
                   trimmed(line.substr(a + 1, b - a - 1)),
                   trimmed(line.substr(b + 1)),
                   {}});
  }
  for (const auto& entry : fs::directory_iterator(kGoldenDir)) {
    if (entry.path().extension() == ".gbs") out.push_back({entry.path().stem(), "", "", entry});
  }
  return out;
}

void PrintTo(const Preview& p, std::ostream* os) { *os << p.name; }

class Golden : public testing::TestWithParam<Preview> {};

// Renders each preview state and scene through the bench program exactly as
// scripts/render_previews.sh does and compares it with bench/tests/golden/NAME.png. The test
// never writes a golden: scripts/update_goldens.sh does, and a run that asks for it here fails.
TEST_P(Golden, MatchesPixelForPixel) {
  const Preview& p = GetParam();
  ASSERT_EQ(std::getenv("UPDATE_GOLDEN"), nullptr)
      << "UPDATE_GOLDEN no longer rewrites goldens; run scripts/update_goldens.sh";
  const fs::path dir =
      fs::temp_directory_path() / ("golden-" + p.name + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path out        = dir / (p.name + ".png");
  const std::string bench   = std::string("'") + GAUGEBENCH + "'";
  const std::string command = p.scene.empty() ? bench + " render '" + (kDist / p.target).string() +
                                                    "' " + p.args + " -o '" + out.string() + "'"
                                              : "cd '" + dir.string() + "' && " + bench + " run '" +
                                                    p.scene.string() + "' --modules '" +
                                                    kDist.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const fs::path golden = kGoldenDir / (p.name + ".png");
  ASSERT_TRUE(fs::exists(golden)) << golden << " missing; scripts/update_goldens.sh draws it";
  const Canvas got = bench::read_png(out), want = bench::read_png(golden);
  fs::remove_all(dir);
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  int differ = 0;
  for (int y = 0; y < got.height; ++y) {
    for (int x = 0; x < got.width; ++x) {
      if (!(got.at(x, y) == want.at(x, y)) && differ++ < 5) {
        ADD_FAILURE() << p.name << ": pixel " << x << "," << y << " differs";
      }
    }
  }
  EXPECT_EQ(differ, 0);
}

INSTANTIATE_TEST_SUITE_P(Previews, Golden, testing::ValuesIn(previews()),
                         [](const testing::TestParamInfo<Preview>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

using cli_fixture::Cli;
using cli_fixture::require;

TEST_F(Cli, RenderWritesTheGaugeWithUndrawnTransparent) {
  require(kDist / "heatgauge.gau");
  const std::string heat = (kDist / "heatgauge.gau!heatgauge").string();
  ASSERT_EQ(run({"render", heat, "--set", "147=2340", "--frames", "3", "-o", out().string()}).code,
            0);
  const Canvas c = bench::read_png(out());
  EXPECT_EQ(c.width, 61);
  EXPECT_EQ(c.height, 61);
  EXPECT_EQ(c.at(0, 0).a, 0) << "the face's black corner is undrawn";
  EXPECT_EQ(c.at(30, 30).a, 255);
  // A width alone keeps the aspect ratio; the scaled picture samples the original.
  const fs::path big = dir_ / "out" / "big.png";
  ASSERT_EQ(run({"render", heat, "--set", "147=2340", "--size", "122", "-o", big.string()}).code,
            0);
  const Canvas b = bench::read_png(big);
  ASSERT_EQ(b.width, 122);
  ASSERT_EQ(b.height, 122);
  for (int y = 0; y < 122; ++y) {
    for (int x = 0; x < 122; ++x) ASSERT_EQ(b.at(x, y), c.at(x / 2, y / 2)) << x << "," << y;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 2);
}

// A sweep as an animated GIF: one picture per frame, the first and last as render draws the
// sweep's ends.
TEST_F(Cli, SweepGifFramesMatchRenderAtTheEnds) {
  require(kDist / "heatgauge.gau");
  const std::string heat = (kDist / "heatgauge.gau!heatgauge").string();
  const fs::path gif = dir_ / "sweep.gif", first = dir_ / "first.png", last = dir_ / "last.png";
  ASSERT_EQ(run({"render", heat, "--sweep", "147=0:11700", "--frames", "7", "--size", "90", "-o",
                 gif.string()})
                .code,
            0);
  ASSERT_EQ(run({"render", heat, "--set", "147=0", "--size", "90", "-o", first.string()}).code, 0);
  ASSERT_EQ(run({"render", heat, "--set", "147=11700", "--size", "90", "-o", last.string()}).code,
            0);
  const std::vector<Canvas> frames = bench::read_gif(gif);
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames.front().pixels, bench::read_png(first).pixels);
  EXPECT_EQ(frames.back().pixels, bench::read_png(last).pixels);
  EXPECT_NE(frames[3].pixels, frames.front().pixels) << "the needle moves";
  // The same for a panel window.
  fs::copy_file(kDist / "heatgauge.gau", dir_ / "heatgauge.gau");
  write(dir_ / "f.cfg", "[Window00]\nsize_mm=100,70\ngauge00=heatgauge!heatgauge, 5, 5\n");
  ASSERT_EQ(run({"panel", (dir_ / "f.cfg").string(), "--sweep", "147=0:11700", "--frames", "4",
                 "-o", gif.string()})
                .code,
            0);
  ASSERT_EQ(
      run({"panel", (dir_ / "f.cfg").string(), "--set", "147=11700", "-o", last.string()}).code, 0);
  const std::vector<Canvas> window = bench::read_gif(gif);
  ASSERT_EQ(window.size(), 4u);
  EXPECT_EQ(window.back().pixels, bench::read_png(last).pixels);
}

}  // namespace
