// Reading MODULE.gau.debug: LLVM's object reader for the PE file, its DWARF context for lines and
// functions.
#include "symbols.h"

#include <fmt/format.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>

#include <algorithm>
#include <limits>

#include "host.h"

namespace host {

struct Symbols::Dwarf {
  llvm::object::OwningBinary<llvm::object::ObjectFile> binary;
  std::unique_ptr<llvm::DWARFContext> context;
  std::uint64_t image_base = 0;  // the file's own, which its DWARF addresses assume
};

namespace {

std::string message(llvm::Error error) { return llvm::toString(std::move(error)); }

}  // namespace

Symbols::Symbols(const std::filesystem::path& debug_file, std::span<const std::uint8_t> image)
    : file_(debug_file), dwarf_(std::make_unique<Dwarf>()) {
  const std::string name = debug_file.filename().string();
  auto binary            = llvm::object::ObjectFile::createObjectFile(debug_file.string());
  if (!binary) {
    throw ModuleError(fmt::format("{}: cannot be read: {}", name, message(binary.takeError())));
  }
  dwarf_->binary   = std::move(*binary);
  const auto* coff = llvm::dyn_cast<llvm::object::COFFObjectFile>(dwarf_->binary.getBinary());
  if (!coff || coff->getArch() != llvm::Triple::x86) {
    throw ModuleError(fmt::format("{}: expected a 32-bit Windows DLL with DWARF", name));
  }
  dwarf_->image_base = coff->getImageBase();
  // The code must be the module's: a copy left from another build would name wrong lines.
  bool has_lines      = false;
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  for (const auto& section : coff->sections()) {
    auto section_name = section.getName();
    if (section_name && *section_name == ".debug_line") has_lines = true;
    if (section.isDebugSection() || section.getSize() == 0) continue;
    first = std::min(first, section.getAddress());
    if (!section.isText()) continue;
    auto contents           = section.getContents();
    const std::uint64_t rva = section.getAddress() - dwarf_->image_base;
    if (!contents || rva + contents->size() > image.size() ||
        !std::equal(contents->begin(), contents->end(),
                    reinterpret_cast<const char*>(image.data()) + rva)) {
      throw ModuleError(
          fmt::format("{}: its code is not the module's; expected the .debug file "
                      "written with the module",
                      name));
    }
  }
  if (!has_lines) throw ModuleError(fmt::format("{}: has no DWARF line table", name));
  first_section_rva_ = first == std::numeric_limits<std::uint64_t>::max()
                           ? 0
                           : static_cast<std::uint32_t>(first - dwarf_->image_base);
  dwarf_->context    = llvm::DWARFContext::create(*dwarf_->binary.getBinary());
}

Symbols::~Symbols() = default;

std::optional<SourcePlace> Symbols::place(std::uint32_t rva) const {
  const llvm::DILineInfoSpecifier spec(llvm::DILineInfoSpecifier::FileLineInfoKind::RawValue,
                                       llvm::DILineInfoSpecifier::FunctionNameKind::ShortName);
  const llvm::object::SectionedAddress address{dwarf_->image_base + rva,
                                               llvm::object::SectionedAddress::UndefSection};
  const llvm::DIInliningInfo frames = dwarf_->context->getInliningInfoForAddress(address, spec);
  if (frames.getNumberOfFrames() == 0) return std::nullopt;
  const llvm::DILineInfo& innermost = frames.getFrame(0);
  if (innermost.Line == 0) return std::nullopt;
  SourcePlace place;
  place.file = std::filesystem::path(innermost.FileName).filename().string();
  place.line = innermost.Line;
  if (innermost.FunctionName != llvm::DILineInfo::BadString)
    place.function = innermost.FunctionName;
  return place;
}

std::vector<CodeLine> Symbols::lines() const {
  std::vector<CodeLine> out;
  for (const auto& unit : dwarf_->context->compile_units()) {
    const llvm::DWARFDebugLine::LineTable* table = dwarf_->context->getLineTableForUnit(unit.get());
    if (!table) continue;
    const char* folder = unit->getCompilationDir();
    const auto& rows   = table->Rows;
    for (std::size_t k = 0; k + 1 < rows.size(); ++k) {
      const auto& row = rows[k];
      if (row.EndSequence || row.Line == 0) continue;
      const std::uint64_t end = rows[k + 1].Address.Address;
      if (row.Address.Address < dwarf_->image_base || end <= row.Address.Address) continue;
      std::string path;
      if (!table->getFileNameByIndex(row.File, folder ? folder : "",
                                     llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath,
                                     path)) {
        continue;
      }
      out.push_back({static_cast<std::uint32_t>(row.Address.Address - dwarf_->image_base),
                     static_cast<std::uint32_t>(end - dwarf_->image_base),
                     std::filesystem::path(path).lexically_normal().string(), row.Line});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const CodeLine& a, const CodeLine& b) { return a.begin < b.begin; });
  return out;
}

std::vector<CodeFunction> Symbols::functions() const {
  std::vector<CodeFunction> out;
  for (const auto& unit : dwarf_->context->compile_units()) {
    for (const auto& entry : unit->dies()) {
      llvm::DWARFDie die(unit.get(), &entry);
      if (die.getTag() != llvm::dwarf::DW_TAG_subprogram) continue;
      std::uint64_t low = 0, high = 0, section = 0;
      if (!die.getLowAndHighPC(low, high, section) || low < dwarf_->image_base) continue;
      const char* name = die.getName(llvm::DINameKind::ShortName);
      if (!name) continue;
      CodeFunction f;
      f.name  = name;
      f.entry = static_cast<std::uint32_t>(low - dwarf_->image_base);
      if (auto line = die.findRecursively(llvm::dwarf::DW_AT_decl_line))
        f.line = static_cast<std::uint32_t>(line->getAsUnsignedConstant().getValueOr(0));
      f.path = std::filesystem::path(
                   die.getDeclFile(llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath))
                   .lexically_normal()
                   .string();
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace host
