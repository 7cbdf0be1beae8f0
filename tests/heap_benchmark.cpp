// The kit runtime's heap under load, in the heapbench fixture (tests/fixtures/heapbench.cpp):
// instructions per allocate/free pair over 100,000 pairs of sizes from 8 to 512 bytes in one
// callback, with 64 and with 800 blocks live, and the most blocks of those sizes live before the
// default 256 KiB heap is exhausted. Run: ./build/native/tests/heap_benchmark [MODULE] (the
// fixture by default).
#include <cstdint>
#include <cstdio>
#include <string>

#include "host.h"

namespace {

constexpr int kPairs    = 100000;
const char* module_file = GAUGE_FIXTURE_DIR "/heapbench.gau";

// Whether the click of mode `mode` with `live` blocks returns within `limit` instructions, on a
// fresh host.
bool returns_within(int mode, int live, std::uint64_t limit) {
  host::Simulator sim;
  host::Gauge& g = sim.load(module_file).gauge("heapbench");
  g.place();
  sim.set_var(1, mode);
  sim.set_var(2, live);
  sim.instruction_limit = limit;
  try {
    g.click(1, 1);
    return true;
  } catch (const host::ModuleFault&) {
    return false;
  }
}

// The fewest instructions within which the click returns, to 100 instructions.
std::uint64_t instructions(int mode, int live) {
  std::uint64_t low = 0, high = 1'000'000;
  while (!returns_within(mode, live, high)) {
    low = high;
    high *= 2;
  }
  while (high - low > 100) {
    const std::uint64_t middle                        = low + (high - low) / 2;
    (returns_within(mode, live, middle) ? high : low) = middle;
  }
  return high;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) module_file = argv[1];
  for (int live : {64, 800}) {
    const std::uint64_t loop = instructions(0, live), heap = instructions(1, live);
    std::printf(
        "heap: %d allocate/free pairs of 8 to 512 bytes, %d live: %.1f instructions a "
        "pair (%llu in all, %llu of them the loop's own)\n",
        kPairs, live, static_cast<double>(heap - loop) / kPairs,
        static_cast<unsigned long long>(heap), static_cast<unsigned long long>(loop));
  }

  host::Simulator sim;
  host::Gauge& g = sim.load(module_file).gauge("heapbench");
  g.place();
  sim.set_var(1, 2);
  sim.instruction_limit = 4'000'000'000ull;
  std::string stop;
  try {
    g.click(1, 1);
  } catch (const host::ModuleFault& e) {
    stop = e.what();
  }
  const auto& events = sim.events();
  std::printf(
      "heap: %u blocks of 8 to 512 bytes live in the 262144-byte heap before it was "
      "exhausted\n  (%s)\n",
      events.empty() ? 0u : events.back().value, stop.c_str());
  return 0;
}
