// Source places of a module's code: the DWARF of MODULE.gau.debug, the unstripped module that
// gauge_module() writes beside the stripped one, read with LLVM's DebugInfo library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host {

// Where an instruction of a module lies in its source.
struct SourcePlace {
  std::string function;  // the innermost function, inlined ones included; may be empty
  std::string file;      // the source file's name, without its folder
  std::uint32_t line = 0;
};

// A run of code that the line table gives to one source line: [begin, end) as RVAs.
struct CodeLine {
  std::uint32_t begin = 0, end = 0;
  std::string path;  // the source file as compiled, with its folder
  std::uint32_t line = 0;
};

// A function with code of its own (not only inlined): its entry and where it is declared.
struct CodeFunction {
  std::string name;
  std::string path;
  std::uint32_t line  = 0;
  std::uint32_t entry = 0;  // RVA
};

// The debug information of one module.
class Symbols {
 public:
  // Reads `debug_file` for the module whose image, as mapped and before relocation, is `image`.
  // Throws ModuleError naming the file when it cannot be read, has no DWARF, or its code is not
  // the module's (a stale copy).
  Symbols(const std::filesystem::path& debug_file, std::span<const std::uint8_t> image);
  ~Symbols();
  Symbols(const Symbols&)            = delete;
  Symbols& operator=(const Symbols&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // The source place of the instruction at `rva`, when the DWARF covers it.
  std::optional<SourcePlace> place(std::uint32_t rva) const;
  // Every row of the line table, in address order: the lines that have code.
  std::vector<CodeLine> lines() const;
  // Every function with code of its own.
  std::vector<CodeFunction> functions() const;
  // The RVA of the file's first loaded section, which a debugger is told is where the file lies.
  std::uint32_t first_section_rva() const { return first_section_rva_; }

 private:
  struct Dwarf;
  std::filesystem::path file_;
  std::unique_ptr<Dwarf> dwarf_;
  std::uint32_t first_section_rva_ = 0;
};

}  // namespace host
