/*
 * Runs 32-bit x86 gauge modules in the Unicorn emulator and plays the program that hosts them.
 * load() maps and relocates an image and runs its start-up code; the gauge methods then call its
 * routines through Impl::call(), which builds a stdcall frame and emulates up to the hlt at the
 * return address. When module code calls the services table, hook_thunk catches it and host code
 * answers, possibly calling back into the module. Variables, mouse lists and the map from root
 * elements to gauges are shared in Impl. query() or install() must come first, since they enter
 * the gauge's root in that map.
 */
#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>

#include "host.h"
#include "pe.h"

namespace host {
namespace {

// The emulated address space.
constexpr std::uint32_t kThunkBase  = 0x00100000;  // one stub byte per services slot
// A call made at depth d returns to byte kReturnBase + d, so nested calls end at different
// addresses.
constexpr std::uint32_t kReturnBase = 0x00101000;  // return addresses of host calls, by depth
constexpr std::uint32_t kPanelsBase = 0x00102000;  // the services table
constexpr std::uint32_t kHeapBase   = 0x00103000;  // host records: images, texts, click points
constexpr std::uint32_t kHostEnd    = 0x00200000;
constexpr std::uint32_t kStackBase  = 0x00200000;
constexpr std::uint32_t kStackTop   = 0x00300000;
// A span is 16 MiB, so slot 1 begins at 0x11000000. load() refuses an image larger than the span,
// which keeps neighbours from overlapping.
constexpr std::uint32_t kModuleBase = 0x10000000;  // modules at kModuleBase + k * kModuleSpan
constexpr std::uint32_t kModuleSpan = 0x01000000;
constexpr std::size_t kMaxDepth     = 64;
// The emulator's own end address, which nothing reaches: a call ends at the hlt instruction at
// its return address. (The emulator translates the code at its end address afresh on every
// call and keeps each translation, about 250 bytes a call, so a long run would grow without
// bound; a hook that stops the emulator at the return address instead also stops the calling
// code when calls nest.)
constexpr std::uint32_t kUnreachedEnd   = 0xfffff000;
constexpr std::uint32_t kImageRecordTag = 0x474d4948;  // "HIMG"

constexpr std::uint32_t kResourceBitmap = 2;

// Rounds up to the 4096-byte pages in which the emulator maps memory: 0x1000 stays as it is and
// 0x1001 becomes 0x2000. The sum is formed in 64 bits so that adding 0xfff to a 32-bit size cannot
// wrap.
constexpr std::uint32_t page_round(std::uint64_t n) {
  return static_cast<std::uint32_t>((n + 0xfff) & ~std::uint64_t{0xfff});
}

// The width of 10 counts the 0x prefix, so 0x60 prints as 0x00000060.
std::string hex(std::uint32_t v) { return fmt::format("{:#010x}", v); }

struct Service {
  std::uint32_t offset;
  const char* name;
  // How many 32-bit arguments on_thunk() reads from the stack and then removes. A wrong count
  // would leave the module's stack pointer off after the call.
  int arg_count;
};

// The services this host offers, by byte offset in the table.
constexpr Service kServices[] = {
    {96, "element_list_query", 1},       {100, "element_list_install", 2},
    {104, "element_list_initialize", 1}, {108, "element_list_update", 1},
    {112, "element_list_generate", 2},   {116, "element_list_plot", 1},
    {124, "element_list_kill", 1},       {128, "mouse_list_install", 3},
    {132, "mouse_list_register", 2},     {136, "mouse_list_unregister", 2},
    {144, "trigger_key_event", 2},       {160, "lookup_var", 1},
};

// Returns null for an offset that is not in the table, which on_thunk() reports as an unsupported
// slot.
const Service* find_service(std::uint32_t offset) {
  for (const auto& s : kServices)
    if (s.offset == offset) return &s;
  return nullptr;
}

// Copies the 10 bytes of an x87 extended value into a long double, so it needs a host whose long
// double has that format. Where the type is larger, the memset clears the bytes that the copy
// leaves. The conversion to double then rounds to the narrower precision.
double fp80_to_double(const std::uint8_t* bytes) {
  long double v;
  static_assert(sizeof(long double) >= 10);
  std::memset(&v, 0, sizeof v);
  std::memcpy(&v, bytes, 10);
  return static_cast<double>(v);
}

}  // namespace

// A registered or installed click-area list.
struct MouseList {
  // Where the list lies in module memory; also its key in Impl::mouse_lists.
  std::uint32_t address = 0;
  // The header address of the gauge that owns the list. Gauge compares it with its own header_ to
  // pick out its lists.
  std::uint32_t header  = 0;
  PIXPOINT size{};
  // click() passes over the list until this is set.
  bool registered = false;
};

// State shared by the simulator, its modules and its gauges, together with the calls in both
// directions. The engine and the clean context are raw handles, released in ~Simulator().
struct Simulator::Impl {
  Simulator* self   = nullptr;
  uc_engine* uc     = nullptr;
  // The registers as they stood before any module code ran; call() restores them when it starts
  // from depth 0.
  uc_context* clean = nullptr;
  std::map<std::uint32_t, double> vars;
  std::vector<std::unique_ptr<Module>> modules;
  // Keyed by the root element's address, because that is what a module passes to the element
  // services. The pointers do not own the gauges, and Gauge::kill() takes its entry out.
  std::map<std::uint32_t, Gauge*> gauges_by_root;
  std::map<std::uint32_t, MouseList> mouse_lists;
  std::uint32_t heap_next = kHeapBase;
  // How many calls into module code are in progress. Above 0 the host is answering a module in
  // mid-run, and call() has to preserve that module's registers.
  std::size_t depth       = 0;
  // An exception caught in hook_thunk, kept until the emulator has returned and call() can throw
  // it again.
  std::exception_ptr pending;
  std::string fault;  // what the memory hook saw
  std::string current_site;
  Gauge* running = nullptr;  // the gauge whose code runs now, if any

  // Marks `g` as the gauge whose code runs until the guard ends.
  struct Running {
    Impl& impl;
    // The gauge to put back when the guard ends, needed when one gauge's code leads to another's.
    // Doing it in the destructor covers exceptions too.
    Gauge* outer;
    Running(Impl& i, Gauge& g) : impl(i), outer(i.running) { impl.running = &g; }
    ~Running() { impl.running = outer; }
    Running(const Running&)            = delete;
    Running& operator=(const Running&) = delete;
  };

  void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK)
      throw ModuleError(fmt::format("emulator: {}: {}", what, uc_strerror(err)));
  }

  // Hands out host records in rising order, aligned to 8 bytes: with heap_next at 0x00103005 the
  // next record is at 0x00103008. There is no free; space comes back only when a caller resets
  // heap_next, as click() does. The block is zeroed because such reused space still holds old
  // bytes.
  std::uint32_t alloc(std::uint32_t size) {
    std::uint32_t at = (heap_next + 7) & ~7u;
    if (at + size > kHostEnd) throw ModuleError("host record space is exhausted");
    heap_next = at + size;
    std::vector<std::uint8_t> zero(size, 0);
    self->write(at, zero.data(), size);
    return at;
  }

  std::uint32_t reg(int id) {
    std::uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void set_reg(int id, std::uint32_t v) { uc_reg_write(uc, id, &v); }

  // Reads the floating-point result of a routine. Bits 11 to 13 of the status word say which
  // physical register is the top of the x87 stack: after one push onto an empty stack they hold 7,
  // so the value is in FP0 + 7.
  double st0() {
    std::uint32_t fpsw = 0;
    uc_reg_read(uc, UC_X86_REG_FPSW, &fpsw);
    int top              = (fpsw >> 11) & 7;
    std::uint8_t raw[16] = {};
    uc_reg_read(uc, UC_X86_REG_FP0 + top, raw);
    return fp80_to_double(raw);
  }

  struct CallResult {
    std::uint32_t eax;
    double st0;
  };

  // Calls a stdcall routine of a module with 32-bit arguments. `site` names the gauge and the
  // routine for fault reports.
  CallResult call(std::uint32_t fn, std::initializer_list<std::uint32_t> args,
                  const std::string& site) {
    // Bounds the recursion between host and module. A callback that asks for its own element's
    // update would otherwise enter the emulator again and again on the host's own stack.
    if (depth >= kMaxDepth)
      throw ModuleFault(fmt::format("{}: calls nest deeper than {}", site, kMaxDepth));
    uc_context* saved = nullptr;
    // A nested call interrupts module code that must later go on, so its registers are saved
    // first. An outermost call starts from the clean state instead, and nothing left in the
    // registers by an earlier call carries over.
    if (depth > 0) {
      check(uc_context_alloc(uc, &saved), "context");
      check(uc_context_save(uc, saved), "context save");
    } else {
      check(uc_context_restore(uc, clean), "context restore");
    }
    // A nested frame starts 64 bytes below the interrupted code's stack pointer, clear of the
    // arguments and data above it.
    std::uint32_t esp = depth > 0 ? reg(UC_X86_REG_ESP) - 64 : kStackTop - 16;
    std::uint32_t ret = kReturnBase + static_cast<std::uint32_t>(depth);
    std::vector<std::uint32_t> frame;
    frame.push_back(ret);
    frame.insert(frame.end(), args.begin(), args.end());
    // The return address lies lowest with the first argument above it, as a call instruction would
    // leave them. Two arguments make a 12-byte frame: from 0x002ffff0 esp goes down to 0x002fffe4.
    esp -= static_cast<std::uint32_t>(4 * frame.size());
    // Keeps at least a page of stack free for the routine itself.
    if (esp < kStackBase + 4096) throw ModuleFault(fmt::format("{}: stack overflow", site));
    self->write(esp, frame.data(), 4 * frame.size());
    set_reg(UC_X86_REG_ESP, esp);
    // A stdcall routine pops its return address and its arguments, so esp must end where it was
    // before the frame was written.
    std::uint32_t expected_esp = esp + static_cast<std::uint32_t>(4 * frame.size());

    std::string outer_site = current_site;
    current_site           = site;
    // Cleared so that an access fault from an earlier call is not blamed on this one.
    fault.clear();
    ++depth;
    uc_err err = uc_emu_start(uc, fn, kUnreachedEnd, 0, kInstructionLimit);
    --depth;
    current_site      = outer_site;
    // The results are read before the saved context goes back, because restoring it overwrites
    // these registers. The restore comes before the checks below, so the interrupted code has its
    // registers again even if this call throws.
    std::uint32_t eip = reg(UC_X86_REG_EIP);
    CallResult result{reg(UC_X86_REG_EAX), st0()};
    std::uint32_t esp_after = reg(UC_X86_REG_ESP);
    if (saved) {
      uc_context_restore(uc, saved);
      uc_context_free(saved);
    }
    // Looked at first: the hook stopped the emulator on purpose, and its exception says more than
    // err or eip could. The slot is emptied before the throw so that the next call does not find
    // it.
    if (pending) {
      auto p  = pending;
      pending = nullptr;
      std::rethrow_exception(p);
    }
    if (err != UC_ERR_OK) {
      // Prefers the text that hook_invalid wrote, which has the address and the kind of access;
      // other errors have only the emulator's wording.
      std::string what = fault.empty() ? uc_strerror(err) : fault;
      throw ModuleFault(fmt::format("{} faulted at eip {}: {}", site, hex(eip), what));
    }
    // Reaching the instruction limit also gives UC_ERR_OK, so only eip tells a finished call from
    // a cut-off one.
    if (eip != ret + 1) {  // past the hlt at the return address
      throw ModuleFault(fmt::format("{} did not return within {} instructions (eip {})", site,
                                    kInstructionLimit, hex(eip)));
    }
    // With two arguments, a routine that returns without popping them ends 8 bytes too low, and
    // the message says -8 bytes.
    if (esp_after != expected_esp) {
      throw ModuleFault(
          fmt::format("{} returned with the stack off by {} bytes; expected the "
                      "callee to remove its {} argument bytes",
                      site, static_cast<std::int32_t>(esp_after - expected_esp), 4 * args.size()));
    }
    return result;
  }

  // The same for a routine, callback or mouse function of gauge `g`.
  CallResult call_as(Gauge& g, std::uint32_t fn, std::initializer_list<std::uint32_t> args,
                     const std::string& site) {
    // Services reached during the call use `running` to credit looked-up tokens to g. The guard
    // must be a named object, since a temporary would end before the call starts.
    Running running_gauge(*this, g);
    return call(fn, args, site);
  }

  Gauge& gauge_of_root(std::uint32_t root, const char* service) {
    auto it = gauges_by_root.find(root);
    if (it == gauges_by_root.end()) {
      throw ModuleFault(fmt::format("{} was given {}, which is the root element of no gauge",
                                    service, hex(root)));
    }
    return *it->second;
  }

  void service(const Service& s, const std::vector<std::uint32_t>& a);

  // A module called through the services table slot at `offset`.
  void on_thunk(std::uint32_t offset) {
    // The module's call instruction has just pushed the return address, so esp points at it and
    // the arguments start 4 bytes above.
    std::uint32_t esp = reg(UC_X86_REG_ESP);
    auto ret          = self->read<std::uint32_t>(esp);
    const Service* s  = find_service(offset);
    if (!s) {
      // Noted in the trace and in unsupported_ before the throw, so both keep the offset although
      // the call fails.
      std::string what = fmt::format("unsupported slot {}", offset);
      if (self->tracing) self->trace_.push_back({what, {}});
      self->unsupported_.push_back(offset);
      throw ModuleFault(
          fmt::format("{} called the services table slot at offset {}, which this "
                      "host does not offer",
                      current_site, offset));
    }
    std::vector<std::uint32_t> args(static_cast<std::size_t>(s->arg_count));
    self->read(esp + 4, args.data(), 4 * args.size());
    service(*s, args);
    // The stub has no code of its own, so these three writes act as its return: 0 in eax, the
    // return address and arguments popped, and eip back in the module. For lookup_var, with one
    // argument, esp rises by 8.
    set_reg(UC_X86_REG_EAX, 0);
    set_reg(UC_X86_REG_ESP, esp + 4 + 4 * static_cast<std::uint32_t>(args.size()));
    set_reg(UC_X86_REG_EIP, ret);
  }
  void install_tree(Gauge& g);
  void update_tree(Gauge& g);
  void kill_tree(Gauge& g);
};

namespace {

// Turns a stub's address into an offset in the table. There is one stub byte for a slot of 4
// bytes, so a call that lands on 0x00100018 is slot 24, offset 96, element_list_query.
void hook_thunk(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
  auto* impl = static_cast<Simulator::Impl*>(user);
  try {
    impl->on_thunk(static_cast<std::uint32_t>(address - kThunkBase) * 4);
  } catch (...) {
    // An exception must not unwind through the emulator's C code that called this hook. It is
    // parked here and thrown again by call(); when calls nest, this happens once at each level on
    // the way out.
    impl->pending = std::current_exception();
    uc_emu_stop(uc);
  }
}

// Words the fault while the kind of access and its address are still known; call() adds the
// routine's name and eip later.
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
  impl->fault = fmt::format("access violation: {} at {} ({} bytes)", kind,
                            hex(static_cast<std::uint32_t>(address)), size);
  // False leaves the access unresolved, so the emulator stops with an error instead of trying it
  // again.
  return false;
}

}  // namespace

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.self  = this;
  i.check(uc_open(UC_ARCH_X86, UC_MODE_32, &i.uc), "open");
  i.check(uc_mem_map(i.uc, kThunkBase, kHostEnd - kThunkBase, UC_PROT_ALL), "map host area");
  // Not executable, so a jump into the stack ends in hook_invalid.
  i.check(uc_mem_map(i.uc, kStackBase, kStackTop - kStackBase, UC_PROT_READ | UC_PROT_WRITE),
          "map stack");
  // Stubs: hlt; the hook answers every slot before it runs. The return addresses are hlt too,
  // which ends the call.
  std::vector<std::uint8_t> stubs(0x2000, 0xF4);
  // The 0x2000 bytes run from kThunkBase up to kPanelsBase and so cover both the slot stubs and
  // the return addresses.
  write(kThunkBase, stubs.data(), stubs.size());
  std::uint32_t table[PANELS_SLOT_COUNT];
  // Each slot points to a stub of its own; the address is the only thing by which the hook can
  // tell which service was called.
  for (std::uint32_t s = 0; s < PANELS_SLOT_COUNT; ++s) table[s] = kThunkBase + s;
  write(kPanelsBase, table, sizeof table);
  uc_hook h;
  i.check(uc_hook_add(i.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hook_thunk), &i, kThunkBase,
                      kThunkBase + PANELS_SLOT_COUNT - 1),
          "hook");
  // A begin above the end, here 1 and 0, asks Unicorn to watch all addresses.
  i.check(
      uc_hook_add(i.uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hook_invalid), &i, 1, 0),
      "hook");
  // A clean processor state for every call from the host: flat segments, an empty x87 stack.
  i.check(uc_context_alloc(i.uc, &i.clean), "context");
  i.check(uc_context_save(i.uc, i.clean), "context save");
}

Simulator::~Simulator() {
  if (impl_->clean) uc_context_free(impl_->clean);
  // The modules go before the engine is closed, because ~Module() unmaps its image through it.
  impl_->modules.clear();
  if (impl_->uc) uc_close(impl_->uc);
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
  // The limit counts the terminator: with max 4 the longest text accepted has 3 characters.
  // Reading one byte at a time avoids touching memory beyond the terminator, which may not be
  // mapped.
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
  // A token that was never set reads as 0.0 and is not added to the store.
  return it == impl_->vars.end() ? 0.0 : it->second;
}

// Places the image in a free slot, relocates and maps it, checks its two exports, then runs
// DllMain and module_init and reads the gauge headers. A failure at any of these steps throws, and
// the module is not kept.
Module& Simulator::load(const std::filesystem::path& file) {
  std::size_t slot = 0;
  // Takes the lowest free slot: with modules in slots 0 and 2 the next one goes into slot 1, so
  // unloading makes address space available again.
  for (;; ++slot) {
    bool used = false;
    for (auto& m : impl_->modules) used |= m->base_ == kModuleBase + slot * kModuleSpan;
    if (!used) break;
  }
  if (slot >= 64) throw ModuleError("too many modules loaded");
  auto module      = std::make_unique<Module>(*this, file);
  Module& m        = *module;
  std::string name = file.filename().string();

  std::ifstream in(file, std::ios::binary);
  if (!in) throw ModuleError(fmt::format("{}: cannot read the file", file.string()));
  m.bytes_.assign(std::istreambuf_iterator<char>(in), {});
  PeFile pe;
  std::vector<std::uint8_t> image;
  try {
    pe    = parse_pe(m.bytes_);
    image = map_image(pe, m.bytes_);
  } catch (const PeError& e) {
    throw ModuleError(fmt::format("{}: not a gauge module: {}", file.string(), e.what()));
  }
  if (!pe.imported_dlls.empty()) {
    throw ModuleError(
        fmt::format("{}: imports {}; this host offers no DLLs, expected a module "
                    "that imports nothing",
                    file.string(), pe.imported_dlls.front()));
  }
  m.base_       = kModuleBase + static_cast<std::uint32_t>(slot) * kModuleSpan;
  m.image_size_ = page_round(pe.size_of_image);
  if (m.image_size_ > kModuleSpan)
    throw ModuleError(fmt::format("{}: image too large", file.string()));
  // Unsigned arithmetic makes this work in both directions. An image linked for 0x10000000 and
  // placed in slot 1 gets 0x01000000; one linked above its slot gets a wrapped value, and adding
  // that wraps back to the right address.
  std::uint32_t delta = m.base_ - pe.image_base;
  if (delta != 0 && !pe.has_relocation_table) {
    throw ModuleError(
        fmt::format("{}: has no relocation table; expected a relocatable module", file.string()));
  }
  for (std::uint32_t rva : pe.relocations) {
    // The 64-bit sum keeps an RVA near the top of the range from wrapping and passing the check.
    if (rva + 4ull > image.size()) {
      throw ModuleError(
          fmt::format("{}: relocation at RVA {:#x} lies outside the image", file.string(), rva));
    }
    std::uint32_t v;
    std::memcpy(&v, &image[rva], 4);
    v += delta;
    std::memcpy(&image[rva], &v, 4);
  }
  // The mapping covers whole pages, so the image is padded with zeros to that length.
  image.resize(m.image_size_, 0);
  impl_->check(uc_mem_map(impl_->uc, m.base_, m.image_size_, UC_PROT_ALL), "map module");
  write(m.base_, image.data(), image.size());

  for (const auto& r : pe.resources) {
    if (r.type != kResourceBitmap) continue;
    try {
      Bitmap b         = parse_dib(r.data);
      b.id             = r.id;
      m.bitmaps_[r.id] = std::move(b);
    } catch (const std::exception& e) {
      // An unreadable bitmap does not stop the load. Its error is kept, and bitmap() throws it
      // when that id is asked for.
      m.bad_bitmaps_[r.id] = e.what();
    }
  }

  auto export_of = [&](const char* what) {
    auto it = pe.exports.find(what);
    if (it == pe.exports.end()) {
      throw ModuleError(
          fmt::format("{}: exports no {}; expected a gauge module", file.string(), what));
    }
    return m.base_ + it->second;
  };
  m.linkage_      = export_of("Linkage");
  m.import_table_ = export_of("ImportTable");
  // 28 bytes reach through the first entry of the gauge list, which starts at offset 24. Later
  // entries are checked one at a time below.
  if (!m.contains(m.import_table_, sizeof(GAUGESIMPORT)) || !m.contains(m.linkage_, 28)) {
    throw ModuleError(
        fmt::format("{}: Linkage or ImportTable lies outside the image", file.string()));
  }
  auto import_table = read<GAUGESIMPORT>(m.import_table_);
  if (import_table.import_id != GAUGE_IMPORT_ID_PANELS) {
    throw ModuleError(fmt::format("{}: ImportTable's first entry is {:#x}; expected {:#x}",
                                  file.string(), import_table.import_id, GAUGE_IMPORT_ID_PANELS));
  }

  // Moving the pointer does not move the object, so m stays valid. From here on the list owns the
  // module, and the catch block below removes it on failure.
  impl_->modules.push_back(std::move(module));
  try {
    if (pe.entry_rva) {
      // The arguments are DllMain's: the module's base, 1 for process attach, and a null reserved
      // pointer. Its return value is not looked at.
      impl_->call(m.base_ + pe.entry_rva, {m.base_, 1, 0}, name + ": DllMain");
    }
    // Has to be in place before module_init runs, which may already call services through this
    // pointer.
    write<std::uint32_t>(m.import_table_ + offsetof(GAUGESIMPORT, panels), kPanelsBase);
    auto init = read<std::uint32_t>(m.linkage_ + 4);
    if (init) {
      if (!m.contains(init, 1))
        throw ModuleError(
            fmt::format("{}: module_init {} lies outside the image", name, hex(init)));
      impl_->call(init, {}, name + ": module_init");
    }
    for (std::size_t k = 0;; ++k) {
      // The null entry has to be among the first kMaxGauges entries, so a list without an end
      // cannot run on through the image.
      if (k >= kMaxGauges) {
        throw ModuleError(fmt::format("{}: Linkage lists more than {} gauges without a null end",
                                      name, kMaxGauges));
      }
      std::uint32_t at = m.linkage_ + 24 + 4 * static_cast<std::uint32_t>(k);
      if (!m.contains(at, 4))
        throw ModuleError(fmt::format("{}: Linkage's gauge list runs out of the image", name));
      auto header = read<std::uint32_t>(at);
      if (header == 0) break;
      if (!m.contains(header, sizeof(GAUGEHDR))) {
        throw ModuleError(
            fmt::format("{}: gauge header {} at {} lies outside the image", name, k, hex(header)));
      }
      // Added before its version is known, because version() is read through the Gauge. If the
      // version is refused, the catch block drops the whole module and this entry with it.
      m.gauges_.emplace_back(m, header);
      auto v = m.gauges_.back().version();
      if (v != GAUGE_HEADER_VERSION_610 && v != GAUGE_HEADER_VERSION_700) {
        throw ModuleError(
            fmt::format("{}: gauge header {} has version {}; expected 610 or 700", name, k, v));
      }
      if (v == GAUGE_HEADER_VERSION_700 && !m.contains(header, sizeof(GAUGEHDR_V700))) {
        throw ModuleError(fmt::format("{}: version-700 header {} runs out of the image", name, k));
      }
      m.gauges_.back().name();  // checks the name is readable
    }
  } catch (...) {
    impl_->modules.pop_back();
    throw;
  }
  return m;
}

// Kills the gauges that are still installed, then runs module_deinit, and only then releases the
// image, since both steps run code inside it. An exception from either leaves the module loaded.
void Simulator::unload(Module& module) {
  for (auto& g : module.gauges_) {
    if (g.installed()) g.kill();
  }
  std::string name = module.file_.filename().string();
  auto deinit      = read<std::uint32_t>(module.linkage_ + 8);
  if (deinit) impl_->call(deinit, {}, name + ": module_deinit");
  auto it = std::find_if(impl_->modules.begin(), impl_->modules.end(),
                         [&](auto& p) { return p.get() == &module; });
  // Destroys the module and unmaps its image. The `module` reference and references to its gauges
  // must not be used after this.
  if (it != impl_->modules.end()) impl_->modules.erase(it);
}

// --- services ---------------------------------------------------------------------------------

void Simulator::Impl::service(const Service& s, const std::vector<std::uint32_t>& a) {
  ServiceCall record{s.name, a};
  std::string_view name = s.name;
  if (name == "lookup_var") {
    // Record the token the module asked for as a second argument.
    auto token = self->read<std::uint32_t>(a[0]);
    record.args.push_back(token);
  }
  // Traced before the service is carried out, so a call that fails still shows in the trace.
  if (self->tracing) self->trace_.push_back(record);

  if (name == "element_list_install") {
    install_tree(gauge_of_root(a[0], s.name));
  } else if (name == "element_list_update") {
    update_tree(gauge_of_root(a[0], s.name));
  } else if (name == "element_list_kill") {
    kill_tree(gauge_of_root(a[0], s.name));
  } else if (name == "element_list_query" || name == "element_list_initialize" ||
             name == "element_list_generate" || name == "element_list_plot") {
    // These four change nothing in the host. The lookup is made for its check: a root that belongs
    // to no gauge throws.
    gauge_of_root(a[0], s.name);
  } else if (name == "mouse_list_install") {
    MouseList list{a[0], a[1], self->read<PIXPOINT>(a[2]), false};
    // Replaces an earlier record under the same address, and with it the registered flag.
    mouse_lists[a[0]] = list;
  } else if (name == "mouse_list_register") {
    auto it = mouse_lists.find(a[0]);
    if (it == mouse_lists.end()) {
      throw ModuleFault(fmt::format("mouse_list_register: list {} was never installed", hex(a[0])));
    }
    it->second.registered = true;
  } else if (name == "mouse_list_unregister") {
    mouse_lists.erase(a[0]);
  } else if (name == "trigger_key_event") {
    KeyEvent e{a[0], a[1]};
    // Stored before the callback runs, so on_event already finds the event in events_.
    self->events_.push_back(e);
    if (self->on_event) self->on_event(e);
  } else if (name == "lookup_var") {
    const std::uint32_t token = record.args[1];
    // The size limit bounds the set for a gauge that keeps asking for new tokens; beyond it the
    // lookup still works but is not noted.
    if (running && running->looked_up_.size() < kMaxLookedUpTokens)
      running->looked_up_.insert(token);
    self->write<double>(a[0] + offsetof(MODULE_VAR, value), self->var(token));
  }
}

// Rebuilds the host's view of a gauge's elements from module memory, with the root first and then
// its children in list order. It also gives the root the image record that module code can read.
void Simulator::Impl::install_tree(Gauge& g) {
  Module& m         = g.module();
  std::string gname = g.name();
  // Emptied before any check, so a failed install does not leave the previous tree in place.
  g.elements_.clear();
  auto load_element = [&](std::uint32_t address) {
    // Checked twice: first the common header, which is needed to learn the type, then the full
    // size for that type.
    if (!m.contains(address, sizeof(ELEMENT_HEADER))) {
      throw ModuleError(fmt::format("gauge \"{}\": element {} lies outside the module image", gname,
                                    hex(address)));
    }
    auto h = self->read<ELEMENT_HEADER>(address);
    ElementState st;
    st.address       = address;
    st.type          = h.element_type;
    std::size_t size = 0;
    switch (h.element_type) {
      case ELEMENT_TYPE_STATIC_IMAGE:
        size = sizeof(ELEMENT_STATIC_IMAGE);
        break;
      case ELEMENT_TYPE_ICON:
        size = sizeof(ELEMENT_ICON);
        break;
      case ELEMENT_TYPE_SLIDER:
        size = sizeof(ELEMENT_SLIDER);
        break;
      case ELEMENT_TYPE_NEEDLE:
        size = sizeof(ELEMENT_NEEDLE);
        break;
      default:
        throw ModuleError(fmt::format("gauge \"{}\": element {} has type {}; expected 0, 1, 3 or 4",
                                      gname, hex(address), h.element_type));
    }
    if (!m.contains(address, size)) {
      throw ModuleError(fmt::format("gauge \"{}\": element {} runs out of the module image", gname,
                                    hex(address)));
    }
    if (h.element_type == ELEMENT_TYPE_NEEDLE) {
      auto n = self->read<ELEMENT_NEEDLE>(address);
      // A null table means no calibration and its count is ignored. The count is held to its limit
      // before it is multiplied, so an absurd count is turned away without computing a size from
      // it.
      if (n.nonlinearity_table != 0 &&
          (n.nonlinearity_count > kMaxNonlinearity ||
           !m.contains(n.nonlinearity_table, n.nonlinearity_count * sizeof(NONLINEARITY)))) {
        throw ModuleError(fmt::format(
            "gauge \"{}\": needle {} has a calibration table of {} points at {}; expected at "
            "most {} points inside the module image",
            gname, hex(address), n.nonlinearity_count, hex(n.nonlinearity_table),
            kMaxNonlinearity));
      }
    }
    std::uint32_t count = 1;
    if (h.element_type == ELEMENT_TYPE_ICON) {
      count = self->read<ELEMENT_ICON>(address).image_count;
      if (count == 0 || count > kMaxIconImages) {
        throw ModuleError(fmt::format("gauge \"{}\": icon {} has image_count {}; expected 1 to {}",
                                      gname, hex(address), count, kMaxIconImages));
      }
    }
    std::uint32_t id = h.resource_id;
    // An icon names only its first bitmap, and the others are the next ids present in the module.
    // With bitmaps 0x10, 0x11 and 0x14, an icon of 3 images that starts at 0x10 gets all three.
    for (std::uint32_t k = 0; k < count; ++k) {
      if (k > 0) {
        auto next = m.next_bitmap_id(id);
        if (!next) {
          throw ModuleError(
              fmt::format("gauge \"{}\": icon {} needs image {} after bitmap {:#x}, "
                          "but the module has no further bitmap",
                          gname, hex(address), k, id));
        }
        id = *next;
      }
      // Keeps pointers into the module's own bitmap tables, so an element state must not outlive
      // its module.
      st.images.push_back(&m.bitmap(id));
    }
    return std::pair{h, st};
  };

  std::uint32_t root             = g.root_address();
  auto [root_header, root_state] = load_element(root);
  if (root_header.element_type != ELEMENT_TYPE_STATIC_IMAGE) {
    throw ModuleError(
        fmt::format("gauge \"{}\": root element has type {}; expected a static image (0)", gname,
                    root_header.element_type));
  }
  // The root must be element 0: background_size() takes its image from there, and update_tree()
  // starts after it.
  g.elements_.push_back(root_state);
  if (root_header.children) {
    for (std::size_t k = 0;; ++k) {
      // The null that ends the list has to be among the first kMaxChildren entries.
      if (k >= kMaxChildren) {
        throw ModuleError(fmt::format("gauge \"{}\": more than {} children without a null end",
                                      gname, kMaxChildren));
      }
      std::uint32_t at = root_header.children + 4 * static_cast<std::uint32_t>(k);
      if (!m.contains(at, 4)) {
        throw ModuleError(
            fmt::format("gauge \"{}\": children list runs out of the module image", gname));
      }
      auto child = self->read<std::uint32_t>(at);
      if (child == 0) break;
      g.elements_.push_back(load_element(child).second);
    }
  }
  // The background's image record: a tag, then the pixel size 4 bytes in, then the bitmap id.
  ElementState& bg = g.elements_.front();
  if (bg.image_record == 0) bg.image_record = alloc(16);
  const Bitmap& b         = *bg.images.front();
  std::uint32_t record[4] = {kImageRecordTag, static_cast<std::uint32_t>(b.width),
                             static_cast<std::uint32_t>(b.height), b.id};
  self->write(bg.image_record, record, sizeof record);
  // The module finds the record through the root's image field; kill_tree() sets the field back to
  // null.
  self->write<std::uint32_t>(root + offsetof(ELEMENT_STATIC_IMAGE, image), bg.image_record);
}

// Refreshes the bound variables of each child and works out the number it shows. `running` is set
// once here because the callbacks go through call(), which does not set it.
void Simulator::Impl::update_tree(Gauge& g) {
  Running running_gauge(*this, g);
  std::string gname = g.name();
  // Starts at 1 because element 0 is the static background, which has nothing to update.
  for (std::size_t k = 1; k < g.elements_.size(); ++k) {
    ElementState& st = g.elements_[k];
    // Refreshes a binding from the store and runs its callback, if any.
    auto refresh = [&](std::uint32_t var_at) {
      auto v = self->read<MODULE_VAR>(var_at);
      // Token 0 means unbound: the module's variable is left as it is. Otherwise a value of 5 with
      // 7 in the store becomes old_value 5 and value 7, so a callback can see the change.
      if (v.token != 0) {
        v.old_value = v.value;
        v.value     = self->var(v.token);
        self->write(var_at, v);
      }
      return v;
    };
    auto run_var_callback = [&](std::uint32_t cb, std::uint32_t var_at, const char* what) {
      // Reads the value from module memory again, because the copies of the elements below were
      // taken before refresh() wrote the new one.
      if (cb == 0) return self->read<double>(var_at + offsetof(MODULE_VAR, value));
      return call(cb, {var_at}, fmt::format("gauge \"{}\": {} {}", gname, what, hex(cb))).st0;
    };
    switch (st.type) {
      case ELEMENT_TYPE_ICON: {
        auto icon = self->read<ELEMENT_ICON>(st.address);
        refresh(st.address + offsetof(ELEMENT_ICON, source_var));
        // Unlike the variable callbacks, this one receives the address of the whole element.
        if (icon.element_callback) {
          st.shown = call(icon.element_callback, {st.address},
                          fmt::format("gauge \"{}\": element callback {}", gname,
                                      hex(icon.element_callback)))
                         .st0;
        } else {
          st.shown = self->read<double>(st.address + offsetof(ELEMENT_ICON, source_var) +
                                        offsetof(MODULE_VAR, value));
        }
        break;
      }
      case ELEMENT_TYPE_SLIDER: {
        auto s             = self->read<ELEMENT_SLIDER>(st.address);
        std::uint32_t x_at = st.address + offsetof(ELEMENT_SLIDER, source_var_x);
        std::uint32_t y_at = st.address + offsetof(ELEMENT_SLIDER, source_var_y);
        // Both axes are emptied first, so an axis without a token has no shown value instead of
        // one from an earlier update.
        st.shown_x.reset();
        st.shown.reset();
        if (s.source_var_x.token != 0) {
          refresh(x_at);
          st.shown_x = run_var_callback(s.update_x_callback, x_at, "slider x callback");
        }
        if (s.source_var_y.token != 0) {
          refresh(y_at);
          st.shown = run_var_callback(s.update_y_callback, y_at, "slider y callback");
        }
        break;
      }
      case ELEMENT_TYPE_NEEDLE: {
        auto n           = self->read<ELEMENT_NEEDLE>(st.address);
        std::uint32_t at = st.address + offsetof(ELEMENT_NEEDLE, source_var);
        // An unbound needle is not skipped as a slider axis is: refresh() does nothing, but the
        // value in memory or the callback still decides what is shown.
        refresh(at);
        st.shown = run_var_callback(n.update_callback, at, "needle callback");
        break;
      }
      default:
        break;
    }
  }
}

void Simulator::Impl::kill_tree(Gauge& g) {
  // An empty list means that no install filled the image field, so there is nothing to reset.
  if (!g.elements_.empty()) {
    self->write<std::uint32_t>(g.root_address() + offsetof(ELEMENT_STATIC_IMAGE, image), 0);
  }
  g.elements_.clear();
}

// --- gauges -------------------------------------------------------------------------------------

Gauge::Gauge(Module& module, std::uint32_t header_address)
    : module_(&module), header_(header_address) {}

// Read from module memory at each use, so changes that the module makes to its header are seen.
GAUGEHDR Gauge::header() const { return module_->simulator().read<GAUGEHDR>(header_); }
std::uint32_t Gauge::version() const { return header().version; }

std::string Gauge::name() const {
  auto h = header();
  if (!module_->contains(h.name, 1)) {
    throw ModuleError(fmt::format("{}: gauge header {} has its name at {}, outside the image",
                                  module_->file().filename().string(), hex(header_), hex(h.name)));
  }
  return module_->simulator().read_string(h.name);
}

std::uint32_t Gauge::root_address() const {
  auto h = header();
  if (!module_->contains(h.element_list, 4)) {
    throw ModuleError(fmt::format("gauge \"{}\": element_list {} lies outside the module image",
                                  name(), hex(h.element_list)));
  }
  // Two steps: the header holds the address of a list, and the first entry of that list is the
  // root's address.
  return module_->simulator().read<std::uint32_t>(h.element_list);
}

PIXPOINT Gauge::background_size() const {
  // Before an install, or after a kill, there is no background and the size is 0 by 0.
  if (elements_.empty()) return {0, 0};
  return {elements_.front().images.front()->width, elements_.front().images.front()->height};
}

void Gauge::set_parameters(std::optional<std::string> text) {
  // Only the version-700 header has a parameters field; for a 610 gauge the write would land
  // beyond its header.
  if (version() != GAUGE_HEADER_VERSION_700) return;
  Simulator& sim   = module_->simulator();
  std::uint32_t at = 0;
  // Without a text the field becomes null; an empty text still gets a record that holds just its
  // terminator.
  if (text) {
    at = sim.impl().alloc(static_cast<std::uint32_t>(text->size() + 1));
    sim.write(at, text->c_str(), text->size() + 1);
  }
  parameters_address_ = at;
  sim.write<std::uint32_t>(header_ + offsetof(GAUGEHDR_V700, parameters), at);
}

namespace {

// Also refuses a null routine, since a module's image starts far above address 0.
std::uint32_t routine_address(const Gauge& g, std::uint32_t value, const char* which) {
  if (!g.module().contains(value, 1)) {
    throw ModuleError(fmt::format("gauge \"{}\": {} routine {} lies outside the module image",
                                  g.name(), which, hex(value)));
  }
  return value;
}

}  // namespace

void Gauge::query() {
  Simulator& sim                            = module_->simulator();
  // Entered before the routine runs, because the routine passes its root to element_list_query and
  // the service looks it up here.
  sim.impl().gauges_by_root[root_address()] = this;
  auto h                                    = header();
  sim.impl().call_as(*this, routine_address(*this, h.query_routine, "query"), {},
                     fmt::format("gauge \"{}\": query routine", name()));
}

void Gauge::install() {
  Simulator& sim                      = module_->simulator();
  auto& impl                          = sim.impl();
  // Entered again, so that install() also works without a query() before it.
  impl.gauges_by_root[root_address()] = this;
  auto h                              = header();
  impl.call_as(*this, routine_address(*this, h.install_routine, "install"), {module_->base()},
               fmt::format("gauge \"{}\": install routine", name()));
  // The elements arrive only if the routine itself called element_list_install; a routine that
  // returns without doing so is caught here.
  if (elements_.empty()) {
    throw ModuleError(
        fmt::format("gauge \"{}\": its install routine did not install its elements", name()));
  }
  // A version-700 gauge can name its click areas in the header. They count as registered at once,
  // without the two mouse_list services, and cover the background's size.
  if (h.version == GAUGE_HEADER_VERSION_700 && h.mouse_rect != 0) {
    PIXPOINT size                  = background_size();
    impl.mouse_lists[h.mouse_rect] = {h.mouse_rect, header_, size, true};
  }
  // Set last, so unload() does not call the kill routine of a gauge whose install failed.
  installed_ = true;
}

void Gauge::initialize() {
  auto h = header();
  module_->simulator().impl().call_as(*this,
                                      routine_address(*this, h.initialize_routine, "initialize"),
                                      {}, fmt::format("gauge \"{}\": initialize routine", name()));
}

void Gauge::update() {
  auto h = header();
  module_->simulator().impl().call_as(*this, routine_address(*this, h.update_routine, "update"), {},
                                      fmt::format("gauge \"{}\": update routine", name()));
}

void Gauge::generate(std::uint32_t phase) {
  auto h = header();
  module_->simulator().impl().call_as(*this, routine_address(*this, h.generate_routine, "generate"),
                                      {phase},
                                      fmt::format("gauge \"{}\": generate routine", name()));
}

void Gauge::draw() {
  auto h = header();
  module_->simulator().impl().call_as(*this, routine_address(*this, h.draw_routine, "draw"), {},
                                      fmt::format("gauge \"{}\": draw routine", name()));
}

// Runs the kill routine while the root is still in the map, since element_list_kill has to find
// it, and then clears what the host holds. If the routine throws, the gauge still counts as
// installed and keeps its lists.
void Gauge::kill() {
  auto& impl = module_->simulator().impl();
  auto h     = header();
  impl.call_as(*this, routine_address(*this, h.kill_routine, "kill"), {},
               fmt::format("gauge \"{}\": kill routine", name()));
  if (h.version == GAUGE_HEADER_VERSION_700 && h.mouse_rect != 0)
    impl.mouse_lists.erase(h.mouse_rect);
  // A list the gauge failed to unregister goes with it.
  std::erase_if(impl.mouse_lists, [&](const auto& e) { return e.second.header == header_; });
  impl.gauges_by_root.erase(root_address());
  installed_ = false;
}

// The order matters: initialize() and the routines of frame() expect the elements that install()
// brings in.
void Gauge::place() {
  query();
  install();
  initialize();
}

void Gauge::frame() {
  update();
  generate(0);
  draw();
}

std::vector<std::uint32_t> Gauge::mouse_lists() const {
  std::vector<std::uint32_t> lists;
  // Lists are told apart by their owner's header address, and include those installed but not yet
  // registered.
  for (const auto& [address, list] : module_->simulator().impl().mouse_lists) {
    if (list.header == header_) lists.push_back(address);
  }
  return lists;
}

// Returns the entries with the end record as the last one. Each entry is checked against the image
// before it is read, so a list without an end stops at the image's edge or at kMaxMouseRects.
std::vector<MOUSERECT> Gauge::read_mouse_list(std::uint32_t address) const {
  std::vector<MOUSERECT> out;
  for (std::size_t k = 0;; ++k) {
    if (k >= kMaxMouseRects) {
      throw ModuleError(
          fmt::format("gauge \"{}\": mouse-area list {} has no end record within {} entries",
                      name(), hex(address), kMaxMouseRects));
    }
    std::uint32_t at = address + static_cast<std::uint32_t>(k * sizeof(MOUSERECT));
    if (!module_->contains(at, sizeof(MOUSERECT))) {
      throw ModuleError(fmt::format("gauge \"{}\": mouse-area list {} runs out of the module image",
                                    name(), hex(address)));
    }
    out.push_back(module_->simulator().read<MOUSERECT>(at));
    if (out.back().rect_type == MOUSE_RECT_EOL) return out;
  }
}

// Finds the first area under the point that takes one of the given flags and runs its function.
// Lists are tried in order of address and areas in list order; a hit on an area without a function
// ends the search with no result.
std::optional<std::uint32_t> Gauge::click(int x, int y, std::uint32_t flags) {
  Simulator& sim = module_->simulator();
  auto& impl     = sim.impl();
  for (auto& [address, list] : impl.mouse_lists) {
    if (list.header != header_ || !list.registered) continue;
    for (const MOUSERECT& r : read_mouse_list(address)) {
      if (r.rect_type != MOUSE_RECT_CHILD || !(r.mouse_flags & flags)) continue;
      const PIXBOX& b = r.relative_box;
      // The right and bottom edges are outside: a box at x 10 with width 30 takes 10 to 39. The
      // 64-bit sums keep a large box from overflowing.
      if (x < b.x || y < b.y || x >= static_cast<std::int64_t>(b.x) + b.size_x ||
          y >= static_cast<std::int64_t>(b.y) + b.size_y) {
        continue;
      }
      if (!r.mouse_function) return std::nullopt;
      if (!module_->contains(r.mouse_function, 1)) {
        throw ModuleError(
            fmt::format("gauge \"{}\": mouse function {} lies outside the module image", name(),
                        hex(r.mouse_function)));
      }
      std::uint32_t point = impl.alloc(sizeof(PIXPOINT));
      // The function gets the point relative to the area: a click at (12, 25) in a box at (10, 20)
      // is passed as (2, 5).
      sim.write(point, PIXPOINT{x - b.x, y - b.y});
      // Nothing in mouse_lists is touched after this call, so the function may unregister the very
      // list being searched.
      auto result = impl.call_as(
          *this, r.mouse_function, {point, flags},
          fmt::format("gauge \"{}\": mouse function {}", name(), hex(r.mouse_function)));
      impl.heap_next = point;  // the click point is not kept
      return result.eax;
    }
  }
  return std::nullopt;
}

// --- modules ------------------------------------------------------------------------------------

Module::Module(Simulator& sim, std::filesystem::path file) : sim_(&sim), file_(std::move(file)) {}

Module::~Module() {
  // A base of 0 means that load() failed before it gave the module an address, so there is nothing
  // to unmap.
  if (base_ != 0 && sim_->impl_) uc_mem_unmap(sim_->impl_->uc, base_, image_size_);
}

Gauge& Module::gauge(const std::string& name) {
  std::string names;
  for (auto& g : gauges_) {
    if (g.name() == name) return g;
    names += (names.empty() ? "\"" : ", \"") + g.name() + "\"";
  }
  throw ModuleError(fmt::format("{}: no gauge named \"{}\"; the module has {}",
                                file_.filename().string(), name,
                                names.empty() ? "no gauges" : names));
}

const Bitmap& Module::bitmap(std::uint32_t id) const {
  if (auto it = bitmaps_.find(id); it != bitmaps_.end()) return it->second;
  // Tells a bitmap that is present but could not be parsed from one that is absent, so the message
  // can give the parser's reason.
  if (auto it = bad_bitmaps_.find(id); it != bad_bitmaps_.end()) {
    throw ModuleError(fmt::format("{}: bitmap {:#x} is unreadable: it {}",
                                  file_.filename().string(), id, it->second));
  }
  throw ModuleError(fmt::format("{}: has no bitmap resource {:#x}", file_.filename().string(), id));
}

std::vector<std::uint32_t> Module::bitmap_ids() const {
  std::vector<std::uint32_t> ids;
  for (auto& [id, b] : bitmaps_) ids.push_back(id);
  for (auto& [id, e] : bad_bitmaps_) ids.push_back(id);
  // The ids come from two tables, so they have to be put in order together.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::uint32_t> Module::next_bitmap_id(std::uint32_t after) const {
  // Looks at most kMaxIconImages ids ahead. An unreadable bitmap counts as present: it then fails
  // in bitmap(), where skipping it would give the icon the wrong images without notice.
  for (std::uint32_t id = after + 1; id <= after + kMaxIconImages; ++id) {
    if (bitmaps_.count(id) || bad_bitmaps_.count(id)) return id;
  }
  return std::nullopt;
}

bool Module::contains(std::uint32_t address, std::size_t size) const {
  // The end is computed in 64 bits so that it cannot wrap. With base 0x10000000 and size 0x5000, 4
  // bytes at 0x10004ffc fit exactly, while 4 bytes at 0x10004ffe do not.
  return address >= base_ && static_cast<std::uint64_t>(address) + size <=
                                 static_cast<std::uint64_t>(base_) + image_size_;
}

}  // namespace host
