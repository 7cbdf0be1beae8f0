// The DWARF reader: a shared library that the host opens only when a fault is to be named, gdb
// asks for symbols or code is covered, so that no other command pays for LLVM. It reads
// MODULE.gau.debug with LLVM's object reader for the PE file, its DWARF context for lines,
// inlined functions and the call frame information, and its x86 disassembler for the conditional
// jumps that branch coverage counts.
#include <fmt/format.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugFrame.h>
#include <llvm/MC/MCAsmInfo.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCDisassembler/MCDisassembler.h>
#include <llvm/MC/MCInst.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>
#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>

#include "debug_info.h"

namespace host {
namespace {

// Loads one debug file and then answers questions about it. read() opens the PE file, compares its
// non-empty text sections with the mapped image, builds the DWARF context over it and has
// read_frame_rules() tabulate the unwind rules. The exported function at the end wraps read() and
// turns standard exceptions into an error string. Afterwards the const queries share that state:
// frame_rule() only searches the prepared map, while source places, lines, functions and units are
// drawn from the context on each call. DWARF addresses include the file's image base, so a query
// adds image_base to an RVA it is given and subtracts it from addresses it returns.
std::string message(llvm::Error error) { return llvm::toString(std::move(error)); }

// The rows of one function's call frame information: each holds from its address to the next.
struct FunctionRules {
  // One past the function's last byte. frame_rule() needs it to tell an address in the function
  // from one in the gap before the next.
  std::uint64_t end = 0;
  // In ascending address order, which frame_rule() relies on. A nullopt rule is a real row: it
  // ends the reach of the row before it, so that an older rule is not applied to code it does not
  // fit.
  std::vector<std::pair<std::uint64_t, std::optional<FrameRule>>> rows;
};

// The canonical frame address from each address of a function on, as its CIE's and FDE's
// instructions set it. LLVM 14's unwind table keeps only the registers' rules across
// DW_CFA_remember_state and DW_CFA_restore_state, not this address: after a restore its rows go on
// with the one that the epilogue in between set (esp+4 in the middle of gcc's function with two
// ways out), and the caller's frame is read from the wrong slot. Nullopt where the address is not
// a register plus an offset (DW_CFA_def_cfa_expression).
using Cfa = std::optional<std::pair<std::uint32_t, std::int64_t>>;  // register, offset
// Replays the CIE's and then the FDE's program over one address, one frame address and one stack
// of remembered ones. With i386 numbering, a start at esp+4 gives {4, 4}; after a one-byte push,
// advance 1 and def_cfa_offset 8 give {4, 8} from start+1 on.
std::map<std::uint64_t, Cfa> cfa_by_address(const llvm::dwarf::FDE& fde) {
  namespace dw = llvm::dwarf;
  std::map<std::uint64_t, Cfa> out;
  std::uint64_t address = fde.getInitialLocation();
  Cfa cfa;
  // Both programs share this stack, and restores take the newest entry first, so nested remember
  // and restore pairs match up.
  std::vector<Cfa> remembered;
  auto follow = [&](const dw::CFIProgram& program) {
    for (const dw::CFIProgram::Instruction& inst : program) {
      auto operand = [&](std::uint32_t k) {
        // LLVM returns advances already multiplied by the CIE's code alignment factor, so they are
        // in bytes. A failed Expected must have its error consumed or LLVM's checked builds abort;
        // the operand then counts as 0.
        auto value = inst.getOperandAsUnsigned(program, k);
        return value ? *value : (llvm::consumeError(value.takeError()), 0);
      };
      auto offset = [&](std::uint32_t k) {
        // Offsets need the signed accessor: LLVM refuses them through the unsigned one, and
        // applies the data alignment factor to the factored forms here.
        auto value = inst.getOperandAsSigned(program, k);
        return value ? *value : (llvm::consumeError(value.takeError()), 0);
      };
      switch (inst.Opcode) {
        case dw::DW_CFA_set_loc:
          // Sets an absolute address, where the advance instructions below add to the current one.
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
          // Only the register changes. After "push ebp; mov ebp, esp" the address goes from {4, 8}
          // to {5, 8}: the same slot, now counted from ebp.
          cfa = std::pair{static_cast<std::uint32_t>(operand(0)), cfa ? cfa->second : 0};
          break;
        case dw::DW_CFA_def_cfa_offset:
        case dw::DW_CFA_def_cfa_offset_sf:
          // An offset alone means nothing without a register, so it is ignored while no frame
          // address is set.
          if (cfa) cfa->second = offset(0);
          break;
        case dw::DW_CFA_def_cfa_expression:
          // Forgetting the address makes rule_of() give nullopt for these rows, until a later
          // instruction defines or restores a plain register and offset.
          cfa.reset();
          break;
        case dw::DW_CFA_remember_state:
          // An unset address is pushed too, to keep the stack in step with the restores.
          remembered.push_back(cfa);
          break;
        case dw::DW_CFA_restore_state:
          // A restore with nothing remembered leaves the address as it is. Otherwise, with {5, 8}
          // remembered in the body and {4, 4} set by an early epilogue, the code after the return
          // gets {5, 8} back.
          if (!remembered.empty()) {
            cfa = remembered.back();
            remembered.pop_back();
          }
          break;
        default:
          break;
      }
      // Written after each instruction, so where several act at one address the last state stands,
      // which is the one in force when the code there runs.
      out[address] = cfa;
    }
  };
  // Gives the function's first address an entry even if both programs are empty.
  out[address] = cfa;
  // The CIE holds the starting state that the FDE's instructions modify, so it has to run first.
  if (fde.getLinkedCIE()) follow(fde.getLinkedCIE()->cfis());
  follow(fde.cfis());
  return out;
}

// The rule of one row: the frame address followed above, and the registers' rules from the row.
std::optional<FrameRule> rule_of(const llvm::dwarf::UnwindRow& row, const Cfa& cfa) {
  using llvm::dwarf::UnwindLocation;
  // FrameRule numbers registers 0 to 8, so a frame address based on any other register cannot be
  // expressed.
  if (!cfa || cfa->first > 8) return std::nullopt;
  FrameRule rule;
  rule.cfa_register = static_cast<int>(cfa->first);
  rule.cfa_offset   = static_cast<std::int32_t>(cfa->second);
  for (std::uint32_t r = 0; r < rule.saved.size(); ++r) {
    auto at = row.getRegisterLocations().getRegisterLocation(r);
    // No entry for the register: its slot in `saved` stays empty.
    if (!at) continue;
    // Comparing with a freshly made location checks the kind and the dereference flag together. It
    // accepts a register stored in memory at the frame address plus an offset, but not one whose
    // value is that sum itself.
    if (*at == UnwindLocation::createAtCFAPlusOffset(at->getOffset())) {
      rule.saved[r] = at->getOffset();
    } else if (at->getLocation() != UnwindLocation::Same &&
               at->getLocation() != UnwindLocation::Unspecified) {
      // A register kept in another way, such as in another register or by an expression, has no
      // form in FrameRule. The whole row is refused instead of passing on a partial rule.
      return std::nullopt;
    }
  }
  // Index 8 is eip. At a function's entry the usual rule has the frame address at esp+4 and
  // saved[8] = -4, which puts the return address at esp.
  if (!rule.saved[8]) return std::nullopt;  // no return address
  return rule;
}

class DwarfReader final : public DebugInfo {
 public:
  // Owns the file's bytes and the parsed object, which the context and the slices from bytes_at()
  // point into. It is declared before the context so that it is destroyed after it.
  llvm::object::OwningBinary<llvm::object::ObjectFile> binary;
  std::unique_ptr<llvm::DWARFContext> context;
  std::uint64_t image_base = 0;  // the file's own, which its DWARF addresses assume
  std::uint32_t first_rva  = 0;
  // Filled once by read_frame_rules(); functions without usable frame information have no entry.
  std::map<std::uint64_t, FunctionRules> rules;  // by the function's first address

  std::vector<SourcePlace> places(std::uint32_t rva) const override {
    const llvm::DILineInfoSpecifier spec(
        llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath,
        llvm::DILineInfoSpecifier::FunctionNameKind::ShortName);
    // The addresses of a linked image are absolute, so no section index is given.
    const llvm::object::SectionedAddress address{image_base + rva,
                                                 llvm::object::SectionedAddress::UndefSection};
    const llvm::DIInliningInfo frames = context->getInliningInfoForAddress(address, spec);
    std::vector<SourcePlace> out;
    for (std::uint32_t k = 0; k < frames.getNumberOfFrames(); ++k) {
      const llvm::DILineInfo& info = frames.getFrame(k);
      if (info.Line == 0 && k == 0) return {};
      SourcePlace place;
      // LLVM puts a placeholder text where a name is unknown; it becomes an empty string so that
      // it cannot pass for a real path.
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
    // Finds the function with the greatest start not above the address by stepping back from the
    // first one beyond it. With starts 0x1000 and 0x1040, address 0x103f leads to the first and
    // 0x1040 to the second.
    auto it                     = rules.upper_bound(address);
    if (it == rules.begin()) return std::nullopt;
    --it;
    // The address may lie in padding after that function, where its last row must not apply.
    if (address >= it->second.end) return std::nullopt;
    std::optional<FrameRule> rule;
    for (const auto& [from, row_rule] : it->second.rows) {
      if (from > address) break;
      // Keeps the latest row that starts at or before the address, even if that row's rule is
      // nullopt.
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
      // A row reaches to the address of the next one, so the last row starts no run. Writing k + 1
      // on the left keeps an empty table from wrapping around.
      for (std::size_t k = 0; k + 1 < rows.size(); ++k) {
        const auto& row = rows[k];
        // An end-of-sequence row marks the address just past its code, and the row after it
        // belongs to another sequence, so no run may start there. It still serves as the end of
        // the row before it.
        if (row.EndSequence || row.Line == 0) continue;
        const std::uint64_t end = rows[k + 1].Address.Address;
        if (row.Address.Address < image_base || end <= row.Address.Address) continue;
        std::string path;
        if (!table->getFileNameByIndex(
                row.File, folder ? folder : "",
                llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, path)) {
          continue;
        }
        // Normalising the path gives "a/../b.cpp" and "b.cpp" in one folder the same spelling, so
        // runs can be matched by path.
        out.push_back({static_cast<std::uint32_t>(row.Address.Address - image_base),
                       static_cast<std::uint32_t>(end - image_base),
                       std::filesystem::path(path).lexically_normal().string(), row.Line});
      }
    }
    // Each unit has its own table and a table may hold several sequences, so address order has to
    // be made here. Runs with the same begin come in no fixed order.
    std::sort(out.begin(), out.end(),
              [](const CodeLine& a, const CodeLine& b) { return a.begin < b.begin; });
    return out;
  }

  std::vector<CodeFunction> functions() const override {
    std::vector<CodeFunction> out;
    for (const auto& unit : context->compile_units()) {
      // Walks the unit's entries as a flat list, so inlined places nested deep inside other
      // functions are met as well.
      for (const auto& entry : unit->dies()) {
        llvm::DWARFDie die(unit.get(), &entry);
        const bool inlined = die.getTag() == llvm::dwarf::DW_TAG_inlined_subroutine;
        if (die.getTag() != llvm::dwarf::DW_TAG_subprogram && !inlined) continue;
        const auto start = entry_of(die, inlined);
        const char* name = die.getName(llvm::DINameKind::ShortName);
        // Pure declarations and the abstract entries of inlined functions have no address, so
        // entry_of() filters them out.
        if (!start || !name) continue;
        CodeFunction f;
        f.name           = name;
        f.entry          = *start;
        f.inlined        = inlined;
        f.qualified_name = qualified(die, name);
        // An inlined place or an out-of-line copy often leaves the line to its abstract origin or
        // declaration, hence the recursive search. If none is found, the line stays 0.
        if (auto line = die.findRecursively(llvm::dwarf::DW_AT_decl_line))
          f.line = static_cast<std::uint32_t>(line->getAsUnsignedConstant().getValueOr(0));
        f.path = declared_in(die);
        out.push_back(std::move(f));
      }
    }
    return out;
  }

  // A function's name with the classes and named namespaces its declaration lies in.
  static std::string qualified(const llvm::DWARFDie& die, const char* name) {
    // The climb must start at the declaration: the parent of an inlined place is the function it
    // was inlined into, and a member defined outside its class does not lie in the class.
    llvm::DWARFDie declaration = die;
    if (auto origin =
            declaration.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_abstract_origin))
      declaration = origin;
    while (auto declared =
               declaration.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_specification))
      declaration = declared;
    std::string out = name;
    // Works outwards, putting each scope in front: "mean" becomes "Ring::mean", then
    // "host::Ring::mean" if Ring lies in namespace host. Other parents, such as blocks and the
    // unit, are passed over.
    for (auto scope = declaration.getParent(); scope.isValid(); scope = scope.getParent()) {
      const auto tag = scope.getTag();
      if (tag != llvm::dwarf::DW_TAG_namespace && tag != llvm::dwarf::DW_TAG_class_type &&
          tag != llvm::dwarf::DW_TAG_structure_type && tag != llvm::dwarf::DW_TAG_union_type) {
        continue;
      }
      // An unnamed namespace or class has no name and adds nothing.
      if (const char* scope_name = scope.getName(llvm::DINameKind::ShortName))
        out = std::string(scope_name) + "::" + out;
    }
    return out;
  }

  // The file a function is declared in, looked for through its abstract origin and its
  // declaration (LLVM's getDeclFile stops short of a const member function's declaration).
  std::string declared_in(const llvm::DWARFDie& die) const {
    const auto file  = die.findRecursively(llvm::dwarf::DW_AT_decl_file);
    const auto index = file ? file->getAsUnsignedConstant() : llvm::None;
    // A file index only has meaning within a unit's line table. Without an index the table stays
    // null, which also keeps the test below from reading the missing index.
    const llvm::DWARFDebugLine::LineTable* table =
        index ? context->getLineTableForUnit(die.getDwarfUnit()) : nullptr;
    const char* folder = die.getDwarfUnit()->getCompilationDir();
    std::string path;
    if (!table || !table->getFileNameByIndex(
                      *index, folder ? folder : "",
                      llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, path)) {
      return {};
    }
    return std::filesystem::path(path).lexically_normal().string();
  }

  // Where the code of a function, or of one place it was inlined, is entered, as an RVA.
  std::optional<std::uint32_t> entry_of(const llvm::DWARFDie& die, bool inlined) const {
    // Tries the explicit entry address of an inlined place first, then the low address, and for an
    // inlined place without either the start of its first range.
    std::optional<std::uint64_t> at;
    std::uint64_t low = 0, high = 0, section = 0;
    const bool has_low = die.getLowAndHighPC(low, high, section);
    if (inlined) {
      if (auto entry_pc = die.find(llvm::dwarf::DW_AT_entry_pc)) {
        // The entry may be an address or, in DWARF 5, a distance from the low address: low
        // 0x401000 and offset 4 give 0x401004, which with image base 0x400000 is RVA 0x1004.
        if (auto address = entry_pc->getAsAddress())
          at = *address;
        else if (auto offset = entry_pc->getAsUnsignedConstant(); offset && has_low)
          at = low + *offset;
      }
      if (!at && !has_low) {
        if (auto ranges = die.getAddressRanges(); ranges && !ranges->empty())
          at = ranges->front().LowPC;
        else if (!ranges)
          llvm::consumeError(ranges.takeError());
      }
    }
    if (!at && has_low) at = low;
    // An address below the image base, such as 0, would wrap to a meaningless RVA.
    if (!at || *at < image_base) return std::nullopt;
    return static_cast<std::uint32_t>(*at - image_base);
  }

  std::vector<std::uint32_t> conditional_jumps() const override {
    ::LLVMInitializeX86TargetInfo();
    ::LLVMInitializeX86TargetMC();
    ::LLVMInitializeX86Disassembler();
    // The 32-bit triple decides how bytes decode: 0x40 to 0x4f are inc and dec here but prefixes
    // in 64-bit code.
    const std::string triple = "i686-pc-windows-gnu";
    std::string problem;
    // Looks in the registry that the three calls above fill; without them no target is found and
    // the result is empty.
    const llvm::Target* target = llvm::TargetRegistry::lookupTarget(triple, problem);
    if (!target) return {};
    const std::unique_ptr<llvm::MCRegisterInfo> registers(target->createMCRegInfo(triple));
    const llvm::MCTargetOptions options;
    const std::unique_ptr<llvm::MCAsmInfo> assembly(
        target->createMCAsmInfo(*registers, triple, options));
    const std::unique_ptr<llvm::MCSubtargetInfo> subtarget(
        target->createMCSubtargetInfo(triple, "", ""));
    const std::unique_ptr<llvm::MCInstrInfo> instructions(target->createMCInstrInfo());
    if (!registers || !assembly || !subtarget || !instructions) return {};
    // The context and the disassembler refer to the objects made before them, so the order of
    // declaration matters: locals are destroyed in reverse.
    llvm::MCContext mc(llvm::Triple(triple), assembly.get(), registers.get(), subtarget.get());
    const std::unique_ptr<llvm::MCDisassembler> disassembler(
        target->createMCDisassembler(*subtarget, mc));
    if (!disassembler) return {};
    std::vector<std::uint32_t> out;
    // Each sequence of the line table is code from its first address to its end.
    for (const auto& unit : context->compile_units()) {
      const llvm::DWARFDebugLine::LineTable* table = context->getLineTableForUnit(unit.get());
      if (!table) continue;
      for (const auto& sequence : table->Sequences) {
        if (sequence.LowPC < image_base || sequence.HighPC <= sequence.LowPC) continue;
        // Empty when the range does not fit in one text section; the loop below then does nothing.
        const auto code = bytes_at(sequence.LowPC, sequence.HighPC - sequence.LowPC);
        for (std::uint64_t at = 0; at < code.size();) {
          llvm::MCInst instruction;
          std::uint64_t size = 0;
          // Bytes that do not decode are stepped over one at a time until decoding succeeds again.
          // Forcing the size to 1 also keeps a size of 0 from looping for ever.
          if (disassembler->getInstruction(instruction, size, code.slice(at), sequence.LowPC + at,
                                           llvm::nulls()) != llvm::MCDisassembler::Success ||
              size == 0) {
            size = 1;
          } else if (instructions->get(instruction.getOpcode()).isConditionalBranch()) {
            // For the bytes 85 c0 74 05 at 0x401000, "test" takes 2 bytes and the "je" after it is
            // found at 0x401002, recorded as RVA 0x1002 with image base 0x400000.
            out.push_back(static_cast<std::uint32_t>(sequence.LowPC + at - image_base));
          }
          at += size;
        }
      }
    }
    std::sort(out.begin(), out.end());
    // Overlapping sequences can yield the same jump twice. unique() only drops neighbours, so the
    // sort has to come first.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // The file's bytes at [address, address + size) of its code; empty where it has none.
  llvm::ArrayRef<std::uint8_t> bytes_at(std::uint64_t address, std::uint64_t size) const {
    for (const auto& section : binary.getBinary()->sections()) {
      // The whole range must lie in one text section; a range that crosses its end is not cut
      // short.
      if (!section.isText() || address < section.getAddress() ||
          address + size > section.getAddress() + section.getSize()) {
        continue;
      }
      auto contents = section.getContents();
      if (!contents) {
        llvm::consumeError(contents.takeError());
        return {};
      }
      // A view into the file's buffer, not a copy, so it is good only while `binary` lives.
      return llvm::arrayRefFromStringRef(*contents).slice(address - section.getAddress(), size);
    }
    return {};
  }

  std::vector<CompileUnit> compile_units() const override {
    std::vector<CompileUnit> out;
    for (const auto& unit : context->compile_units()) {
      const llvm::DWARFDie die = unit->getUnitDIE(false);
      CompileUnit u;
      if (const char* name = die.getName(llvm::DINameKind::ShortName)) {
        const char* folder = unit->getCompilationDir();
        // Joining keeps an absolute name as it is and puts the folder before a relative one:
        // "/src" with "a.cpp" gives "/src/a.cpp", with "/x/a.cpp" just "/x/a.cpp".
        u.path = (std::filesystem::path(folder ? folder : "") / name).lexically_normal().string();
      }
      // The last -O the compiler was given wins.
      const std::string producer = llvm::dwarf::toString(die.find(llvm::dwarf::DW_AT_producer), "");
      for (std::size_t at = producer.find(" -O"); at != std::string::npos;
           at             = producer.find(" -O", at + 1)) {
        // In "x -O2 -g" the match is at 1 and the next space at 5, so 3 characters from 2 give
        // "-O2". An option at the very end has no space after it and runs to the end of the
        // string.
        const std::size_t end = producer.find(' ', at + 1);
        u.optimisation = producer.substr(at + 1, end == std::string::npos ? end : end - at - 1);
      }
      // Cleared only after the loop, so that a final -O0 also cancels an earlier -O2.
      if (u.optimisation == "-O0") u.optimisation.clear();
      out.push_back(std::move(u));
    }
    return out;
  }

  void read_frame_rules() {
    // Unreadable frame information is not fatal: the map stays empty, frame_rule() gives nullopt,
    // and the other queries still work.
    auto frames = context->getDebugFrame();
    if (!frames) {
      llvm::consumeError(frames.takeError());
      return;
    }
    for (const llvm::dwarf::FrameEntry& entry : (*frames)->entries()) {
      const auto* fde = llvm::dyn_cast<llvm::dwarf::FDE>(&entry);
      // Only FDEs describe a function's code; a CIE is reached through the FDE that links to it.
      if (!fde) continue;
      auto table = llvm::dwarf::UnwindTable::create(fde);
      if (!table) {
        llvm::consumeError(table.takeError());
        // A table that cannot be built costs only its own function.
        continue;
      }
      FunctionRules function;
      function.end   = fde->getInitialLocation() + fde->getAddressRange();
      const auto cfa = cfa_by_address(*fde);
      for (const llvm::dwarf::UnwindRow& row : *table) {
        if (!row.hasAddress()) continue;
        // The state in force at a row is the last one recorded at or before its address, hence the
        // step back from upper_bound().
        auto at = cfa.upper_bound(row.getAddress());
        function.rows.emplace_back(row.getAddress(), at == cfa.begin()
                                                         ? std::nullopt
                                                         : rule_of(row, std::prev(at)->second));
      }
      rules[fde->getInitialLocation()] = std::move(function);
    }
  }
};

// The caller owns the result. Until the release at the end a unique_ptr holds the reader, so the
// early returns free it.
DebugInfo* read(const char* path, const std::uint8_t* image, std::size_t image_size,
                std::string* error) {
  const std::string name = std::filesystem::path(path).filename().string();
  auto reader            = std::make_unique<DwarfReader>();
  auto binary            = llvm::object::ObjectFile::createObjectFile(path);
  if (!binary) {
    *error = fmt::format("{}: cannot be read: {}", name, message(binary.takeError()));
    return nullptr;
  }
  // Moved into the reader before pointers into it are taken, since `coff` and the context both
  // refer to the object held there.
  reader->binary   = std::move(*binary);
  const auto* coff = llvm::dyn_cast<llvm::object::COFFObjectFile>(reader->binary.getBinary());
  if (!coff || coff->getArch() != llvm::Triple::x86) {
    *error = fmt::format("{}: expected a 32-bit Windows DLL with DWARF", name);
    return nullptr;
  }
  reader->image_base = coff->getImageBase();
  // The code must be the module's: a copy left from another build would name wrong lines.
  bool has_lines      = false;
  // Starts at the largest value so that min() works from the first section on; if it is still
  // there after the loop, no section was loaded.
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  for (const auto& section : coff->sections()) {
    auto section_name = section.getName();
    // Has to be noted before the next line skips the debug sections.
    if (section_name && *section_name == ".debug_line") has_lines = true;
    if (section.isDebugSection() || section.getSize() == 0) continue;
    // Data sections count too, so this comes before the text test.
    first = std::min(first, section.getAddress());
    if (!section.isText()) continue;
    auto contents           = section.getContents();
    const std::uint64_t rva = section.getAddress() - reader->image_base;
    // The bounds are checked before the comparison reads the image. Relocation patches addresses
    // inside code, which is why the image must be passed in its state before that.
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
  // Needs the context made just above; nothing changes the rules afterwards.
  reader->read_frame_rules();
  return reader.release();
}

}  // namespace
}  // namespace host

// C linkage keeps the name unmangled, so that a lookup by kReadDebugInfoName finds it, and default
// visibility exports it even if the library is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) host::DebugInfo* gauge_read_debug_info(
    const char* path, const std::uint8_t* image, std::size_t image_size, std::string* error) {
  try {
    return host::read(path, image, image_size, error);
  } catch (const std::exception& e) {
    *error = fmt::format("{}: cannot be read: {}", path, e.what());
    return nullptr;
  }
}
