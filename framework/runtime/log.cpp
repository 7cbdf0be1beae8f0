// gauge_log (gauge_log.h): each line formatted into the module's log buffer, where the bench
// reads it after the call.
#include <cstdarg>
#include <cstdio>

#include "gauge_log.h"
#include "runtime.h"

namespace {
constinit gauge::log::Buffer buffer = {
    .tag  = {'G', 'A', 'U', 'G', 'E', ' ', 'L', 'O', 'G', ' ', 'B', 'U', 'F', 'F', 'E', 'R'},
    .used = 0,
    .lost = 0,
    .text = {}};
}  // namespace

extern "C" void gauge_log(const char* format, ...) {
  char line[gauge::log::kMaxLine];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<unsigned>(n) >= sizeof line) n = sizeof line - 1;  // cut
  auto& b = buffer;  // the bench empties it between calls
  if (b.used > sizeof b.text || sizeof b.text - b.used < static_cast<unsigned>(n) + 1) {
    ++b.lost;
    return;
  }
  for (int k = 0; k <= n; ++k) b.text[b.used + k] = line[k];
  b.used += static_cast<std::uint32_t>(n) + 1;
}
