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

}  // namespace
