// The C library's rand and srand: the C standard's example generator. Each load of the module
// starts from seed 1, as srand(1) sets, so that a run repeats exactly.
#include <cstdint>

namespace {
std::uint32_t seed = 1;
}

extern "C" {

void srand(unsigned s) { seed = s; }

int rand() {
  seed = seed * 1103515245u + 12345u;
  return static_cast<int>((seed / 65536u) % 32768u);  // RAND_MAX is 32767
}

}  // extern "C"
