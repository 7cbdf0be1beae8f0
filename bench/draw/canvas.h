// Pictures as the bench holds them: RGBA pixels on a canvas, and a box of it. A leaf: it
// includes nothing of the bench or the host.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// An RGBA picture, top row first. Undrawn pixels are fully transparent (0,0,0,0).
struct Canvas {
  int width  = 0;
  int height = 0;
  std::vector<Rgba> pixels;

  Canvas() = default;
  Canvas(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h) {}
  Rgba& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
  const Rgba& at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// A box of a picture or a window, in its pixels.
struct Region {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

}  // namespace bench
