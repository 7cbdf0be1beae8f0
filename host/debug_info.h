// What the DWARF reader (dwarf_reader.cpp, a shared library the host opens only when it needs
// it) tells of a module's .debug file: source places, with inlined functions, and the call
// frame rules that find a function's caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// Where an instruction of a module lies in its source.
struct SourcePlace {
  std::string function;  // may be empty
  std::string file;      // the source file's name, without its folder
  std::string path;      // the source file's path as the compiler saw it
  std::uint32_t line = 0;
};

// How to find the caller's registers at an instruction, from the call frame information: the
// canonical frame address is a register plus an offset, and each saved register lies at that
// address plus an offset. Registers in DWARF's i386 numbering: eax ecx edx ebx esp ebp esi edi
// eip.
struct FrameRule {
  int cfa_register        = 4;
  std::int32_t cfa_offset = 4;
  std::array<std::optional<std::int32_t>, 9> saved{};
};

class DebugInfo {
 public:
  virtual ~DebugInfo() = default;
  // The source places of the instruction at `rva`, the innermost inlined function first and the
  // function the code was inlined into last; empty when the DWARF does not cover it.
  virtual std::vector<SourcePlace> places(std::uint32_t rva) const = 0;
  // The rule at `rva`; nullopt where the call frame information has none this reader follows.
  virtual std::optional<FrameRule> frame_rule(std::uint32_t rva) const = 0;
  // The RVA of the file's first loaded section.
  virtual std::uint32_t first_section_rva() const = 0;
};

// The reader's entry point, looked up by name: reads `path` for the module whose image, as
// mapped and before relocation, is `image`. Null, with `error` set to one line naming the file,
// when it cannot be read, has no DWARF, or its code is not the module's.
using ReadDebugInfo = DebugInfo* (*)(const char* path, const std::uint8_t* image,
                                     std::size_t image_size, std::string* error);
inline constexpr const char* kReadDebugInfoName = "gauge_read_debug_info";

}  // namespace host
