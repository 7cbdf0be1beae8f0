// The togglebank gauge as the host loads and drives it: which switch a click reaches and what it
// sends, what each switch shows. Its linkage and version texts are checked by
// module_linkage_test.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gauge_testing.h"
#include "host.h"

namespace {

using namespace gauge_testing;

// Written out again instead of shared with the gauge's source, so that a changed event id there
// fails these tests.
constexpr std::uint32_t kPitotHeat     = 0x10142;
constexpr std::uint32_t kNavLights     = 0x100D6;
constexpr std::uint32_t kLandingLights = 0x100D7;
constexpr std::uint32_t kCabinLights   = 0x10018;

// The four switches left to right: the variable each shows and the left edge of its click area.
struct Switch {
  std::uint32_t token;
  int area_x;
};
// The order matters: entry i is matched with element i + 1, because element 0 is the background.
constexpr Switch kSwitches[] = {{13, 1}, {10, 153}, {14, 306}, {11, 460}};

class Togglebank : public ::testing::Test {
 protected:
  // Places the gauge with tracing on and returns the mouse list it installed.
  std::uint32_t place_traced() {
    // Has to be set before place(), or the install calls would not be in the trace.
    sim.tracing = true;
    gauge.place();
    for (const auto& call : sim.trace()) {
      // The first argument of the install call is the list's address, which the order test
      // compares with the later calls.
      if (call.service == "mouse_list_install" && !call.args.empty()) return call.args[0];
    }
    // An ASSERT macro can't be used in a function that returns a value, so the failure is recorded
    // and the test goes on with 0 as the list.
    ADD_FAILURE() << "no mouse_list_install call";
    return 0;
  }

  // Declared first because module is initialized from it, and gauge from module.
  host::Simulator sim;
  host::Module& module = sim.load(GAUGE_DIST_DIR "/togglebank.gau");
  host::Gauge& gauge   = module.gauge("togglebank");
};

TEST_F(Togglebank, ClickSendsTheEventOfTheSwitchBeneath) {
  gauge.place();
  gauge.frame();
  struct Row {
    int x, y;
    std::optional<std::uint32_t> event;
    const char* where;
  };
  // Boxes are given as left, top, width and height, and the far edge is outside. Area 1 starts at
  // x 1 and is 67 wide, so 67 is its last column and 68 misses; from y 37 with height 97 the last
  // row is 133. In the same way area 2 ends at 153 + 67 - 1 = 219.
  const Row rows[] = {
      {0, 80, std::nullopt, "left of the first area"},
      {1, 80, kPitotHeat, "left edge of area 1"},
      {67, 80, kPitotHeat, "right edge of area 1"},
      {68, 80, std::nullopt, "gap after area 1"},
      {100, 80, std::nullopt, "gap after area 1"},
      {152, 80, std::nullopt, "gap after area 1"},
      {153, 80, kNavLights, "left edge of area 2"},
      {219, 80, kNavLights, "right edge of area 2"},
      {220, 80, std::nullopt, "gap after area 2"},
      {306, 80, kLandingLights, "left edge of area 3"},
      {372, 80, kLandingLights, "right edge of area 3"},
      {373, 80, std::nullopt, "gap after area 3"},
      {460, 80, kCabinLights, "left edge of area 4"},
      {526, 80, kCabinLights, "right edge of area 4"},
      {527, 80, std::nullopt, "right of the last area"},
      {30, 10, std::nullopt, "label row"},
      {480, 36, std::nullopt, "label row"},
      {30, 37, kPitotHeat, "top edge of area 1"},
      {30, 133, kPitotHeat, "bottom edge of area 1"},
      {500, 133, kCabinLights, "bottom edge of area 4"},
      {30, 134, std::nullopt, "below the areas"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "(" << row.x << "," << row.y << ") " << row.where);
    // Leaves only this row's click in the events compared below.
    sim.clear_events();
    const auto result = gauge.click(row.x, row.y);
    if (row.event) {
      // The 0 is the return value of the gauge's toggle function; an empty result means that no
      // area took the click.
      EXPECT_EQ(result, std::optional<std::uint32_t>(0));
      EXPECT_EQ(events(sim), (std::vector<Event>{{*row.event, 0}}));
    } else {
      EXPECT_EQ(result, std::nullopt);
      EXPECT_TRUE(events(sim).empty());
    }
  }
}

// Two clicks on one spot with no frame between them must give two events, so a repeated toggle is
// neither merged nor dropped.
TEST_F(Togglebank, EachClickSendsItsOwnEvent) {
  gauge.place();
  EXPECT_EQ(gauge.click(480, 80), std::optional<std::uint32_t>(0));
  EXPECT_EQ(gauge.click(480, 80), std::optional<std::uint32_t>(0));
  EXPECT_EQ(events(sim), (std::vector<Event>{{kCabinLights, 0}, {kCabinLights, 0}}));
}

TEST_F(Togglebank, NoClickReachesAKilledGauge) {
  gauge.place();
  gauge.frame();
  gauge.kill();
  for (const Switch& s : kSwitches) {
    // Ten pixels in from the left edge at y 80 lies inside each area (x 11, 163, 316 and 470), so
    // an empty result comes from the kill and not from a miss.
    EXPECT_EQ(gauge.click(s.area_x + 10, 80), std::nullopt);
  }
  EXPECT_TRUE(events(sim).empty());
}

// Each switch follows its own variable and no other.
TEST_F(Togglebank, SwitchesShowTheirVariables) {
  gauge.place();
  // The background and four switches make five elements. The check stops the test before the loops
  // index past the end.
  ASSERT_EQ(gauge.elements().size(), 1 + std::size(kSwitches));
  for (std::size_t i = 0; i < std::size(kSwitches); ++i) {
    SCOPED_TRACE(testing::Message() << "switch " << i + 1);
    const host::ElementState& icon = gauge.elements()[i + 1];
    ASSERT_EQ(icon.images.size(), 2u);
    EXPECT_EQ(icon.images[0]->id, 0x2000u);
    EXPECT_EQ(icon.images[1]->id, 0x2003u);
  }

  // With one variable at 1 and the rest at 0, an icon bound to the wrong variable shows up. In
  // round 0 only token 13 is 1, so only element 1 may show 1. In round 4 no index equals on, so
  // all are 0.
  for (std::size_t on = 0; on <= std::size(kSwitches); ++on) {  // the last round: all off
    SCOPED_TRACE(testing::Message() << "switch " << on + 1 << " of 1..4 on");
    for (std::size_t i = 0; i < std::size(kSwitches); ++i) {
      sim.set_var(kSwitches[i].token, i == on ? 1.0 : 0.0);
    }
    // The new values are read back from the elements only after a frame has run.
    gauge.frame();
    for (std::size_t i = 0; i < std::size(kSwitches); ++i) {
      SCOPED_TRACE(testing::Message() << "switch " << i + 1);
      EXPECT_EQ(gauge.elements()[i + 1].shown, std::optional<double>(i == on ? 1.0 : 0.0));
    }
  }
}

// Install lays the list out against the loaded background, so it runs after the element install;
// kill takes the list down before the elements go.
TEST_F(Togglebank, InstallAndKillOrder) {
  const std::uint32_t list = place_traced();
  const std::uint32_t root = gauge.root_address();
  const std::uint32_t head = gauge.header_address();
  // An assertion, because the checks below pick calls by their index in this sequence.
  ASSERT_EQ(services(sim), (std::vector<std::string>{"element_list_query", "element_list_install",
                                                     "mouse_list_install", "mouse_list_register",
                                                     "element_list_initialize"}));
  const auto& placed = sim.trace();
  EXPECT_EQ(placed[1].args.at(0), root);
  // Must be nonzero for the next comparison to mean anything: the list is installed with an
  // address 4 bytes into this record, and a missing record would give just 4.
  const std::uint32_t image_record = gauge.elements().at(0).image_record;
  ASSERT_NE(image_record, 0u);
  EXPECT_EQ(placed[2].args, (std::vector<std::uint32_t>{list, head, image_record + 4}));
  EXPECT_EQ(placed[3].args, (std::vector<std::uint32_t>{list, head}));

  // Drops the calls made while placing, so the kill's calls start at index 0.
  sim.clear_trace();
  gauge.kill();
  ASSERT_EQ(services(sim),
            (std::vector<std::string>{"mouse_list_unregister", "element_list_kill"}));
  // Unregistering takes the same list and header pair that registering took.
  EXPECT_EQ(sim.trace()[0].args, (std::vector<std::uint32_t>{list, head}));
  EXPECT_EQ(sim.trace()[1].args, (std::vector<std::uint32_t>{root}));
}

}  // namespace
