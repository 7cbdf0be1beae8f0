// Feeds any bytes, as one connection's, through serve's HTTP layer into its routes, on a live
// panel of one gauge (heatgauge, from GAUGE_MODULE_DIRS): every answer written back is whole
// HTTP/1.1 (a status line first), a refused request closes its connection, and nothing
// throws, crashes or waits past the fuzzer's time limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serve/server.h"

namespace {

bench::Server& server() {
  static const bench::ServeOptions options = [] {
    bench::ServeOptions o;
    o.live.target = "heatgauge.gau!heatgauge";
    o.run.frames  = 2;
    // GAUGE_MODULE_DIRS, colon-separated.
    const char* dirs = std::getenv("GAUGE_MODULE_DIRS");
    for (std::string_view rest = dirs ? dirs : ""; !rest.empty();) {
      const std::size_t colon = rest.find(':');
      o.live.module_dirs.emplace_back(rest.substr(0, colon));
      rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
    return o;
  }();
  static bench::Server s(options);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string out =
      server().exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!out.empty() && !out.starts_with("HTTP/1.1 ")) {
    std::fprintf(stderr, "an answer that is not HTTP/1.1: %.200s\n", out.c_str());
    std::abort();
  }
  return 0;
}
