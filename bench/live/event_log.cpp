// The live panel's key-event log (event_log.h).
#include "live/event_log.h"

#include <chrono>

namespace bench {

// Each event is stored twice: in lines_, which after() reads, and in batch_, which end_batch()
// compares with the frame before to decide whether the new lines fold.
void EventLog::add(std::uint32_t id, std::uint32_t value, const std::string& gauge,
                   std::uint64_t frame) {
  LiveEventLine line;
  line.number    = next_line_++;
  line.first_seq = line.last_seq = next_seq_++;
  line.id                        = id;
  line.value                     = value;
  line.gauge                     = gauge;
  line.frame = line.last_frame = frame;
  line.time_ms                 = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  batch_.push_back({line.gauge, id, value, {}});
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) {
    evicted_seq_ = lines_.front().last_seq;
    lines_.pop_front();
  }
}

// The text is set on both copies, so frames that log different text compare unequal and do not
// fold.
void EventLog::add_log(const std::string& text, const std::string& gauge, std::uint64_t frame) {
  add(0, 0, gauge, frame);
  lines_.back().text = text;
  batch_.back().text = text;
}

void EventLog::end_batch(bool is_frame) {
  const std::size_t k = batch_.size();
  // A frame that sends just what the frame before it sent folds into its lines.
  if (is_frame && previous_batch_is_frame_ && k > 0 && batch_ == previous_batch_ &&
      lines_.size() >= 2 * k) {
    // With k = 2, the last four lines are two from the frame before and two from this one: the
    // third folds into the first, the fourth into the second.
    for (std::size_t i = 0; i < k; ++i) {
      auto& older = lines_[lines_.size() - 2 * k + i];
      auto& newer = lines_[lines_.size() - k + i];
      older.repeats += 1;
      older.last_seq   = newer.last_seq;
      older.last_frame = newer.frame;
    }
    for (std::size_t i = 0; i < k; ++i) lines_.pop_back();
    // Line numbers are given back so that they stay consecutive. Sequence numbers are not, so
    // after() returns a folded line again once its last_seq has passed the caller's.
    next_line_ -= k;
  } else {
    previous_batch_ = batch_;
  }
  previous_batch_is_frame_ = is_frame;
  batch_.clear();
}

LiveEventPage EventLog::after(std::uint64_t seq, std::size_t max_lines) const {
  LiveEventPage page;
  page.last_seq = next_seq_ - 1;
  if (seq < evicted_seq_) page.lost = evicted_seq_ - seq;
  std::size_t start = lines_.size();
  while (start > 0 && lines_[start - 1].last_seq > seq) --start;
  for (std::size_t k = start; k < lines_.size(); ++k) {
    // Checked before a line is added, so a page that exactly holds the remaining lines leaves more
    // false.
    if (page.lines.size() == max_lines) {
      page.more = true;
      break;
    }
    page.lines.push_back(lines_[k]);
  }
  return page;
}

}  // namespace bench
