// The one model of a window's placed gauges, behind panel, run and serve: each placement its
// own instance, from its own load of its module; the same checks of every line; and one policy.
// A gauge that cannot be had (a missing module, an unknown gauge, a module that does not load,
// a fault) is marked with its one-line error and the rest run; a line that cannot be read stops
// the command (UsageError).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/modules.h"
#include "core/panel_config.h"
#include "host.h"

namespace bench {

// Rounds to the nearest whole pixel, halves towards positive infinity: floor(v + 0.5).
int round_pixel(double v);

// The size a gauge of background size `background` takes when placed with `width` and
// `height` (either absent): a width alone keeps the aspect ratio, rounded by round_pixel and
// at least 1; neither keeps the background size.
PIXPOINT placed_size(PIXPOINT background, std::optional<int> width, std::optional<int> height);

// The pixel of `from` pixels under pixel `i` of the same span scaled to `to` pixels, by nearest
// sampling of pixel centres: floor((i + 0.5) * from / to), without rounding error.
int sample_pixel(int i, int from, int to);

// The point of the gauge's background under a point of the gauge placed at `size`: the
// same sampling as the picture is drawn with, so a click lands on what is drawn there.
PIXPOINT to_background_point(PIXPOINT placed_point, PIXPOINT background, PIXPOINT size);

// One placed gauge.
struct Placement {
  PanelGauge line;                     // as written
  std::string where;                   // "FILE:LINE", for messages
  std::filesystem::path module;        // the module file, once found
  host::Gauge* gauge = nullptr;        // its own instance, once had
  PIXPOINT size{};                     // its size on the window
  std::string fault;                   // "WHERE: what went wrong", once it cannot be had or faulted
  std::vector<std::string> backtrace;  // a fault in module code: its frames, one line each
  // Instructions of its frames, while the host counts them.
  struct FrameCost {
    std::uint64_t frames = 0, instructions = 0, largest = 0;
    std::uint64_t average() const { return frames ? instructions / frames : 0; }
  } cost;
  // Whether it runs and is drawn.
  bool live() const { return fault.empty() && gauge != nullptr && gauge->installed(); }
};

// The loads of modules in one host, so that each placement of a gauge gets its own instance.
class Instances {
 public:
  explicit Instances(host::Simulator& sim) : sim_(sim) {}
  host::Simulator& simulator() const { return sim_; }
  // Takes a module this host has loaded already (from its bytes, or changed in memory since) as
  // a load of its file, so that placements of its file take its gauges first.
  void adopt(host::Module& module);
  // The gauge of that module not placed yet: from a load where it is free, else a further load.
  host::Gauge& free_gauge(const std::filesystem::path& file, const Target& target);
  // Every module loaded, in loading order.
  const std::vector<host::Module*>& modules() const { return order_; }

 private:
  host::Simulator& sim_;
  std::map<std::filesystem::path, std::vector<host::Module*>> loads_;
  std::vector<host::Module*> order_;
  std::set<const host::Gauge*> taken_;
};

// Places the line's gauge: finds its module, takes a free instance, checks the line against the
// gauge, sets its parameter text and places it. A gauge that cannot be had comes back with its
// fault set and printed on stderr. Throws UsageError for a size that is not a whole pixel size
// for a gauge that takes no parameter text.
Placement place_gauge(Instances& instances, const PanelGauge& line, const std::string& where,
                      const ModuleSearch& search);

// One frame of a placement that runs; a fault is recorded and printed. False when it faulted.
bool frame_placement(Placement& placement);

// A fault as the bench reports it: its one-line error, and for a fault in module code its
// frames, one line each.
struct Fault {
  std::string what;
  std::vector<std::string> backtrace;
};
// Prints it on stderr: "gaugebench: WHAT", then each frame on a line of its own, indented.
void print_fault(const Fault& fault);

// Unloads modules as the simulator does when it closes a panel, the last loaded first
// (Simulator::unload: each gauge still installed killed, module_deinit, then the entry point's
// detach, which destroys the module's static objects). Returns the faults met, printing nothing;
// the other modules are unloaded regardless.
std::vector<Fault> unload_modules(host::Simulator& sim, const std::vector<host::Module*>& modules);

// Closes a window: kills every placed gauge that is installed, the last placed first, then
// unloads every module (unload_modules). A kill's fault is recorded on its placement unless it
// has one already. Returns the faults not recorded before, printing nothing. The modules stay in
// the host, their measurements readable, until it ends.
std::vector<Fault> close_window(Instances& instances, std::vector<Placement>& placements);
// Closes the window as a command ends: close_window, each fault printed. False when one faulted.
bool end_window(Instances& instances, std::vector<Placement>& placements);

// A click (a single left one unless `flags` say otherwise) at a point of the background of a
// placement that runs: the mouse function's result; nullopt when it does not run, when no click
// area covers the point, or when it faulted (the fault recorded and printed).
std::optional<std::uint32_t> click_placement(Placement& placement, int x, int y,
                                             std::uint32_t flags = MOUSE_LEFTSINGLE);

// Records the fault of a placement ("WHERE: WHAT") and prints it on stderr, with the backtrace
// of a fault in module code on the lines after it, each indented.
void set_fault(Placement& placement, const std::string& what,
               std::vector<std::string> backtrace = {});
// The same for an error caught, whose backtrace a host::ModuleFault carries.
void set_fault(Placement& placement, const std::exception& error);

// One window of a panel configuration, read and checked, ready to place.
struct WindowPlan {
  std::string config;  // the configuration file as given, for messages
  std::string text;    // the configuration as read
  PanelWindow window;
  int width = 0, height = 0;                             // the window's size in pixels
  std::optional<std::filesystem::path> background_file;  // its file= bitmap, found
  ModuleSearch search;  // the configuration's folder, then the --modules folders
};
// Reads the configuration and window `number` (default the first): its size and background
// file, found (draw/ reads it).
// Warns "FILE:LINE: warning: ..." of a gauge off the window and of a key given twice. Throws
// UsageError "FILE:LINE: what was expected".
WindowPlan plan_window(const std::string& config_file, std::optional<int> number,
                       const std::vector<std::string>& module_dirs);

// Places every gauge line of the window, in file order.
std::vector<Placement> place_window(Instances& instances, const WindowPlan& plan);

}  // namespace bench
