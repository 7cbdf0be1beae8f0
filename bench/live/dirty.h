// What of a live panel's picture changed since the pages last had it (dirty boxes), and those
// boxes encoded for the page: their RGBA rows in base64, which the page decodes and paints into
// its canvas as they are, at once. (Deflated rows are a tenth of the size but the page must
// inflate them asynchronously, which costs more time between a click and its picture than the
// bytes cost on the way.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "draw/canvas.h"

namespace bench {

class LivePanel;

// Boxes that overlap merged into their bounding box, until no two overlap; empty boxes dropped.
std::vector<Region> merge_boxes(std::vector<Region> boxes);

// Follows one panel from frame to frame.
class DirtyTracker {
 public:
  // The boxes drawn differently since the last call: the placed box of every gauge whose
  // version moved, clipped to the panel and merged. The whole panel on the first call, after
  // a reload or an edit, and when the size changes.
  std::vector<Region> changed(const LivePanel& panel);

 private:
  bool started_         = false;
  int width_            = 0;
  int height_           = 0;
  std::uint64_t reload_ = 0;
  std::uint64_t edits_  = 0;
  std::vector<std::uint64_t> seen_;
};

// The canvas's RGBA rows, top first, in base64, into `out` (reusing its storage).
void encode_box(const Canvas& canvas, std::string& out);

// Standard base64 (RFC 4648, with padding) of `size` bytes, appended to `out`.
void append_base64(std::string& out, const unsigned char* bytes, std::size_t size);

}  // namespace bench
