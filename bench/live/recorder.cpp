// A live panel's recording as a bench script (recorder.h).
#include "live/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "host.h"

namespace bench {

namespace {

// Seventeen significant digits let a finite double read back as exactly the same value, so a
// replay starts from and compares with what was recorded.
std::string number_text(double v) { return fmt::format("{:.17g}", v); }

}  // namespace

// Event 66 with action add, token 7 and amount 0.5 gives "on event 0x42 add 7 0.5". A toggle takes
// no operand, and a rule that uses the event's value ends in the word value instead of a number.
std::string rule_line(const ScriptRule& r) {
  const char* action = r.action == RuleAction::toggle ? "toggle"
                       : r.action == RuleAction::set  ? "set"
                                                      : "add";
  std::string line   = fmt::format("on event {:#x} {} {}", r.event, action, r.token);
  if (r.action != RuleAction::toggle)
    line += " " + (r.use_event_value ? std::string("value") : number_text(r.amount));
  return line;
}

std::string recording_script(const Recording& r, const std::vector<Placement>& placements,
                             const std::vector<ScriptRule>& rules, std::uint64_t end_frame) {
  // The panel restarted when the recording began: the variables as they stood, then the gauges
  // placed afresh, as the panel loaded them.
  std::string out =
      "# Recorded by gaugebench serve; replay with: gaugebench run FILE --modules DIR\n";
  for (const auto& [token, value] : r.values)
    out += fmt::format("set {} {}\n", token, number_text(value));
  for (const auto& p : placements) {
    if (p.gauge && p.fault.empty())
      out += place_line(p.module.filename().string(), p.line, std::pair{p.size.x, p.size.y}) + "\n";
  }
  for (const auto& rule : rules) out += rule_line(rule) + "\n";
  std::uint64_t at  = r.start_frame;
  // Turns absolute panel frames into relative frames lines: from 100, an action at 103 and an end
  // at 105 give "frames 3", the action, "frames 2". Actions on the same frame get nothing between
  // them. The count is split so that no line exceeds kMaxScriptFrames. It only moves forward, so
  // the actions must be in frame order.
  const auto run_to = [&](std::uint64_t frame) {
    while (at < frame) {
      const std::uint64_t n = std::min<std::uint64_t>(frame - at, kMaxScriptFrames);
      out += fmt::format("frames {}\n", n);
      at += n;
    }
  };
  for (const RecordedAction& a : r.actions) {
    run_to(a.frame);
    if (a.is_click) {
      out += fmt::format("click {},{} @ {}\n", a.x, a.y, a.gauge);
      // The events follow their click directly, in the order they were sent, before further frames
      // run.
      for (const auto& [id, value] : a.events)
        out += fmt::format("expect event {:#x} {}\n", id, value);
    } else {
      out += fmt::format("set {} {}\n", a.token, number_text(a.value));
    }
  }
  // Runs the frames left after the last action first, because the expectations below describe what
  // the gauges show at end_frame.
  run_to(end_frame);
  for (const auto& p : placements) {
    if (!p.gauge || !p.fault.empty()) continue;
    const auto& elements = p.gauge->elements();
    for (std::size_t k = 0; k < elements.size(); ++k) {
      // An element with no shown value, or with an infinite or NaN one, gets no expectation;
      // shown_x is tested separately, so either can appear alone.
      if (elements[k].shown && std::isfinite(*elements[k].shown))
        out += fmt::format("expect shown {} {} @ {}\n", k, number_text(*elements[k].shown),
                           p.line.gauge);
      if (elements[k].shown_x && std::isfinite(*elements[k].shown_x))
        out += fmt::format("expect shown x {} {} @ {}\n", k, number_text(*elements[k].shown_x),
                           p.line.gauge);
    }
  }
  return out;
}

}  // namespace bench
