// The sanitizer runtime's one way to tell the bench (sanitizer.h): a call of this function,
// which does nothing itself; the bench watches its first instruction and reads its arguments.
#include "sanitizer.h"

extern "C" [[gnu::noinline, gnu::used]] void __gauge_sanitizer_note(std::uint32_t what,
                                                                    std::uint32_t a,
                                                                    std::uint32_t b,
                                                                    std::uint32_t c) {
  asm volatile("" : : "r"(what), "r"(a), "r"(b), "r"(c) : "memory");
}
