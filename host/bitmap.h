// Device-independent bitmaps: as modules carry them in their resources, and as BMP files hold
// them (a panel's background, the bitmaps of a new gauge project). One reader and one writer,
// one size limit (kMaxBitmapSide) and one set of messages for both.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace host {

// The largest bitmap read or written, in pixels either way, and so the largest BMP file read:
// 24 bits per pixel, the longest header, a full palette.
inline constexpr int kMaxBitmapSide = 4096;
inline constexpr std::size_t kMaxBitmapFileSize =
    14 + 124 + 256 * 4 + std::size_t{kMaxBitmapSide} * kMaxBitmapSide * 3;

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

// A picture of any colours, top row first: what a BMP file of 8 or 24 bits per pixel shows.
struct RgbImage {
  int width  = 0;
  int height = 0;
  std::vector<Rgb> pixels;

  const Rgb& at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Reads a bitmap resource (a 40-byte-header DIB without the file header). Only 8-bit,
// uncompressed bitmaps are accepted; anything else throws std::runtime_error saying what the
// bitmap is and what was expected ("has 24 bits per pixel; expected 8"), a phrase that follows
// "it".
Bitmap parse_dib(std::span<const std::uint8_t> bytes);

// Reads a BMP file: the 14-byte file header, a DIB header of 40 bytes or a later, longer one,
// 8 or 24 bits per pixel, uncompressed, rows either way up. Throws std::runtime_error as
// parse_dib does.
RgbImage parse_bmp_file(std::span<const std::uint8_t> bytes);

// A BMP file as the panel system draws it: 40-byte header, 8 bits per pixel, uncompressed,
// rows bottom-up and padded to 4 bytes, the palette filled up to 256 entries with black.
// Throws std::invalid_argument for a bitmap it cannot hold (no pixels, more than 256 colours,
// an index past the palette, a side over kMaxBitmapSide).
std::vector<std::uint8_t> bmp_file(const Bitmap& bitmap);

}  // namespace host
