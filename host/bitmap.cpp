#include "bitmap.h"

#include <fmt/format.h>

#include <stdexcept>

#include "host.h"

namespace host {

Bitmap parse_dib(std::span<const std::uint8_t> b) {
  auto u16 = [&](std::size_t o) { return static_cast<std::uint32_t>(b[o] | b[o + 1] << 8); };
  auto u32 = [&](std::size_t o) { return u16(o) | u16(o + 2) << 16; };
  if (b.size() < 40 || u32(0) != 40) {
    throw std::runtime_error("has no 40-byte bitmap header");
  }
  Bitmap bm;
  auto width                = static_cast<std::int32_t>(u32(4));
  auto height               = static_cast<std::int32_t>(u32(8));
  bm.bits_per_pixel         = static_cast<int>(u16(14));
  std::uint32_t compression = u32(16), colours = u32(32);
  if (bm.bits_per_pixel != 8) {
    throw std::runtime_error(fmt::format("has {} bits per pixel; expected 8", bm.bits_per_pixel));
  }
  if (compression != 0) {
    throw std::runtime_error(fmt::format("is compressed ({}); expected uncompressed", compression));
  }
  if (width <= 0 || width > kMaxBitmapSide || height == 0 || height < -kMaxBitmapSide ||
      height > kMaxBitmapSide) {
    throw std::runtime_error(
        fmt::format("is {} x {}; expected 1 to {} pixels each way", width, height, kMaxBitmapSide));
  }
  bm.bottom_up = height > 0;
  bm.width     = width;
  bm.height    = height > 0 ? height : -height;
  if (colours == 0) colours = 256;
  if (colours > 256)
    throw std::runtime_error(fmt::format("has {} palette entries; at most 256", colours));
  std::size_t stride    = (static_cast<std::size_t>(bm.width) + 3) & ~std::size_t{3};
  std::size_t pixels_at = 40 + 4 * static_cast<std::size_t>(colours);
  if (b.size() < pixels_at + stride * bm.height) {
    throw std::runtime_error(fmt::format("holds {} bytes; a {} x {} image needs {}", b.size(),
                                         bm.width, bm.height, pixels_at + stride * bm.height));
  }
  bm.palette.resize(colours);
  for (std::uint32_t i = 0; i < colours; ++i) {
    bm.palette[i] = {b[40 + 4 * i + 2], b[40 + 4 * i + 1], b[40 + 4 * i]};
  }
  bm.indices.resize(static_cast<std::size_t>(bm.width) * bm.height);
  for (int y = 0; y < bm.height; ++y) {
    int src_row = bm.bottom_up ? bm.height - 1 - y : y;
    for (int x = 0; x < bm.width; ++x) {
      std::uint8_t index = b[pixels_at + stride * src_row + x];
      if (index >= colours) {
        throw std::runtime_error(
            fmt::format("pixel ({}, {}) uses palette index {} of {}", x, y, index, colours));
      }
      bm.indices[static_cast<std::size_t>(y) * bm.width + x] = index;
    }
  }
  return bm;
}

}  // namespace host
