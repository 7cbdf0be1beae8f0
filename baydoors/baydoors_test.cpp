// The Bomb Bay Doors gauge as the host loads and drives it: what a click sends, what the lamp
// shows. Its linkage and version texts are checked by module_linkage_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gauge_testing.h"
#include "host.h"

namespace {

using namespace gauge_testing;

// Drives the built module through a simulated host, with a fresh simulator, module and gauge for
// each test. A test places the gauge, gives it clicks or variable values, and reads the outcome
// back from the simulator's events, its call trace or the gauge's element states. The variable and
// event numbers are written out again here instead of shared with the gauge's source, so changing
// one side alone makes a test fail.
constexpr std::uint32_t kDoorsOpen   = 326;
constexpr std::uint32_t kToggleDoors = 0x10035;

class BayDoors : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so the simulator must come first, then the module it
  // loads, then the gauge looked up in that module.
  host::Simulator sim;
  host::Module& module = sim.load(GAUGE_DIST_DIR "/baydoors.gau");
  host::Gauge& gauge   = module.gauge("Bomb Bay Doors");
};

// The lamp's failure list: failure 20 takes action 2, failure 10 action 0. No drawing shows it.
TEST_F(BayDoors, LampFailureList) {
  gauge.place();
  // Element 0 is the background and element 1 its child, the lamp. The all-zero entry that closes
  // the gauge's list is not expected back.
  EXPECT_EQ(failures(sim, gauge.elements().at(1)), (std::vector<Failure>{{20, 2, 0}, {10, 0, 0}}));
}

TEST_F(BayDoors, ClickAnywhereOnTheFaceTogglesTheDoors) {
  gauge.place();
  gauge.frame();
  struct Row {
    int x, y;
    bool hits;
  };
  // The box starts at 0 and is 51 wide and high, so 50 is the last coordinate that hits and 51 the
  // first that misses.
  const Row rows[] = {
      {0, 0, true},   {50, 0, true},   {0, 50, true},   {50, 50, true},
      {25, 25, true}, {51, 25, false}, {25, 51, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "(" << row.x << "," << row.y << ")");
    // Without this, events from earlier rows would pile up and the exact comparison below would
    // fail.
    sim.clear_events();
    const auto result = gauge.click(row.x, row.y);
    if (row.hits) {
      EXPECT_EQ(result, std::optional<std::uint32_t>(1));
      EXPECT_EQ(events(sim), (std::vector<Event>{{kToggleDoors, 0}}));
    } else {
      EXPECT_EQ(result, std::nullopt);
      EXPECT_TRUE(events(sim).empty());
    }
  }
}

TEST_F(BayDoors, EachClickSendsItsOwnEvent) {
  gauge.place();
  EXPECT_EQ(gauge.click(10, 10), std::optional<std::uint32_t>(1));
  EXPECT_EQ(gauge.click(10, 10), std::optional<std::uint32_t>(1));
  // The event is a toggle, so merging two clicks into one would leave the doors in the opposite
  // state.
  EXPECT_EQ(events(sim), (std::vector<Event>{{kToggleDoors, 0}, {kToggleDoors, 0}}));
}

TEST_F(BayDoors, NoClickReachesAKilledGauge) {
  gauge.place();
  gauge.frame();
  gauge.kill();
  EXPECT_EQ(gauge.click(25, 25), std::nullopt);
  EXPECT_TRUE(events(sim).empty());
}

TEST_F(BayDoors, LampShowsWhetherTheDoorsAreOpen) {
  gauge.place();
  const auto& elements = gauge.elements();
  ASSERT_EQ(elements.size(), 2u);
  const host::ElementState& lamp = elements[1];
  ASSERT_EQ(lamp.images.size(), 2u);
  EXPECT_EQ(lamp.images[0]->id, 0x1003u);
  EXPECT_EQ(lamp.images[1]->id, 0x1004u);

  // Open comes first, so the second pass also proves that the lamp goes back to closed.
  for (double open : {1.0, 0.0}) {
    SCOPED_TRACE(open);
    sim.set_var(kDoorsOpen, open);
    gauge.frame();
    EXPECT_EQ(gauge.elements()[1].shown, std::optional<double>(open));
  }
}

// The host lays out the header's list itself: no routine makes a mouse-list call, yet a click
// reaches the door function.
TEST_F(BayDoors, RoutinesLeaveTheMouseListToTheHost) {
  // Tracing must be on before place(), or the three calls made while placing would be missing from
  // the list below.
  sim.tracing = true;
  gauge.place();
  EXPECT_EQ(gauge.click(25, 25), std::optional<std::uint32_t>(1));
  gauge.frame();
  gauge.kill();

  std::vector<std::string> services;
  for (const auto& call : sim.trace()) services.push_back(call.service);
  // Three calls come from place(), one from the click, three from frame() and the last from
  // kill(). The comparison is exact, so an added mouse-list call would fail it.
  EXPECT_EQ(services, (std::vector<std::string>{"element_list_query", "element_list_install",
                                                "element_list_initialize", "trigger_key_event",
                                                "element_list_update", "element_list_generate",
                                                "element_list_plot", "element_list_kill"}));
  for (const auto& call : sim.trace()) {
    SCOPED_TRACE(call.service);
    ASSERT_FALSE(call.args.empty());
    if (call.service.starts_with("element_list_")) {
      EXPECT_EQ(call.args[0], gauge.root_address());
    }
  }
}

}  // namespace
