/*
 * Decodes uncompressed bitmaps from raw bytes and writes 8-bit ones back out as BMP files. Both
 * readers first pass their bytes through layout_of, which throws on a bad header or short input
 * and returns offsets. The decoding loops then index the bytes with no bounds checks, so that call
 * has to come first. row_at hides whether rows are stored bottom-up, and pictures come out top row
 * first. The writer shares no code with the readers beyond constants, and checks the whole bitmap
 * before it emits a byte.
 */
#include "bitmap.h"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>

#include "host.h"

namespace host {

namespace {

constexpr std::size_t kFileHeader = 14;  // "BM", the file's size, two reserved words, the offset
constexpr std::size_t kDibHeader  = 40;
constexpr std::size_t kLongestDibHeader = 124;  // the fifth version, with colour profiles

// Little-endian reads with no bounds check, so callers test the size first. Bytes 36 04 (hex) read
// as 0x0436, which is 1078.
struct Reader {
  std::span<const std::uint8_t> b;
  std::uint32_t u16(std::size_t o) const {
    return static_cast<std::uint32_t>(b[o] | b[o + 1] << 8);
  }
  std::uint32_t u32(std::size_t o) const { return u16(o) | u16(o + 2) << 16; }
};

// Where a DIB's parts lie and what they hold, checked against the bytes it came in.
struct Layout {
  int width = 0, height = 0, bits = 0;
  bool bottom_up         = true;
  std::uint32_t colours  = 0;  // palette entries, 8-bit only
  // Both offsets count from the start of the DIB, not of the file; stride is the bytes of one
  // stored row with its padding.
  std::size_t palette_at = 0, pixels_at = 0, stride = 0;
};

// What each source of bitmaps accepts.
struct Rules {
  bool longer_headers;  // a header of more than 40 bytes (a file's later header versions)
  bool true_colour;     // 24 bits per pixel besides 8
};

// Reads the DIB header at the start of `dib`. `pixels_at` is where the pixels start in `dib`
// (a file says so), or nullopt when they follow the palette; `base` is how many bytes come
// before `dib`, so that sizes are told as the whole input counts them.
Layout layout_of(std::span<const std::uint8_t> dib, std::optional<std::size_t> pixels_at,
                 std::size_t base, Rules rules) {
  const Reader r{dib};
  // The fields read below all lie in the first 40 bytes, so this one test covers them.
  if (dib.size() < kDibHeader) throw std::runtime_error("has no 40-byte bitmap header");
  const std::uint32_t header = r.u32(0);
  if (!rules.longer_headers && header != kDibHeader)
    throw std::runtime_error("has no 40-byte bitmap header");
  // A header size larger than the input itself still passes here; the size test at the end catches
  // it, as the pixels cannot start before the header's end.
  if (header < kDibHeader || header > kLongestDibHeader) {
    throw std::runtime_error(
        fmt::format("has a {}-byte bitmap header; expected 40 to {}", header, kLongestDibHeader));
  }
  Layout l;
  const auto width                = static_cast<std::int32_t>(r.u32(4));
  const auto height               = static_cast<std::int32_t>(r.u32(8));
  l.bits                          = static_cast<int>(r.u16(14));
  const std::uint32_t compression = r.u32(16);
  if (l.bits != 8 && !(rules.true_colour && l.bits == 24)) {
    throw std::runtime_error(fmt::format("has {} bits per pixel; expected {}", l.bits,
                                         rules.true_colour ? "8 or 24" : "8"));
  }
  if (compression != 0) {
    throw std::runtime_error(fmt::format("is compressed ({}); expected uncompressed", compression));
  }
  // Runs before the height is negated, so the most negative 32-bit value never reaches that
  // negation, and it keeps the size products below small.
  if (width <= 0 || width > kMaxBitmapSide || height == 0 || height < -kMaxBitmapSide ||
      height > kMaxBitmapSide) {
    throw std::runtime_error(
        fmt::format("is {} x {}; expected 1 to {} pixels each way", width, height, kMaxBitmapSide));
  }
  l.bottom_up = height > 0;
  l.width     = width;
  l.height    = height > 0 ? height : -height;
  if (l.bits == 8) {
    l.colours = r.u32(32);
    // A count of zero stands for the full 256 entries.
    if (l.colours == 0) l.colours = 256;
    if (l.colours > 256)
      throw std::runtime_error(fmt::format("has {} palette entries; at most 256", l.colours));
  }
  l.palette_at             = header;
  const std::size_t tables = l.palette_at + 4 * std::size_t{l.colours};
  // Without a given offset the pixels start right at `tables`, so the next test can only fail for
  // a file. With six colours and a 40-byte header, tables is 40 + 24 = 64, told as byte 78 of a
  // file.
  l.pixels_at              = pixels_at.value_or(tables);
  if (l.pixels_at < tables) {
    throw std::runtime_error(fmt::format("has its pixels at byte {}; expected {} or later",
                                         base + l.pixels_at, base + tables));
  }
  // Rounds a row up to whole 32-bit units: 3 pixels take 4 bytes at 8 bits and 12 at 24 bits.
  l.stride               = (static_cast<std::size_t>(l.width) * l.bits + 31) / 32 * 4;
  // Includes the last row's padding, and covers header and palette too because pixels_at is not
  // below their end. Two 4-byte rows at 64 need 72, or 86 counted in a file.
  const std::size_t need = l.pixels_at + l.stride * l.height;
  if (dib.size() < need) {
    throw std::runtime_error(fmt::format("holds {} bytes; a {} x {} image needs {}",
                                         base + dib.size(), l.width, l.height, base + need));
  }
  return l;
}

// The row of the stored pixels that holds picture row `y` (top row first).
std::size_t row_at(const Layout& l, int y) {
  // With two rows stored bottom-up, picture row 0 is stored row 1.
  return l.pixels_at + l.stride * static_cast<std::size_t>(l.bottom_up ? l.height - 1 - y : y);
}

// Expects an 8-bit layout that layout_of returned for these same bytes.
Bitmap indexed(std::span<const std::uint8_t> dib, const Layout& l) {
  Bitmap bm;
  bm.width          = l.width;
  bm.height         = l.height;
  bm.bits_per_pixel = l.bits;
  bm.bottom_up      = l.bottom_up;
  bm.palette.resize(l.colours);
  for (std::uint32_t i = 0; i < l.colours; ++i) {
    const std::size_t at = l.palette_at + 4 * i;
    // Entries are stored blue, green, red and a fourth byte that is ignored.
    bm.palette[i]        = {dib[at + 2], dib[at + 1], dib[at]};
  }
  bm.indices.resize(static_cast<std::size_t>(bm.width) * bm.height);
  for (int y = 0; y < bm.height; ++y) {
    const std::size_t row = row_at(l, y);
    for (int x = 0; x < bm.width; ++x) {
      const std::uint8_t index = dib[row + x];
      // Can only fail for a palette shorter than 256. It lets later lookups index the palette
      // unchecked.
      if (index >= l.colours) {
        throw std::runtime_error(
            fmt::format("pixel ({}, {}) uses palette index {} of {}", x, y, index, l.colours));
      }
      bm.indices[static_cast<std::size_t>(y) * bm.width + x] = index;
    }
  }
  return bm;
}

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}

// Low half first, and put16 writes the low byte first, so 1078 becomes 36 04 00 00 in hex.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

Bitmap parse_dib(std::span<const std::uint8_t> b) {
  return indexed(b, layout_of(b, std::nullopt, 0, {.longer_headers = false, .true_colour = false}));
}

RgbImage parse_bmp_file(std::span<const std::uint8_t> b) {
  if (b.size() < kFileHeader || b[0] != 'B' || b[1] != 'M')
    throw std::runtime_error("has no \"BM\" file header");
  const std::uint32_t pixels_at = Reader{b}.u32(10);
  // Must precede the subtraction below, which is unsigned and would wrap for an offset such as 3.
  if (pixels_at < kFileHeader) {
    throw std::runtime_error(
        fmt::format("has its pixels at byte {}; expected {} or later", pixels_at, kFileHeader));
  }
  const auto dib = b.subspan(kFileHeader);
  // Offsets are rebased to the DIB, while the last size argument lets messages count from the
  // start of the file.
  const Layout l = layout_of(dib, pixels_at - kFileHeader, kFileHeader,
                             {.longer_headers = true, .true_colour = true});
  RgbImage image{l.width, l.height, {}};
  image.pixels.reserve(static_cast<std::size_t>(l.width) * l.height);
  if (l.bits == 8) {
    const Bitmap bm = indexed(dib, l);
    for (std::uint8_t index : bm.indices) image.pixels.push_back(bm.palette[index]);
    return image;
  }
  // No palette here: three bytes per pixel, blue first. Each row starts afresh from the stride,
  // which skips the padding.
  for (int y = 0; y < l.height; ++y) {
    const std::size_t row = row_at(l, y);
    for (int x = 0; x < l.width; ++x) {
      const std::size_t at = row + 3 * static_cast<std::size_t>(x);
      image.pixels.push_back({dib[at + 2], dib[at + 1], dib[at]});
    }
  }
  return image;
}

// The bitmap's own bits_per_pixel and bottom_up are not consulted; the output is 8-bit and
// bottom-up regardless.
std::vector<std::uint8_t> bmp_file(const Bitmap& bm) {
  if (bm.width < 1 || bm.width > kMaxBitmapSide || bm.height < 1 || bm.height > kMaxBitmapSide) {
    throw std::invalid_argument(fmt::format("a {} x {} bitmap; expected 1 to {} pixels each way",
                                            bm.width, bm.height, kMaxBitmapSide));
  }
  if (bm.palette.size() > 256) {
    throw std::invalid_argument(
        fmt::format("a palette of {} entries; at most 256", bm.palette.size()));
  }
  const std::size_t pixels = static_cast<std::size_t>(bm.width) * bm.height;
  if (bm.indices.size() != pixels) {
    throw std::invalid_argument(
        fmt::format("{} pixel indices for {} x {}", bm.indices.size(), bm.width, bm.height));
  }
  // Also refuses an empty palette, since there is at least one pixel by now and no index can fit.
  for (std::uint8_t index : bm.indices) {
    if (index >= bm.palette.size()) {
      throw std::invalid_argument(fmt::format("palette index {} of {}", index, bm.palette.size()));
    }
  }
  // Rounds up to a multiple of 4: 3 gives 4, 4 stays 4, 5 gives 8.
  const std::uint32_t row    = (static_cast<std::uint32_t>(bm.width) + 3) & ~3u;
  const std::uint32_t data   = row * static_cast<std::uint32_t>(bm.height);
  // 14 + 40 + 1024 = 1078 whatever the palette's size, because the table is always written in
  // full.
  const std::uint32_t offset = kFileHeader + kDibHeader + 256 * 4;
  std::vector<std::uint8_t> out{'B', 'M'};
  out.reserve(offset + data);
  put32(out, offset + data);
  // The two reserved words in one go.
  put32(out, 0);
  put32(out, offset);
  put32(out, kDibHeader);
  put32(out, static_cast<std::uint32_t>(bm.width));
  // A positive height declares the rows bottom-up, which the loop at the end must match.
  put32(out, static_cast<std::uint32_t>(bm.height));
  put16(out, 1);     // planes
  put16(out, 8);     // bits per pixel
  put32(out, 0);     // uncompressed
  put32(out, data);  // the pixels' size
  put32(out, 2835);  // 72 dots per inch, each way
  put32(out, 2835);
  put32(out, 256);  // palette entries
  put32(out, 0);    // all of them important
  for (std::size_t k = 0; k < 256; ++k) {
    const Rgb c = k < bm.palette.size() ? bm.palette[k] : Rgb{};
    out.insert(out.end(), {c.b, c.g, c.r, 0});
  }
  // Last picture row first; each is then padded with zeros to `row` bytes, one byte for a width of
  // 3.
  for (int y = bm.height - 1; y >= 0; --y) {
    const auto from = bm.indices.begin() + static_cast<std::ptrdiff_t>(y) * bm.width;
    out.insert(out.end(), from, from + bm.width);
    out.insert(out.end(), row - static_cast<std::uint32_t>(bm.width), 0);
  }
  return out;
}

}  // namespace host
