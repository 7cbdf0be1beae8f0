// Real modules with one record changed in memory after loading, as the image fuzzer changes
// them: each change is reported as a ModuleError naming the gauge, never followed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host.h"

namespace {

struct Case {
  const char* name;
  const char* module;
  // Changes the placed gauge's records; then one frame runs.
  std::function<void(host::Simulator&, host::Gauge&)> change;
  const char* message;
};

TEST(HostPatchedImages, ChangedRecordsAreReportedNotFollowed) {
  const Case cases[] = {
      {"needle callback that reinstalls the tree under the update", "heatgauge.gau",
       [](host::Simulator& sim, host::Gauge& g) {
         sim.write(g.elements()[1].address + offsetof(ELEMENT_NEEDLE, update_callback),
                   g.header().install_routine);
       },
       "gauge \"heatgauge\": needle callback 0x10001070 called element_list_install while the "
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
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
