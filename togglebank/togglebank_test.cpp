// The togglebank gauge as the host loads and drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gauge_testing.h"
#include "host.h"

namespace {

using namespace gauge_testing;

constexpr std::uint32_t kPitotHeat     = 0x10142;
constexpr std::uint32_t kNavLights     = 0x100D6;
constexpr std::uint32_t kLandingLights = 0x100D7;
constexpr std::uint32_t kCabinLights   = 0x10018;

// The four switches left to right: the icon and the click area beneath it.
struct Switch {
  PIXPOINT position;
  std::uint32_t token;
  PIXBOX area;
  std::uint32_t event;
};
constexpr Switch kSwitches[] = {
    {{0, 37}, 13, {1, 37, 67, 97}, kPitotHeat},
    {{153, 37}, 10, {153, 37, 67, 97}, kNavLights},
    {{306, 37}, 14, {306, 37, 67, 97}, kLandingLights},
    {{460, 37}, 11, {460, 37, 67, 97}, kCabinLights},
};

// A null-terminated list of addresses.
std::vector<std::uint32_t> read_list(const host::Simulator& sim, std::uint32_t address) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t entry; (entry = sim.read<std::uint32_t>(address)) != 0; address += 4) {
    out.push_back(entry);
    if (out.size() > host::kMaxChildren) break;
  }
  return out;
}

class Togglebank : public ::testing::Test {
 protected:
  // Places the gauge with tracing on and returns the mouse list it installed.
  std::uint32_t place_traced() {
    sim.tracing = true;
    gauge.place();
    for (const auto& call : sim.trace()) {
      if (call.service == "mouse_list_install" && !call.args.empty()) return call.args[0];
    }
    ADD_FAILURE() << "no mouse_list_install call";
    return 0;
  }

  host::Simulator sim;
  host::Module& module = sim.load(GAUGE_DIST_DIR "/togglebank.gau");
  host::Gauge& gauge   = module.gauge("togglebank");
};

TEST_F(Togglebank, ModuleRecords) {
  const auto linkage = sim.read<GAUGESLINKAGE<1>>(module.linkage_address());
  EXPECT_EQ(linkage.module_id, GAUGE_MODULE_ID);
  EXPECT_TRUE(module.contains(linkage.module_init, 1));
  EXPECT_TRUE(module.contains(linkage.module_deinit, 1));
  EXPECT_NE(linkage.module_init, linkage.module_deinit);  // two separate empty routines
  EXPECT_EQ(linkage.gauge_headers[0], gauge.header_address());
  EXPECT_EQ(linkage.gauge_headers[1], 0u);
  EXPECT_EQ(module.gauges().size(), 1u);

  for (const char* text :
       {"040904b0", "Panel Gauge", "togglebank", "FileVersion", "ProductVersion"}) {
    EXPECT_TRUE(has_resource_text(module, text)) << text;
  }
  EXPECT_FALSE(has_resource_text(module, "040904B0"));
  EXPECT_EQ(module.bitmap_ids(), (std::vector<std::uint32_t>{0x1000, 0x2000, 0x2003}));
}

TEST_F(Togglebank, GaugeRecords) {
  const GAUGEHDR h = gauge.header();
  EXPECT_EQ(h.version, GAUGE_HEADER_VERSION_610);
  EXPECT_EQ(gauge.name(), "togglebank");
  EXPECT_EQ(h.size_x_mm, 989u);
  EXPECT_EQ(h.reserved4, 0u);
  EXPECT_EQ(h.mouse_rect, 0u);
  for (std::uint32_t routine :
       {h.query_routine, h.install_routine, h.initialize_routine, h.update_routine,
        h.generate_routine, h.draw_routine, h.kill_routine}) {
    EXPECT_TRUE(module.contains(routine, 1)) << std::hex << routine;
  }
  ASSERT_NE(h.element_list, 0u);
  EXPECT_EQ(read_list(sim, h.element_list).size(), 1u);

  const auto background = sim.read<ELEMENT_STATIC_IMAGE>(gauge.root_address());
  EXPECT_EQ(background.header.element_type, ELEMENT_TYPE_STATIC_IMAGE);
  EXPECT_EQ(background.header.resource_id, 0x1000u);
  EXPECT_EQ(background.header.position.x, 0);
  EXPECT_EQ(background.header.position.y, 0);
  EXPECT_EQ(background.header.image_flags, IMAGE_USE_TRANSPARENCY | IMAGE_USE_ERASE);
  EXPECT_EQ(background.header.failure_list, 0u);

  const auto children = read_list(sim, background.header.children);
  ASSERT_EQ(children.size(), std::size(kSwitches));
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "switch " << i + 1);
    const auto icon = sim.read<ELEMENT_ICON>(children[i]);
    EXPECT_EQ(icon.header.element_type, ELEMENT_TYPE_ICON);
    EXPECT_EQ(icon.header.resource_id, 0x2000u);
    EXPECT_EQ(icon.header.position.x, kSwitches[i].position.x);
    EXPECT_EQ(icon.header.position.y, kSwitches[i].position.y);
    EXPECT_EQ(icon.header.image_flags, IMAGE_USE_TRANSPARENCY | IMAGE_USE_ERASE);
    EXPECT_EQ(icon.header.children, 0u);
    EXPECT_EQ(icon.header.failure_list, 0u);
    EXPECT_EQ(icon.source_var.token, kSwitches[i].token);
    EXPECT_EQ(icon.switch_mode, 0u);
    EXPECT_EQ(icon.image_count, 2u);
    EXPECT_EQ(icon.element_callback, 0u);
  }
}

TEST_F(Togglebank, MouseListRecords) {
  const std::uint32_t list = place_traced();
  ASSERT_TRUE(module.contains(list, 7 * sizeof(MOUSERECT)));
  const auto rects = sim.read<std::array<MOUSERECT, 7>>(list);

  EXPECT_EQ(rects[0].rect_type, MOUSE_RECT_PARENT);
  EXPECT_EQ(rects[5].rect_type, MOUSE_RECT_END);
  EXPECT_EQ(rects[6].rect_type, MOUSE_RECT_EOL);
  for (std::size_t i : {0u, 5u, 6u}) {
    SCOPED_TRACE(i);
    const MOUSERECT& r = rects[i];
    EXPECT_EQ(r.relative_box.x, 0);
    EXPECT_EQ(r.relative_box.y, 0);
    EXPECT_EQ(r.relative_box.size_x, 0);
    EXPECT_EQ(r.relative_box.size_y, 0);
    EXPECT_EQ(r.cursor, CURSOR_NONE);
    EXPECT_EQ(r.mouse_flags, 0u);
    EXPECT_EQ(r.mouse_function, 0u);
  }

  std::set<std::uint32_t> functions;
  for (std::size_t i = 0; i < std::size(kSwitches); ++i) {
    SCOPED_TRACE(testing::Message() << "area " << i + 1);
    const MOUSERECT& r = rects[i + 1];
    EXPECT_EQ(r.rect_type, MOUSE_RECT_CHILD);
    EXPECT_EQ(r.relative_box.x, kSwitches[i].area.x);
    EXPECT_EQ(r.relative_box.y, kSwitches[i].area.y);
    EXPECT_EQ(r.relative_box.size_x, kSwitches[i].area.size_x);
    EXPECT_EQ(r.relative_box.size_y, kSwitches[i].area.size_y);
    EXPECT_EQ(r.cursor, CURSOR_HAND);
    EXPECT_EQ(r.help_id, 0u);
    EXPECT_EQ(r.mouse_flags, MOUSE_LEFTSINGLE);
    EXPECT_EQ(r.event_id, 0u);
    EXPECT_EQ(r.api_data, 0u);
    EXPECT_TRUE(module.contains(r.mouse_function, 1));
    functions.insert(r.mouse_function);
  }
  EXPECT_EQ(functions.size(), std::size(kSwitches));  // a function of its own for each area
}

TEST_F(Togglebank, ClickSendsTheEventOfTheSwitchBeneath) {
  gauge.place();
  gauge.frame();
  struct Row {
    int x, y;
    std::optional<std::uint32_t> event;
    const char* where;
  };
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
    sim.clear_events();
    const auto result = gauge.click(row.x, row.y);
    if (row.event) {
      EXPECT_EQ(result, std::optional<std::uint32_t>(0));
      EXPECT_EQ(events(sim), (std::vector<Event>{{*row.event, 0}}));
    } else {
      EXPECT_EQ(result, std::nullopt);
      EXPECT_TRUE(events(sim).empty());
    }
  }
}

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
    EXPECT_EQ(gauge.click(s.area.x + 10, 80), std::nullopt);
  }
  EXPECT_TRUE(events(sim).empty());
}

// Each switch follows its own variable and no other.
TEST_F(Togglebank, SwitchesShowTheirVariables) {
  gauge.place();
  ASSERT_EQ(gauge.elements().size(), 1 + std::size(kSwitches));
  for (std::size_t i = 0; i < std::size(kSwitches); ++i) {
    SCOPED_TRACE(testing::Message() << "switch " << i + 1);
    const host::ElementState& icon = gauge.elements()[i + 1];
    ASSERT_EQ(icon.images.size(), 2u);
    EXPECT_EQ(icon.images[0]->id, 0x2000u);
    EXPECT_EQ(icon.images[1]->id, 0x2003u);
  }

  for (std::size_t on = 0; on <= std::size(kSwitches); ++on) {  // the last round: all off
    SCOPED_TRACE(testing::Message() << "switch " << on + 1 << " of 1..4 on");
    for (std::size_t i = 0; i < std::size(kSwitches); ++i) {
      sim.set_var(kSwitches[i].token, i == on ? 1.0 : 0.0);
    }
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
  ASSERT_EQ(services(sim), (std::vector<std::string>{"element_list_query", "element_list_install",
                                                     "mouse_list_install", "mouse_list_register",
                                                     "element_list_initialize"}));
  const auto& placed = sim.trace();
  EXPECT_EQ(placed[1].args.at(0), root);
  const std::uint32_t image_record = gauge.elements().at(0).image_record;
  ASSERT_NE(image_record, 0u);
  EXPECT_EQ(placed[2].args, (std::vector<std::uint32_t>{list, head, image_record + 4}));
  EXPECT_EQ(placed[3].args, (std::vector<std::uint32_t>{list, head}));

  sim.clear_trace();
  gauge.kill();
  ASSERT_EQ(services(sim),
            (std::vector<std::string>{"mouse_list_unregister", "element_list_kill"}));
  EXPECT_EQ(sim.trace()[0].args, (std::vector<std::uint32_t>{list, head}));
  EXPECT_EQ(sim.trace()[1].args, (std::vector<std::uint32_t>{root}));
}

}  // namespace
