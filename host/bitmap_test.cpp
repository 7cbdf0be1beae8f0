// The one bitmap reader and writer: BMP files of 8 and 24 bits either way up, with the headers
// and gaps files have; one set of refusals for what the panel system does not draw; and the
// writer's files read back as written.
#include "bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using host::Rgb;
using Bytes = std::vector<std::uint8_t>;

void put(Bytes& b, std::size_t at, std::uint32_t v, int size = 4) {
  for (int k = 0; k < size; ++k) b.at(at + k) = static_cast<std::uint8_t>(v >> (8 * k));
}

// How a test file is laid out.
struct Layout {
  int bits             = 8;
  bool bottom_up       = true;
  std::uint32_t header = 40;  // the DIB header's size
  std::uint32_t gap    = 0;   // bytes between the palette and the pixels
};

// A BMP file of `rows` (top row first), encoded here independently of the reader: 8-bit files
// get a palette of the colours in order of first use.
Bytes bmp(const std::vector<std::vector<Rgb>>& rows, Layout l) {
  const int width = static_cast<int>(rows.front().size()), height = static_cast<int>(rows.size());
  std::vector<Rgb> palette;
  auto index = [&](Rgb c) {
    for (std::size_t k = 0; k < palette.size(); ++k)
      if (palette[k] == c) return static_cast<std::uint8_t>(k);
    palette.push_back(c);
    return static_cast<std::uint8_t>(palette.size() - 1);
  };
  std::vector<Bytes> stored;
  for (const auto& row : rows) {
    Bytes r;
    for (Rgb c : row) {
      if (l.bits == 8)
        r.push_back(index(c));
      else
        r.insert(r.end(), {c.b, c.g, c.r});
    }
    r.resize((r.size() + 3) / 4 * 4, 0);
    stored.push_back(r);
  }
  if (l.bottom_up) std::reverse(stored.begin(), stored.end());
  const std::uint32_t pixels_at =
      14 + l.header + 4 * static_cast<std::uint32_t>(palette.size()) + l.gap;
  Bytes b(pixels_at, 0);
  b[0] = 'B', b[1] = 'M';
  put(b, 10, pixels_at);
  put(b, 14, l.header);
  put(b, 18, static_cast<std::uint32_t>(width));
  put(b, 22, static_cast<std::uint32_t>(l.bottom_up ? height : -height));
  put(b, 26, 1, 2);
  put(b, 28, static_cast<std::uint32_t>(l.bits), 2);
  put(b, 46, static_cast<std::uint32_t>(palette.size()));
  for (std::size_t k = 0; k < palette.size(); ++k) {
    const std::size_t at = 14 + l.header + 4 * k;
    b[at] = palette[k].b, b[at + 1] = palette[k].g, b[at + 2] = palette[k].r;
  }
  for (const auto& r : stored) b.insert(b.end(), r.begin(), r.end());
  put(b, 2, static_cast<std::uint32_t>(b.size()));
  return b;
}

// What reading or writing throws, or "accepted".
template <class Error, class Call>
std::string refusal(Call call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "accepted";
}

// Three columns, so that every row is padded (3 bytes to 4, 9 to 12); no two pixels alike.
const std::vector<std::vector<Rgb>> kPicture = {
    {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
    {{10, 20, 30}, {200, 100, 50}, {1, 2, 3}},
};

TEST(BitmapFile, ReadsEveryLayoutAsThePictureTopRowFirst) {
  const struct {
    const char* name;
    Layout layout;
  } cases[] = {
      {"8-bit, bottom-up", {.bits = 8}},
      {"8-bit, top-down", {.bits = 8, .bottom_up = false}},
      {"24-bit, bottom-up", {.bits = 24}},
      {"24-bit, top-down", {.bits = 24, .bottom_up = false}},
      {"a 124-byte header and a gap before the pixels", {.bits = 8, .header = 124, .gap = 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const host::RgbImage image = host::parse_bmp_file(bmp(kPicture, c.layout));
    ASSERT_EQ(image.width, 3);
    ASSERT_EQ(image.height, 2);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) EXPECT_EQ(image.at(x, y), kPicture[y][x]) << x << "," << y;
    }
  }
}

// Each refusal is a phrase that follows "it", saying what the file is and what was expected.
TEST(BitmapFile, RefusesWhatThePanelSystemDoesNotDraw) {
  const struct {
    const char* name;
    std::function<void(Bytes&)> change;
    std::string message;
  } cases[] = {
      {"no file header", [](Bytes& b) { b[0] = 'P'; }, "has no \"BM\" file header"},
      {"cut inside the header", [](Bytes& b) { b.resize(30); }, "has no 40-byte bitmap header"},
      {"an older, 12-byte header", [](Bytes& b) { put(b, 14, 12); },
       "has a 12-byte bitmap header; expected 40 to 124"},
      {"16 bits per pixel", [](Bytes& b) { put(b, 28, 16, 2); },
       "has 16 bits per pixel; expected 8 or 24"},
      {"compressed", [](Bytes& b) { put(b, 30, 1); }, "is compressed (1); expected uncompressed"},
      {"wider than the bound", [](Bytes& b) { put(b, 18, 4097); },
       "is 4097 x 2; expected 1 to 4096 pixels each way"},
      {"of no width", [](Bytes& b) { put(b, 18, 0); },
       "is 0 x 2; expected 1 to 4096 pixels each way"},
      {"of a negative width", [](Bytes& b) { put(b, 18, static_cast<std::uint32_t>(-3)); },
       "is -3 x 2; expected 1 to 4096 pixels each way"},
      {"of no height", [](Bytes& b) { put(b, 22, 0); },
       "is 3 x 0; expected 1 to 4096 pixels each way"},
      {"taller than the bound", [](Bytes& b) { put(b, 22, 4097); },
       "is 3 x 4097; expected 1 to 4096 pixels each way"},
      {"top-down, taller than the bound",
       [](Bytes& b) { put(b, 22, static_cast<std::uint32_t>(-4097)); },
       "is 3 x -4097; expected 1 to 4096 pixels each way"},
      // as tall as the bound: the size is taken, the pixels are too few for it
      {"top-down, as tall as the bound",
       [](Bytes& b) { put(b, 22, static_cast<std::uint32_t>(-4096)); },
       "holds 86 bytes; a 3 x 4096 image needs 16462"},
      {"more than 256 palette entries", [](Bytes& b) { put(b, 46, 257); },
       "has 257 palette entries; at most 256"},
      {"pixels inside the palette", [](Bytes& b) { put(b, 10, 60); },
       "has its pixels at byte 60; expected 78 or later"},
      {"pixels before the file header's end", [](Bytes& b) { put(b, 10, 3); },
       "has its pixels at byte 3; expected 14 or later"},
      {"pixels cut short", [](Bytes& b) { b.pop_back(); },
       "holds 85 bytes; a 3 x 2 image needs 86"},
      {"a pixel past a short palette", [](Bytes& b) { put(b, 46, 5); },
       "pixel (2, 1) uses palette index 5 of 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = bmp(kPicture, {.bits = 8});
    c.change(b);
    EXPECT_EQ(refusal<std::runtime_error>([&] { host::parse_bmp_file(b); }), c.message);
  }
}

// A module's bitmap resource is the same reader without the file header and with its own
// stricter rules: the 40-byte header only and 8 bits per pixel only.
TEST(BitmapResource, TakesOnlyTheFormatModulesCarry) {
  const Bytes file = bmp(kPicture, {.bits = 8});
  const Bytes dib(file.begin() + 14, file.end());
  const host::Bitmap b = host::parse_dib(dib);
  ASSERT_EQ(b.width, 3);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(b.at(x, y), kPicture[y][x]);
  }
  const Bytes longer = bmp(kPicture, {.bits = 8, .header = 108});
  EXPECT_EQ(refusal<std::runtime_error>(
                [&] { host::parse_dib(Bytes(longer.begin() + 14, longer.end())); }),
            "has no 40-byte bitmap header");
  const Bytes true_colour = bmp(kPicture, {.bits = 24});
  EXPECT_EQ(refusal<std::runtime_error>(
                [&] { host::parse_dib(Bytes(true_colour.begin() + 14, true_colour.end())); }),
            "has 24 bits per pixel; expected 8");
}

TEST(BitmapWriter, WritesWhatThePanelSystemDrawsAndReadsBack) {
  const host::Bitmap b{.width          = 3,
                       .height         = 2,
                       .bits_per_pixel = 8,
                       .palette        = {{0, 0, 0}, {250, 240, 200}, {9, 8, 7}},
                       .indices        = {0, 1, 2, 2, 1, 0}};
  const Bytes file = host::bmp_file(b);
  // A 256-entry palette and two rows padded to 4 bytes; pixels after the 1078 bytes before them.
  EXPECT_EQ(file.size(), 14u + 40 + 256 * 4 + 2 * 4);
  EXPECT_EQ(file[10] | file[11] << 8, 1078);
  EXPECT_EQ(file[1078], 2) << "the bottom row comes first";
  const host::Bitmap back = host::parse_dib(Bytes(file.begin() + 14, file.end()));
  EXPECT_TRUE(back.bottom_up);
  EXPECT_EQ(back.indices, b.indices);
  ASSERT_EQ(back.palette.size(), 256u);
  EXPECT_EQ(std::vector<Rgb>(back.palette.begin(), back.palette.begin() + 3), b.palette);
  EXPECT_EQ(back.palette[255], (Rgb{0, 0, 0}));
  const host::RgbImage image = host::parse_bmp_file(file);
  EXPECT_EQ(image.at(1, 0), (Rgb{250, 240, 200}));
  EXPECT_EQ(image.at(0, 1), (Rgb{9, 8, 7}));
}

TEST(BitmapWriter, RefusesABitmapItCannotHold) {
  const struct {
    const char* name;
    std::function<void(host::Bitmap&)> change;
    std::string message;
  } cases[] = {
      {"an index past the palette", [](host::Bitmap& b) { b.indices[4] = 2; },
       "palette index 2 of 2"},
      {"257 colours", [](host::Bitmap& b) { b.palette.resize(257); },
       "a palette of 257 entries; at most 256"},
      {"no pixels", [](host::Bitmap& b) { b.width = 0; },
       "a 0 x 2 bitmap; expected 1 to 4096 pixels each way"},
      {"fewer indices than pixels", [](host::Bitmap& b) { b.indices.pop_back(); },
       "5 pixel indices for 3 x 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::Bitmap b{.width          = 3,
                   .height         = 2,
                   .bits_per_pixel = 8,
                   .palette        = {{0, 0, 0}, {1, 1, 1}},
                   .indices        = {0, 1, 0, 1, 0, 1}};
    c.change(b);
    EXPECT_EQ(refusal<std::invalid_argument>([&] { host::bmp_file(b); }), c.message);
  }
}

}  // namespace
