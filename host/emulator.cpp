// The emulated address space and calls into module code: the processor, the host's own memory,
// faults, the instruction limit and the callee-pops check.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "gauge_log.h"
#include "gdbstub.h"
#include "impl.h"

namespace host {
namespace {

// Signals as gdb numbers them, for faults reported to a debugger.
constexpr int kSignalIll  = 4;
constexpr int kSignalTrap = 5;
constexpr int kSignalFpe  = 8;
constexpr int kSignalSegv = 11;
constexpr int kSignalXcpu = 24;

double fp80_to_double(const std::uint8_t* bytes) {
  long double v;
  static_assert(sizeof(long double) >= 10);
  std::memset(&v, 0, sizeof v);
  std::memcpy(&v, bytes, 10);
  return static_cast<double>(v);
}

}  // namespace

void Simulator::Impl::check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw ModuleError(fmt::format("emulator: {}: {}", what, uc_strerror(err)));
}

std::uint32_t Simulator::Impl::alloc(std::uint32_t size) {
  std::uint32_t at = (heap_next + 7) & ~7u;
  if (std::uint64_t{at} + size > kHostEnd) throw ModuleError("host record space is exhausted");
  heap_next = at + size;
  std::vector<std::uint8_t> zero(size, 0);
  self->write(at, zero.data(), size);
  return at;
}

std::string Simulator::Impl::where(std::uint32_t address) const {
  for (const auto& m : modules) {
    if (m->contains(address, 1)) return m->where(address);
  }
  return hex(address);
}

std::uint32_t Simulator::Impl::reg(int id) {
  std::uint32_t v = 0;
  uc_reg_read(uc, id, &v);
  return v;
}

void Simulator::Impl::set_reg(int id, std::uint32_t v) { uc_reg_write(uc, id, &v); }

double Simulator::Impl::st0() {
  std::uint32_t fpsw = 0;
  uc_reg_read(uc, UC_X86_REG_FPSW, &fpsw);
  int top              = (fpsw >> 11) & 7;
  std::uint8_t raw[16] = {};
  uc_reg_read(uc, UC_X86_REG_FP0 + top, raw);
  return fp80_to_double(raw);
}

std::string Simulator::Impl::runtime_stop(std::uint32_t eip) {
  static constexpr std::uint8_t kStop[] = {0x0f, 0x0b, 'G', 'A', 'U', 'G', 'E'};
  std::uint8_t code[sizeof kStop];
  if (uc_mem_read(uc, eip, code, sizeof code) != UC_ERR_OK ||
      !std::equal(code, code + sizeof code, kStop)) {
    return {};
  }
  try {
    return "stopped by the gauge runtime: " + self->read_string(reg(UC_X86_REG_EAX));
  } catch (const ModuleError&) {
    return "stopped by the gauge runtime, with an unreadable message";
  }
}

void Simulator::Impl::drain_logs() {
  using gauge::log::Buffer;
  for (const auto& m : modules) {
    const std::uint32_t at = m->log_buffer();
    if (at == 0) continue;
    std::uint32_t counts[2];  // used, lost
    if (uc_mem_read(uc, at + offsetof(Buffer, used), counts, sizeof counts) != UC_ERR_OK) continue;
    if (counts[0] == 0 && counts[1] == 0) continue;
    std::string text(std::min<std::uint32_t>(counts[0], gauge::log::kTextSize), '\0');
    if (!text.empty()) uc_mem_read(uc, at + offsetof(Buffer, text), text.data(), text.size());
    const std::uint32_t zero[2] = {0, 0};
    uc_mem_write(uc, at + offsetof(Buffer, used), zero, sizeof zero);
    LogLine line;
    line.module = m->file().filename().string();
    line.frame  = running ? running->frames() : 0;
    try {
      if (running) line.gauge = running->name();
    } catch (const ModuleError&) {
      line.gauge = "?";  // a header the gauge has overwritten; its fault is reported elsewhere
    }
    auto add = [&](std::string_view one) {
      line.text = one_line(one);
      if (self->logged_.size() >= kMaxLoggedLines) {
        self->logged_.erase(self->logged_.begin(), self->logged_.begin() + kMaxLoggedLines / 2);
      }
      self->logged_.push_back(line);
      if (self->on_log) self->on_log(line);
    };
    // Lines end with a null; a line's own line breaks make more lines, a last one dropped.
    for (std::size_t start = 0; start < text.size();) {
      std::size_t stop = text.find('\0', start);
      if (stop == std::string::npos) stop = text.size();
      std::string_view piece(text.data() + start, stop - start);
      if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
      for (std::size_t from = 0;;) {
        const std::size_t nl = piece.find('\n', from);
        add(piece.substr(from, nl == std::string_view::npos ? piece.size() - from : nl - from));
        if (nl == std::string_view::npos) break;
        from = nl + 1;
      }
      start = stop + 1;
    }
    if (counts[1] != 0) {
      add(fmt::format("({} line{} lost: the log buffer was full)", counts[1],
                      counts[1] == 1 ? "" : "s"));
    }
  }
}

Simulator::Impl::CallResult Simulator::Impl::call(std::uint32_t fn,
                                                  std::initializer_list<std::uint32_t> args,
                                                  const std::string& site) {
  if (depth >= kMaxDepth)
    throw ModuleFault(fmt::format("{}: calls nest deeper than {}", site, kMaxDepth));
  // The caller's processor state, when a service calls back into the module; restored on every
  // way out.
  uc_context* raw_saved = nullptr;
  auto restore          = [this](uc_context* c) {
    uc_context_restore(uc, c);
    uc_context_free(c);
  };
  std::unique_ptr<uc_context, decltype(restore)> saved(nullptr, restore);
  if (depth > 0) {
    check(uc_context_alloc(uc, &raw_saved), "context");
    saved.reset(raw_saved);
    check(uc_context_save(uc, raw_saved), "context save");
  } else {
    check(uc_context_restore(uc, clean), "context restore");
  }
  std::uint32_t esp = depth > 0 ? reg(UC_X86_REG_ESP) - 64 : kStackTop - 16;
  // The first return address lies one byte into the host's code: a debugger looks up the byte
  // before a return address (the call's last byte) for the caller, and that byte is the host's.
  std::uint32_t ret = kReturnBase + 1 + static_cast<std::uint32_t>(depth);
  std::vector<std::uint32_t> frame;
  frame.push_back(ret);
  frame.insert(frame.end(), args.begin(), args.end());
  esp -= static_cast<std::uint32_t>(4 * frame.size());
  if (esp < kStackBase + 4096) throw ModuleFault(fmt::format("{}: stack overflow", site));
  self->write(esp, frame.data(), 4 * frame.size());
  set_reg(UC_X86_REG_ESP, esp);
  std::uint32_t expected_esp = esp + static_cast<std::uint32_t>(4 * frame.size());

  std::string outer_site = current_site;
  current_site           = site;
  fault.clear();
  fault_at.reset();
  finding.reset();
  std::optional<MeasuredCall> measured;
  if (measuring_calls()) measured.emplace(*this, fn, esp, site);
  ++depth;
  uc_err err = uc_emu_start(uc, fn, kUnreachedEnd, 0, self->instruction_limit);
  --depth;
  drain_logs();
  if (debugger && !pending &&
      (err != UC_ERR_OK || !fault.empty() || reg(UC_X86_REG_EIP) != ret + 1)) {
    // gdb sees the fault where it happened, before the caller's state returns.
    debugger->fault(*this, !fault.empty()               ? fault_signal
                           : err == UC_ERR_INSN_INVALID ? kSignalIll
                           : err != UC_ERR_OK           ? kSignalSegv
                                                        : kSignalXcpu);
  }
  current_site       = outer_site;
  std::uint32_t eip  = fault_at.value_or(reg(UC_X86_REG_EIP));
  const bool stopped = err != UC_ERR_OK || !fault.empty() || eip != ret + 1;
  Trace trace = !stopped || pending ? Trace{} : finding ? std::move(*finding) : this->trace();
  finding.reset();
  if (stopped && depth == 0) clear_stack_shadow();
  CallResult result{reg(UC_X86_REG_EAX), st0()};
  std::uint32_t esp_after = reg(UC_X86_REG_ESP);
  // The runtime's message is in eax as the call stopped, before the caller's state returns.
  const std::string stop = err != UC_ERR_OK || !fault.empty() ? runtime_stop(eip) : "";
  saved.reset();
  if (pending) {
    auto p  = pending;
    pending = nullptr;
    std::rethrow_exception(p);
  }
  if (err != UC_ERR_OK || !fault.empty()) {
    std::string what = stop;
    if (what.empty()) what = fault.empty() ? uc_strerror(err) : fault;
    throw ModuleFault(fmt::format("{} faulted at eip {}: {}", site, trace.place, what),
                      std::move(trace.frames));
  }
  if (eip != ret + 1) {  // past the hlt at the return address
    throw ModuleFault(fmt::format("{} did not return within {} instructions (stopped at eip {})",
                                  site, self->instruction_limit, trace.place),
                      std::move(trace.frames));
  }
  if (esp_after != expected_esp) {
    throw ModuleFault(
        fmt::format("{} returned with the stack off by {} bytes; expected the "
                    "callee to remove its {} argument bytes",
                    site, static_cast<std::int32_t>(esp_after - expected_esp), 4 * args.size()));
  }
  return result;
}

namespace {

void hook_thunk(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
  auto* impl = static_cast<Simulator::Impl*>(user);
  try {
    impl->on_thunk(static_cast<std::uint32_t>(address - kThunkBase) * 4);
  } catch (...) {
    impl->pending = std::current_exception();
    uc_emu_stop(uc);
  }
}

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
  std::uint8_t code[16] = {};
  if (uc_mem_read(impl.uc, eip, code, sizeof code) != UC_ERR_OK) return std::nullopt;
  std::size_t at = 0;
  int size       = 4;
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
  if (code[at] != 0xf6 && code[at] != 0xf7) return std::nullopt;
  if (code[at] == 0xf6) size = 1;
  const std::uint8_t modrm = code[++at];
  const int mod = modrm >> 6, rm = modrm & 7;
  static constexpr int kRegs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                   UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
  const std::uint32_t mask      = size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
  if (mod == 3) {
    if (size == 1) return (impl.reg(kRegs[rm & 3]) >> (rm & 4 ? 8 : 0)) & 0xff;  // al.., ah..
    return impl.reg(kRegs[rm]) & mask;
  }
  std::uint32_t address = 0;
  int base              = rm;
  if (rm == 4) {  // a SIB byte follows
    const std::uint8_t sib = code[++at];
    const int index        = (sib >> 3) & 7;
    base                   = sib & 7;
    if (index != 4) address += impl.reg(kRegs[index]) << (sib >> 6);
  }
  auto disp32 = [&] {
    std::uint32_t d;
    std::memcpy(&d, &code[at + 1], 4);
    return d;
  };
  if (mod == 0 && base == 5) {
    address += disp32();
  } else {
    address += impl.reg(kRegs[base]);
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

void hook_interrupt(uc_engine* uc, std::uint32_t number, void* user) {
  auto* impl         = static_cast<Simulator::Impl*>(user);
  impl->fault        = exception_name(*impl, number);
  impl->fault_signal = number == 0   ? kSignalFpe
                       : number == 6 ? kSignalIll
                       : number == 3 ? kSignalTrap
                                     : kSignalSegv;
  uc_emu_stop(uc);
}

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

// --- engines ------------------------------------------------------------------------------------

namespace {

// Engines of hosts that have ended, kept for the next host to take: opening an engine and
// mapping the host's memory cost far more than most runs of a module (a fuzzer or a checker
// makes hosts by the thousand). A spare engine holds the host's own memory and nothing else.
struct SpareEngine {
  uc_engine* uc;
  uc_context* clean;
};
constexpr std::size_t kMaxSpareEngines = 2;

void close_engine(uc_engine* uc, uc_context* clean) {
  if (clean) uc_context_free(clean);
  uc_close(uc);
}

struct SpareEngines {
  std::mutex mutex;
  std::vector<SpareEngine> engines;
};

// Never destroyed: the engines kept at exit go with the process, which frees their memory at
// once, instead of each being taken apart piece by piece first.
SpareEngines& spare_engines() {
  static SpareEngines* const spares = new SpareEngines;
  return *spares;
}

// A new engine with the host's memory: the stubs, the return addresses and the services table,
// read-only to modules; the host's records and the stack.
void open_engine(Simulator::Impl& i) {
  i.check(uc_open(UC_ARCH_X86, UC_MODE_32, &i.uc), "open");
  // Each area is mapped with its own protection from the start: changing the protection of part
  // of a mapped area makes the emulator copy the whole area out and back in.
  i.check(uc_mem_map(i.uc, kThunkBase, kPanelsBase - kThunkBase, UC_PROT_READ | UC_PROT_EXEC),
          "map host code");
  i.check(uc_mem_map(i.uc, kPanelsBase, kHeapBase - kPanelsBase, UC_PROT_READ),
          "map services table");
  i.check(uc_mem_map(i.uc, kHeapBase, kHostEnd - kHeapBase, UC_PROT_READ | UC_PROT_WRITE),
          "map host records");
  i.check(uc_mem_map(i.uc, kStackBase, kStackTop - kStackBase, UC_PROT_READ | UC_PROT_WRITE),
          "map stack");
  // Stubs: hlt; the hook answers every slot before it runs. The return addresses are hlt too,
  // which ends the call. The host writes past the areas' protection.
  std::vector<std::uint8_t> stubs(0x2000, 0xF4);
  i.self->write(kThunkBase, stubs.data(), stubs.size());
  std::uint32_t table[PANELS_SLOT_COUNT];
  for (std::uint32_t s = 0; s < PANELS_SLOT_COUNT; ++s) table[s] = kThunkBase + s;
  i.self->write(kPanelsBase, table, sizeof table);
  // A clean processor state for every call from the host: flat segments, an empty x87 stack
  // and the x87 control word a Windows process starts with: double precision, rounding to
  // nearest, every exception masked. (The emulator's own reset value selects single precision.)
  const std::uint32_t control = 0x027f;
  i.check(uc_reg_write(i.uc, UC_X86_REG_FPCW, &control), "x87 control word");
  i.check(uc_context_alloc(i.uc, &i.clean), "context");
  i.check(uc_context_save(i.uc, i.clean), "context save");
}

// Makes a kept engine as a new one would be: the modules' memory and the code translated from
// it gone, the host's records and the stack mapped afresh, whose pages the system zeroes as they
// are first used (the host's own code, read-only to modules, stays translated). False when it
// cannot be.
bool reset_engine(uc_engine* uc) {
  uc_mem_region* regions = nullptr;
  std::uint32_t count    = 0;
  if (uc_mem_regions(uc, &regions, &count) != UC_ERR_OK) return false;
  std::vector<uc_mem_region> all(regions, regions + count);
  uc_free(regions);
  bool ok = true;
  for (const auto& r : all) {
    if (r.begin >= kThunkBase && r.end < kStackTop) continue;  // the host's own
    uc_ctl_remove_cache(uc, r.begin, r.end + 1);
    ok &= uc_mem_unmap(uc, r.begin, r.end - r.begin + 1) == UC_ERR_OK;
  }
  for (auto [begin, end] : {std::pair{kHeapBase, kHostEnd}, std::pair{kStackBase, kStackTop}}) {
    ok = ok && uc_mem_unmap(uc, begin, end - begin) == UC_ERR_OK &&
         uc_mem_map(uc, begin, end - begin, UC_PROT_READ | UC_PROT_WRITE) == UC_ERR_OK;
  }
  return ok;
}

// Takes a spare engine, if there is one that can be made as new.
bool take_spare_engine(Simulator::Impl& i) {
  SpareEngines& spares = spare_engines();
  for (;;) {
    SpareEngine e{};
    {
      std::lock_guard lock(spares.mutex);
      if (spares.engines.empty()) return false;
      e = spares.engines.back();
      spares.engines.pop_back();
    }
    if (reset_engine(e.uc)) {
      i.uc    = e.uc;
      i.clean = e.clean;
      return true;
    }
    close_engine(e.uc, e.clean);
  }
}

// Keeps the engine of an ending host for the next, with no hook left; it is made as new when
// taken, so that a program that makes one host pays nothing for keeping it. Closes it when
// enough are kept, or when a debugger watched it.
void give_back_engine(Simulator::Impl& i) {
  bool reusable = i.debugger == nullptr && i.depth == 0;
  for (uc_hook h : i.hooks) reusable &= uc_hook_del(i.uc, h) == UC_ERR_OK;
  i.hooks.clear();
  if (reusable) {
    SpareEngines& spares = spare_engines();
    std::lock_guard lock(spares.mutex);
    if (spares.engines.size() < kMaxSpareEngines) {
      spares.engines.push_back({i.uc, i.clean});
      i.uc    = nullptr;
      i.clean = nullptr;
      return;
    }
  }
  close_engine(i.uc, i.clean);
  i.uc    = nullptr;
  i.clean = nullptr;
}

}  // namespace

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.self  = this;
  if (!take_spare_engine(i)) open_engine(i);
  auto hook = [&i](int type, void* callback, std::uint64_t begin, std::uint64_t end) {
    uc_hook h;
    i.check(uc_hook_add(i.uc, &h, type, callback, &i, begin, end), "hook");
    i.hooks.push_back(h);
  };
  hook(UC_HOOK_CODE, reinterpret_cast<void*>(hook_thunk), kThunkBase,
       kThunkBase + PANELS_SLOT_COUNT - 1);
  hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hook_invalid), 1, 0);
  hook(UC_HOOK_INTR, reinterpret_cast<void*>(hook_interrupt), 1, 0);
  if ((i.debugger = current_debugger())) {
    hook(UC_HOOK_CODE, reinterpret_cast<void*>(hook_debugger), 1, 0);
    hook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hook_watch), 1, 0);
  }
}

Simulator::~Simulator() {
  impl_->modules.clear();
  if (impl_->uc) give_back_engine(*impl_);
}

void Simulator::read(std::uint32_t address, void* out, std::size_t size) const {
  if (uc_mem_read(impl_->uc, address, out, size) != UC_ERR_OK) {
    throw ModuleError(
        fmt::format("{} ({} bytes) is outside the loaded memory", hex(address), size));
  }
}

void Simulator::write(std::uint32_t address, const void* data, std::size_t size) {
  if (uc_mem_write(impl_->uc, address, data, size) != UC_ERR_OK) {
    throw ModuleError(
        fmt::format("{} ({} bytes) is outside the loaded memory", hex(address), size));
  }
}

std::string Simulator::read_string(std::uint32_t address, std::size_t max) const {
  std::string s;
  for (std::size_t n = 0; n < max; ++n) {
    char c = read<char>(address + static_cast<std::uint32_t>(n));
    if (c == 0) return s;
    s += c;
  }
  throw ModuleError(fmt::format("text at {} is not terminated within {} bytes", hex(address), max));
}

std::uint32_t Simulator::panels_address() const { return kPanelsBase; }

void Simulator::set_var(std::uint32_t token, double value) { impl_->vars[token] = value; }

double Simulator::var(std::uint32_t token) const {
  auto it = impl_->vars.find(token);
  return it == impl_->vars.end() ? 0.0 : it->second;
}

}  // namespace host
