// Feeds arbitrary bytes to the script parser: it must either return commands or throw one
// UsageError whose message is a single line starting with the file name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/bench.h"
#include "script/script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    bench::Script s = bench::parse_script(text, "fuzz.gbs");
    for (const auto& c : s.commands) {
      if (c.line <= 0) std::abort();
      if (c.op == bench::ScriptOp::place &&
          (c.placement.module.empty() || c.placement.gauge.empty()))
        std::abort();
      if (c.op == bench::ScriptOp::frames && (c.count == 0 || c.count > bench::kMaxScriptFrames))
        std::abort();
    }
  } catch (const bench::UsageError& e) {
    std::string_view m = e.what();
    if (m.find('\n') != std::string_view::npos || m.rfind("fuzz.gbs:", 0) != 0) {
      std::fprintf(stderr, "bad message: %s\n", e.what());
      std::abort();
    }
  }
  return 0;
}
