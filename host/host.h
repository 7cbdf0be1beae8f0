// The simulator's side of the panel system: loads gauge modules, offers the panel services
// and drives the gauges as the simulator does.
//
// Modules are 32-bit Windows code. The host maps each module image into the address space of
// an x86 processor emulator, applies its relocations, and runs its routines, callbacks and
// mouse functions there; the services are host functions reached through the services table
// that the host stores into the module's ImportTable. The host never dereferences a module's
// address itself: every read and write goes through the checked accessors below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bitmap.h"
#include "gauges.h"
#include "pe.h"

namespace host {

// A module or its records are not what the host expects (a malformed or foreign module, or a
// missing resource). The message names the module and what was expected, on one line.
class ModuleError : public std::runtime_error {
 public:
  explicit ModuleError(std::string_view what) : std::runtime_error(one_line(what)) {}
};

// Code of a module faulted: an access violation, an invalid instruction, a runaway loop. The
// message, one line, names the gauge, the routine or callback, the fault, and the innermost
// frame in the author's code; the backtrace, one line a frame from the faulting instruction out
// to the host's call, comes apart (empty when the fault is not in module code).
class ModuleFault : public ModuleError {
 public:
  explicit ModuleFault(std::string_view what, std::vector<std::string> backtrace = {})
      : ModuleError(what), backtrace_(std::move(backtrace)) {}
  const std::vector<std::string>& backtrace() const { return backtrace_; }

 private:
  std::vector<std::string> backtrace_;
};

struct KeyEvent {
  std::uint32_t id;
  std::uint32_t value;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// A line a module's code wrote with the kit's gauge_log (gauge_log.h), which the host reads from
// the module's log buffer after each call into it.
struct LogLine {
  std::string module;       // the module file's name
  std::string gauge;        // the gauge whose code ran; empty for the module's own routines
  std::uint64_t frame = 0;  // that gauge's frames begun when it logged the line
  std::string text;         // one line, control characters shown as \xNN
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// One call of a service by a module, as the host received it.
struct ServiceCall {
  std::string service;              // "element_list_install", ... or "unsupported slot 40"
  std::vector<std::uint32_t> args;  // raw 32-bit arguments, in order
};

class Module;
class Gauge;
class Symbols;

// What the host gathers while module code runs. Nothing is gathered unless asked for, and then the
// processor runs no hook for it. Counts are of x86 instructions of module code, exact: the same
// module and inputs give the same counts on any machine.
struct Measuring {
  bool instructions = false;  // instructions run
  bool addresses    = false;  // how often each instruction of each module ran
  bool stacks       = false;  // the call stacks they ran in (folded_stacks)
  bool x87_invalid  = false;  // a NaN or out-of-range value converted to an integer faults
  // With x87_invalid: such a conversion is noted (Simulator::take_noted) and the code goes on
  // with the integer indefinite (0x80000000), as the simulator's masked x87 does.
  bool x87_goes_on = false;
  bool branches    = false;  // how often each conditional jump of each module was taken
  // How often each address of module code ran, since the last take_address_hits: code measured
  // a piece at a time (a live panel's gauges, one after another).
  bool address_hits = false;
  bool any() const {
    return instructions || addresses || stacks || x87_invalid || branches || address_hits;
  }
};

// Bounds on what the host reads of a module's lists and tables.
inline constexpr std::size_t kMaxGauges          = 64;
inline constexpr std::size_t kMaxChildren        = 64;
inline constexpr std::size_t kMaxFailureRecords  = 64;
inline constexpr std::size_t kMaxMouseRects      = 256;
inline constexpr std::size_t kMaxNonlinearity    = 64;
inline constexpr std::size_t kMaxNameLength      = 256;
inline constexpr std::size_t kMaxIconImages      = 16;
inline constexpr std::size_t kMaxLookedUpTokens  = 256;         // tokens kept per gauge
inline constexpr std::uint64_t kInstructionLimit = 10'000'000;  // per call into a module
inline constexpr std::size_t kMaxLoggedLines     = 10'000;      // kept by Simulator::logged

// Bounds on what the host accepts of a module file, each checked before the host allocates or
// loops for it. The largest module built here is under 200 KB; these leave ample room.
inline constexpr std::size_t kMaxModuleFileSize = 16u << 20;  // the file itself
inline constexpr std::uint32_t kMaxImageSize    = 16u << 20;  // SizeOfImage: one module's span
inline constexpr std::size_t kMaxSections       = 96;
inline constexpr std::size_t kMaxExports        = 4096;  // functions and names, each
inline constexpr std::size_t kMaxImports        = 256;   // import descriptors
inline constexpr std::size_t kMaxResources      = 4096;  // resources, and entries of a directory
inline constexpr std::size_t kMaxResourceDirectories = 1024;       // each reached once: no loops
inline constexpr std::uint32_t kMaxResourceSize      = 4u << 20;   // one resource's data
inline constexpr std::uint64_t kMaxResourceBytes     = 16u << 20;  // all resources' data
// A bitmap's bound, kMaxBitmapSide, is in bitmap.h with the one bitmap reader.

// One host: one emulated address space, one services table, one variable store and event log.
// Calls into modules come one at a time, as the modules require.
class Simulator {
 public:
  Simulator();
  ~Simulator();
  Simulator(const Simulator&)            = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Loads a module file: maps and relocates it, calls its entry point, stores the services
  // table into ImportTable and calls module_init. Throws ModuleError naming the file.
  Module& load(const std::filesystem::path& file);
  // The same for a file already read; `file` names it in messages.
  Module& load(const std::filesystem::path& file, std::vector<std::uint8_t> bytes);
  // Unloads a module as the simulator does: kills each of its gauges still installed, calls
  // module_deinit, then the entry point's detach, where the kit's runtime calls the atexit
  // functions and destroys the static objects, the last made first. A fault there throws
  // ModuleFault as in any call, and the calls after it are not made. Either way the module is
  // unloaded, and a second unload does nothing. It stays in the host until the host ends, its
  // memory and what was measured of it readable (coverage, profiles and the heap as the unloading
  // left it).
  void unload(Module& module);

  // The variable store, by token. An unset variable reads 0.
  void set_var(std::uint32_t token, double value);
  double var(std::uint32_t token) const;

  // Starts, changes or stops measuring (between calls into modules).
  void measure(const Measuring& what);
  const Measuring& measuring() const;
  // Instructions of module code run while measuring.
  std::uint64_t instructions() const;
  // With stacks measured: each call stack and the instructions run at its top, as flame-graph
  // tools read them ("site;function;function"). Sites name the gauge and routine.
  std::vector<std::pair<std::string, std::uint64_t>> folded_stacks() const;
  // With x87_goes_on: the invalid conversions met since the last call, one per instruction, each
  // reported as the fault it would otherwise be; the list is emptied.
  std::vector<ModuleFault> take_noted();
  // With address_hits: how often each address of module code ran since the last call; emptied.
  std::unordered_map<std::uint32_t, std::uint64_t> take_address_hits();

  // Instructions one call into a module may run before it is stopped as a runaway.
  std::uint64_t instruction_limit = kInstructionLimit;

  // Every key event sent, in order.
  const std::vector<KeyEvent>& events() const { return events_; }
  void clear_events() { events_.clear(); }
  // Called for each event as it is sent (after it is logged), to let a stand-in answer it.
  std::function<void(const KeyEvent&)> on_event;

  // The lines modules logged, in order; the oldest go when more than kMaxLoggedLines are kept.
  const std::vector<LogLine>& logged() const { return logged_; }
  void clear_logged() { logged_.clear(); }
  // Called for each line as it is logged.
  std::function<void(const LogLine&)> on_log;

  // Every service call received, in order, when tracing is on.
  bool tracing = false;
  const std::vector<ServiceCall>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  // Byte offsets of the unsupported table slots that a module called through.
  const std::vector<std::uint32_t>& unsupported_calls() const { return unsupported_; }

  // Checked access to emulated memory; throws ModuleError outside mapped memory.
  void read(std::uint32_t address, void* out, std::size_t size) const;
  void write(std::uint32_t address, const void* data, std::size_t size);
  template <class T>
  T read(std::uint32_t address) const {
    T value;
    read(address, &value, sizeof value);
    return value;
  }
  template <class T>
  void write(std::uint32_t address, const T& value) {
    write(address, &value, sizeof value);
  }
  template <class T>
  std::vector<T> read_array(std::uint32_t address, std::size_t count) const {
    std::vector<T> items(count);
    if (count) read(address, items.data(), count * sizeof(T));
    return items;
  }
  std::string read_string(std::uint32_t address, std::size_t max = kMaxNameLength) const;

  // Address of the host's services table in emulated memory.
  std::uint32_t panels_address() const;

  // The host's inside, opaque here (impl.h).
  struct Impl;

 private:
  friend class Module;
  friend class Gauge;
  std::unique_ptr<Impl> impl_;
  std::vector<KeyEvent> events_;
  std::vector<LogLine> logged_;
  std::vector<ServiceCall> trace_;
  std::vector<std::uint32_t> unsupported_;
};

// What the host keeps of one element while its gauge is installed.
struct ElementState {
  std::uint32_t address = 0;  // the element record in the module
  std::uint32_t type    = 0;
  std::vector<const Bitmap*> images;      // icons: every image; others: the one image
  std::optional<double> shown_x;          // sliders: horizontal value shown
  std::optional<double> shown;            // the value shown (vertical value for sliders)
  std::uint32_t image_record = 0;         // static images: the host image record stored in `image`
  std::vector<NONLINEARITY> calibration;  // needles: the calibration table, checked at install
};

// What the host knows of element records, for every reader of them: the drawing, inspect,
// check and the live panel take these facts from here.
inline constexpr std::uint32_t kKnownImageFlags =
    IMAGE_USE_TRANSPARENCY | IMAGE_USE_ERASE | IMAGE_USE_BRIGHT;
// "static image", "needle", "slider" or "icon"; nullptr for a type the host does not know.
const char* element_type_name(std::uint32_t type);
// The size of an element record of `type` in a gauge whose header is `version`; 0 for a type the
// host does not know.
std::size_t element_record_size(std::uint32_t type, std::uint32_t version);
// What is wrong with a needle's calibration table, by the one rule the host installs it by: at
// most kMaxNonlinearity points, all inside the module image. A needle without a table has none.
enum class CalibrationFault { none, too_many_points, outside_image };
CalibrationFault calibration_fault(const Module& module, const ELEMENT_NEEDLE& needle);
// A variable an element binds: an icon's or a needle's source_var, a slider's x and y.
struct BoundVariable {
  std::uint32_t token = 0;
  bool x_axis         = false;  // a slider's horizontal variable
};
// The variables the element binds, unbound ones (token 0) left out.
std::vector<BoundVariable> bound_variables(const Simulator& sim, const ElementState& element);

// "FILE: no gauge named "NAME"; the module has "A", "B"": the one message for a gauge a module
// does not hold, from the host and the bench alike.
std::string no_gauge_named(const std::string& file, const std::string& name,
                           const std::vector<std::string>& names);

// One gauge of a loaded module.
class Gauge {
 public:
  Gauge(Module& module, std::uint32_t header_address);

  Module& module() const { return *module_; }
  std::uint32_t header_address() const { return header_; }
  std::uint32_t version() const;
  std::string name() const;
  GAUGEHDR header() const;  // as it stands in the module now
  std::uint32_t root_address() const;

  // The parameter text stored into a version-700 header before the routines run; ignored for
  // version 610. nullopt leaves `parameters` null.
  void set_parameters(std::optional<std::string> text);

  // The seven routines, called as the simulator calls them.
  void query();
  void install();
  void initialize();
  void update();
  void generate(std::uint32_t phase);
  void draw();
  void kill();

  // query, install, initialize.
  void place();
  // update, generate(0), draw.
  void frame();
  // The frames begun so far.
  std::uint64_t frames() const { return frames_; }
  bool installed() const { return installed_; }

  // A single left click at a point of the background. Returns the mouse function's result, or
  // nullopt when no registered area of this gauge covers the point.
  std::optional<std::uint32_t> click(int x, int y, std::uint32_t flags = MOUSE_LEFTSINGLE);

  // The click-area lists installed for this gauge, its header's own (version 700) included.
  std::vector<std::uint32_t> mouse_lists() const;
  // A click-area list up to its end record; throws ModuleError when the list runs out of the
  // module image or has no end within kMaxMouseRects entries.
  std::vector<MOUSERECT> read_mouse_list(std::uint32_t address) const;
  // Every click area (child record) of those lists, in order; throws as read_mouse_list.
  std::vector<MOUSERECT> click_areas() const;

  // The host's state of each element, root first, then the children in order.
  const std::vector<ElementState>& elements() const { return elements_; }
  // The loaded background size.
  PIXPOINT background_size() const;

  // The variable tokens this gauge has asked for through lookup_var while its routines,
  // callbacks or mouse functions ran, in token order; the first kMaxLookedUpTokens are kept.
  const std::set<std::uint32_t>& looked_up_tokens() const { return looked_up_; }

 private:
  friend class Simulator;
  friend struct Simulator::Impl;
  Module* module_;
  std::uint32_t header_;
  bool installed_ = false;
  std::vector<ElementState> elements_;
  std::uint32_t parameters_address_ = 0;
  std::set<std::uint32_t> looked_up_;
  std::uint64_t frames_ = 0;
};

// A loaded module.
class Module {
 public:
  Module(Simulator& sim, std::filesystem::path file);
  ~Module();

  Simulator& simulator() const { return *sim_; }
  const std::filesystem::path& file() const { return file_; }
  std::uint32_t base() const { return base_; }
  std::uint32_t image_size() const { return image_size_; }
  std::uint32_t linkage_address() const { return linkage_; }
  std::uint32_t import_table_address() const { return import_table_; }

  // The module's gauges: Linkage's header list up to its first null.
  std::vector<Gauge>& gauges() { return gauges_; }
  // The gauge of that name; throws ModuleError listing the names there are.
  Gauge& gauge(const std::string& name);

  // The module's bitmap resource; throws ModuleError naming the identifier when absent or
  // unreadable.
  const Bitmap& bitmap(std::uint32_t id) const;
  std::vector<std::uint32_t> bitmap_ids() const;
  // The first bitmap identifier present after `after`, within kMaxIconImages identifiers.
  std::optional<std::uint32_t> next_bitmap_id(std::uint32_t after) const;

  // True when [address, address + size) lies inside this module's loaded image.
  bool contains(std::uint32_t address, std::size_t size) const;

  // The raw file, for readers of its resources (version information).
  const std::vector<std::uint8_t>& file_bytes() const { return bytes_; }

  // The module's debug information, FILE.debug beside the file, read on first use; null when
  // there is none or it cannot be used, and then symbols_problem() says why (empty: no file).
  const Symbols* symbols() const;
  const std::string& symbols_problem() const;
  // The address as fault reports name it: "0x10001025 in clamp_reading (probe.cpp:17)", or the
  // address alone where no debug information covers it.
  std::string where(std::uint32_t address) const;
  // The address of gauge_log's buffer in the module (gauge_log.h); 0 when it has none.
  std::uint32_t log_buffer() const { return log_buffer_; }
  // The sanitizers the module was built with (sanitizer.h: kAddress, kUndefined); 0 for none.
  // The bench keeps the shadow memory of such a module and reports what they find; the
  // simulator cannot run it.
  std::uint32_t sanitizers() const { return sanitizers_; }

  // Whether Simulator::unload has unloaded it.
  bool unloaded() const { return unloaded_; }

  // While addresses are measured: how often the instruction at each RVA ran.
  const std::vector<std::uint64_t>& hits() const { return hits_; }
  // While branches are measured: how often the conditional jump at each RVA jumped (the rest of
  // its hits fell through).
  const std::vector<std::uint64_t>& taken() const { return taken_; }
  // The bytes the kit's runtime heap has in use, from the module's export gauge_heap_in_use;
  // nullopt for a module without that heap. Its instructions are not measured.
  std::optional<std::uint32_t> heap_in_use();

 private:
  friend class Simulator;
  friend struct Simulator::Impl;
  std::vector<std::uint64_t> hits_;
  std::vector<std::uint64_t> taken_;
  std::vector<std::uint8_t> kinds_;  // each RVA's instruction kind, as measuring needs it
  std::uint32_t heap_in_use_ = 0;    // the export's address; 0 when there is none
  Simulator* sim_;
  std::filesystem::path file_;
  std::vector<std::uint8_t> bytes_;
  std::uint32_t base_           = 0;
  std::uint32_t image_size_     = 0;
  std::uint32_t log_buffer_     = 0;  // gauge_log's buffer in the module, when it has one
  std::uint32_t sanitizers_     = 0;
  std::uint32_t sanitizer_note_ = 0;  // the runtime's note function, when sanitized
  std::uint32_t linkage_        = 0;
  std::uint32_t import_table_   = 0;
  std::uint32_t entry_          = 0;  // DllMain or the runtime's start; 0 when there is none
  bool unloaded_                = false;
  std::vector<Gauge> gauges_;
  std::map<std::uint32_t, Bitmap> bitmaps_;
  std::map<std::uint32_t, std::string> bad_bitmaps_;  // identifier to what is wrong with it
  mutable std::shared_ptr<const Symbols> symbols_;
  mutable std::optional<std::string> symbols_problem_;  // set once the file has been looked for
};

}  // namespace host
