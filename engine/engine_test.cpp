// The engine gauges as the simulator sees them: how each holds its reading within its scale.
// What they draw for a reading is checked by the bench's render tests and goldens, their
// linkage by module_linkage_test.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gauge_testing.h"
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

// The heat needle's failure list: on failure 1 the needle takes action 3. No drawing shows it.
TEST(EngineRecords, HeatNeedleFailureList) {
  host::Simulator sim;
  host::Gauge& gauge = sim.load(GAUGE_DIST_DIR "/heatgauge.gau").gauge("heatgauge");
  gauge.place();
  EXPECT_EQ(gauge_testing::failures(sim, gauge.elements().at(1)),
            (std::vector<gauge_testing::Failure>{{1, 3, 0}}));
}

}  // namespace
