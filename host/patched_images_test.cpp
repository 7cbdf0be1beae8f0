// Real modules with one record changed in memory after loading, as the image fuzzer changes
// them: each change is reported as a ModuleError naming the gauge, never followed.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "host.h"

namespace {

struct Case {
  const char* name;
  const char* module;
  // Changes the placed gauge's records; then one frame runs.
  std::function<void(host::Simulator&, host::Gauge&)> change;
  const char* message;  // @install stands for the address of the gauge's install routine
};

TEST(HostPatchedImages, ChangedRecordsAreReportedNotFollowed) {
  const Case cases[] = {
      {"needle callback that reinstalls the tree under the update", "heatgauge.gau",
       [](host::Simulator& sim, host::Gauge& g) {
         sim.write(g.elements()[1].address + offsetof(ELEMENT_NEEDLE, update_callback),
                   g.header().install_routine);
       },
       "gauge \"heatgauge\": needle callback @install called element_list_install while the "
       "gauge's elements are being updated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::Simulator sim;
    auto& g = sim.load(std::string(GAUGE_DIST_DIR "/") + c.module).gauges().front();
    g.place();
    c.change(sim, g);
    try {
      g.frame();
      ADD_FAILURE() << "ran";
    } catch (const host::ModuleError& e) {
      std::string expected = c.message;
      if (auto at = expected.find("@install"); at != std::string::npos) {
        char address[16];
        std::snprintf(address, sizeof address, "%#x", g.header().install_routine);
        expected.replace(at, 8, address);
      }
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

// A word the host reads at an address a module gives must lie in the image whole: a pointer to
// the image's last bytes is refused, not read past the image's end.
TEST(HostPatchedImages, AWordAtTheImagesEndIsCheckedWhole) {
  for (std::uint32_t from_end : {4u, 3u, 2u, 1u}) {
    SCOPED_TRACE(from_end);
    host::Simulator sim;
    auto& m                  = sim.load(GAUGE_DIST_DIR "/heatgauge.gau");
    auto& g                  = m.gauges().front();
    const std::uint32_t last = m.base() + m.image_size() - from_end;
    const std::uint32_t list = g.header_address() + offsetof(GAUGEHDR, element_list);
    const auto element_list  = sim.read<std::uint32_t>(list);
    sim.write(list, last);
    if (from_end == 4) {
      EXPECT_NO_THROW(g.root_address());
      continue;
    }
    try {
      g.root_address();
      ADD_FAILURE() << "read";
    } catch (const host::ModuleError& e) {
      char expected[96];
      std::snprintf(expected, sizeof expected,
                    "gauge \"heatgauge\": element_list %#010x lies outside the module image", last);
      EXPECT_EQ(std::string(e.what()), expected);
    }
    // The root's children list, moved to the image's last bytes.
    sim.write(list, element_list);
    sim.write(g.root_address() + offsetof(ELEMENT_HEADER, children), last);
    try {
      g.place();
      ADD_FAILURE() << "placed";
    } catch (const host::ModuleError& e) {
      EXPECT_EQ(std::string(e.what()),
                "gauge \"heatgauge\": children list runs out of the module image");
    }
  }
}

}  // namespace
