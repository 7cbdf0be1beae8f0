// The Bomb Bay Doors gauge as the host loads and drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gauge_testing.h"
#include "host.h"

namespace {

using namespace gauge_testing;

constexpr std::uint32_t kDoorsOpen   = 326;
constexpr std::uint32_t kToggleDoors = 0x10035;

class BayDoors : public ::testing::Test {
 protected:
  host::Simulator sim;
  host::Module& module = sim.load(GAUGE_DIST_DIR "/baydoors.gau");
  host::Gauge& gauge   = module.gauge("Bomb Bay Doors");
};

TEST_F(BayDoors, ModuleRecords) {
  const auto linkage = sim.read<GAUGESLINKAGE<1>>(module.linkage_address());
  EXPECT_EQ(linkage.module_id, GAUGE_MODULE_ID);
  EXPECT_TRUE(module.contains(linkage.module_init, 1));
  EXPECT_EQ(linkage.module_deinit, linkage.module_init);  // one empty routine serves both
  EXPECT_EQ(linkage.gauge_headers[0], gauge.header_address());
  EXPECT_EQ(linkage.gauge_headers[1], 0u);
  EXPECT_EQ(module.gauges().size(), 1u);

  for (const char* text : {"040904B0", "Panel Gauge for a later release", "Bomb Bay Doors",
                           "FileVersion", "ProductVersion"}) {
    EXPECT_TRUE(has_resource_text(module, text)) << text;
  }
  EXPECT_FALSE(has_resource_text(module, "040904b0"));
  EXPECT_EQ(module.bitmap_ids(), (std::vector<std::uint32_t>{0x1000, 0x1003, 0x1004}));
}

TEST_F(BayDoors, GaugeRecords) {
  const auto v700   = sim.read<GAUGEHDR_V700>(gauge.header_address());
  const GAUGEHDR& h = v700.head;
  EXPECT_EQ(h.version, GAUGE_HEADER_VERSION_700);
  EXPECT_EQ(gauge.name(), "Bomb Bay Doors");
  EXPECT_EQ(h.size_x_mm, 100u);
  EXPECT_EQ(h.reserved4, 0u);
  EXPECT_EQ(v700.parameters, 0u);
  for (std::uint32_t routine :
       {h.query_routine, h.install_routine, h.initialize_routine, h.update_routine,
        h.generate_routine, h.draw_routine, h.kill_routine}) {
    EXPECT_TRUE(module.contains(routine, 1)) << std::hex << routine;
  }
  ASSERT_NE(h.element_list, 0u);
  EXPECT_EQ(sim.read<std::uint32_t>(h.element_list + 4), 0u);

  const std::uint32_t root = sim.read<std::uint32_t>(h.element_list);
  const auto background    = sim.read<ELEMENT_STATIC_IMAGE_V700>(root);
  EXPECT_EQ(background.header.element_type, ELEMENT_TYPE_STATIC_IMAGE);
  EXPECT_EQ(background.header.resource_id, 0x1000u);
  EXPECT_EQ(background.header.position.x, 0);
  EXPECT_EQ(background.header.position.y, 0);
  EXPECT_EQ(background.header.image_flags, IMAGE_USE_TRANSPARENCY);
  EXPECT_EQ(background.header.failure_list, 0u);
  ASSERT_NE(background.header.children, 0u);
  EXPECT_EQ(sim.read<std::uint32_t>(background.header.children + 4), 0u);

  const auto lamp = sim.read<ELEMENT_ICON>(sim.read<std::uint32_t>(background.header.children));
  EXPECT_EQ(lamp.header.element_type, ELEMENT_TYPE_ICON);
  EXPECT_EQ(lamp.header.resource_id, 0x1003u);
  EXPECT_EQ(lamp.header.position.x, 0);
  EXPECT_EQ(lamp.header.position.y, 0);
  EXPECT_EQ(lamp.header.image_flags, IMAGE_USE_TRANSPARENCY | IMAGE_USE_ERASE);
  EXPECT_EQ(lamp.header.children, 0u);
  EXPECT_EQ(lamp.source_var.token, kDoorsOpen);
  EXPECT_EQ(lamp.switch_mode, 3u);
  EXPECT_EQ(lamp.image_count, 2u);
  EXPECT_EQ(lamp.element_callback, 0u);

  ASSERT_NE(lamp.header.failure_list, 0u);
  const auto failures = sim.read<std::array<FAILURE_RECORD, 3>>(lamp.header.failure_list);
  const std::array<std::array<std::uint32_t, 3>, 3> expected_failures = {
      {{20, 2, 0}, {10, 0, 0}, {0, 0, 0}}};
  for (std::size_t i = 0; i < failures.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failures[i].key, expected_failures[i][0]);
    EXPECT_EQ(failures[i].action, expected_failures[i][1]);
    EXPECT_EQ(failures[i].reserved, expected_failures[i][2]);
  }
}

TEST_F(BayDoors, MouseListRecords) {
  const std::uint32_t list = gauge.header().mouse_rect;
  ASSERT_TRUE(module.contains(list, 4 * sizeof(MOUSERECT)));
  const auto rects = sim.read<std::array<MOUSERECT, 4>>(list);

  struct Row {
    std::uint32_t type;
    PIXBOX box;
    std::int32_t cursor;
    std::uint32_t flags;
    bool has_function;
  };
  const Row expected[] = {
      {MOUSE_RECT_PARENT, {0, 0, 0, 0}, CURSOR_NONE, 0, false},
      {MOUSE_RECT_CHILD, {0, 0, 51, 51}, CURSOR_HAND, MOUSE_LEFTSINGLE, true},
      {MOUSE_RECT_END, {0, 0, 0, 0}, CURSOR_NONE, 0, false},
      {MOUSE_RECT_EOL, {0, 0, 0, 0}, CURSOR_NONE, 0, false},
  };
  for (std::size_t i = 0; i < rects.size(); ++i) {
    SCOPED_TRACE(i);
    const MOUSERECT& r = rects[i];
    EXPECT_EQ(r.rect_type, expected[i].type);
    EXPECT_EQ(r.relative_box.x, expected[i].box.x);
    EXPECT_EQ(r.relative_box.y, expected[i].box.y);
    EXPECT_EQ(r.relative_box.size_x, expected[i].box.size_x);
    EXPECT_EQ(r.relative_box.size_y, expected[i].box.size_y);
    EXPECT_EQ(r.cursor, expected[i].cursor);
    EXPECT_EQ(r.help_id, 0u);
    EXPECT_EQ(r.mouse_flags, expected[i].flags);
    EXPECT_EQ(r.event_id, 0u);
    EXPECT_EQ(r.api_data, 0u);
    if (expected[i].has_function) {
      EXPECT_TRUE(module.contains(r.mouse_function, 1));
    } else {
      EXPECT_EQ(r.mouse_function, 0u);
    }
  }
}

TEST_F(BayDoors, ClickAnywhereOnTheFaceTogglesTheDoors) {
  gauge.place();
  gauge.frame();
  struct Row {
    int x, y;
    bool hits;
  };
  const Row rows[] = {
      {0, 0, true},   {50, 0, true},   {0, 50, true},   {50, 50, true},
      {25, 25, true}, {51, 25, false}, {25, 51, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "(" << row.x << "," << row.y << ")");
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
  sim.tracing = true;
  gauge.place();
  EXPECT_EQ(gauge.click(25, 25), std::optional<std::uint32_t>(1));
  gauge.frame();
  gauge.kill();

  std::vector<std::string> services;
  for (const auto& call : sim.trace()) services.push_back(call.service);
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
