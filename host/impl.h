// The host's inside, shared by its source files and by nothing else: the layout of the emulated
// address space, the services table and the state of one Simulator.
#pragma once

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "debug_info.h"
#include "host.h"

namespace host {

// The emulated address space. The host's code (the stubs and return addresses) and its services
// table are read-only to modules; the records the host hands a gauge and the stack are writable
// and not executable. Below the stack lies an unmapped guard, so a stack that runs out faults
// instead of running into the host's records.
inline constexpr std::uint32_t kThunkBase  = 0x00100000;  // one stub byte per services slot
inline constexpr std::uint32_t kReturnBase = 0x00101000;  // return addresses of host calls
inline constexpr std::uint32_t kPanelsBase = 0x00102000;  // the services table
inline constexpr std::uint32_t kHeapBase   = 0x00103000;  // host records: images, texts, points
inline constexpr std::uint32_t kHostEnd    = 0x00200000;
inline constexpr std::uint32_t kStackBase  = 0x00210000;  // the guard is kHostEnd to here
inline constexpr std::uint32_t kStackTop   = 0x00310000;
inline constexpr std::uint32_t kModuleBase =
    0x10000000;  // modules at kModuleBase + k * kModuleSpan
inline constexpr std::uint32_t kModuleSpan = 0x01000000;
// Calls into module code nest at most this deep (a routine calls a service that calls a
// callback, ...). The emulator library starts at most 64 nested runs and crashes on the 64th.
inline constexpr std::size_t kMaxDepth = 32;
// DllMain's reason argument.
inline constexpr std::uint32_t kProcessDetach = 0;
inline constexpr std::uint32_t kProcessAttach = 1;
// The emulator's own end address, which nothing reaches: a call ends at the hlt instruction at
// its return address. (The emulator translates the code at its end address afresh on every
// call and keeps each translation, about 250 bytes a call, so a long run would grow without
// bound; a hook that stops the emulator at the return address instead also stops the calling
// code when calls nest.)
inline constexpr std::uint32_t kUnreachedEnd = 0xfffff000;

inline std::string hex(std::uint32_t v) { return fmt::format("{:#010x}", v); }

// One service of the table: its byte offset, its name, how many 32-bit arguments it takes, and
// the host function that answers it.
struct Service {
  std::uint32_t offset;
  const char* name;
  int arg_count;
  void (*handler)(Simulator::Impl& impl, const Service& service,
                  const std::vector<std::uint32_t>& args);
};

// A registered or installed click-area list.
struct MouseList {
  std::uint32_t address = 0;
  std::uint32_t header  = 0;
  PIXPOINT size{};
  bool registered = false;
};

class Debugger;

// Signals as gdb numbers them, for faults reported to a debugger.
inline constexpr int kSignalIll  = 4;
inline constexpr int kSignalTrap = 5;
inline constexpr int kSignalFpe  = 8;
inline constexpr int kSignalSegv = 11;
inline constexpr int kSignalXcpu = 24;

struct Simulator::Impl {
  Simulator* self   = nullptr;
  uc_engine* uc     = nullptr;
  uc_context* clean = nullptr;
  std::vector<uc_hook> hooks;  // this host's, taken off its engine when the host ends
  std::map<std::uint32_t, double> vars;
  std::vector<std::unique_ptr<Module>> modules;
  // Each loaded module's memory (module.cpp), by its base: the emulator maps it, the host owns it.
  std::map<std::uint32_t, std::uint8_t*> module_memory;
  std::map<std::uint32_t, Gauge*> gauges_by_root;
  std::map<std::uint32_t, MouseList> mouse_lists;
  std::uint32_t heap_next = kHeapBase;
  std::size_t depth       = 0;
  std::exception_ptr pending;
  std::string fault;             // what the memory or exception hook saw
  int fault_signal   = 0;        // and the signal it stands for, in gdb's numbering
  Debugger* debugger = nullptr;  // the debugger this host reports to, if any
  std::string current_site;
  // Gauges whose element trees are being updated: their callbacks may not install or kill the
  // tree under the update.
  std::vector<const Gauge*> updating;
  Gauge* running = nullptr;  // the gauge whose code runs now, if any
  // measure.cpp: what is measured and the counts; null until measuring is first asked for.
  struct Measure;
  struct DropMeasure {
    void operator()(Measure* m) const;
  };
  std::unique_ptr<Measure, DropMeasure> measure;
  bool measuring_calls() const;           // whether the measuring hook is in place
  std::optional<std::uint32_t> fault_at;  // where the fault the hooks saw lies, when not at eip
  // Invalid conversions noted and gone on from (Measuring::x87_goes_on), with their addresses.
  std::vector<std::pair<std::uint32_t, ModuleFault>> noted;

  // Marks `g` as the gauge whose code runs until the guard ends.
  struct Running {
    Impl& impl;
    Gauge* outer;
    Running(Impl& i, Gauge& g) : impl(i), outer(i.running) { impl.running = &g; }
    ~Running() { impl.running = outer; }
    Running(const Running&)            = delete;
    Running& operator=(const Running&) = delete;
  };

  // emulator.cpp: the processor and calls into module code.
  void check(uc_err err, const char* what);
  std::uint32_t alloc(std::uint32_t size);
  std::uint32_t reg(int id);
  // A code address as fault reports name it, with its function and line where known.
  std::string where(std::uint32_t address) const;
  void set_reg(int id, std::uint32_t v);
  double st0();
  // backtrace.cpp: the frames of module code from the current instruction out to the host's
  // call, one line each ("#2 compute (readout.cpp:96) at 0x10001234"), and the place a fault
  // report names: the innermost frame in the author's code, not in the kit's runtime or the C++
  // library's headers ("0x10001234 in compute (readout.cpp:96)").
  struct Trace {
    std::vector<std::string> frames;
    std::string place;
    std::optional<SourcePlace> innermost;  // the innermost frame's place, when known
    std::optional<SourcePlace> authors;    // the one the report names
  };
  Trace trace();
  // The same in two steps: the return addresses from the current instruction out (kept, for a
  // heap block's allocation), then named; `from_authors` drops the frames before the author's
  // innermost one (the sanitizer runtime's, which only report).
  struct Stack {
    std::vector<std::uint32_t> pcs;
    std::string end;  // the line after the last frame: what ended the walk
  };
  Stack unwind();
  Trace trace(const Stack& stack, bool from_authors);
  // The message of the kit's runtime when it stopped the gauge at `eip` (heap exhausted, pure
  // virtual call): ud2, then the tag "GAUGE", with the message's address in eax. Empty for any
  // other fault.
  std::string runtime_stop(std::uint32_t eip);

  // The lines each module logged (gauge_log) since the last call, handed to the Simulator and
  // the module's buffer emptied.
  void drain_logs();

  struct CallResult {
    std::uint32_t eax;
    double st0;
  };
  // Calls a stdcall routine of a module with 32-bit arguments. `site` names the gauge and the
  // routine for fault reports.
  CallResult call(std::uint32_t fn, std::initializer_list<std::uint32_t> args,
                  const std::string& site);
  // The same for a routine, callback or mouse function of gauge `g`.
  CallResult call_as(Gauge& g, std::uint32_t fn, std::initializer_list<std::uint32_t> args,
                     const std::string& site) {
    Running running_gauge(*this, g);
    return call(fn, args, site);
  }

  // measure.cpp: a call into module code, as measuring sees it: a node of the call tree while
  // it runs, the caller's node again once it returns.
  struct MeasuredCall {
    Impl& impl;
    std::size_t node = 0, depth = 0;
    std::uint8_t prev_kind  = 0;
    std::uint32_t prev_next = 0;
    MeasuredCall(Impl& i, std::uint32_t fn, std::uint32_t esp, const std::string& site);
    ~MeasuredCall();
  };
  // The module list changed: measuring looks modules up afresh.
  void forget_modules();

  // sanitizer.cpp: modules built with the sanitizers (sanitizer.h). Their shadow memory, their
  // heap blocks with the stacks that allocated and freed them, their globals; null until such
  // a module is loaded.
  struct Sanitizers;
  struct DropSanitizers {
    void operator()(Sanitizers* s) const;
  };
  std::unique_ptr<Sanitizers, DropSanitizers> sanitizers;
  // A sanitizer's finding, traced where it was found (in the runtime's note), for the call's
  // report.
  std::optional<Trace> finding;
  // Maps the shadow of a sanitized module and watches its runtime's note; before its entry point.
  void sanitize(Module& m);
  // Whether [begin, begin + size) overlaps shadow memory (no module may be loaded there).
  bool shadowed(std::uint32_t begin, std::uint32_t size) const;
  // The blocks a sanitized module still has at its unload, as LeakSanitizer reports them: the
  // report's line and its lines of blocks and stacks; nullopt when there are none.
  std::optional<std::pair<std::string, std::vector<std::string>>> leaks(Module& m);
  // The module is gone: its shadow and its watch go.
  void unsanitize(std::uint32_t base);
  // After a call that stopped half way: the stack's shadow is cleared, as its functions did not
  // return to clear it.
  void clear_stack_shadow();
  // A call of `fn` stopped half way: the sanitized module it lies in reports no leaks at its
  // unload, as the stop cut short the code that would have freed its blocks (AddressSanitizer
  // ends the program at its first report, before any leak is looked for).
  void cut_short(std::uint32_t fn);
  // The runtime's note at `address` was called.
  void on_note(std::uint32_t address);

  // services.cpp: the services table.
  Gauge& gauge_of_root(std::uint32_t root, const char* service);
  void service(const Service& s, const std::vector<std::uint32_t>& a);
  // A module called through the services table slot at `offset`.
  void on_thunk(std::uint32_t offset);
  // A key event: logged, then offered to on_event.
  void send_event(const KeyEvent& e);
  // A token the running gauge looked up.
  void note_lookup(std::uint32_t token);

  // elements.cpp: the element tree of an installed gauge.
  void install_tree(Gauge& g);
  void update_tree(Gauge& g);
  void kill_tree(Gauge& g);
};

// Takes an engine for a new host: a spare one made as new, or a new one (engines.cpp).
void take_engine(Simulator::Impl& i);
// Keeps the engine of an ending host for the next, or closes it (engines.cpp).
void give_back_engine(Simulator::Impl& i);
// Adds the hooks that meet the services' stubs, faults and the debugger's stops (faults.cpp).
void install_hooks(Simulator::Impl& i);

}  // namespace host
