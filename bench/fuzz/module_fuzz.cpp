// Feeds arbitrary bytes to the host as a module file and, when it loads, drives it as the bench
// does (see drive.h).
#include <cstdint>
#include <vector>

#include "drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  host::Simulator sim;
  sim.instruction_limit = fuzz::kFuzzInstructionLimit;
  host::Module* m       = nullptr;
  fuzz::refused([&] { m = &sim.load("fuzz.gau", std::vector<std::uint8_t>(data, data + size)); });
  if (m) fuzz::drive_module(sim, *m);
  return 0;
}
