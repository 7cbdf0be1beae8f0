// Recording what a person does on a live panel (clicks and variable changes, each at its
// frame, with the events a click sent) and offering it as a bench script that replays it and
// expects what the panel showed at the end.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/panel_config.h"
#include "core/placements.h"
#include "script/script.h"

namespace bench {

// One thing done on the panel.
struct RecordedAction {
  std::uint64_t frame = 0;
  bool is_click       = false;
  std::uint32_t token = 0;  // a variable change: the variable and its new value
  double value        = 0;
  std::string gauge;  // a click: the gauge hit, the point on its background, the events sent
  int x = 0, y = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> events;
};

struct Recording {
  std::uint64_t start_frame = 0;
  std::map<std::uint32_t, double> values;  // every variable's value at the start
  std::vector<RecordedAction> actions;
};

// The script of a recording that ended at frame `end_frame`: the placements that run, the
// rules, the starting values, the actions at their frames, then what each gauge shows.
std::string recording_script(const Recording& recording, const std::vector<Placement>& placements,
                             const std::vector<ScriptRule>& rules, std::uint64_t end_frame);

// The bench script form of a rule: "on event 0x10035 toggle 326".
std::string rule_line(const ScriptRule& rule);

}  // namespace bench
