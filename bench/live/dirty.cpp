// Dirty boxes of a live panel and their encoding for the page.
#include "live/dirty.h"

#include <algorithm>

#include "live/live.h"

namespace bench {

namespace {

// Edges are half-open, so boxes that only touch stay apart: x 0 to 10 and x 10 to 15 fail the test
// 10 < 10.
bool overlap(const Region& a, const Region& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

Region bounding(const Region& a, const Region& b) {
  const int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return {x, y, std::max(a.x + a.width, b.x + b.width) - x,
          std::max(a.y + a.height, b.y + b.height) - y};
}

}  // namespace

std::vector<Region> merge_boxes(std::vector<Region> boxes) {
  std::erase_if(boxes, [](const Region& b) { return b.width <= 0 || b.height <= 0; });
  // The scan starts again after each merge because the grown box may now reach one it had passed.
  // With x ranges 0-10, 20-30 and 5-25 (same rows), the first takes in the third as 0-25, and only
  // the next pass joins 20-30. Each merge removes a box, so the loop ends.
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < boxes.size() && !merged; ++i) {
      for (std::size_t j = i + 1; j < boxes.size(); ++j) {
        if (!overlap(boxes[i], boxes[j])) continue;
        boxes[i] = bounding(boxes[i], boxes[j]);
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
        merged = true;
        break;
      }
    }
  }
  return boxes;
}

std::vector<Region> DirtyTracker::changed(const LivePanel& panel) {
  const auto& gauges = panel.gauges();
  // Worked out before the fields below take the new values, or no difference would show.
  const bool full    = !started_ || panel.width() != width_ || panel.height() != height_ ||
                    panel.reloads() != reload_ || panel.edits() != edits_ ||
                    gauges.size() != seen_.size();
  started_ = true;
  width_   = panel.width();
  height_  = panel.height();
  reload_  = panel.reloads();
  edits_   = panel.edits();
  seen_.resize(gauges.size());
  std::vector<Region> boxes;
  // Runs for a full repaint too, so that the next call does not report the same versions again.
  for (std::size_t k = 0; k < gauges.size(); ++k) {
    const std::uint64_t version = panel.gauge_version(k);
    if (version == seen_[k]) continue;
    seen_[k]       = version;
    const auto& g  = gauges[k];
    // A gauge at x -20 and 50 wide gives 0 to 30. One wholly off the panel gives a width or height
    // of zero or less, which merge_boxes drops.
    const int left = std::max(g.placement.x, 0), top = std::max(g.placement.y, 0);
    const int right  = std::min(g.placement.x + g.width, width_);
    const int bottom = std::min(g.placement.y + g.height, height_);
    boxes.push_back({left, top, right - left, bottom - top});
  }
  if (full) return {{0, 0, width_, height_}};
  return merge_boxes(std::move(boxes));
}

void encode_box(const Canvas& canvas, std::string& out) {
  out.clear();
  append_base64(out, reinterpret_cast<const unsigned char*>(canvas.pixels.data()),
                canvas.pixels.size() * sizeof(Rgba));
}

void append_base64(std::string& out, const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (size + 2) / 3 * 4);
  for (std::size_t k = 0; k < size; k += 3) {
    const std::size_t n = std::min<std::size_t>(3, size - k);
    std::uint32_t v     = 0;
    for (std::size_t i = 0; i < 3; ++i) v = (v << 8) | (i < n ? bytes[k + i] : 0u);
    // n bytes give n + 1 digits, then padding: the single byte 0xFF makes v 0xFF0000 and the text
    // "/w==".
    for (std::size_t i = 0; i < 4; ++i) out += i <= n ? kDigits[(v >> (18 - 6 * i)) & 63] : '=';
  }
}

}  // namespace bench
