// The engine gauges as the simulator sees them: how each holds its reading within its scale,
// and the records the host reads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "host.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

struct EngineGauge {
  const char* name;
  std::uint32_t token;
  double full_scale;
  bool clamps_record;  // the sliders hold the record itself within the scale; the needle does not
};

const EngineGauge engine_gauges[] = {
    {"lubegauge", 148, 20108.0, true},
    {"tankgauge", 148, 80432.0, true},
    {"heatgauge", 147, 11700.0, false},
};

void PrintTo(const EngineGauge& g, std::ostream* os) { *os << g.name; }

std::string module_file(const EngineGauge& g) {
  return std::string(GAUGE_DIST_DIR "/") + g.name + ".gau";
}

class EngineClamp : public ::testing::TestWithParam<EngineGauge> {};

// Readings as multiples of the gauge's own scale, with the value the gauge must show for each.
TEST_P(EngineClamp, ShowsTheReadingHeldWithinTheScale) {
  const EngineGauge& g = GetParam();
  const double full    = g.full_scale;
  const struct {
    const char* what;
    double reading;
    double shown;
  } cases[] = {
      {"zero", 0.0, 0.0},         {"mid scale", full / 3, full / 3},
      {"full scale", full, full}, {"just over full scale", full + 0.5, full},
      {"-1", -1.0, 0.0},          {"-5", -5.0, 0.0},
      {"NaN", nan, 0.0},          {"+inf", inf, full},
      {"-inf", -inf, 0.0},        {"negative zero", -0.0, -0.0},
  };
  host::Simulator sim;
  host::Gauge& gauge = sim.load(module_file(g)).gauge(g.name);
  gauge.place();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim.set_var(g.token, c.reading);
    gauge.frame();
    const host::ElementState& element = gauge.elements().at(1);
    ASSERT_TRUE(element.shown.has_value());
    EXPECT_EQ(bits(*element.shown), bits(c.shown)) << *element.shown;

    const double in_record = g.clamps_record
                                 ? sim.read<ELEMENT_SLIDER>(element.address).source_var_y.value
                                 : sim.read<ELEMENT_NEEDLE>(element.address).source_var.value;
    EXPECT_EQ(bits(in_record), bits(g.clamps_record ? c.shown : c.reading)) << in_record;
  }
}

INSTANTIATE_TEST_SUITE_P(AllEngineGauges, EngineClamp, ::testing::ValuesIn(engine_gauges),
                         [](const auto& info) { return std::string(info.param.name); });

// The tank gauge's scale runs four times further than the lube gauge's.
TEST(EngineClampScale, TankGaugeKeepsAReadingAtTheLubeGaugesFullScale) {
  host::Simulator sim;
  host::Gauge& gauge = sim.load(GAUGE_DIST_DIR "/tankgauge.gau").gauge("tankgauge");
  gauge.place();
  sim.set_var(148, 20108.0);
  gauge.frame();
  EXPECT_EQ(gauge.elements().at(1).shown, 20108.0);
  const double stored = sim.read<ELEMENT_SLIDER>(gauge.elements().at(1).address).source_var_y.value;
  EXPECT_EQ(stored, 20108.0);  // a copy: the packed record's double may sit off its alignment
}

class EngineModule : public ::testing::TestWithParam<EngineGauge> {
 protected:
  host::Simulator sim;
  host::Module& module = sim.load(module_file(GetParam()));
};

TEST_P(EngineModule, LinksOneVersion610Gauge) {
  const auto linkage = sim.read<GAUGESLINKAGE<1>>(module.linkage_address());
  EXPECT_EQ(linkage.module_id, 0x13u);
  EXPECT_NE(linkage.module_init, 0u);
  EXPECT_EQ(linkage.module_deinit, linkage.module_init);
  EXPECT_EQ(linkage.gauge_headers[1], 0u);
  ASSERT_EQ(module.gauges().size(), 1u);

  host::Gauge& gauge = module.gauges()[0];
  EXPECT_EQ(gauge.header_address(), linkage.gauge_headers[0]);
  const GAUGEHDR header = gauge.header();
  EXPECT_EQ(header.version, 610u);
  EXPECT_EQ(sim.read_string(header.name), GetParam().name);
  EXPECT_EQ(sim.read<std::uint32_t>(header.element_list), gauge.root_address());
  EXPECT_EQ(header.size_x_mm, 100u);
  EXPECT_EQ(header.mouse_rect, 0u);
  EXPECT_EQ(header.reserved4, 0u);
  for (std::uint32_t routine :
       {header.query_routine, header.install_routine, header.initialize_routine,
        header.update_routine, header.generate_routine, header.draw_routine, header.kill_routine}) {
    EXPECT_TRUE(module.contains(routine, 1)) << std::hex << routine;
  }

  const auto background = sim.read<ELEMENT_STATIC_IMAGE>(gauge.root_address());
  EXPECT_EQ(background.header.element_type, ELEMENT_TYPE_STATIC_IMAGE);
  EXPECT_EQ(background.header.resource_id, 0x1000u);
  EXPECT_EQ(background.header.position.x, 0);
  EXPECT_EQ(background.header.position.y, 0);
  EXPECT_EQ(background.header.image_flags, 1u);
  EXPECT_EQ(background.header.gauge_header, gauge.header_address());
  EXPECT_EQ(background.header.failure_list, 0u);
  const auto children = sim.read_array<std::uint32_t>(background.header.children, 2);
  EXPECT_NE(children[0], 0u);
  EXPECT_EQ(children[1], 0u);

  EXPECT_EQ(module.bitmap_ids(), (std::vector<std::uint32_t>{0x1000, 0x2000}));
}

INSTANTIATE_TEST_SUITE_P(AllEngineGauges, EngineModule, ::testing::ValuesIn(engine_gauges),
                         [](const auto& info) { return std::string(info.param.name); });

// The slider of a gauge's background, read straight from the module.
ELEMENT_SLIDER slider_of(host::Simulator& sim, const std::string& name) {
  host::Gauge& gauge    = sim.load(GAUGE_DIST_DIR "/" + name + ".gau").gauge(name);
  const auto background = sim.read<ELEMENT_STATIC_IMAGE>(gauge.root_address());
  return sim.read<ELEMENT_SLIDER>(sim.read<std::uint32_t>(background.header.children));
}

TEST(EngineRecords, SlidersFollowTheirReadingUpTheFace) {
  const struct {
    const char* name;
    std::uint64_t scale_y;
  } sliders[] = {
      {"lubegauge", 0xBF5E25C94E79B5F4},  // the double nearest -37/20108
      {"tankgauge", 0xBF3E25C94E79B5F4},  // the double nearest -37/80432
  };
  for (const auto& s : sliders) {
    SCOPED_TRACE(s.name);
    host::Simulator sim;
    const ELEMENT_SLIDER slider = slider_of(sim, s.name);
    EXPECT_EQ(slider.header.element_type, ELEMENT_TYPE_SLIDER);
    EXPECT_EQ(slider.header.resource_id, 0x2000u);
    EXPECT_EQ(slider.header.position.x, 9);
    EXPECT_EQ(slider.header.position.y, 52);
    EXPECT_EQ(slider.header.image_flags, 7u);
    EXPECT_EQ(sim.read_string(sim.read<GAUGEHDR>(slider.header.gauge_header).name), s.name);
    EXPECT_EQ(slider.header.children, 0u);
    EXPECT_EQ(slider.header.failure_list, 0u);
    EXPECT_EQ(slider.source_var_x.token, 0u);
    EXPECT_EQ(slider.update_x_callback, 0u);
    EXPECT_EQ(bits(slider.scale_x), 0u);
    EXPECT_EQ(slider.source_var_y.token, 0x94u);
    EXPECT_NE(slider.update_y_callback, 0u);
    EXPECT_EQ(bits(slider.scale_y), s.scale_y);
  }
}

TEST(EngineRecords, HeatNeedleSweepsItsCalibratedArc) {
  host::Simulator sim;
  host::Gauge& gauge    = sim.load(GAUGE_DIST_DIR "/heatgauge.gau").gauge("heatgauge");
  const auto background = sim.read<ELEMENT_STATIC_IMAGE>(gauge.root_address());
  const auto needle = sim.read<ELEMENT_NEEDLE>(sim.read<std::uint32_t>(background.header.children));
  EXPECT_EQ(needle.header.element_type, ELEMENT_TYPE_NEEDLE);
  EXPECT_EQ(needle.header.resource_id, 0x2000u);
  EXPECT_EQ(needle.header.position.x, 30);
  EXPECT_EQ(needle.header.position.y, 30);
  EXPECT_EQ(needle.header.image_offset.x, 0);
  EXPECT_EQ(needle.header.image_offset.y, 0);
  EXPECT_EQ(needle.header.image_flags, 7u);
  EXPECT_EQ(needle.header.gauge_header, gauge.header_address());
  EXPECT_EQ(needle.header.children, 0u);
  EXPECT_EQ(needle.source_var.token, 0x93u);
  EXPECT_NE(needle.update_callback, 0u);
  EXPECT_EQ(needle.max_degrees_per_tick, 360);

  const auto failures = sim.read_array<FAILURE_RECORD>(needle.header.failure_list, 2);
  EXPECT_EQ(failures[0].key, 1u);
  EXPECT_EQ(failures[0].action, 3u);
  EXPECT_EQ(failures[0].reserved, 0u);
  EXPECT_EQ(failures[1].key, 0u);
  EXPECT_EQ(failures[1].action, 0u);
  EXPECT_EQ(failures[1].reserved, 0u);

  const struct {
    int x, y;
    double value;
  } calibration[] = {
      {22, 50, 0.0},    {8, 31, 2340.0},  {20, 11, 4680.0},
      {43, 12, 7020.0}, {51, 32, 9360.0}, {38, 50, 11700.0},
  };
  ASSERT_EQ(needle.nonlinearity_count, 6u);
  const auto table = sim.read_array<NONLINEARITY>(needle.nonlinearity_table, 6);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].point.x, calibration[i].x);
    EXPECT_EQ(table[i].point.y, calibration[i].y);
    EXPECT_EQ(table[i].value, calibration[i].value);
    EXPECT_EQ(bits(table[i].degrees), 0u);
  }
}

}  // namespace
