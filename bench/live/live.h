// A panel kept running: the gauges of one window (or one gauge) placed in one host, framed on
// demand, clicked at panel points, with its variables, its key-event log, recording of what a
// person does, and reloading when a module or the configuration changes on disk. Nothing here
// knows of HTTP; the serve command drives it from its frame clock and its page.
//
// Not thread-safe: the caller serialises every call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/panel_config.h"
#include "core/placements.h"
#include "core/values.h"
#include "draw/draw.h"
#include "live/event_log.h"
#include "live/file_watcher.h"
#include "live/recorder.h"
#include "live/variables.h"
#include "measure/measure.h"
#include "script/script.h"

namespace bench {

struct LiveOptions {
  std::string target;  // a panel configuration, or MODULE.gau!GAUGE
  std::optional<int> window;
  std::vector<std::string> module_dirs;
  std::optional<std::string> script;      // its set and on-event lines are applied
  std::vector<VariableSetting> sets;      // --set, after the script's settings
  std::optional<std::string> parameters;  // --param: a gauge target's parameter text
  std::optional<SizeSetting> size;        // --size: a gauge target's placed size
  // --sweep: its variable moves from FROM on the first frame to TO on frame `sweep_frames`,
  // then again from FROM, set before each frame after every other setting.
  std::optional<SweepSetting> sweep;
  int sweep_frames = 1;
  // What the host measures on every frame: the lines run (addresses; coverage_all: the kit's and
  // the C++ library's too).
  host::Measuring measuring;
  bool coverage_all = false;
  // Each gauge's instructions are counted on one frame in this many (0: never), so that the
  // other frames run without the counting hook.
  std::uint64_t count_every = 0;
};

struct LiveArea {
  int x = 0, y = 0, width = 0, height = 0;  // on the panel
  std::int32_t cursor = 0;
};

struct LiveGauge {
  std::string name;    // the gauge's name
  std::string module;  // the module file's name
  PanelGauge placement;
  int width = 0, height = 0;                        // placed size
  int background_width = 0, background_height = 0;  // its background's size, once had
  std::string fault;                                // the one-line error once the gauge has faulted
  std::vector<LiveArea> areas;
  std::vector<std::string> backtrace;  // the fault's frames, when it faulted in module code
};

struct LiveClick {
  std::optional<std::string> gauge;  // the gauge hit, when a click area lies under the point
  int x = 0, y = 0;                  // the point on that gauge's background
  std::optional<std::uint32_t> result;
  std::string fault;  // set when the mouse function faulted
};

class LivePanel {
 public:
  // Loads and places everything. Throws UsageError for a bad target, configuration, script or
  // missing module; a module that loads but fails or faults marks its gauges instead.
  explicit LivePanel(LiveOptions options);
  // Kills every gauge and unloads every module, unless close() did.
  ~LivePanel();
  // Kills every gauge and unloads every module now, so that coverage() holds their last calls;
  // each fault is printed. False when one faulted. The panel runs no gauge after.
  bool close();
  LivePanel(const LivePanel&)            = delete;
  LivePanel& operator=(const LivePanel&) = delete;

  int width() const;
  int height() const;
  std::uint64_t frame_count() const { return frames_; }

  // One frame: update, generate, draw every placed gauge that has not faulted.
  void frame();
  // The x86 instructions of module code that the gauge at `index` (in placing order) ran in the
  // last frame counted (count_every); nullopt before one was counted, once it has faulted, or
  // when nothing is counted.
  std::optional<std::uint64_t> instructions_per_frame(std::size_t index) const;
  // The source lines where the gauge at `index` ran the most of those instructions, at most
  // `count`, with the instructions run at each (measure.h's source_line and largest). Reads the
  // modules' debug information on first use; each address is looked up once per load.
  std::vector<std::pair<std::string, std::uint64_t>> hot_lines(std::size_t index,
                                                               std::size_t count);
  // With addresses measured: the lines run since the panel started, across reloads.
  Coverage coverage() const;

  // A left click at a panel point: to the topmost gauge with a click area there.
  LiveClick click(int x, int y);

  void set_var(std::uint32_t token, double value);
  double var(std::uint32_t token) const;
  std::vector<LiveVariable> variables() const;
  const std::vector<LiveGauge>& gauges() const;

  // Changes whenever what the panel shows may have changed: values, faults, a reload.
  std::uint64_t picture_version() const { return picture_version_; }
  // Changes whenever the gauges, their areas or the variable list change (a reload, a fault,
  // a token first looked up).
  std::uint64_t layout_version() const { return layout_version_; }
  // Moves whenever what the gauge at `index` (in placing order, as gauges() lists them)
  // shows changes; a version is never reused, across reloads too.
  std::uint64_t gauge_version(std::size_t index) const;
  // The panel as `panel` draws it, faults included as they stand.
  const Canvas& picture(bool night);
  // The same for one box of the panel, into `out`, reusing its storage, by the one window
  // compositor. Only the gauges whose values changed since they were last drawn are drawn again.
  void draw(Canvas& out, const Region& region, bool night);

  LiveEventPage events_after(std::uint64_t seq, std::size_t max_lines = 2000) const;
  // Bound on the lines the log keeps.
  static constexpr std::size_t kMaxLogLines = EventLog::kMaxLines;

  // Reloads when a watched file changed since the last check and has stayed unchanged since.
  // Returns true when a reload was tried. A failed reload keeps the panel and sets
  // reload_error(); a good one clears it.
  bool reload_if_changed();
  // Reloads now, as after a change.
  void reload();
  const std::string& reload_error() const { return reload_error_; }
  std::uint64_t reloads() const { return reloads_; }

  // The script's rules that answer key events.
  const std::vector<ScriptRule>& rules() const { return rules_; }

  // --- editing the window's gauges (edit.cpp): a panel configuration's window only.
  // Each edit is at once what the panel runs and shows, the gauges running on; the file is
  // written only by save. Errors throw UsageError with what was expected.
  bool editable() const { return editing_.has_value(); }
  // The window's gauge lines as they stand, edits included (empty for a gauge target).
  const std::vector<PanelGauge>& lines() const;
  // Whether the lines differ from the file as loaded or last saved.
  bool edited() const;
  // Whether the configuration on disk changed since it was loaded while there were edits: the
  // panel was not reloaded over them, and save is refused.
  bool changed_on_disk() const { return editing_ && editing_->changed_on_disk; }
  std::size_t undo_steps() const { return editing_ ? editing_->undo.size() : 0; }
  std::size_t redo_steps() const { return editing_ ? editing_->redo.size() : 0; }
  // Moves whenever an edit, an undo or a redo changes what is placed.
  std::uint64_t edits() const { return edits_; }
  // Moves the gauge keyed `key` to X,Y; with W (and H) it is resized, W alone keeping its shape.
  // `join` makes it part of the last undo step (the moves of one drag).
  void move_gauge(const std::string& key, int x, int y, std::optional<int> width,
                  std::optional<int> height, bool join = false);
  // Adds MODULE!GAUGE at X,Y under the next free gaugeNN key, which it returns.
  std::string add_gauge(const std::string& target, int x, int y);
  void remove_gauge(const std::string& key);
  // False when there is nothing to undo (redo).
  bool undo();
  bool redo();
  // Writes the edits into the configuration, only their lines changed (panel_edit.h); throws
  // EditConflict when the file changed on disk since it was loaded. The file is then the one
  // loaded, and the undo steps start afresh.
  void save();
  // Writes the edits into a new file NAME.cfg beside the configuration (never over a file that is
  // there); the configuration and the edits stay as they are. Returns its path.
  std::string save_as(const std::string& name);
  // Drops the edits and loads the configuration as it is on disk.
  void discard_edits();

  // Recording: clicks and variable changes from now on, offered as a bench script.
  void start_recording();
  bool recording() const { return recording_.has_value(); }
  std::string stop_recording();

 private:
  struct State;

  LiveOptions options_;
  std::vector<ScriptRule> rules_;
  std::map<std::uint32_t, double> script_sets_;
  std::unique_ptr<State> state_;
  std::set<std::uint32_t> known_tokens_;  // every token set or used, kept across reloads
  std::uint64_t frames_          = 0;
  std::uint64_t picture_version_ = 1;
  std::uint64_t layout_version_  = 1;
  std::uint64_t reloads_         = 0;
  State* building_               = nullptr;  // the panel being built, while it is
  std::string reload_error_;
  FileWatcher watcher_;
  std::optional<Recording> recording_;

  struct Editing {
    std::string config;  // the configuration file
    int window = 0;
    std::string loaded;  // its text as loaded or last saved
    std::vector<PanelGauge> lines, saved;
    std::vector<std::vector<PanelGauge>> undo, redo;
    bool changed_on_disk = false;
  };
  std::optional<Editing> editing_;
  std::uint64_t edits_ = 0;
  // The panel placed as `lines`, the placements that stay kept running.
  void apply_lines(std::vector<PanelGauge> lines);
  void edit(std::vector<PanelGauge> lines, bool join = false);
  // Undo or redo: the last lines of `from` placed, the lines they replace kept on `to`.
  bool step(std::vector<std::vector<PanelGauge>>& from, std::vector<std::vector<PanelGauge>>& to);
  std::vector<PanelGauge>::iterator line_of(const std::string& key);
  Coverage covered_;  // the lines the panels replaced by reloads ran

  EventLog log_;
  std::string current_gauge_;  // the gauge whose routine or mouse function runs
  std::vector<std::pair<std::uint32_t, std::uint32_t>>* click_events_ = nullptr;

  // Drawing cache.
  std::vector<std::uint64_t> signature_;  // scratch for update_signature
  Canvas picture_;
  std::uint64_t picture_drawn_version_ = 0;
  bool picture_night_                  = false;

  std::unique_ptr<State> build(bool strict);
  int sweep_frames() const { return std::max(options_.sweep_frames, 1); }
  void adopt(std::unique_ptr<State> state);
  void on_event(std::uint32_t id, std::uint32_t value);
  // A line a gauge logged: on stderr and in the event log.
  void on_log(const host::LogLine& line);
  void update_signature();
};

}  // namespace bench
