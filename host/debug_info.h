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

// A run of code that the line table gives to one source line: [begin, end) as RVAs.
struct CodeLine {
  std::uint32_t begin = 0, end = 0;
  std::string path;  // the source file as compiled, with its folder
  std::uint32_t line = 0;
};

// A function's code: the function itself, or one place where it was inlined. Its entry and where
// it is declared.
struct CodeFunction {
  std::string name;            // as written ("mean")
  std::string qualified_name;  // with its classes and named namespaces ("Ring::mean")
  std::string path;
  std::uint32_t line  = 0;
  std::uint32_t entry = 0;  // RVA
  bool inlined        = false;
};

// A compile unit: its source file and the optimisation its compiler was given ("-Os"; empty for
// none or -O0), from the options the compiler recorded.
struct CompileUnit {
  std::string path;
  std::string optimisation;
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
  // Every row of the line table, in address order: the lines that have code.
  virtual std::vector<CodeLine> lines() const = 0;
  // Every function with code of its own, and every place a function was inlined.
  virtual std::vector<CodeFunction> functions() const = 0;
  // The RVAs of the conditional jumps in the code the line table covers, in address order.
  virtual std::vector<std::uint32_t> conditional_jumps() const = 0;
  virtual std::vector<CompileUnit> compile_units() const       = 0;
};

// The reader's entry point, looked up by name: reads `path` for the module whose image, as
// mapped and before relocation, is `image`. Null, with `error` set to one line naming the file,
// when it cannot be read, has no DWARF, or its code is not the module's.
using ReadDebugInfo = DebugInfo* (*)(const char* path, const std::uint8_t* image,
                                     std::size_t image_size, std::string* error);
inline constexpr const char* kReadDebugInfoName = "gauge_read_debug_info";

}  // namespace host
