// The host against the probes fixture: the point and flags a mouse function is handed, a click
// list that was installed but never registered, and module code that goes wrong. Every fault
// stops the call with one line naming the gauge and what went wrong, and leaves the host whole.
#include <gtest/gtest.h>

#include "host.h"

namespace {

constexpr const char* kProbes = GAUGE_FIXTURE_DIR "/probes.gau";

constexpr std::uint32_t kPointX = 0x33301, kPointY = 0x33302, kFlags = 0x33303;
constexpr std::uint32_t kControlWord = 0x33305, kCounted = 0x33306;

// The click area of "click_point" is (5, 4, 20, 10); its mouse function sends the point and the
// flags it was handed, then writes the point record (the host's, handed to the gauge to use).
TEST(HostProbes, MouseFunctionGetsThePointInItsAreasCoordinatesAndTheClicksFlags) {
  const struct {
    int x, y;
    std::uint32_t flags;
  } clicks[] = {
      {5, 4, MOUSE_LEFTSINGLE},
      {24, 13, MOUSE_LEFTSINGLE},
      {12, 9, MOUSE_LEFTSINGLE | 0x4},
  };
  host::Simulator sim;
  auto& g = sim.load(kProbes).gauge("click_point");
  g.place();
  for (const auto& c : clicks) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
    sim.clear_events();
    EXPECT_EQ(g.click(c.x, c.y, c.flags), std::optional<std::uint32_t>(5));
    EXPECT_EQ(sim.events(),
              (std::vector<host::KeyEvent>{{kPointX, static_cast<std::uint32_t>(c.x - 5)},
                                           {kPointY, static_cast<std::uint32_t>(c.y - 4)},
                                           {kFlags, c.flags}}));
  }
}

TEST(HostProbes, AnInstalledListAnswersNoClickUntilItIsRegistered) {
  host::Simulator sim;
  sim.tracing = true;
  auto& g     = sim.load(kProbes).gauge("unregistered");
  g.place();
  bool installed = false;
  for (const auto& c : sim.trace()) installed |= c.service == "mouse_list_install";
  ASSERT_TRUE(installed) << "the gauge installs its list";
  for (auto [x, y] : {std::pair{0, 0}, {20, 10}, {39, 19}}) {
    EXPECT_EQ(g.click(x, y), std::nullopt) << x << "," << y;
  }
  EXPECT_TRUE(sim.events().empty());
}

// Each gauge's callback goes wrong on the first frame.
TEST(HostProbes, FaultsStopTheCallAndNameTheGaugeAndTheFault) {
  const struct {
    const char* gauge;
    const char* fault;
  } cases[] = {
      {"write_null", "access violation: write to unmapped memory at 0x00000000 (4 bytes)"},
      {"jump_null", "access violation: jump to unmapped memory at 0x00000000"},
      {"jump_stack", "access violation: jump to non-executable memory at 0x003"},
      {"deep_nesting", "calls nest deeper than 32"},
      {"stack_overflow", "stack overflow: write at 0x0020"},
      {"write_table", "access violation: write to read-only memory at 0x00102090 (4 bytes)"},
      {"write_host_code", "access violation: write to read-only memory at 0x00100024 (1 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gauge);
    host::Simulator sim;
    auto& g = sim.load(kProbes).gauge(c.gauge);
    g.place();
    try {
      g.frame();
      ADD_FAILURE() << "no fault";
    } catch (const host::ModuleFault& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with("gauge \"" + std::string(c.gauge) + "\": ")) << what;
      EXPECT_NE(what.find(c.fault), std::string::npos) << what;
    }
  }
}

// A gauge that tried to write the host's table or code changed nothing: the next gauge's
// events still reach the host through the same slot.
TEST(HostProbes, AWriteIntoTheHostLeavesTheHostWhole) {
  for (const char* culprit : {"write_table", "write_host_code"}) {
    SCOPED_TRACE(culprit);
    host::Simulator sim;
    auto& m         = sim.load(kProbes);
    const auto slot = sim.read<std::uint32_t>(sim.panels_address() + 144);
    const auto code = sim.read<std::uint8_t>(slot);
    auto& bad       = m.gauge(culprit);
    bad.place();
    EXPECT_THROW(bad.frame(), host::ModuleFault);
    EXPECT_EQ(sim.read<std::uint32_t>(sim.panels_address() + 144), slot);
    EXPECT_EQ(sim.read<std::uint8_t>(slot), code);
    auto& good = m.gauge("click_point");
    good.place();
    EXPECT_EQ(good.click(6, 5), std::optional<std::uint32_t>(5));
    EXPECT_EQ(sim.events().size(), 3u);
  }
}

// Module code runs with the x87 control word a Windows process has: double precision, rounding
// to nearest, every exception masked (0x027f); the gauge's callback sends the word, then leaves
// another behind, which the next call does not start with.
TEST(HostProbes, EveryCallStartsWithTheControlWordOfAWindowsProcess) {
  host::Simulator sim;
  auto& g = sim.load(kProbes).gauge("control_word");
  g.place();
  g.frame();
  g.frame();
  std::vector<std::uint32_t> words;
  for (const auto& e : sim.events())
    if (e.id == kControlWord) words.push_back(e.value);
  ASSERT_GE(words.size(), 2u);
  for (auto w : words) EXPECT_EQ(w, 0x027fu);
}

// The gauge counts through about a hundred thousand instructions: the host's own limit lets it
// finish; a smaller one set on the host stops it.
TEST(HostProbes, TheInstructionLimitSetOnTheHostStopsACall) {
  for (std::uint64_t limit : {host::kInstructionLimit, std::uint64_t{10'000}}) {
    SCOPED_TRACE(limit);
    host::Simulator sim;
    auto& g = sim.load(kProbes).gauge("count_steps");
    g.place();
    sim.instruction_limit = limit;
    if (limit == host::kInstructionLimit) {
      g.frame();
      EXPECT_EQ(sim.events(), (std::vector<host::KeyEvent>{{kCounted, 20000}}));
    } else {
      EXPECT_THROW(g.frame(), host::ModuleFault);
      EXPECT_TRUE(sim.events().empty());
    }
  }
}

}  // namespace
