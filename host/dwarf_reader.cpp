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

// The canonical frame address from each address of a function on, as its CIE's and FDE's
// instructions set it. LLVM 14's unwind table keeps only the registers' rules across
// DW_CFA_remember_state and DW_CFA_restore_state, not this address: after a restore its rows go on
// with the one that the epilogue in between set (esp+4 in the middle of gcc's function with two
// ways out), and the caller's frame is read from the wrong slot. Nullopt where the address is not
// a register plus an offset (DW_CFA_def_cfa_expression).
using Cfa = std::optional<std::pair<std::uint32_t, std::int64_t>>;  // register, offset
std::map<std::uint64_t, Cfa> cfa_by_address(const llvm::dwarf::FDE& fde) {
  namespace dw = llvm::dwarf;
  std::map<std::uint64_t, Cfa> out;
  std::uint64_t address = fde.getInitialLocation();
  Cfa cfa;
  std::vector<Cfa> remembered;
  auto follow = [&](const dw::CFIProgram& program) {
    for (const dw::CFIProgram::Instruction& inst : program) {
      auto operand = [&](std::uint32_t k) {
        auto value = inst.getOperandAsUnsigned(program, k);
        return value ? *value : (llvm::consumeError(value.takeError()), 0);
      };
      auto offset = [&](std::uint32_t k) {
        auto value = inst.getOperandAsSigned(program, k);
        return value ? *value : (llvm::consumeError(value.takeError()), 0);
      };
      switch (inst.Opcode) {
        case dw::DW_CFA_set_loc:
          address = operand(0);
          break;
        case dw::DW_CFA_advance_loc:
        case dw::DW_CFA_advance_loc1:
        case dw::DW_CFA_advance_loc2:
        case dw::DW_CFA_advance_loc4:
          address += operand(0);
          break;
        case dw::DW_CFA_def_cfa:
        case dw::DW_CFA_def_cfa_sf:
          cfa = std::pair{static_cast<std::uint32_t>(operand(0)), offset(1)};
          break;
        case dw::DW_CFA_def_cfa_register:
          cfa = std::pair{static_cast<std::uint32_t>(operand(0)), cfa ? cfa->second : 0};
          break;
        case dw::DW_CFA_def_cfa_offset:
        case dw::DW_CFA_def_cfa_offset_sf:
          if (cfa) cfa->second = offset(0);
          break;
        case dw::DW_CFA_def_cfa_expression:
          cfa.reset();
          break;
        case dw::DW_CFA_remember_state:
          remembered.push_back(cfa);
          break;
        case dw::DW_CFA_restore_state:
          if (!remembered.empty()) {
            cfa = remembered.back();
            remembered.pop_back();
          }
          break;
        default:
          break;
      }
      out[address] = cfa;
    }
  };
  out[address] = cfa;
  if (fde.getLinkedCIE()) follow(fde.getLinkedCIE()->cfis());
  follow(fde.cfis());
  return out;
}

// The rule of one row: the frame address followed above, and the registers' rules from the row.
std::optional<FrameRule> rule_of(const llvm::dwarf::UnwindRow& row, const Cfa& cfa) {
  using llvm::dwarf::UnwindLocation;
  if (!cfa || cfa->first > 8) return std::nullopt;
  FrameRule rule;
  rule.cfa_register = static_cast<int>(cfa->first);
  rule.cfa_offset   = static_cast<std::int32_t>(cfa->second);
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

  std::vector<CodeLine> lines() const override {
    std::vector<CodeLine> out;
    for (const auto& unit : context->compile_units()) {
      const llvm::DWARFDebugLine::LineTable* table = context->getLineTableForUnit(unit.get());
      if (!table) continue;
      const char* folder = unit->getCompilationDir();
      const auto& rows   = table->Rows;
      for (std::size_t k = 0; k + 1 < rows.size(); ++k) {
        const auto& row = rows[k];
        if (row.EndSequence || row.Line == 0) continue;
        const std::uint64_t end = rows[k + 1].Address.Address;
        if (row.Address.Address < image_base || end <= row.Address.Address) continue;
        std::string path;
        if (!table->getFileNameByIndex(
                row.File, folder ? folder : "",
                llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, path)) {
          continue;
        }
        out.push_back({static_cast<std::uint32_t>(row.Address.Address - image_base),
                       static_cast<std::uint32_t>(end - image_base),
                       std::filesystem::path(path).lexically_normal().string(), row.Line});
      }
    }
    std::sort(out.begin(), out.end(),
              [](const CodeLine& a, const CodeLine& b) { return a.begin < b.begin; });
    return out;
  }

  std::vector<CodeFunction> functions() const override {
    std::vector<CodeFunction> out;
    for (const auto& unit : context->compile_units()) {
      for (const auto& entry : unit->dies()) {
        llvm::DWARFDie die(unit.get(), &entry);
        if (die.getTag() != llvm::dwarf::DW_TAG_subprogram) continue;
        std::uint64_t low = 0, high = 0, section = 0;
        if (!die.getLowAndHighPC(low, high, section) || low < image_base) continue;
        const char* name = die.getName(llvm::DINameKind::ShortName);
        if (!name) continue;
        CodeFunction f;
        f.name  = name;
        f.entry = static_cast<std::uint32_t>(low - image_base);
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
      function.end   = fde->getInitialLocation() + fde->getAddressRange();
      const auto cfa = cfa_by_address(*fde);
      for (const llvm::dwarf::UnwindRow& row : *table) {
        if (!row.hasAddress()) continue;
        auto at = cfa.upper_bound(row.getAddress());
        function.rows.emplace_back(row.getAddress(), at == cfa.begin()
                                                         ? std::nullopt
                                                         : rule_of(row, std::prev(at)->second));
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
