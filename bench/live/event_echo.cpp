// Folded key events on stdout.
#include "live/event_echo.h"

#include <fmt/format.h>

#include <vector>

#include "core/bench.h"

namespace bench {

void EventEcho::print(const LiveEventLine& l, Echo how) {
  std::string text =
      fmt::format("event {} ({}) value {} gauge \"{}\" ", hex(l.id), l.id, l.value, l.gauge);
  switch (how) {
    case Echo::sent:
      text += fmt::format("frame {}", l.frame);
      break;
    case Echo::repeats:
      text += fmt::format("repeats every frame from frame {}", l.frame);
      break;
    case Echo::stopped:
      text += fmt::format("sent {} times, frames {}-{}", l.repeats, l.frame, l.last_frame);
      break;
  }
  std::fprintf(out_, "%s\n", text.c_str());
}

// An event sent once at frame 10 prints as sent; when it folds, as repeating from frame 10; when a
// later page lacks it, as sent 5 times, frames 10-14.
void EventEcho::update(const LivePanel& panel) {
  const LiveEventPage page = panel.events_after(seen_seq_, LivePanel::kMaxLogLines);
  // An empty page still matters while something repeats: it means the repeats have stopped.
  if (page.lines.empty() && repeating_.empty()) return;
  std::map<std::uint64_t, LiveEventLine> still;
  for (const auto& l : page.lines) {
    // A line seen before comes back when its count grows, and is not printed as sent again.
    if (l.first_seq > seen_seq_) print(l, Echo::sent);
    if (l.repeats > 1) {
      if (!repeating_.count(l.number)) print(l, Echo::repeats);
      still[l.number] = l;
    }
  }
  for (const auto& [number, l] : repeating_) {
    if (!still.count(number)) print(l, Echo::stopped);
  }
  repeating_ = std::move(still);
  seen_seq_  = page.last_seq;
  std::fflush(out_);
}

void EventEcho::finish() {
  // Closes repeats still running; clearing them keeps a second call silent.
  for (const auto& [number, l] : repeating_) print(l, Echo::stopped);
  repeating_.clear();
  std::fflush(out_);
}

}  // namespace bench
