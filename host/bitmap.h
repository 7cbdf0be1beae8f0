// Device-independent bitmaps as modules carry them in their resources.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace host {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Bitmap {
  std::uint32_t id   = 0;
  int width          = 0;
  int height         = 0;
  int bits_per_pixel = 0;
  bool bottom_up     = true;
  std::vector<Rgb> palette;           // as stored, up to 256 entries
  std::vector<std::uint8_t> indices;  // palette index per pixel, top row first

  Rgb at(int x, int y) const { return palette[indices[static_cast<std::size_t>(y) * width + x]]; }
};

// Reads a bitmap resource (a 40-byte-header DIB without the file header). Only 8-bit,
// uncompressed bitmaps are accepted; anything else throws std::runtime_error saying what the
// bitmap is and what was expected.
Bitmap parse_dib(std::span<const std::uint8_t> bytes);

}  // namespace host
