// The host against the test-only fixture module: routines reach the right services with the
// right root element, click areas follow the install and kill routines, and a module's oddities
// are reported rather than followed.
#include "host.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "impl.h"  // the stack's place

namespace {

constexpr const char* kFixture = GAUGE_FIXTURE_DIR "/fixture.gau";

std::vector<std::string> service_names(const host::Simulator& sim) {
  std::vector<std::string> names;
  for (const auto& c : sim.trace()) names.push_back(c.service);
  return names;
}

TEST(HostLoad, ListsGaugesUpToTheFirstNull) {
  host::Simulator sim;
  auto& m = sim.load(kFixture);
  std::vector<std::string> names;
  for (auto& g : m.gauges()) names.push_back(g.name());
  EXPECT_EQ(names, (std::vector<std::string>{"fixture610", "fixture700", "unsupported"}));
  EXPECT_EQ(sim.read<std::uint32_t>(m.import_table_address() + 4), sim.panels_address());
  EXPECT_THROW(m.gauge("hidden"), host::ModuleError);
}

TEST(HostLoad, UnknownGaugeNameListsTheGaugesThereAre) {
  host::Simulator sim;
  auto& m = sim.load(kFixture);
  try {
    m.gauge("nope");
    FAIL() << "no error";
  } catch (const host::ModuleError& e) {
    EXPECT_STREQ(e.what(),
                 "fixture.gau: no gauge named \"nope\"; the module has \"fixture610\", "
                 "\"fixture700\", \"unsupported\"");
  }
}

// Each routine hands its own gauge's root element, and its own argument, to the matching
// service; the version-610 gauge also works its click-area list around the element install
// and kill.
TEST(HostRoutines, ForwardRootAndArgumentsInOrder) {
  struct Row {
    const char* gauge;
    std::vector<std::string> install;  // services called by the install routine, in order
    std::vector<std::string> kill;
  };
  const Row rows[] = {
      {"fixture610",
       {"element_list_install", "mouse_list_install", "mouse_list_register"},
       {"mouse_list_unregister", "element_list_kill"}},
      {"fixture700", {"element_list_install"}, {"element_list_kill"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.gauge);
    host::Simulator sim;
    sim.tracing        = true;
    auto& m            = sim.load(kFixture);
    auto& g            = m.gauge(row.gauge);
    std::uint32_t root = g.root_address();

    g.query();
    g.install();
    g.initialize();
    g.update();
    g.generate(5);
    g.draw();
    auto installed = sim.trace();
    sim.clear_trace();
    g.kill();
    auto killed = service_names(sim);

    std::vector<std::string> expected = {"element_list_query"};
    expected.insert(expected.end(), row.install.begin(), row.install.end());
    expected.insert(expected.end(), {"element_list_initialize", "element_list_update",
                                     "element_list_generate", "element_list_plot"});
    std::vector<std::string> got;  // the routines' own calls, not those of callbacks
    for (const auto& c : installed) {
      if (c.service.starts_with("element_list_") || c.service.starts_with("mouse_list_")) {
        got.push_back(c.service);
      }
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(killed, row.kill);
    for (const auto& c : installed) {
      if (c.service.starts_with("element_list_")) {
        EXPECT_EQ(c.args[0], root) << c.service;
      }
      if (c.service == "element_list_install") {
        EXPECT_EQ(c.args[1], m.base()) << "resource handle";
      }
      if (c.service == "element_list_generate") {
        EXPECT_EQ(c.args[1], 5u) << "phase";
      }
    }
  }
}

TEST(HostRoutines, MouseListIsSizedFromTheImageLoadedByTheElementInstall) {
  host::Simulator sim;
  sim.tracing = true;
  auto& g     = sim.load(kFixture).gauge("fixture610");
  g.place();
  const host::ServiceCall* install = nullptr;
  for (const auto& c : sim.trace())
    if (c.service == "mouse_list_install") install = &c;
  ASSERT_NE(install, nullptr);
  std::uint32_t record = g.elements().front().image_record;
  ASSERT_NE(record, 0u);
  EXPECT_EQ(install->args[2], record + 4);
  EXPECT_EQ(install->args[1], g.header_address());
  auto size = sim.read<PIXPOINT>(install->args[2]);
  EXPECT_EQ(size.x, 40);
  EXPECT_EQ(size.y, 20);
  auto bg = sim.read<ELEMENT_STATIC_IMAGE>(g.root_address());
  EXPECT_EQ(bg.image, record);
  g.kill();
  EXPECT_EQ(sim.read<ELEMENT_STATIC_IMAGE>(g.root_address()).image, 0u)
      << "kill releases the image";
}

TEST(HostClicks, AreasHitByColumnsAndRowsFromTheirCorner) {
  struct Row {
    int x, y;
    bool hit;
  };
  // The fixture's area is (2, 3, 10, 5): columns 2 to 11, rows 3 to 7.
  const Row rows[] = {{2, 3, true},  {11, 7, true}, {1, 3, false}, {12, 3, false},
                      {2, 2, false}, {2, 8, false}, {6, 5, true},  {-1, -1, false}};
  host::Simulator sim;
  auto& g = sim.load(kFixture).gauge("fixture610");
  g.place();
  for (const auto& row : rows) {
    sim.clear_events();
    auto result = g.click(row.x, row.y);
    EXPECT_EQ(result.has_value(), row.hit) << "(" << row.x << ", " << row.y << ")";
    if (row.hit) {
      EXPECT_EQ(*result, 0u);
      ASSERT_EQ(sim.events().size(), 1u);
      EXPECT_EQ(sim.events()[0], (host::KeyEvent{0x11111, 7}));
    } else {
      EXPECT_TRUE(sim.events().empty()) << "(" << row.x << ", " << row.y << ")";
    }
  }
  g.kill();
  EXPECT_FALSE(g.click(6, 5).has_value()) << "no click after kill";
}

TEST(HostClicks, Version700ListWithoutChildAreaReactsToNothing) {
  host::Simulator sim;
  sim.tracing = true;
  auto& g     = sim.load(kFixture).gauge("fixture700");
  g.place();
  for (const auto& c : sim.trace()) EXPECT_FALSE(c.service.starts_with("mouse_list_")) << c.service;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) EXPECT_FALSE(g.click(x, y).has_value()) << x << "," << y;
  EXPECT_TRUE(sim.events().empty());
}

TEST(HostUpdate, RefreshesVariablesAndRunsCallbacks) {
  host::Simulator sim;
  sim.tracing = true;
  auto& m     = sim.load(kFixture);
  auto& g700  = m.gauge("fixture700");
  g700.place();
  sim.set_var(61, 42);
  sim.set_var(7, 2.5);
  g700.frame();
  // The element callback got its icon with the value refreshed, sent it, looked up variable 7.
  ASSERT_EQ(sim.events().size(), 1u);
  EXPECT_EQ(sim.events()[0], (host::KeyEvent{0x22222, 42}));
  EXPECT_EQ(g700.elements()[1].shown, 2.5);
  bool looked_up = false;
  for (const auto& c : sim.trace())
    if (c.service == "lookup_var") looked_up = c.args[1] == 7;
  EXPECT_TRUE(looked_up);

  auto& g610 = m.gauge("fixture610");
  g610.place();
  sim.set_var(5, 1);
  sim.set_var(6, 9);
  g610.frame();
  EXPECT_EQ(g610.elements()[1].shown, 1.0) << "icon without callback shows its variable";
  EXPECT_EQ(g610.elements()[2].shown, 4.5) << "slider shows its callback's result";
  EXPECT_FALSE(g610.elements()[2].shown_x.has_value()) << "axis with token 0 does not move";
  EXPECT_EQ(g610.elements()[1].images[1]->id, 0x2003u) << "second icon image follows the rule";
  EXPECT_EQ(g700.elements()[1].images[1]->id, 0x1004u);
}

// Lookups are recorded on the gauge whose callback made them, not on another gauge of the same
// module nor on a second instance loaded from the same file.
TEST(HostUpdate, EachGaugeRecordsTheTokensItLooksUp) {
  host::Simulator sim;
  auto& first  = sim.load(kFixture);
  auto& second = sim.load(kFixture);
  ASSERT_NE(first.base(), second.base());
  auto& a    = first.gauge("fixture700");
  auto& b    = second.gauge("fixture700");
  auto& g610 = first.gauge("fixture610");
  for (auto* g : {&a, &b, &g610}) g->place();
  a.frame();
  g610.frame();
  EXPECT_EQ(a.looked_up_tokens(), (std::set<std::uint32_t>{7}));
  EXPECT_TRUE(b.looked_up_tokens().empty()) << "the second instance has not run a frame";
  EXPECT_TRUE(g610.looked_up_tokens().empty());
  b.frame();
  EXPECT_EQ(b.looked_up_tokens(), (std::set<std::uint32_t>{7}));
}

// Two instances of one gauge, each from its own load of the module, keep their own parameter
// text.
TEST(HostParameters, EachInstanceHasItsOwnText) {
  host::Simulator sim;
  auto& a = sim.load(kFixture).gauge("fixture700");
  auto& b = sim.load(kFixture).gauge("fixture700");
  a.set_parameters("12 knots");
  b.set_parameters("99 knots");
  EXPECT_EQ(sim.read_string(sim.read<GAUGEHDR_V700>(a.header_address()).parameters), "12 knots");
  EXPECT_EQ(sim.read_string(sim.read<GAUGEHDR_V700>(b.header_address()).parameters), "99 knots");
}

TEST(HostParameters, StoredIntoVersion700HeaderBeforeRoutinesRun) {
  host::Simulator sim;
  auto& g = sim.load(kFixture).gauge("fixture700");
  EXPECT_EQ(sim.read<GAUGEHDR_V700>(g.header_address()).parameters, 0u);
  g.set_parameters("12 knots");
  auto at = sim.read<GAUGEHDR_V700>(g.header_address()).parameters;
  ASSERT_NE(at, 0u);
  EXPECT_EQ(sim.read_string(at), "12 knots");
}

TEST(HostServices, CallThroughAnUnusedSlotIsRecordedAndStopsTheRoutine) {
  host::Simulator sim;
  sim.tracing = true;
  auto& g     = sim.load(kFixture).gauge("unsupported");
  try {
    g.query();
    FAIL() << "no error";
  } catch (const host::ModuleFault& e) {
    EXPECT_NE(std::string(e.what()).find("offset 40"), std::string::npos) << e.what();
  }
  EXPECT_EQ(sim.unsupported_calls(), std::vector<std::uint32_t>{40});
  ASSERT_EQ(sim.trace().size(), 1u);
  EXPECT_EQ(sim.trace()[0].service, "unsupported slot 40");
}

TEST(HostLoad, BadFilesAreNamedErrors) {
  host::Simulator sim;
  EXPECT_THROW(sim.load("/nonexistent/x.gau"), host::ModuleError);
  EXPECT_THROW(sim.load(SOURCE_DIR "/CMakeLists.txt"), host::ModuleError);
}

// A host starts as a new one whatever the hosts before it ran (they may hand it their emulator):
// none of their modules, nothing in its records or on its stack, and the code of a module loaded
// where another one ran is the new module's.
TEST(HostLoad, AHostStartsAfreshWhateverTheHostsBeforeItRan) {
  constexpr std::uint32_t kStackPage = host::kStackTop - 0x1000;  // where calls start
  std::uint32_t base = 0, record = 0;
  {
    host::Simulator sim;
    auto& m = sim.load(GAUGE_FIXTURE_DIR "/probes.gau");
    base    = m.base();
    auto& g = m.gauge("control_word");  // runs code, leaves the x87 control word changed
    g.place();
    g.frame();
    record = sim.panels_address() + 0x1800;  // among the host's records
    sim.write<std::uint32_t>(record, 0xdeadbeef);
    const auto stack = sim.read_array<std::uint32_t>(kStackPage, 0x400);  // the calls used it
    ASSERT_TRUE(std::any_of(stack.begin(), stack.end(), [](std::uint32_t w) { return w != 0; }));
  }
  host::Simulator sim;
  EXPECT_EQ(sim.read<std::uint32_t>(record), 0u);
  const auto stack = sim.read_array<std::uint32_t>(kStackPage, 0x400);
  EXPECT_TRUE(std::all_of(stack.begin(), stack.end(), [](std::uint32_t w) { return w == 0; }));
  EXPECT_THROW(sim.read<std::uint32_t>(base), host::ModuleError);
  auto& m = sim.load(GAUGE_DIST_DIR "/heatgauge.gau");
  ASSERT_EQ(m.base(), base);
  auto& g = m.gauges().front();
  g.place();
  sim.set_var(147, 2340);
  g.frame();
  EXPECT_EQ(g.elements()[1].shown, std::optional<double>(2340));
}

// A module loaded into memory another module had (the host keeps module memory for the next
// module of its size) starts with the bytes of its file and zeros: nothing that the module
// before it wrote, its heap at the image's end among it, is left.
TEST(HostLoad, AModuleLoadedAgainStartsFromItsFileNotFromWhatTheLastOneLeft) {
  std::vector<std::uint8_t> loaded;
  std::uint32_t base = 0, size = 0;
  {
    host::Simulator sim;
    auto& m = sim.load(GAUGE_FIXTURE_DIR "/runtime.gau");
    base    = m.base();
    size    = m.image_size();
    loaded  = sim.read_array<std::uint8_t>(base, size);
    auto& g = m.gauge("runtime");
    g.place();
    for (int k = 0; k < 3; ++k) g.frame();  // strings, vectors and blocks on its heap
    // and, as module code may, past the file's last byte (the image's end is zeros when loaded)
    sim.write<std::uint32_t>(base + size - 4, 0xdeadbeef);
    ASSERT_NE(sim.read_array<std::uint8_t>(base, size), loaded);
  }
  host::Simulator sim;
  auto& m = sim.load(GAUGE_FIXTURE_DIR "/runtime.gau");
  ASSERT_EQ(m.base(), base);
  const auto again = sim.read_array<std::uint8_t>(base, size);
  const auto differs =
      std::mismatch(again.begin(), again.end(), loaded.begin(), loaded.end()).first;
  EXPECT_TRUE(differs == again.end())
      << "the byte at offset " << (differs - again.begin()) << " is not as loaded";
}

}  // namespace
