// The emulator's engines: a new host takes one with the host's own memory mapped (the stubs, the
// return addresses, the services table, the host's records and the stack), a spare one kept from
// a host that ended where there is one, and gives it back when it ends.
#include <mutex>
#include <vector>

#include "impl.h"

namespace host {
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

}  // namespace

void take_engine(Simulator::Impl& i) {
  if (!take_spare_engine(i)) open_engine(i);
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

}  // namespace host
