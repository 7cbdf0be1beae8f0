// gauge_log: a line of text from a gauge's code, printf-style, for whoever runs the module to
// read. gaugebench prints each line with the gauge's name and frame, shows it in the live page's
// event log and lets a script expect it. The module imports nothing for it: the lines go into a
// buffer inside the module, which the bench reads after each call; the simulator never reads
// it, so there a line costs its formatting and nothing else. A line longer than kMaxLine bytes
// is cut; lines that find the buffer full are counted and reported as lost.
#pragma once

#include <cstdint>

// The format is checked as the kit's own printf reads it (gnu_printf; clang, which compiles the
// host in some builds, knows it as printf).
#if defined(__clang__)
extern "C" void gauge_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
#else
extern "C" void gauge_log(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
#endif

namespace gauge::log {

// The buffer's layout, which the bench finds by its tag in the module's data.
inline constexpr char kTag[]             = "GAUGE LOG BUFFER";
inline constexpr std::uint32_t kTagSize  = 16;
inline constexpr std::uint32_t kTextSize = 4096;
inline constexpr std::uint32_t kMaxLine  = 512;
struct Buffer {
  char tag[kTagSize];  // kTag, without its null
  std::uint32_t used;  // bytes of text: lines, each ended by a null
  std::uint32_t lost;  // lines dropped since the reader last emptied the buffer
  char text[kTextSize];
};
static_assert(sizeof kTag == kTagSize + 1 && sizeof(Buffer) == kTagSize + 8 + kTextSize);

}  // namespace gauge::log
