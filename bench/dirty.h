// What of a live panel's picture changed since the pages last had it (dirty boxes), and those
// boxes encoded for the page: RGBA rows deflated at zlib's fastest level, in base64, which the
// page inflates and paints into its canvas as they are.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "draw.h"

namespace bench {

class LivePanel;

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

// Boxes that overlap merged into their bounding box, until no two overlap; empty boxes dropped.
std::vector<Box> merge_boxes(std::vector<Box> boxes);

// Follows one panel from frame to frame.
class DirtyTracker {
 public:
  // The boxes drawn differently since the last call: the placed box of every gauge whose
  // version moved, clipped to the panel and merged. The whole panel on the first call, after
  // a reload and when the size changes. `full` says which it was.
  std::vector<Box> changed(const LivePanel& panel, bool& full);

 private:
  bool started_         = false;
  int width_            = 0;
  int height_           = 0;
  std::uint64_t reload_ = 0;
  std::vector<std::uint64_t> seen_;
};

// Encodes pictures for the page, reusing its buffers from call to call.
class BoxEncoder {
 public:
  BoxEncoder();
  ~BoxEncoder();
  BoxEncoder(const BoxEncoder&)            = delete;
  BoxEncoder& operator=(const BoxEncoder&) = delete;

  // The canvas's RGBA rows, top first, as a zlib stream in base64; valid until the next call.
  const std::string& encode(const Canvas& canvas);

 private:
  z_stream zlib_{};
  std::vector<unsigned char> packed_;
  std::string text_;
};

// Standard base64 (RFC 4648, with padding) of `size` bytes, appended to `out`.
void append_base64(std::string& out, const unsigned char* bytes, std::size_t size);

}  // namespace bench
