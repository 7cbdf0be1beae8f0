// The debug-information reader of a host built without LLVM's DebugInfo (GAUGE_DEBUG_INFO=OFF):
// it reads none, so fault reports name addresses alone.
#include "host.h"
#include "symbols.h"

namespace host {

struct Symbols::Dwarf {};

Symbols::Symbols(const std::filesystem::path& debug_file, std::span<const std::uint8_t>)
    : file_(debug_file) {
  throw ModuleError(debug_file.string() +
                    ": not read; this build of the host reads no debug information");
}

Symbols::~Symbols() = default;

std::optional<SourcePlace> Symbols::place(std::uint32_t) const { return std::nullopt; }
std::vector<CodeLine> Symbols::lines() const { return {}; }
std::vector<CodeFunction> Symbols::functions() const { return {}; }

}  // namespace host
