// The live panel's key-event log: every event a gauge sends and every line it logs (gauge_log),
// with the gauge and the frame, kept up to a bound; a frame that sends and logs just what the
// frame before it did folds into its lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace bench {

// One line of the event log: an event, or a run of the same event repeated in identical
// consecutive frames, folded into one line with a count.
struct LiveEventLine {
  std::uint64_t number    = 0;  // the line's place in the log, from 1
  std::uint64_t first_seq = 0;  // sequence number of the first event folded in, from 1
  std::uint64_t last_seq  = 0;  // ... and of the last
  std::uint64_t repeats   = 1;
  std::uint32_t id        = 0;
  std::uint32_t value     = 0;
  std::string text;  // a logged line's text; empty for an event
  std::string gauge;
  std::uint64_t frame      = 0;  // the frame it was first sent in (clicks: the frame to come)
  std::uint64_t last_frame = 0;
  std::int64_t time_ms     = 0;  // wall-clock time of the first, milliseconds since 1970
};

// The log lines with events after a sequence number, oldest first.
struct LiveEventPage {
  std::vector<LiveEventLine> lines;
  std::uint64_t last_seq = 0;      // the newest event's sequence number (0: none yet)
  std::uint64_t lost     = 0;      // events after the asked number that the log no longer holds
  bool more              = false;  // more lines are waiting beyond `lines`
};

class EventLog {
 public:
  // Bound on the lines the log keeps.
  static constexpr std::size_t kMaxLines = 20000;

  // An event sent by `gauge` in `frame`, stamped with the wall clock.
  void add(std::uint32_t id, std::uint32_t value, const std::string& gauge, std::uint64_t frame);
  // A line `gauge` logged in `frame`.
  void add_log(const std::string& text, const std::string& gauge, std::uint64_t frame);
  // Ends the events of one frame (or of one click, which never folds).
  void end_batch(bool is_frame);
  LiveEventPage after(std::uint64_t seq, std::size_t max_lines) const;

 private:
  struct BatchKey {
    std::string gauge;
    std::uint32_t id, value;
    std::string text;
    friend bool operator==(const BatchKey&, const BatchKey&) = default;
  };
  std::deque<LiveEventLine> lines_;
  std::uint64_t next_seq_    = 1;
  std::uint64_t next_line_   = 1;
  std::uint64_t evicted_seq_ = 0;  // last sequence number of the newest evicted line
  std::vector<BatchKey> batch_, previous_batch_;
  bool previous_batch_is_frame_ = false;
};

}  // namespace bench
