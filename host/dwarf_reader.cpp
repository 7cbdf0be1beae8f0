// The DWARF reader: a shared library that the host opens only when a fault is to be named or gdb
// asks for symbols, so that no other command pays for LLVM. It reads MODULE.gau.debug with LLVM's
// object reader for the PE file and its DWARF context for lines, inlined functions and the call
// frame information.
#include <fmt/format.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugFrame.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>

#include "debug_info.h"

namespace host {
namespace {

std::string message(llvm::Error error) { return llvm::toString(std::move(error)); }

// The rows of one function's call frame information: each holds from its address to the next.
struct FunctionRules {
  std::uint64_t end = 0;
  std::vector<std::pair<std::uint64_t, std::optional<FrameRule>>> rows;
};

std::optional<FrameRule> rule_of(const llvm::dwarf::UnwindRow& row) {
  using llvm::dwarf::UnwindLocation;
  const UnwindLocation& cfa = row.getCFAValue();
  // LLVM 14 says whether a location is dereferenced only through comparison.
  if (cfa.getLocation() != UnwindLocation::RegPlusOffset || cfa.getRegister() > 8 ||
      !(cfa == UnwindLocation::createIsRegisterPlusOffset(cfa.getRegister(), cfa.getOffset()))) {
    return std::nullopt;
  }
  FrameRule rule;
  rule.cfa_register = static_cast<int>(cfa.getRegister());
  rule.cfa_offset   = cfa.getOffset();
  for (std::uint32_t r = 0; r < rule.saved.size(); ++r) {
    auto at = row.getRegisterLocations().getRegisterLocation(r);
    if (!at) continue;
    if (*at == UnwindLocation::createAtCFAPlusOffset(at->getOffset())) {
      rule.saved[r] = at->getOffset();
    } else if (at->getLocation() != UnwindLocation::Same &&
               at->getLocation() != UnwindLocation::Unspecified) {
      return std::nullopt;
    }
  }
  if (!rule.saved[8]) return std::nullopt;  // no return address
  return rule;
}

class DwarfReader final : public DebugInfo {
 public:
  llvm::object::OwningBinary<llvm::object::ObjectFile> binary;
  std::unique_ptr<llvm::DWARFContext> context;
  std::uint64_t image_base = 0;  // the file's own, which its DWARF addresses assume
  std::uint32_t first_rva  = 0;
  std::map<std::uint64_t, FunctionRules> rules;  // by the function's first address

  std::vector<SourcePlace> places(std::uint32_t rva) const override {
    const llvm::DILineInfoSpecifier spec(
        llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath,
        llvm::DILineInfoSpecifier::FunctionNameKind::ShortName);
    const llvm::object::SectionedAddress address{image_base + rva,
                                                 llvm::object::SectionedAddress::UndefSection};
    const llvm::DIInliningInfo frames = context->getInliningInfoForAddress(address, spec);
    std::vector<SourcePlace> out;
    for (std::uint32_t k = 0; k < frames.getNumberOfFrames(); ++k) {
      const llvm::DILineInfo& info = frames.getFrame(k);
      if (info.Line == 0 && k == 0) return {};
      SourcePlace place;
      place.path = info.FileName == llvm::DILineInfo::BadString ? "" : info.FileName;
      place.file = std::filesystem::path(place.path).filename().string();
      place.line = info.Line;
      if (info.FunctionName != llvm::DILineInfo::BadString) place.function = info.FunctionName;
      out.push_back(std::move(place));
    }
    return out;
  }

  std::optional<FrameRule> frame_rule(std::uint32_t rva) const override {
    const std::uint64_t address = image_base + rva;
    auto it                     = rules.upper_bound(address);
    if (it == rules.begin()) return std::nullopt;
    --it;
    if (address >= it->second.end) return std::nullopt;
    std::optional<FrameRule> rule;
    for (const auto& [from, row_rule] : it->second.rows) {
      if (from > address) break;
      rule = row_rule;
    }
    return rule;
  }

  std::uint32_t first_section_rva() const override { return first_rva; }

  void read_frame_rules() {
    auto frames = context->getDebugFrame();
    if (!frames) {
      llvm::consumeError(frames.takeError());
      return;
    }
    for (const llvm::dwarf::FrameEntry& entry : (*frames)->entries()) {
      const auto* fde = llvm::dyn_cast<llvm::dwarf::FDE>(&entry);
      if (!fde) continue;
      auto table = llvm::dwarf::UnwindTable::create(fde);
      if (!table) {
        llvm::consumeError(table.takeError());
        continue;
      }
      FunctionRules function;
      function.end = fde->getInitialLocation() + fde->getAddressRange();
      for (const llvm::dwarf::UnwindRow& row : *table) {
        if (row.hasAddress()) function.rows.emplace_back(row.getAddress(), rule_of(row));
      }
      rules[fde->getInitialLocation()] = std::move(function);
    }
  }
};

DebugInfo* read(const char* path, const std::uint8_t* image, std::size_t image_size,
                std::string* error) {
  const std::string name = std::filesystem::path(path).filename().string();
  auto reader            = std::make_unique<DwarfReader>();
  auto binary            = llvm::object::ObjectFile::createObjectFile(path);
  if (!binary) {
    *error = fmt::format("{}: cannot be read: {}", name, message(binary.takeError()));
    return nullptr;
  }
  reader->binary   = std::move(*binary);
  const auto* coff = llvm::dyn_cast<llvm::object::COFFObjectFile>(reader->binary.getBinary());
  if (!coff || coff->getArch() != llvm::Triple::x86) {
    *error = fmt::format("{}: expected a 32-bit Windows DLL with DWARF", name);
    return nullptr;
  }
  reader->image_base = coff->getImageBase();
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
    const std::uint64_t rva = section.getAddress() - reader->image_base;
    if (!contents || rva + contents->size() > image_size ||
        !std::equal(contents->begin(), contents->end(),
                    reinterpret_cast<const char*>(image) + rva)) {
      *error = fmt::format(
          "{}: its code is not the module's; expected the .debug file written with the module",
          name);
      return nullptr;
    }
  }
  if (!has_lines) {
    *error = fmt::format("{}: has no DWARF line table", name);
    return nullptr;
  }
  reader->first_rva = first == std::numeric_limits<std::uint64_t>::max()
                          ? 0
                          : static_cast<std::uint32_t>(first - reader->image_base);
  reader->context   = llvm::DWARFContext::create(*reader->binary.getBinary());
  reader->read_frame_rules();
  return reader.release();
}

}  // namespace
}  // namespace host

extern "C" __attribute__((visibility("default"))) host::DebugInfo* gauge_read_debug_info(
    const char* path, const std::uint8_t* image, std::size_t image_size, std::string* error) {
  try {
    return host::read(path, image, image_size, error);
  } catch (const std::exception& e) {
    *error = fmt::format("{}: cannot be read: {}", path, e.what());
    return nullptr;
  }
}
