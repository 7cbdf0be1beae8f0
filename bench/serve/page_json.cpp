// The live panel in JSON (page_json.h).
#include "serve/page_json.h"

#include <cmath>
#include <optional>

#include "core/bench.h"
#include "core/json_text.h"
#include "live/recorder.h"

namespace bench {

using json = nlohmann::json;

namespace {

// The result is a CSS cursor keyword. A code that matches neither named constant, an unknown one
// included, gives "crosshair", so a new constant needs its own case to look different.
const char* cursor_name(std::int32_t cursor) {
  switch (cursor) {
    case CURSOR_HAND:
      return "pointer";
    case CURSOR_NONE:
      return "default";
    default:
      return "crosshair";
  }
}

// A missing bound and one that is infinite or NaN both come out empty, so state_json needs one
// test to send null for either.
std::optional<double> finite(std::optional<double> v) {
  return v && std::isfinite(*v) ? v : std::nullopt;
}

json line_json(const LiveEventLine& l) {
  json line = {{"n", l.number},       {"seq", l.last_seq},          {"first_seq", l.first_seq},
               {"id", hex(l.id)},     {"value", l.value},           {"gauge", l.gauge},
               {"frame", l.frame},    {"last_frame", l.last_frame}, {"t", l.time_ms},
               {"repeats", l.repeats}};
  // The key is left out rather than sent empty, so its presence alone marks such a line.
  if (!l.text.empty()) line["log"] = l.text;  // a line the gauge logged, not an event
  return line;
}

}  // namespace

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

std::string page_text(const json& value) { return json_text(value, -1); }

json lines_json(const std::vector<LiveEventLine>& lines) {
  // Made an array from the start, so that no lines gives []; a default json would be null.
  json out = json::array();
  for (const auto& l : lines) out.push_back(line_json(l));
  return out;
}

json values_json(const std::vector<LiveVariable>& variables) {
  json out = json::object();
  // JSON keys are strings, so the token is written in decimal: token 147 at 300 is stored under
  // "147". A token listed twice would keep its later value.
  for (const auto& v : variables) out[std::to_string(v.token)] = number_or_null(v.value);
  return out;
}

json instructions_json(const LivePanel& panel) {
  json out = json::array();
  for (std::size_t k = 0; k < panel.gauges().size(); ++k) {
    // Entry k belongs to entry k of state_json's gauges, as both walk gauges() in the same order;
    // a gauge without a count therefore needs its null to hold the place. A count of 0 is sent as
    // 0, since the test is on the optional and not on the number.
    const auto n = panel.instructions_per_frame(k);
    out.push_back(n ? json(*n) : json(nullptr));
  }
  return out;
}

json edit_json(const LivePanel& panel) {
  return {{"editable", panel.editable()},
          {"edited", panel.edited()},
          {"changed_on_disk", panel.changed_on_disk()},
          {"undo", panel.undo_steps()},
          {"redo", panel.redo_steps()}};
}

// Reads the panel many times over, so the caller must keep it from changing meanwhile; the
// /api/state handler holds the server's mutex_ around the call.
json state_json(const LivePanel& panel, double rate) {
  json gauges = json::array();
  for (std::size_t k = 0; k < panel.gauges().size(); ++k) {
    const LiveGauge& g = panel.gauges()[k];
    const auto cost    = panel.instructions_per_frame(k);
    json areas         = json::array();
    for (const auto& a : g.areas) {
      areas.push_back({{"x", a.x},
                       {"y", a.y},
                       {"w", a.width},
                       {"h", a.height},
                       {"cursor", cursor_name(a.cursor)}});
    }
    const auto size = [](std::optional<int> v) { return v ? json(*v) : json(nullptr); };
    // The outer "w" and "h" are the gauge's actual size, while those under "placed" may be null.
    // "background" becomes a two-number array, because a braced list is made an object only when
    // its elements are pairs that begin with a string.
    gauges.push_back({{"name", g.name},
                      {"key", g.placement.key},
                      {"line", g.placement.line},
                      {"placed",
                       {{"x", g.placement.x},
                        {"y", g.placement.y},
                        {"w", size(g.placement.width)},
                        {"h", size(g.placement.height)}}},
                      {"background", {g.background_width, g.background_height}},
                      {"module", g.module},
                      {"x", g.placement.x},
                      {"y", g.placement.y},
                      {"w", g.width},
                      {"h", g.height},
                      {"fault", g.fault},
                      {"backtrace", g.backtrace},
                      {"areas", areas},
                      {"instructions_per_frame", cost ? json(*cost) : json(nullptr)}});
  }
  json vars = json::array();
  for (const auto& v : panel.variables()) {
    // finite() gives a value only when the bound has one, so the bound is not dereferenced when
    // empty.
    vars.push_back({{"token", v.token},
                    {"gauges", v.gauges},
                    {"min", finite(v.min) ? json(*v.min) : json(nullptr)},
                    {"max", finite(v.max) ? json(*v.max) : json(nullptr)},
                    {"value", number_or_null(v.value)}});
  }
  json rules = json::array();
  for (const auto& r : panel.rules()) rules.push_back(rule_line(r));
  return {{"width", panel.width()},
          {"height", panel.height()},
          {"rate", rate},
          {"layout", panel.layout_version()},
          {"gauges", gauges},
          {"variables", vars},
          {"reload_error", panel.reload_error()},
          {"reloads", panel.reloads()},
          {"recording", panel.recording()},
          {"rules", rules},
          {"edit", edit_json(panel)}};
}

}  // namespace bench
