// The speed gates as the simulator sees them: the event each update sends, the image shown,
// and the variable gate's look-up. Their linkage and version texts are checked by
// module_linkage_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host.h"

namespace {

using host::KeyEvent;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

constexpr std::uint32_t airspeed_token = 61;
constexpr std::uint32_t limit_token    = 10;

// The gate the variable gauge is given in the tests that treat it like the fixed ones.
constexpr double variable_limit = 150.25;

struct GateRow {
  const char* gauge;
  double limit;
  std::uint32_t slow_event;  // at or below the gate, value 1
  std::uint32_t fast_event;  // above the gate, value 0
};

const GateRow gate_rows[] = {
    {"97kt_Spoiler_AutoSlat", 97.19, 0x10210, 0x10211},
    {"239kt_Spoiler_AutoSlat", 239.0, 0x10210, 0x10211},
    {"239kt_Flap_AutoSlat", 239.0, 0x10043, 0x1003B},
    {"Variable_Spoiler_AutoSlat", variable_limit, 0x10043, 0x1003B},
};

void PrintTo(const GateRow& row, std::ostream* os) { *os << row.gauge; }

KeyEvent slow(const GateRow& row) { return {row.slow_event, 1}; }
KeyEvent fast(const GateRow& row) { return {row.fast_event, 0}; }

std::string module_file() { return GAUGE_DIST_DIR "/speedgate.gau"; }

// One update at an airspeed: the events it sent and the value the icon shows.
struct Update {
  std::vector<KeyEvent> events;
  std::optional<double> shown;
};

Update update_at(host::Simulator& sim, host::Gauge& gauge, double airspeed) {
  sim.clear_events();
  sim.set_var(airspeed_token, airspeed);
  gauge.frame();
  return {sim.events(), gauge.elements().at(1).shown};
}

class SpeedGate : public ::testing::TestWithParam<GateRow> {
 protected:
  host::Simulator sim;
  host::Module& module = sim.load(module_file());
  host::Gauge& gauge   = module.gauge(GetParam().gauge);

  void SetUp() override { sim.set_var(limit_token, variable_limit); }
};

TEST_P(SpeedGate, SendsOneEventForWhereTheAirspeedStandsAgainstTheGate) {
  const GateRow& row = GetParam();
  const struct {
    const char* what;
    double airspeed;
    bool above;
  } speeds[] = {
      {"at the gate", row.limit, false},
      {"the next double above the gate", std::nextafter(row.limit, inf), true},
      {"NaN", nan, false},
      {"+inf", inf, true},
      {"-inf", -inf, false},
      {"97 kt", 97.0, false},
  };
  gauge.place();
  for (const auto& s : speeds) {
    SCOPED_TRACE(s.what);
    const Update u = update_at(sim, gauge, s.airspeed);
    EXPECT_EQ(u.events, std::vector{s.above ? fast(row) : slow(row)});
    EXPECT_EQ(u.shown, s.above ? 0.0 : 1.0);
  }
}

TEST_P(SpeedGate, SendsTheSameEventOnEveryUpdateWhileTheAirspeedHolds) {
  const GateRow& row = GetParam();
  gauge.place();
  for (const auto& [airspeed, event] : {std::pair{60.0, slow(row)}, std::pair{400.0, fast(row)}}) {
    sim.clear_events();
    sim.set_var(airspeed_token, airspeed);
    for (int i = 0; i < 5; ++i) gauge.frame();
    EXPECT_EQ(sim.events(), std::vector<KeyEvent>(5, event)) << "at " << airspeed << " kt";
  }
}

// The icon shows image 0x1003 at or below the gate and 0x1004 above it.
TEST_P(SpeedGate, IconShowsOneOfItsTwoImages) {
  gauge.place();
  const host::ElementState& icon = gauge.elements().at(1);
  ASSERT_EQ(icon.images.size(), 2u);
  EXPECT_EQ(icon.images[0]->id, 0x1003u);
  EXPECT_EQ(icon.images[1]->id, 0x1004u);
}

// The gates have no click areas: a click anywhere on the face reaches nothing.
TEST_P(SpeedGate, AClickAnywhereReachesNothing) {
  gauge.place();
  const PIXPOINT size = gauge.background_size();
  for (int y = 0; y < size.y; y += 3) {
    for (int x = 0; x < size.x; x += 3) {
      ASSERT_EQ(gauge.click(x, y), std::nullopt) << x << "," << y;
    }
  }
  EXPECT_TRUE(sim.events().empty());
}

INSTANTIATE_TEST_SUITE_P(AllGates, SpeedGate, ::testing::ValuesIn(gate_rows),
                         [](const auto& info) { return std::string(info.param.gauge); });

// No record is shared: every gauge has its own header, lists, elements, routines and callback.
TEST(SpeedGateModule, EveryGaugeHasItsOwnRecords) {
  host::Simulator sim;
  host::Module& module = sim.load(module_file());
  std::vector<std::set<std::uint32_t>> seen(10);
  for (host::Gauge& gauge : module.gauges()) {
    const auto header             = sim.read<GAUGEHDR_V700>(gauge.header_address()).head;
    const auto background         = sim.read<ELEMENT_STATIC_IMAGE_V700>(gauge.root_address());
    const auto icon_address       = sim.read<std::uint32_t>(background.header.children);
    const std::uint32_t records[] = {
        gauge.header_address(), header.element_list,
        gauge.root_address(),   background.header.children,
        icon_address,           header.mouse_rect,
        header.query_routine,   header.update_routine,
        header.kill_routine,    sim.read<ELEMENT_ICON>(icon_address).element_callback};
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].insert(records[i]).second)
          << gauge.name() << " shares record " << i << " at " << std::hex << records[i];
    }
  }
}

// Placing, updating and killing one gauge works on its own tree and no other.
TEST(SpeedGateModule, OneGaugeDrivesOnlyItsOwnTree) {
  host::Simulator sim;
  host::Module& module = sim.load(module_file());
  host::Gauge& third   = module.gauges().at(2);
  ASSERT_EQ(third.name(), "239kt_Flap_AutoSlat");
  sim.tracing = true;

  third.place();
  for (host::Gauge& gauge : module.gauges()) {
    const auto background = sim.read<ELEMENT_STATIC_IMAGE_V700>(gauge.root_address());
    EXPECT_EQ(background.image != 0, &gauge == &third) << gauge.name();
  }

  update_at(sim, third, 300.0);
  EXPECT_EQ(sim.events(), (std::vector<KeyEvent>{{0x1003B, 0}}));
  for (host::Gauge& gauge : module.gauges()) {
    const auto background   = sim.read<ELEMENT_STATIC_IMAGE_V700>(gauge.root_address());
    const auto icon_address = sim.read<std::uint32_t>(background.header.children);
    EXPECT_EQ(sim.read<ELEMENT_ICON>(icon_address).source_var.value, &gauge == &third ? 300.0 : 0.0)
        << gauge.name();
  }
  third.kill();

  std::vector<std::string> element_calls;
  for (const host::ServiceCall& call : sim.trace()) {
    if (call.service.starts_with("element_list_")) {
      element_calls.push_back(call.service);
      ASSERT_FALSE(call.args.empty());
      EXPECT_EQ(call.args[0], third.root_address()) << call.service;
    }
  }
  EXPECT_EQ(element_calls, (std::vector<std::string>{"element_list_query", "element_list_install",
                                                     "element_list_initialize",
                                                     "element_list_update", "element_list_generate",
                                                     "element_list_plot", "element_list_kill"}));
}

// --- The variable gate ------------------------------------------------------------------------

const KeyEvent variable_slow = {0x10043, 1};
const KeyEvent variable_fast = {0x1003B, 0};

class VariableGate : public ::testing::Test {
 protected:
  host::Simulator sim;
  host::Gauge& gauge = sim.load(module_file()).gauge("Variable_Spoiler_AutoSlat");
};

TEST_F(VariableGate, ComparesTheAirspeedWithTheLookedUpGate) {
  const struct {
    double limit;
    double airspeed;
    bool above;
  } cases[] = {
      {180.0, 180.0, false}, {std::nextafter(180.0, 0.0), 180.0, true},
      {-20.0, -20.0, false}, {-20.0, -19.5, true},
      {inf, 1e300, false},   {nan, 500.0, false},
  };
  gauge.place();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "gate " << c.limit << ", airspeed " << c.airspeed);
    sim.set_var(limit_token, c.limit);
    const Update u = update_at(sim, gauge, c.airspeed);
    EXPECT_EQ(u.events, std::vector{c.above ? variable_fast : variable_slow});
    EXPECT_EQ(u.shown, c.above ? 0.0 : 1.0);
  }
}

// With variable 10 never set the look-up gives 0: only a positive airspeed is above the gate.
TEST_F(VariableGate, AnUnsetGateVariableGatesAtZero) {
  const struct {
    double airspeed;
    bool above;
  } cases[] = {
      {0.0, false}, {-0.0, false}, {-5.0, false}, {std::numeric_limits<double>::denorm_min(), true},
      {0.5, true},
  };
  gauge.place();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "airspeed " << c.airspeed);
    EXPECT_EQ(update_at(sim, gauge, c.airspeed).events,
              std::vector{c.above ? variable_fast : variable_slow});
  }
}

// Whatever the parameter text, the gate is looked up once per update, in variable 10.
TEST(VariableGateParameters, EveryParameterTextLooksUpVariableTen) {
  const std::optional<std::string> texts[] = {
      std::nullopt, "", "123", "  -7abc", "xyz", "+4", "99999999999999999999", "-2147483648",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text ? "\"" + *text + "\"" : "no text");
    host::Simulator sim;
    host::Gauge& gauge = sim.load(module_file()).gauge("Variable_Spoiler_AutoSlat");
    gauge.set_parameters(text);
    sim.set_var(limit_token, 150.0);
    // The variables a misreading of the text might name hold a far higher gate.
    for (std::uint32_t token : {4u, 7u, 123u}) sim.set_var(token, 1000.0);
    gauge.place();
    sim.tracing = true;

    // The look-up's record lives on the callback's stack: read it while the callback is still
    // running, when it sends its event.
    std::vector<std::uint32_t> looked_up;
    sim.on_event = [&](const KeyEvent&) {
      const auto& trace = sim.trace();
      const auto lookup = std::find_if(trace.rbegin(), trace.rend(), [](const auto& call) {
        return call.service == "lookup_var";
      });
      ASSERT_NE(lookup, trace.rend());
      looked_up.push_back(sim.read<MODULE_VAR>(lookup->args.at(0)).token);
    };

    EXPECT_EQ(update_at(sim, gauge, 150.0).events, std::vector{variable_slow});
    EXPECT_EQ(update_at(sim, gauge, std::nextafter(150.0, inf)).events, std::vector{variable_fast});
    EXPECT_EQ(looked_up, (std::vector<std::uint32_t>{limit_token, limit_token}));
    EXPECT_EQ(std::count_if(sim.trace().begin(), sim.trace().end(),
                            [](const auto& call) { return call.service == "lookup_var"; }),
              2);
  }
}

}  // namespace
