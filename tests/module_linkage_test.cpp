// Every module of ours from one table: its Linkage (module id, module routines, the gauges in
// order with their header version and size), its bitmaps and its version texts. Each gauge is
// also placed, run a frame and killed, so every routine its header names is reached.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "pe.h"

namespace {

// The expected values are written out by hand and compared with what the host reads from the built
// module, so a change to a gauge's name, version or width needs the same change here.
struct GaugeRow {
  const char* name;
  std::uint32_t version;
  std::uint32_t size_x_mm;
};

// A gauge's place in the vector is its place in the module's header list, and bitmaps must match
// the ids in the file in number and order as well as in value.
struct ModuleRow {
  const char* file;
  std::vector<GaugeRow> gauges;
  bool own_deinit;  // module_deinit is a routine of its own, not module_init again
  std::vector<std::uint32_t> bitmaps;
  const char* block;  // the version resource's string block, in its case
  const char* description;
  const char* product;
  bool version_strings;  // FileVersion and ProductVersion
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ModuleRow. Failure messages then show the file name instead of a dump of the row's bytes.
void PrintTo(const ModuleRow& row, std::ostream* os) { *os << row.file; }

const ModuleRow kModules[] = {
    {"speedgate.gau",
     {{"97kt_Spoiler_AutoSlat", 700, 20},
      {"239kt_Spoiler_AutoSlat", 700, 20},
      {"239kt_Flap_AutoSlat", 700, 20},
      {"Variable_Spoiler_AutoSlat", 700, 20}},
     false,
     {0x1000, 0x1003, 0x1004},
     "040904b0",
     "Panel Gauge for later releases",
     "Speed Gate Slats",
     true},
    {"lubegauge.gau",
     {{"lubegauge", 610, 100}},
     false,
     {0x1000, 0x2000},
     "040904b0",
     "Panel Gauge",
     "lubegauge",
     false},
    {"tankgauge.gau",
     {{"tankgauge", 610, 100}},
     false,
     {0x1000, 0x2000},
     "040904b0",
     "Panel Gauge",
     "tankgauge",
     false},
    {"heatgauge.gau",
     {{"heatgauge", 610, 100}},
     false,
     {0x1000, 0x2000},
     "040904b0",
     "Panel Gauge",
     "heatgauge",
     false},
    {"baydoors.gau",
     {{"Bomb Bay Doors", 700, 100}},
     false,
     {0x1000, 0x1003, 0x1004},
     "040904B0",
     "Panel Gauge for a later release",
     "Bomb Bay Doors",
     true},
    {"togglebank.gau",
     {{"togglebank", 610, 989}},
     true,
     {0x1000, 0x2000, 0x2003},
     "040904b0",
     "Panel Gauge",
     "togglebank",
     true},
};

class OurModule : public testing::TestWithParam<ModuleRow> {
 protected:
  // Must be declared before module, whose initializer calls sim.load.
  host::Simulator sim;
  // GetParam() works in a member initializer because googletest sets the parameter before it
  // constructs the fixture.
  host::Module& module = sim.load(std::string(GAUGE_DIST_DIR "/") + GetParam().file);
};

TEST_P(OurModule, LinkageListsItsGaugesInOrder) {
  const ModuleRow& row = GetParam();
  // GAUGESLINKAGE<1> serves for the fixed fields whatever the number of gauges; the header list is
  // read separately below, at its real length.
  const auto linkage   = sim.read<GAUGESLINKAGE<1>>(module.linkage_address());
  EXPECT_EQ(linkage.module_id, GAUGE_MODULE_ID);
  EXPECT_TRUE(module.contains(linkage.module_init, 1));
  EXPECT_TRUE(module.contains(linkage.module_deinit, 1));
  EXPECT_EQ(linkage.module_init != linkage.module_deinit, row.own_deinit);

  const std::size_t count = row.gauges.size();
  // One word more than there are gauges, to take in the terminator: for speedgate.gau five words,
  // four addresses and a 0.
  const auto headers      = sim.read_array<std::uint32_t>(
      module.linkage_address() + offsetof(GAUGESLINKAGE<1>, gauge_headers), count + 1);
  EXPECT_EQ(headers.back(), 0u) << "the list ends after the last gauge";
  // Stops the test on a mismatch, since the loop indexes the module's gauges by the row's count.
  ASSERT_EQ(module.gauges().size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    const GaugeRow& want = row.gauges[i];
    host::Gauge& g       = module.gauges()[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(g.name(), want.name);
    EXPECT_EQ(g.header_address(), headers[i]);
    EXPECT_EQ(g.version(), want.version);
    EXPECT_EQ(g.header().size_x_mm, want.size_x_mm);
    g.place();
    g.frame();
    g.kill();
  }
  EXPECT_EQ(module.bitmap_ids(), row.bitmaps);
}

TEST_P(OurModule, VersionTexts) {
  const ModuleRow& row = GetParam();
  std::optional<host::VersionInfo> info;
  for (const auto& r : host::parse_pe(module.file_bytes()).resources) {
    // Type 16 is RT_VERSION. Without such a resource info stays empty, and the assertion below
    // ends the test before info is dereferenced.
    if (r.type == 16) info = host::parse_version_info(r.data);
  }
  ASSERT_TRUE(info.has_value()) << "no version resource";
  EXPECT_EQ(info->string_table, row.block);
  // operator[] adds an empty string for a missing key, so a missing text fails the comparison. The
  // loop below uses contains() because there absence itself is what some rows expect.
  std::map<std::string, std::string> strings(info->strings.begin(), info->strings.end());
  EXPECT_EQ(strings["FileDescription"], row.description);
  EXPECT_EQ(strings["ProductName"], row.product);
  for (const char* key : {"FileVersion", "ProductVersion"}) {
    EXPECT_EQ(strings.contains(key), row.version_strings) << key;
  }
}

// Test names may hold only letters, digits and underscores, so the name is cut at the dot:
// speedgate.gau gives speedgate. Two rows must not share that part.
INSTANTIATE_TEST_SUITE_P(Six, OurModule, testing::ValuesIn(kModules), [](const auto& info) {
  std::string name = info.param.file;
  return name.substr(0, name.find('.'));
});

}  // namespace
