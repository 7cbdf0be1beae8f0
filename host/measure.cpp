// Measuring module code: one processor hook on module code, installed when something is first
// measured and kept from then on. It counts instructions, how often each instruction ran and each
// conditional jump jumped, the call stacks they ran in, and stops an x87 conversion of a NaN or
// out-of-range value to an integer.
#include <cmath>
#include <unordered_map>
#include <utility>

#include "impl.h"
#include "symbols.h"

namespace host {
namespace {

// What measuring needs to know of an instruction, found once per address.
enum Kind : std::uint8_t {
  kUnknown = 0,
  kPlain,
  kCall,
  kReturn,
  kJump,  // a conditional jump: jcc, loop, loope, loopne, jecxz
  // fist, fistp and fisttp, by the size of the integer they store and whether they truncate
  kStore16,
  kStore32,
  kStore64,
  kTruncate16,
  kTruncate32,
  kTruncate64,
};

Kind classify(uc_engine* uc, std::uint32_t address) {
  std::uint8_t code[16] = {};
  if (uc_mem_read(uc, address, code, sizeof code) != UC_ERR_OK &&
      uc_mem_read(uc, address, code, 4) != UC_ERR_OK) {
    return kPlain;
  }
  std::size_t at = 0;
  while (at < 4 && (code[at] == 0x66 || code[at] == 0x67 || code[at] == 0xf0 || code[at] == 0xf2 ||
                    code[at] == 0xf3 || code[at] == 0x26 || code[at] == 0x2e || code[at] == 0x36 ||
                    code[at] == 0x3e || code[at] == 0x64 || code[at] == 0x65)) {
    ++at;
  }
  const std::uint8_t op = code[at], modrm = code[at + 1];
  const int reg     = (modrm >> 3) & 7;
  const bool memory = (modrm >> 6) != 3;
  if ((op >= 0x70 && op <= 0x7f) || (op >= 0xe0 && op <= 0xe3) ||
      (op == 0x0f && code[at + 1] >= 0x80 && code[at + 1] <= 0x8f)) {
    return kJump;
  }
  switch (op) {
    case 0xe8:
    case 0x9a:
      return kCall;
    case 0xff:
      return reg == 2 || reg == 3 ? kCall : kPlain;
    case 0xc2:
    case 0xc3:
    case 0xca:
    case 0xcb:
      return kReturn;
    case 0xdb:
      if (!memory) return kPlain;
      return reg == 1 ? kTruncate32 : reg == 2 || reg == 3 ? kStore32 : kPlain;
    case 0xdf:
      if (!memory) return kPlain;
      return reg == 1   ? kTruncate16
             : reg == 2 ? kStore16
             : reg == 3 ? kStore16
             : reg == 7 ? kStore64
                        : kPlain;
    case 0xdd:
      return memory && reg == 1 ? kTruncate64 : kPlain;
    default:
      return kPlain;
  }
}

}  // namespace

struct Simulator::Impl::Measure {
  Measuring what;
  uc_hook hook               = 0;
  bool paused                = false;
  std::uint64_t instructions = 0;
  std::unordered_map<std::uint32_t, std::uint64_t> address_hits;

  // The modules by their slot of the address space, looked up on first use.
  struct Span {
    Module* module     = nullptr;
    std::uint32_t base = 0, size = 0;
  };
  std::vector<Span> spans;

  // The call tree: each node a site (a call from the host) or a function, with the instructions
  // run at it.
  struct Node {
    std::size_t parent     = 0;
    std::uint32_t function = 0;  // 0 for a site
    std::string site;
    std::uint64_t self = 0;
  };
  std::vector<Node> nodes{Node{}};
  std::map<std::tuple<std::size_t, std::uint32_t, std::string>, std::size_t> children;
  std::size_t current = 0;
  struct Frame {
    std::size_t node;
    std::uint32_t esp;  // at the function's entry: its return address
  };
  std::vector<Frame> stack;
  std::uint8_t prev_kind  = kPlain;
  std::uint32_t prev_next = 0;  // the address after the previous instruction
  // The conditional jump that ran last, until the next instruction shows whether it jumped.
  struct Jump {
    Module* module     = nullptr;
    std::uint32_t rva  = 0;
    std::uint32_t next = 0;  // the address after it
  } jump;

  std::size_t child(std::size_t parent, std::uint32_t function, const std::string& site) {
    auto [it, added] = children.try_emplace({parent, function, site}, nodes.size());
    if (added) nodes.push_back({parent, function, site, 0});
    return it->second;
  }

  static std::vector<std::uint64_t>& hits(Module& m) { return m.hits_; }
  static std::vector<std::uint64_t>& taken(Module& m) { return m.taken_; }
  static std::vector<std::uint8_t>& kinds(Module& m) { return m.kinds_; }

  Span* span(Simulator::Impl& impl, std::uint32_t address) {
    const std::size_t slot = (address - kModuleBase) / kModuleSpan;
    if (slot >= spans.size()) spans.resize(slot + 1);
    Span& s = spans[slot];
    if (!s.module) {
      for (auto& m : impl.modules) {
        if (m->base() != kModuleBase + slot * kModuleSpan) continue;
        s = {m.get(), m->base(), m->image_size()};
        if (what.addresses) hits(*m).resize(m->image_size(), 0);
        if (what.branches) taken(*m).resize(m->image_size(), 0);
        if (what.stacks || what.x87_invalid || what.branches)
          kinds(*m).resize(m->image_size(), kUnknown);
      }
      if (!s.module) return nullptr;
    }
    return address - s.base < s.size ? &s : nullptr;
  }
};

namespace {

// Whether the fist, fistp or fisttp about to run converts a NaN or a value out of its integer's
// range: the x87's invalid operation, which a masked x87 answers with the integer indefinite.
std::optional<std::string> invalid_conversion(Simulator::Impl& impl, Kind kind) {
  const double value    = impl.st0();
  const bool truncates  = kind >= kTruncate16;
  const int bits        = kind == kStore16 || kind == kTruncate16   ? 16
                          : kind == kStore32 || kind == kTruncate32 ? 32
                                                                    : 64;
  std::uint32_t control = 0;
  uc_reg_read(impl.uc, UC_X86_REG_FPCW, &control);
  const int rounding   = truncates ? 3 : static_cast<int>((control >> 10) & 3);
  const double rounded = rounding == 0   ? std::nearbyint(value)
                         : rounding == 1 ? std::floor(value)
                         : rounding == 2 ? std::ceil(value)
                                         : std::trunc(value);
  const double limit   = std::ldexp(1.0, bits - 1);
  if (!std::isnan(value) && rounded >= -limit && rounded < limit) return std::nullopt;
  return fmt::format("x87 invalid operation: {} converted to a {}-bit integer", value, bits);
}

// An invalid conversion noted as the fault it would be, its backtrace from where it is; once per
// instruction until taken.
constexpr std::size_t kMaxNoted = 64;
void note_conversion(Simulator::Impl& impl, std::uint32_t at, const std::string& what) {
  if (impl.noted.size() >= kMaxNoted) return;
  for (const auto& n : impl.noted) {
    if (n.first == at) return;
  }
  Simulator::Impl::Trace trace = impl.trace();
  impl.noted.emplace_back(
      at, ModuleFault(fmt::format("{} faulted at eip {}: {}", impl.current_site, trace.place, what),
                      std::move(trace.frames)));
}

void hook_measure(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user) {
  auto& impl       = *static_cast<Simulator::Impl*>(user);
  auto& m          = *impl.measure;
  const auto& what = m.what;
  if (m.paused || !what.any()) return;
  ++m.instructions;
  if (what.address_hits) ++m.address_hits[static_cast<std::uint32_t>(address)];
  if (!what.addresses && !what.stacks && !what.x87_invalid && !what.branches) return;
  const auto at = static_cast<std::uint32_t>(address);
  if (m.jump.module) {
    if (at != m.jump.next) ++Simulator::Impl::Measure::taken(*m.jump.module)[m.jump.rva];
    m.jump.module = nullptr;
  }
  auto* span = m.span(impl, at);
  if (!span) return;
  const std::uint32_t rva = at - span->base;
  if (what.addresses) ++Simulator::Impl::Measure::hits(*span->module)[rva];
  if (!what.stacks && !what.x87_invalid && !what.branches) return;
  std::uint8_t& kind = Simulator::Impl::Measure::kinds(*span->module)[rva];
  if (kind == kUnknown) kind = classify(uc, at);
  if (what.branches && kind == kJump) m.jump = {span->module, rva, at + size};
  if (what.stacks) {
    if (m.prev_kind == kCall && at != m.prev_next) {
      m.current = m.child(m.current, at, {});
      m.stack.push_back({m.current, impl.reg(UC_X86_REG_ESP)});
    } else if (m.prev_kind == kReturn) {
      const std::uint32_t esp = impl.reg(UC_X86_REG_ESP);
      while (m.stack.size() > 1 && m.stack.back().esp < esp && m.current != 0) {
        m.stack.pop_back();
        m.current = m.nodes[m.current].parent;
      }
    }
    ++m.nodes[m.current].self;
    m.prev_kind = kind;
    m.prev_next = at + size;
  }
  if (what.x87_invalid && kind >= kStore16) {
    if (auto fault = invalid_conversion(impl, static_cast<Kind>(kind))) {
      if (what.x87_goes_on) {
        note_conversion(impl, at, *fault);
        return;
      }
      impl.fault        = *fault;
      impl.fault_signal = 8;  // SIGFPE, as gdb numbers it
      impl.fault_at     = at;
      uc_emu_stop(uc);
    }
  }
}

}  // namespace

Simulator::Impl::MeasuredCall::MeasuredCall(Impl& i, std::uint32_t fn, std::uint32_t esp,
                                            const std::string& site)
    : impl(i) {
  auto& m   = *impl.measure;
  node      = m.current;
  depth     = m.stack.size();
  prev_kind = m.prev_kind;
  prev_next = m.prev_next;
  m.jump    = {};
  if (!m.what.stacks) return;
  // The call's frames: the gauge (or the module, for its own routines), then the routine's
  // kind, without the address a callback's site names, so that two builds compare.
  const auto colon  = site.find(": ");
  std::string owner = colon == std::string::npos ? site : site.substr(0, colon);
  std::string kind  = colon == std::string::npos ? "" : site.substr(colon + 2);
  if (owner.starts_with("gauge \"")) owner = owner.substr(6);
  std::erase(owner, '"');
  if (kind.size() > 11 && kind.compare(kind.size() - 11, 3, " 0x") == 0)
    kind.resize(kind.size() - 11);
  for (std::string* frame : {&owner, &kind}) std::replace(frame->begin(), frame->end(), ';', ',');
  m.current = m.child(m.child(m.child(m.current, 0, owner), 0, kind), fn, {});
  m.stack.push_back({m.current, esp});
  m.prev_kind = kPlain;
}

Simulator::Impl::MeasuredCall::~MeasuredCall() {
  auto& m   = *impl.measure;
  m.current = node;
  m.stack.resize(depth);
  m.prev_kind = prev_kind;
  m.prev_next = prev_next;
  m.jump      = {};
}

void Simulator::Impl::DropMeasure::operator()(Measure* m) const { delete m; }

bool Simulator::Impl::measuring_calls() const {
  return measure && measure->hook && measure->what.any();
}

void Simulator::Impl::forget_modules() {
  if (!measure) return;
  measure->spans.clear();
  measure->jump = {};
}

void Simulator::measure(const Measuring& what) {
  auto& impl = *impl_;
  if (!impl.measure) impl.measure.reset(new Impl::Measure());
  auto& m = *impl.measure;
  m.what  = what;
  m.spans.clear();
  m.jump = {};
  if (!what.any() || m.hook) return;
  // Installed once and kept: the hook reads what is measured as it runs, so that measuring
  // turned on and off (serve counts one frame a second) translates no code again. Each new
  // translation takes fresh room in the emulator's translation buffer, which is not given back:
  // an idle serve grew by megabytes a minute when every change dropped the modules' code.
  impl.check(uc_hook_add(impl.uc, &m.hook, UC_HOOK_CODE, reinterpret_cast<void*>(hook_measure),
                         &impl, kModuleBase, 0xffffffffu),
             "hook");
  impl.hooks.push_back(m.hook);  // removed with the others when the engine is given back
  // Code translated without the hook would not run it: the modules' translations go. Only
  // theirs: flushing every translation makes the emulator's whole translation buffer (a
  // gigabyte) resident.
  for (const auto& module : impl.modules) {
    impl.check(uc_ctl_remove_cache(impl.uc, module->base(),
                                   std::uint64_t{module->base()} + module->image_size()),
               "flush translations");
  }
}

std::vector<ModuleFault> Simulator::take_noted() {
  std::vector<ModuleFault> out;
  for (auto& n : impl_->noted) out.push_back(std::move(n.second));
  impl_->noted.clear();
  return out;
}

std::unordered_map<std::uint32_t, std::uint64_t> Simulator::take_address_hits() {
  if (!impl_->measure) return {};
  return std::exchange(impl_->measure->address_hits, {});
}

const Measuring& Simulator::measuring() const {
  static const Measuring nothing;
  return impl_->measure ? impl_->measure->what : nothing;
}

std::uint64_t Simulator::instructions() const {
  return impl_->measure ? impl_->measure->instructions : 0;
}

std::vector<std::pair<std::string, std::uint64_t>> Simulator::folded_stacks() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  if (!impl_->measure) return out;
  const auto& m = *impl_->measure;
  std::unordered_map<std::uint32_t, std::string> names;  // function entries, of every module
  for (const auto& module : impl_->modules) {
    if (const Symbols* symbols = module->symbols()) {
      for (const auto& f : symbols->functions())
        if (!f.inlined) names.try_emplace(module->base() + f.entry, f.name);
    }
  }
  // Code without debug information (a module built without it, a thunk the compiler made) is
  // named by its module alone, as the hottest functions name it: an offset would change from
  // build to build.
  auto name = [&](std::uint32_t address) {
    if (auto it = names.find(address); it != names.end()) return it->second;
    for (const auto& module : impl_->modules) {
      if (module->contains(address, 1))
        return module->file().filename().string() + " (no line table)";
    }
    return hex(address);
  };
  for (std::size_t k = 1; k < m.nodes.size(); ++k) {
    if (m.nodes[k].self == 0) continue;
    std::string path;
    for (std::size_t n = k; n != 0; n = m.nodes[n].parent) {
      const auto& node = m.nodes[n];
      path = (node.function ? name(node.function) : node.site) + (path.empty() ? "" : ";") + path;
    }
    out.emplace_back(std::move(path), m.nodes[k].self);
  }
  return out;
}

std::optional<std::uint32_t> Module::heap_in_use() {
  if (!heap_in_use_) return std::nullopt;
  auto& impl = *sim_->impl_;
  struct Pause {
    Simulator::Impl::Measure* m;
    bool was;
    ~Pause() {
      if (m) m->paused = was;
    }
  } pause{impl.measure.get(), impl.measure && impl.measure->paused};
  if (pause.m) pause.m->paused = true;
  return impl.call(heap_in_use_, {}, file_.filename().string() + ": gauge_heap_in_use").eax;
}

}  // namespace host
