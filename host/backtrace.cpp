// A fault's backtrace: the frames of module code from the faulting instruction out to the
// host's call, found with each module's call frame information (or, where a function has none,
// its frame pointer chain), each named with its function and line, inlined functions included.
// A deep trace (a runaway recursion) shows its innermost and outermost frames, with a line that
// says how many were left out between them.
#include <algorithm>

#include "impl.h"
#include "symbols.h"

namespace host {
namespace {

// Registers in DWARF's i386 numbering: eax ecx edx ebx esp ebp esi edi eip.
constexpr int kEsp = 4, kEbp = 5, kEip = 8;
// The frames shown of a deeper trace: the innermost and the outermost. The walk itself goes on
// to the bench's call (a stack holds a few ten thousand frames at most), so the frame that
// started a recursion shows.
constexpr std::size_t kInnermostShown = 32, kOutermostShown = 32;
constexpr std::size_t kMaxWalk = 1u << 20;

bool read32(Simulator::Impl& sim, std::uint32_t address, std::uint32_t& value) {
  return uc_mem_read(sim.uc, address, &value, 4) == UC_ERR_OK;
}

// Code that is the author's: not the kit's, nor the compiler's or the C++ library's headers.
bool authors(const SourcePlace& place) {
  return !place.path.empty() && !kit_or_library_source(place.path);
}

std::string named(const SourcePlace& place) {
  return fmt::format("{} ({}:{})", place.function.empty() ? "?" : place.function, place.file,
                     place.line);
}

}  // namespace

Simulator::Impl::Trace Simulator::Impl::trace() {
  std::uint32_t regs[9];
  static constexpr int kUcRegs[9] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                     UC_X86_REG_EBX, UC_X86_REG_ESP, UC_X86_REG_EBP,
                                     UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EIP};
  for (int r = 0; r < 9; ++r) regs[r] = reg(kUcRegs[r]);
  Trace out;
  const std::uint32_t fault_eip = regs[kEip];
  std::optional<SourcePlace> authors_place;
  // Each frame's lines (more than one where functions were inlined), and the frames walked.
  std::vector<std::vector<std::string>> walked;
  std::string last;  // what ended the walk
  for (std::size_t depth = 0; depth < kMaxWalk; ++depth) {
    const std::uint32_t pc = regs[kEip];
    if (pc >= kReturnBase && pc < kPanelsBase) {
      last = "the bench's call of the gauge";
      break;
    }
    const Module* module = nullptr;
    for (const auto& m : modules) {
      if (m->contains(pc, 1)) module = m.get();
    }
    if (!module) {
      last = fmt::format("{}, outside every module: the trace stops", hex(pc));
      break;
    }
    // A caller's place is its call instruction's, the byte before the return address.
    const std::uint32_t at  = depth == 0 ? pc : pc - 1;
    const Symbols* symbols  = module->symbols();
    const std::uint32_t rva = at - module->base();
    const auto places       = symbols ? symbols->places(rva) : std::vector<SourcePlace>{};
    auto& lines             = walked.emplace_back();
    if (places.empty()) {
      lines.push_back(fmt::format("{} in {}", hex(pc), module->file().filename().string()));
    }
    for (std::size_t k = 0; k < places.size(); ++k) {
      const bool inlined = k + 1 < places.size();
      lines.push_back(
          fmt::format("{} at {}{}", named(places[k]), hex(pc), inlined ? ", inlined" : ""));
      if (!authors_place && authors(places[k])) authors_place = places[k];
    }
    if (depth == 0 && !places.empty()) out.innermost = places.front();
    // The caller's registers.
    const auto rule       = symbols ? symbols->frame_rule(rva) : std::nullopt;
    std::uint32_t next[9] = {};
    bool found            = false;
    std::copy(std::begin(regs), std::end(regs), next);
    if (rule) {
      const std::uint32_t cfa =
          regs[rule->cfa_register] + static_cast<std::uint32_t>(rule->cfa_offset);
      found = true;
      for (int r = 0; r < 9 && found; ++r) {
        if (rule->saved[static_cast<std::size_t>(r)]) {
          found = read32(*this, cfa + static_cast<std::uint32_t>(*rule->saved[r]), next[r]);
        }
      }
      next[kEsp] = cfa;
    } else if (regs[kEbp] >= regs[kEsp] && regs[kEbp] < kStackTop - 8) {
      // No rule: the frame pointer chain, as a function built with frame pointers keeps it.
      found = read32(*this, regs[kEbp], next[kEbp]) && read32(*this, regs[kEbp] + 4, next[kEip]);
      next[kEsp] = regs[kEbp] + 8;
    }
    if (!found || next[kEsp] <= regs[kEsp]) {
      last = "the trace stops: the caller cannot be found";
      break;
    }
    std::copy(std::begin(next), std::end(next), regs);
  }
  if (last.empty()) last = "the trace stops: deeper than a stack holds";
  walked.push_back({last});
  // Numbered as gdb numbers them, by depth, also after the frames left out.
  std::size_t number = 0;
  for (std::size_t k = 0; k < walked.size(); ++k) {
    if (walked.size() > kInnermostShown + kOutermostShown + 1 && k == kInnermostShown) {
      const std::size_t left_out = walked.size() - kInnermostShown - kOutermostShown;
      out.frames.push_back(fmt::format("… {} frames of recursion left out …", left_out));
      for (; k < kInnermostShown + left_out; ++k) number += walked[k].size();
    }
    for (auto& line : walked[k]) out.frames.push_back(fmt::format("#{} {}", number++, line));
  }
  if (authors_place)
    out.authors = *authors_place;
  else if (out.innermost)
    out.authors = *out.innermost;
  out.place =
      out.authors ? fmt::format("{} in {}", hex(fault_eip), named(*out.authors)) : where(fault_eip);
  return out;
}

}  // namespace host
