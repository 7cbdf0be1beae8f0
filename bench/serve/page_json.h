// The live panel as the page and the HTTP API see it, in JSON: its layout (gauges, click areas,
// variables and rules), event-log lines and values.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "live/live.h"

namespace bench {

// All of /api/state: the panel's size, frame rate and layout versions, each gauge with its
// place, fault, click areas and instructions per frame, each variable with its range and value, the
// rules in force; each gauge's key and line, its numbers as written (placed: W and H null when not
// given) and its background size; and what stands of the edits (edit_json).
nlohmann::json state_json(const LivePanel& panel, double rate);
// Whether the panel can be edited, has edits not saved, its file changed on disk under them, and
// the undo and redo steps there are.
nlohmann::json edit_json(const LivePanel& panel);
// Event-log lines, oldest first.
nlohmann::json lines_json(const std::vector<LiveEventLine>& lines);
// Each gauge's instructions in its last frame, in placing order; null for a gauge not run.
nlohmann::json instructions_json(const LivePanel& panel);
// Every variable's value by its token; a value that is not finite as null.
nlohmann::json values_json(const std::vector<LiveVariable>& variables);
// The text sent to the page. A gauge's name comes from a panel configuration or a module and
// may hold bytes that are not UTF-8: they are sent as U+FFFD.
std::string page_text(const nlohmann::json& value);
// A number, or null when it is not finite (JSON has no NaN).
nlohmann::json number_or_null(double v);

}  // namespace bench
