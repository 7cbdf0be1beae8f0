// The emulated address space and calls into module code: the processor's registers, the host's
// own memory, a call's faults, the instruction limit and the callee-pops check. The engines are
// engines.cpp's, the hooks that meet faults faults.cpp's.

#include <algorithm>
#include <cstring>
#include <optional>

#include "gauge_log.h"
#include "gdbstub.h"
#include "impl.h"

namespace host {
namespace {

// Runs module routines on an emulated 32-bit x86 processor and turns the way a run ended into a
// result or an exception. A call lays a return address and arguments on the emulated stack, starts
// the engine, and then reads registers, trace and message while the stopped state is still in
// place. Host services reached from module code may call back in, so depth, current_site, fault
// and pending are shared between nested calls and the hooks. Bad addresses and engine errors
// become ModuleError; a routine that fails while running becomes ModuleFault.
double fp80_to_double(const std::uint8_t* bytes) {
  long double v;
  static_assert(sizeof(long double) >= 10);
  // An x87 register is ten bytes, while long double may be wider; zeroing first leaves no stray
  // bytes in the padding.
  std::memset(&v, 0, sizeof v);
  std::memcpy(&v, bytes, 10);
  return static_cast<double>(v);
}

}  // namespace

void Simulator::Impl::check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw ModuleError(fmt::format("emulator: {}: {}", what, uc_strerror(err)));
}

// Hands out space by moving heap_next up, with the start rounded up to 8: a heap_next ending in
// 0x05 gives a block ending in 0x08. The block is zeroed because space can come round again, as
// when Gauge::click sets heap_next back.
std::uint32_t Simulator::Impl::alloc(std::uint32_t size) {
  std::uint32_t at = (heap_next + 7) & ~7u;
  // The sum is taken in 64 bits, so a huge size cannot wrap past zero and pass the check.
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

// The x87 registers form a ring, and bits 11 to 13 of the status word say which one is the top. A
// status word of 0x3800 gives 7, so the value is read from FP7, where the first push onto an empty
// stack lands.
double Simulator::Impl::st0() {
  std::uint32_t fpsw = 0;
  uc_reg_read(uc, UC_X86_REG_FPSW, &fpsw);
  int top              = (fpsw >> 11) & 7;
  std::uint8_t raw[16] = {};
  uc_reg_read(uc, UC_X86_REG_FP0 + top, raw);
  return fp80_to_double(raw);
}

// Recognizes a deliberate stop by the bytes at eip: the ud2 instruction followed by the letters
// GAUGE. The message's address is taken from eax, so this must run before the caller's registers
// are restored. An empty result means that the stop was some other one.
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

// Moves the text that modules have logged into the host's list. It runs after every emulation,
// nested ones too, so a line is credited to the gauge and frame running at that time.
void Simulator::Impl::drain_logs() {
  using gauge::log::Buffer;
  for (const auto& m : modules) {
    const std::uint32_t at = m->log_buffer();
    if (at == 0) continue;
    std::uint32_t counts[2];  // used, lost
    if (uc_mem_read(uc, at + offsetof(Buffer, used), counts, sizeof counts) != UC_ERR_OK) continue;
    if (counts[0] == 0 && counts[1] == 0) continue;
    // The count lies in memory the module can write, so it is capped at the size of the text area
    // before it sizes a read.
    std::string text(std::min<std::uint32_t>(counts[0], gauge::log::kTextSize), '\0');
    if (!text.empty()) uc_mem_read(uc, at + offsetof(Buffer, text), text.data(), text.size());
    const std::uint32_t zero[2] = {0, 0};
    // Both counts go back to zero once the text is copied, or the next drain would report the same
    // lines again.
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
        // Dropping the older half in one go, not one line per append, keeps a long run from
        // shifting the whole list for each new line.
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
      // With this, "a\nb\n" gives the two lines "a" and "b", with no empty third; an empty text
      // still gives one empty line.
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
  // The arguments start on a 16-byte boundary, as compilers for this target lay out calls and
  // assume of their callers (the simulator promises 4 bytes; a sanitized frame needs 16).
  esp = (esp - static_cast<std::uint32_t>(4 * args.size())) & ~std::uint32_t{15};
  esp -= 4;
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
  if (stopped) cut_short(fn);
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

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {
  // Must come before take_engine, which writes the stubs and the services table through self.
  impl_->self = this;
  take_engine(*impl_);
  install_hooks(*impl_);
}

Simulator::~Simulator() {
  // The modules go first, while the engine they were loaded into still exists.
  impl_->modules.clear();
  if (impl_->uc) give_back_engine(*impl_);
}

void Simulator::read(std::uint32_t address, void* out, std::size_t size) const {
  if (uc_mem_read(impl_->uc, address, out, size) != UC_ERR_OK) {
    throw ModuleError(
        fmt::format("{} ({} bytes) is outside the loaded memory", hex(address), size));
  }
}

// The engine's write ignores page protection, so the host can fill areas that are read-only to
// modules.
void Simulator::write(std::uint32_t address, const void* data, std::size_t size) {
  if (uc_mem_write(impl_->uc, address, data, size) != UC_ERR_OK) {
    throw ModuleError(
        fmt::format("{} ({} bytes) is outside the loaded memory", hex(address), size));
  }
}

// Reads byte by byte and stops at the null, so text that ends just before unmapped memory can
// still be read. The null must be among the first max bytes.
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

// A token that was never set reads as 0.0, and looking it up adds no entry.
double Simulator::var(std::uint32_t token) const {
  auto it = impl_->vars.find(token);
  return it == impl_->vars.end() ? 0.0 : it->second;
}

}  // namespace host
