// Key events on stdout, folded as the page folds them: a line for each event; for an event
// sent again frame after frame, one line when it starts repeating and one when it stops, with
// the count. Every event is in a line or a count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>

#include "live/live.h"

namespace bench {

class EventEcho {
 public:
  explicit EventEcho(std::FILE* out) : out_(out) {}
  // Prints what the panel's log gained since the last call: call it after each frame and click.
  void update(const LivePanel& panel);
  // Prints the end of every run still repeating.
  void finish();

 private:
  std::FILE* out_;
  std::uint64_t seen_seq_ = 0;
  std::map<std::uint64_t, LiveEventLine> repeating_;  // by line number
  enum class Echo { sent, repeats, stopped };
  void print(const LiveEventLine& line, Echo how);
};

}  // namespace bench
