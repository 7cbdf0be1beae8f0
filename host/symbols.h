// Source places of a module's code and the rules that find a function's caller, from the DWARF
// of MODULE.gau.debug, the unstripped module that gauge_module() writes beside the stripped one.
// The DWARF reader is a shared library (libgaugedwarf.so) opened the first time a module's
// symbols are asked for: a command that meets no fault and no debugger never loads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "debug_info.h"

namespace host {

// Whether a source file is the kit's (its framework and runtime) or the compiler's and C++
// library's headers, rather than the gauge author's own: a fault names the author's innermost
// frame, and coverage leaves the others out unless asked for.
bool kit_or_library_source(std::string_view path);

// The debug information of one module.
class Symbols {
 public:
  // Reads `debug_file` for the module whose image, as mapped and before relocation, is `image`.
  // Throws ModuleError naming the file when it cannot be read, has no DWARF, or its code is not
  // the module's (a stale copy), or when the DWARF reader cannot be opened.
  Symbols(const std::filesystem::path& debug_file, std::span<const std::uint8_t> image);
  ~Symbols();
  Symbols(const Symbols&)            = delete;
  Symbols& operator=(const Symbols&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // The source places of the instruction at `rva`, innermost (inlined) function first; empty
  // when the DWARF does not cover it.
  std::vector<SourcePlace> places(std::uint32_t rva) const { return info_->places(rva); }
  // The innermost of them.
  std::optional<SourcePlace> place(std::uint32_t rva) const;
  // The rule that finds the caller of the function at `rva`.
  std::optional<FrameRule> frame_rule(std::uint32_t rva) const { return info_->frame_rule(rva); }
  // Every row of the line table, in address order: the lines that have code.
  std::vector<CodeLine> lines() const { return info_->lines(); }
  // Every function with code of its own, and every place a function was inlined.
  std::vector<CodeFunction> functions() const { return info_->functions(); }
  // The conditional jumps in the code the line table covers, in address order.
  std::vector<std::uint32_t> conditional_jumps() const { return info_->conditional_jumps(); }
  std::vector<CompileUnit> compile_units() const { return info_->compile_units(); }
  // The RVA of the file's first loaded section, which a debugger is told is where the file lies.
  std::uint32_t first_section_rva() const { return info_->first_section_rva(); }

 private:
  std::filesystem::path file_;
  std::unique_ptr<DebugInfo> info_;
};

// The DWARF reader's file that this program opens: beside the program, in ../lib/gaugekit as
// the kit installs it, or where the build wrote it. Empty when there is none.
std::filesystem::path dwarf_reader_file();
// True once the DWARF reader has been opened in this process.
bool dwarf_reader_loaded();

}  // namespace host
