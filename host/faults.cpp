// Faults and stops in module code, as the processor meets them: unmapped memory, processor
// exceptions named (a division by zero with its divisor), the services' stubs, and the
// debugger's breakpoints and watchpoints.
#include <cstring>
#include <optional>

#include "gdbstub.h"
#include "impl.h"

namespace host {
namespace {

// Turns events inside the engine into state that Impl::call examines once the engine has stopped.
// A hook runs beneath the engine's C code, so the service and breakpoint hooks catch exceptions,
// keep them in pending and stop the run; call() rethrows them. Memory and processor faults leave a
// text in fault and a signal for the debugger. install_hooks ties the callbacks to one Impl,
// passed to them as user data, and must run after the engine is taken.
void hook_thunk(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
  auto* impl = static_cast<Simulator::Impl*>(user);
  try {
    // Stubs are one byte apart and table entries four, so the stub at kThunkBase + 5 stands for
    // table offset 20.
    impl->on_thunk(static_cast<std::uint32_t>(address - kThunkBase) * 4);
  } catch (...) {
    impl->pending = std::current_exception();
    uc_emu_stop(uc);
  }
}

// Returning false tells the engine that the access was not mended, so the run ends with an error.
// The text left in fault is what call() reports in its place.
bool hook_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                  void* user) {
  auto* impl       = static_cast<Simulator::Impl*>(user);
  const char* kind = "access";
  switch (type) {
    case UC_MEM_READ_UNMAPPED:
      kind = "read of unmapped memory";
      break;
    case UC_MEM_WRITE_UNMAPPED:
      kind = "write to unmapped memory";
      break;
    case UC_MEM_FETCH_UNMAPPED:
      kind = "jump to unmapped memory";
      break;
    case UC_MEM_WRITE_PROT:
      kind = "write to read-only memory";
      break;
    case UC_MEM_READ_PROT:
      kind = "read of protected memory";
      break;
    case UC_MEM_FETCH_PROT:
      kind = "jump to non-executable memory";
      break;
    default:
      break;
  }
  const bool write = type == UC_MEM_WRITE_UNMAPPED;
  // The stack grows down towards kStackBase, so a read or write in the unmapped gap below it is
  // taken for a stack that ran out. A jump into the gap is still reported as an access violation.
  if ((write || type == UC_MEM_READ_UNMAPPED) && address >= kHostEnd && address < kStackBase) {
    impl->fault        = fmt::format("stack overflow: {} at {}", write ? "write" : "read",
                                     hex(static_cast<std::uint32_t>(address)));
    impl->fault_signal = kSignalSegv;
    return false;
  }
  impl->fault        = fmt::format("access violation: {} at {} ({} bytes)", kind,
                                   hex(static_cast<std::uint32_t>(address)), size);
  impl->fault_signal = kSignalSegv;
  return false;
}

// The divisor of the DIV or IDIV instruction at `eip`, read as the processor would; nullopt for
// an encoding this does not follow (16-bit addressing).
std::optional<std::uint32_t> divisor(Simulator::Impl& impl, std::uint32_t eip) {
  // An x86 instruction has at most 15 bytes, so 16 hold a whole one.
  std::uint8_t code[16] = {};
  if (uc_mem_read(impl.uc, eip, code, sizeof code) != UC_ERR_OK) return std::nullopt;
  std::size_t at = 0;
  int size       = 4;
  // At most four prefixes are skipped, which keeps the later reads, up to a SIB byte and a 32-bit
  // displacement, inside the array. Segment prefixes do not change the address, as segments are
  // flat here.
  for (; at < 4; ++at) {
    std::uint8_t p = code[at];
    if (p == 0x66) {
      size = 2;
    } else if (p == 0x67) {
      return std::nullopt;
    } else if (p != 0x26 && p != 0x2e && p != 0x36 && p != 0x3e && p != 0x64 && p != 0x65 &&
               p != 0xf0 && p != 0xf2 && p != 0xf3) {
      break;
    }
  }
  // Opcodes F6 and F7 hold DIV and IDIV along with other operations. The ModRM byte's operation
  // field is not checked, since a divide error has already been raised here.
  if (code[at] != 0xf6 && code[at] != 0xf7) return std::nullopt;
  if (code[at] == 0xf6) size = 1;
  const std::uint8_t modrm = code[++at];
  // For the bytes F7 7D F8, ModRM 7D gives mod 1 and rm 5: a 32-bit divisor in memory at ebp plus
  // the signed byte F8, that is ebp - 8.
  const int mod = modrm >> 6, rm = modrm & 7;
  static constexpr int kRegs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                   UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
  // Four bytes need their own case, because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask      = size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
  if (mod == 3) {
    // Byte registers 4 to 7 are the high halves of the first four: rm 5 takes ecx and shifts it by
    // 8, giving ch.
    if (size == 1) return (impl.reg(kRegs[rm & 3]) >> (rm & 4 ? 8 : 0)) & 0xff;  // al.., ah..
    return impl.reg(kRegs[rm]) & mask;
  }
  std::uint32_t address = 0;
  int base              = rm;
  if (rm == 4) {  // a SIB byte follows
    const std::uint8_t sib = code[++at];
    const int index        = (sib >> 3) & 7;
    base                   = sib & 7;
    // Index 4 means no index register. A SIB byte of 0x88 has scale 2, index 1 and base 0, so the
    // address is eax + ecx * 4.
    if (index != 4) address += impl.reg(kRegs[index]) << (sib >> 6);
  }
  auto disp32 = [&] {
    std::uint32_t d;
    std::memcpy(&d, &code[at + 1], 4);
    return d;
  };
  // With mod 0, base 5 means a bare 32-bit displacement in place of ebp, whether the 5 came from
  // ModRM or from SIB.
  if (mod == 0 && base == 5) {
    address += disp32();
  } else {
    address += impl.reg(kRegs[base]);
    // Sign extension turns F8 into 0xfffffff8, and the wrapping addition then subtracts 8.
    if (mod == 1) address += static_cast<std::uint32_t>(static_cast<std::int8_t>(code[at + 1]));
    if (mod == 2) address += disp32();
  }
  std::uint32_t value = 0;
  if (uc_mem_read(impl.uc, address, &value, static_cast<std::size_t>(size)) != UC_ERR_OK)
    return std::nullopt;
  return value & mask;
}

// A processor exception raised by module code, named.
std::string exception_name(Simulator::Impl& impl, std::uint32_t number) {
  switch (number) {
    case 0: {
      auto d = divisor(impl, impl.reg(UC_X86_REG_EIP));
      // The processor raises exception 0 for a zero divisor and for a quotient that is too large.
      // Reading the divisor tells them apart; where it cannot be read, the text names both.
      if (!d) return "divide error: integer division by zero or a quotient too large";
      return *d == 0 ? "integer division by zero"
                     : "integer division overflow: the quotient does not fit its register";
    }
    case 1:
      return "debug exception";
    case 3:
      return "breakpoint instruction (int3)";
    case 4:
      return "overflow (into)";
    case 5:
      return "bound range exceeded";
    case 6:
      return "invalid instruction";
    case 7:
      return "x87 unit not available";
    case 13:
      return "general protection fault";
    case 16:
      return "x87 floating-point exception";
    case 17:
      return "alignment check";
    default:
      return fmt::format("processor exception or interrupt {:#x}", number);
  }
}

// Stopping the engine this way need not give an error code, so call() relies on fault being
// nonempty to know that the run failed.
void hook_interrupt(uc_engine* uc, std::uint32_t number, void* user) {
  auto* impl         = static_cast<Simulator::Impl*>(user);
  impl->fault        = exception_name(*impl, number);
  impl->fault_signal = number == 0   ? kSignalFpe
                       : number == 6 ? kSignalIll
                       : number == 3 ? kSignalTrap
                                     : kSignalSegv;
  uc_emu_stop(uc);
}

// Runs before each instruction. Exceptions take the same way out as in hook_thunk.
void hook_debugger(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
  auto* impl = static_cast<Simulator::Impl*>(user);
  try {
    impl->debugger->before_instruction(*impl, static_cast<std::uint32_t>(address));
  } catch (...) {
    impl->pending = std::current_exception();
    uc_emu_stop(uc);
  }
}

// Memory that module code reads or writes, for the debugger's hardware watchpoints.
void hook_watch(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                void* user) {
  static_cast<Simulator::Impl*>(user)->debugger->memory_access(static_cast<std::uint32_t>(address),
                                                               size, type == UC_MEM_WRITE);
}

}  // namespace

// Each handle is kept in i.hooks so that give_back_engine can remove it before another host takes
// the engine; a hook left behind would still point at this Impl.
void install_hooks(Simulator::Impl& i) {
  auto hook = [&i](int type, void* callback, std::uint64_t begin, std::uint64_t end) {
    uc_hook h;
    i.check(uc_hook_add(i.uc, &h, type, callback, &i, begin, end), "hook");
    i.hooks.push_back(h);
  };
  // The end of the range is inclusive, hence the - 1: one address for each slot.
  hook(UC_HOOK_CODE, reinterpret_cast<void*>(hook_thunk), kThunkBase,
       kThunkBase + PANELS_SLOT_COUNT - 1);
  // A begin above the end, as in 1 and 0, makes the engine call the hook for every address.
  hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hook_invalid), 1, 0);
  hook(UC_HOOK_INTR, reinterpret_cast<void*>(hook_interrupt), 1, 0);
  // These hooks slow each instruction and memory access, so they are added just when a debugger is
  // present.
  if ((i.debugger = current_debugger())) {
    hook(UC_HOOK_CODE, reinterpret_cast<void*>(hook_debugger), 1, 0);
    hook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hook_watch), 1, 0);
  }
}

}  // namespace host
