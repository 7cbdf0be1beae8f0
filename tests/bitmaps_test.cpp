// Checks the committed gauge bitmaps against what the gauges rely on: the file
// format the panel loader reads, the transparent black (palette index 0) where
// the panel must show through and nowhere else, and the colours and marks at
// the places the gauge code draws over or points at.
//
// SOURCE_DIR must be defined as a string literal naming the repository root.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numbers>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef SOURCE_DIR
#error "SOURCE_DIR must name the repository root"
#endif

namespace {

// ---------------------------------------------------------------- reading BMPs

struct Rgb {
  // Channels are ints rather than bytes, so brightness can add three of them and the tests can
  // subtract them without wrapping.
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&)  = default;
  // Compares red, then green, then blue. The order means nothing visually, but std::map and
  // std::set need it to hold colours as keys.
  friend auto operator<=>(const Rgb&, const Rgb&) = default;
};

// googletest uses this to print colours in failed comparisons, and Offenders and the rule texts
// use it too.
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << '(' << c.r << ", " << c.g << ", " << c.b << ')';
}

constexpr Rgb kBlack{0, 0, 0};

// The header fields hold what the file says, unchecked, so a test can report a wrong value. When
// parseBmp stops at the headers, palette and indices stay empty, and at() and index() must not be
// called. Neither accessor checks its coordinates, so callers keep x below width and y below
// height().
struct Bitmap {
  std::string name;
  std::uint32_t fileSize    = 0;  // bfSize
  std::uint32_t pixelOffset = 0;  // bfOffBits
  std::uint32_t infoSize    = 0;
  std::int32_t width        = 0;
  std::int32_t storedHeight = 0;  // biHeight as written: positive means bottom-up
  std::uint16_t planes      = 0;
  std::uint16_t bitCount    = 0;
  std::uint32_t compression = 0;
  std::uint32_t colorsUsed  = 0;
  std::vector<Rgb> palette;
  std::vector<std::uint8_t> indices;  // one per pixel, top row first

  int height() const { return storedHeight < 0 ? -storedHeight : storedHeight; }
  // Rows follow one another without padding here, unlike in the file. With width 35, column 1 of
  // row 2 is element 2 * 35 + 1 = 71.
  std::uint8_t index(int x, int y) const { return indices[std::size_t(y) * width + x]; }
  Rgb at(int x, int y) const { return palette[index(x, y)]; }
  // Compares the colour, not the index, so black stored under another palette entry counts as
  // black too. The index-zero rule in EveryBitmap depends on that difference.
  bool black(int x, int y) const { return at(x, y) == kBlack; }
};

// Reads a little-endian number by starting at its last byte and shifting the earlier ones in below
// it. The bytes 36 04 00 00 (hex) pass through 0, 0, 0x04 and end as 0x0436, which is 1078. The
// caller must make sure that all the bytes exist.
std::uint32_t le(const std::vector<std::uint8_t>& d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | d[at + i];
  return v;
}

// Decodes an uncompressed 8-bit BMP with a BITMAPINFOHEADER. Any other kind is
// parsed only as far as its headers, so the format checks can say what it is.
std::optional<Bitmap> parseBmp(const std::vector<std::uint8_t>& d, const std::string& name,
                               std::string* error) {
  // The error text is written only on this path. Returning nullopt lets each check below report
  // and leave in one statement.
  auto fail = [&](const std::string& why) {
    *error = name + ": " + why;
    return std::nullopt;
  };
  // 54 is the 14-byte file header plus the 40-byte info header. Every fixed-offset read below ends
  // before that, the last one covering bytes 46 to 49, so this one test covers them all.
  if (d.size() < 54) return fail("only " + std::to_string(d.size()) + " bytes");
  if (d[0] != 'B' || d[1] != 'M') return fail("does not start with BM");
  Bitmap b;
  b.name         = name;
  b.fileSize     = le(d, 2, 4);
  b.pixelOffset  = le(d, 10, 4);
  b.infoSize     = le(d, 14, 4);
  b.width        = std::int32_t(le(d, 18, 4));
  // The cast brings back the sign: a stored 0xFFFFFFFE becomes -2, a top-down picture two rows
  // high.
  b.storedHeight = std::int32_t(le(d, 22, 4));
  b.planes       = std::uint16_t(le(d, 26, 2));
  b.bitCount     = std::uint16_t(le(d, 28, 2));
  b.compression  = le(d, 30, 4);
  b.colorsUsed   = le(d, 46, 4);
  // Not a failure: the caller gets the headers with no pixels. EveryBitmap can then name the wrong
  // field, while LOAD_OR_FAIL stops on the empty indices.
  if (b.infoSize != 40) return b;
  if (b.bitCount != 8 || b.compression != 0) return b;
  if (b.width <= 0 || b.storedHeight == 0) return fail("has no pixels");

  // A count of zero in the header stands for the full 256 entries of an 8-bit palette.
  const std::size_t entries = b.colorsUsed ? b.colorsUsed : 256;
  // The limit of 256 is tested before the size sum, so a huge count from the header never takes
  // part in the multiplication.
  if (entries > 256 || 54 + 4 * entries > d.size()) return fail("palette runs past the end");
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t p = 54 + 4 * i;
    // Entries are stored as blue, green, red and one spare byte, hence the reversed offsets.
    b.palette.push_back(Rgb{d[p + 2], d[p + 1], d[p]});
  }
  // Stored rows are padded to a multiple of four bytes: a width of 35 takes 36 bytes, 61 takes 64,
  // and 68 needs no padding.
  const std::size_t stride = (std::size_t(b.width) + 3) / 4 * 4;
  const std::size_t rows   = std::size_t(b.height());
  // The last row must have its padding too, so a file that ends right after its last pixel is
  // refused when the width is not a multiple of four.
  if (std::size_t(b.pixelOffset) + stride * rows > d.size()) {
    return fail("pixel rows run past the end");
  }
  b.indices.resize(std::size_t(b.width) * rows);
  for (std::size_t y = 0; y < rows; ++y) {
    // Bottom-up files store the lowest row first. With 67 rows, picture row 0 comes from stored
    // row 66, and a top-down file is read straight through.
    const std::size_t stored = b.storedHeight > 0 ? rows - 1 - y : y;
    const auto* src          = d.data() + b.pixelOffset + stored * stride;
    // Copies only width bytes, leaving the padding behind, although src advanced by the whole
    // stride.
    std::copy(src, src + b.width, b.indices.begin() + std::ptrdiff_t(y * b.width));
  }
  // A palette can have fewer than 256 entries, so an index byte may point past it. After this loop
  // at() finds a colour for each pixel.
  for (auto i : b.indices) {
    if (i >= b.palette.size()) return fail("pixel index " + std::to_string(i) + " past palette");
  }
  return b;
}

// Reads a file named relative to the repository root. On failure it returns nullopt with a reason
// in error, but a result may still be a bitmap with headers only, so callers that need pixels must
// check indices as well.
std::optional<Bitmap> load(const std::string& rel, std::string* error) {
  // Binary mode matters on Windows, where text mode would alter line-end bytes inside the pixel
  // data.
  std::ifstream in(std::string(SOURCE_DIR) + "/" + rel, std::ios::binary);
  if (!in) {
    *error = rel + ": cannot be opened";
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto b = parseBmp(bytes, rel, error);
  // parseBmp sees only bytes and does not compare bfSize with them, so the comparison is made
  // here. It catches files with surplus bytes at the end, which would otherwise decode without
  // complaint.
  if (b && b->fileSize != bytes.size()) {
    *error = rel + ": bfSize " + std::to_string(b->fileSize) + " but the file has " +
             std::to_string(bytes.size()) + " bytes";
    return std::nullopt;
  }
  return b;
}

// Loads a bitmap the content tests can read, or fails the calling test.
#define LOAD_OR_FAIL(var, rel)                                                         \
  std::string var##_error;                                                             \
  const auto var##_opt = load(rel, &var##_error);                                      \
  ASSERT_TRUE(var##_opt.has_value()) << var##_error;                                   \
  ASSERT_FALSE(var##_opt->indices.empty())                                             \
      << rel << ": not an uncompressed 8-bit bitmap, bitCount " << var##_opt->bitCount \
      << " compression " << var##_opt->compression;                                    \
  const Bitmap& var = *var##_opt

// ---------------------------------------------------------------- pixel helpers

int brightness(Rgb c) { return (c.r + c.g + c.b) / 3; }
// The darkest channel is high only when all three are, which tells white from a strong colour:
// (206, 8, 8) gives 8, while (237, 236, 237) gives 236.
int lowest(Rgb c) { return std::min({c.r, c.g, c.b}); }
// Grey means that the channels lie close together, whatever the brightness. (57, 66, 82) has a
// spread of 25 and fails at the default tolerance of 12. Black passes, so callers that want
// visible grey add a brightness test.
bool neutral(Rgb c, int tolerance = 12) {
  return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) <= tolerance;
}
// Tests for white or pale grey ink. The plate reds and the dial's blue-grey face fail because at
// least one of their channels is far below 180.
bool light(Rgb c) { return lowest(c) >= 180; }
// Green has to lead both other channels by a margin, so grey plate pixels with a slight tint are
// not taken for the lever. (40, 56, 40) passes, and (40, 55, 40) does not.
bool green(Rgb c) { return c.g > c.r + 15 && c.g > c.b + 10; }

// Measures from the pixel's whole-number coordinates, so the centre is given as a column and row.
// The toggle switch code instead measures from pixel edges and adds 0.5.
double dist(int x, int y, double cx, double cy) { return std::hypot(x - cx, y - cy); }

// Gathers the pixels that break a rule and reports the first few with their
// file, column, row and colour.
class Offenders {
 public:
  // Keeps a reference to the bitmap, which must therefore outlive this object.
  Offenders(const Bitmap& b, std::string rule) : bmp_(b), rule_(std::move(rule)) {}
  // Call this for each pixel examined, passing whether it obeyed the rule. It reads the colour
  // back from the bitmap itself, so x and y must be bitmap coordinates.
  void check(bool ok, int x, int y) {
    if (ok) return;
    // Every offender is counted but only eight are listed, so a wholly wrong picture still gives a
    // readable message with the true total.
    if (++count_ <= 8) {
      // The index is a byte type that a stream would print as a character, hence the conversion to
      // int.
      list_ << "\n  column " << x << " row " << y << " is " << bmp_.at(x, y) << " (index "
            << int(bmp_.index(x, y)) << ')';
    }
  }
  ::testing::AssertionResult result() const {
    if (count_ == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << bmp_.name << ": " << count_ << " pixel(s) break \"" << rule_ << "\":" << list_.str();
  }

 private:
  const Bitmap& bmp_;
  std::string rule_;
  int count_ = 0;
  std::ostringstream list_;
};

// Checks rule(x, y, colour) at every pixel.
::testing::AssertionResult everyPixel(const Bitmap& b, const std::string& rule,
                                      const std::function<bool(int, int, Rgb)>& ok) {
  // Rows are walked from the top and each from the left, so the pixels listed on failure are the
  // topmost offenders.
  Offenders off(b, rule);
  for (int y = 0; y < b.height(); ++y)
    for (int x = 0; x < b.width; ++x) off.check(ok(x, y, b.at(x, y)), x, y);
  return off.result();
}

// A bounding box whose edges are inclusive: rows 4..8 are five rows with bottom - top equal to 4.
// The starting values are inside out, so the first add() sets all four edges, and they must not be
// read as positions while empty() is true.
struct Box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  // Bitmap columns are never negative, so one added pixel is enough to lift right from -1.
  bool empty() const { return right < 0; }
  void add(int x, int y) {
    left   = std::min(left, x);
    right  = std::max(right, x);
    top    = std::min(top, y);
    bottom = std::max(bottom, y);
  }
};

// An empty box prints as a word, which keeps its out-of-range starting edges out of the failure
// messages.
std::ostream& operator<<(std::ostream& os, const Box& b) {
  if (b.empty()) return os << "nothing";
  return os << "columns " << b.left << ".." << b.right << ", rows " << b.top << ".." << b.bottom;
}

// The bounding box of the pixels inside [x0, x1] x [y0, y1] that pass the test.
Box inkBox(const Bitmap& b, int x0, int y0, int x1, int y1, const std::function<bool(Rgb)>& ink) {
  // The region is not clipped to the bitmap, so the caller has to keep its corners inside.
  Box box;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      if (ink(b.at(x, y))) box.add(x, y);
  return box;
}

// Groups of adjacent inked columns in the region: one per glyph of the tiny
// pixel figures, whose glyphs are set one blank column apart.
int inkColumnGroups(const Bitmap& b, int x0, int y0, int x1, int y1,
                    const std::function<bool(Rgb)>& ink) {
  // A group begins at an inked column that follows a blank one, so inked columns 18, 19, 21 and 22
  // make two groups. Glyphs that touch would count as one, and a glyph with a blank column inside
  // it as two.
  int groups    = 0;
  // Starting at false lets ink in the very first column open a group.
  bool previous = false;
  for (int x = x0; x <= x1; ++x) {
    bool any = false;
    for (int y = y0; y <= y1; ++y) any = any || ink(b.at(x, y));
    if (any && !previous) ++groups;
    previous = any;
  }
  return groups;
}

// Counts by colour rather than palette index, so two palette entries with the same colour are
// added together.
std::map<Rgb, int> colourCounts(const Bitmap& b) {
  std::map<Rgb, int> counts;
  for (int y = 0; y < b.height(); ++y)
    for (int x = 0; x < b.width; ++x) ++counts[b.at(x, y)];
  return counts;
}

// Sorts the most frequent colour first. The map delivers colours in ascending order and the sort
// is stable, so equal counts always come out in the same order.
std::vector<std::pair<Rgb, int>> byUse(const std::map<Rgb, int>& counts) {
  std::vector<std::pair<Rgb, int>> v(counts.begin(), counts.end());
  std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.second > b.second; });
  return v;
}

// ---------------------------------------------------------------- the reader itself

// Three pixels wide, so each stored row carries one byte of padding; the
// padding is non-zero so that a reader which forgets it reads garbage.
std::vector<std::uint8_t> tinyBmp(std::int32_t storedHeight) {
  // Two headers, a full palette of 1024 bytes and two rows of four bytes make 1086 bytes. Whatever
  // is not set below stays zero, including the compression field.
  std::vector<std::uint8_t> d(54 + 4 * 256 + 8, 0);
  // Writes a number lowest byte first, the reverse of what le() does when reading.
  auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) d[at + i] = std::uint8_t(v >> (8 * i));
  };
  d[0] = 'B';
  d[1] = 'M';
  put(2, std::uint32_t(d.size()), 4);
  put(10, 54 + 4 * 256, 4);
  put(14, 40, 4);
  put(18, 3, 4);
  put(22, std::uint32_t(storedHeight), 4);
  put(26, 1, 2);
  put(28, 8, 2);
  put(46, 256, 4);
  // Entry i becomes the grey (i, i, i), so a decoded colour shows directly which index byte was
  // read. The fourth byte of each entry stays zero.
  for (int i = 0; i < 256; ++i) put(54 + 4 * i, std::uint32_t(i * 0x010101), 3);
  const std::uint8_t top[4] = {1, 2, 3, 0xEE}, bottom[4] = {4, 5, 6, 0xEE};
  const bool bottomUp = storedHeight > 0;
  // In a bottom-up file the picture's lower row is the first one stored, at byte 54 + 1024 = 1078.
  // The upper row follows four bytes later.
  std::copy(bottomUp ? bottom : top, (bottomUp ? bottom : top) + 4, d.begin() + 54 + 1024);
  std::copy(bottomUp ? top : bottom, (bottomUp ? top : bottom) + 4, d.begin() + 54 + 1028);
  return d;
}

TEST(BmpReader, PutsTheTopRowFirstAndSkipsRowPadding) {
  // The same picture is stored both ways round and must decode identically. Only the sign of the
  // height tells the reader which way it is stored.
  for (std::int32_t storedHeight : {2, -2}) {
    SCOPED_TRACE(storedHeight > 0 ? "bottom-up" : "top-down");
    std::string error;
    auto b = parseBmp(tinyBmp(storedHeight), "tiny", &error);
    ASSERT_TRUE(b.has_value()) << error;
    ASSERT_EQ(b->height(), 2);
    // Six indices and no 0xEE proves that the padding was dropped. A reader that forgot it would
    // take 0xEE as the first pixel of the second stored row.
    EXPECT_EQ(b->indices, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    // Checks the accessors as well: column 2 of row 1 is element 1 * 3 + 2 = 5, which holds index
    // 6.
    EXPECT_EQ(b->at(2, 1), (Rgb{6, 6, 6}));
  }
}

TEST(BmpReader, RejectsTruncatedPixels) {
  auto d = tinyBmp(2);
  // 1083 bytes remain where the rows need 1078 + 8 = 1086. The palette is still complete, so it is
  // the pixel check that has to refuse the data.
  d.resize(d.size() - 3);
  std::string error;
  EXPECT_FALSE(parseBmp(d, "short", &error).has_value());
  EXPECT_NE(error.find("past the end"), std::string::npos) << error;
}

// ---------------------------------------------------------------- every bitmap

struct Expected {
  // Relative to the repository root, and also the source of the test's name through caseName.
  const char* path;
  // The height is compared with the signed value in the file, so a top-down bitmap of the right
  // size still fails.
  int width, height;
};

// googletest accepts only letters, digits and underscores in parameter names.
// "speedgate/bitmaps/1000.bmp" becomes "speedgate_bitmaps_1000"; text without the .bmp ending is
// converted to its end, so the label names can use this too.
std::string caseName(const char* path) {
  std::string n;
  // Compares the whole remainder with the extension, so a dot elsewhere becomes an underscore
  // instead of ending the name.
  for (const char* p = path; *p && std::string(p) != ".bmp"; ++p)
    n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

// googletest finds this overload by argument type and shows the path in its output instead of the
// raw bytes of the struct.
void PrintTo(const Expected& e, std::ostream* os) { *os << e.path; }

class EveryBitmap : public ::testing::TestWithParam<Expected> {};

TEST_P(EveryBitmap, IsAnUncompressed8BitBottomUpBmpWithBlackAtIndexZero) {
  const Expected& e = GetParam();
  std::string error;
  // Calls load directly rather than through LOAD_OR_FAIL. A bitmap of the wrong kind then still
  // reaches the header checks below, which say which field is wrong.
  const auto b = load(e.path, &error);
  ASSERT_TRUE(b.has_value()) << error;
  EXPECT_EQ(b->infoSize, 40u) << e.path << ": header size";
  EXPECT_EQ(b->width, e.width) << e.path << ": width";
  EXPECT_EQ(b->storedHeight, e.height) << e.path << ": biHeight (must be positive: bottom-up)";
  EXPECT_EQ(b->planes, 1) << e.path << ": planes";
  EXPECT_EQ(b->bitCount, 8) << e.path << ": bits per pixel";
  EXPECT_EQ(b->compression, 0u) << e.path << ": compression (0 is BI_RGB)";
  EXPECT_EQ(b->colorsUsed, 256u) << e.path << ": biClrUsed";
  EXPECT_EQ(b->pixelOffset, 14u + 40u + 4u * 256u) << e.path << ": bfOffBits";
  // Has to be fatal, because a bitmap with headers only has no palette entry to look at in the
  // lines that follow.
  ASSERT_EQ(b->palette.size(), 256u) << e.path;
  EXPECT_EQ(b->palette[0], kBlack) << e.path << ": palette index 0";
  // Black is the transparent key, so it must always be index 0.
  EXPECT_TRUE(everyPixel(*b, "black pixels use palette index 0",
                         [&](int x, int y, Rgb c) { return c != kBlack || b->index(x, y) == 0; }));
}

// The other tests use fixed columns and rows without testing the size themselves, so a changed
// size here means that the coordinates for that bitmap must change as well.
INSTANTIATE_TEST_SUITE_P(Committed, EveryBitmap,
                         ::testing::Values(Expected{"speedgate/bitmaps/1000.bmp", 42, 54},
                                           Expected{"speedgate/bitmaps/1003.bmp", 42, 54},
                                           Expected{"speedgate/bitmaps/1004.bmp", 42, 54},
                                           Expected{"engine/slider/lubegauge/1000.bmp", 35, 67},
                                           Expected{"engine/slider/tankgauge/1000.bmp", 35, 67},
                                           Expected{"engine/slider/2000.bmp", 5, 1},
                                           Expected{"engine/heatgauge/1000.bmp", 61, 61},
                                           Expected{"engine/heatgauge/2000.bmp", 22, 1},
                                           Expected{"baydoors/bitmaps/1000.bmp", 51, 51},
                                           Expected{"baydoors/bitmaps/1003.bmp", 51, 51},
                                           Expected{"baydoors/bitmaps/1004.bmp", 51, 51},
                                           Expected{"togglebank/bitmaps/1000.bmp", 540, 150},
                                           Expected{"togglebank/bitmaps/2000.bmp", 68, 97},
                                           Expected{"togglebank/bitmaps/2003.bmp", 68, 97}),
                         [](const auto& info) { return caseName(info.param.path); });

// ---------------------------------------------------------------- one-colour bitmaps

struct Solid {
  // Each path also appears in the EveryBitmap list, which covers its size and format, so only the
  // colour is given here.
  const char* path;
  Rgb colour;
};

void PrintTo(const Solid& s, std::ostream* os) { *os << s.path; }

class SolidBitmap : public ::testing::TestWithParam<Solid> {};

TEST_P(SolidBitmap, IsOneColourThroughout) {
  const Solid& s = GetParam();
  LOAD_OR_FAIL(b, s.path);
  // The colour goes into the rule's text, so a failure states the expected colour beside the
  // offending ones.
  std::ostringstream rule;
  rule << "every pixel is " << s.colour;
  EXPECT_TRUE(everyPixel(b, rule.str(), [&](int, int, Rgb c) { return c == s.colour; }));
}

// The speedgate bitmaps are wholly black, the transparent colour, so nothing of them is visible
// over the panel.
INSTANTIATE_TEST_SUITE_P(Committed, SolidBitmap,
                         ::testing::Values(Solid{"speedgate/bitmaps/1000.bmp", kBlack},
                                           Solid{"speedgate/bitmaps/1003.bmp", kBlack},
                                           Solid{"speedgate/bitmaps/1004.bmp", kBlack},
                                           Solid{"engine/slider/2000.bmp", {254, 251, 233}},
                                           Solid{"engine/heatgauge/2000.bmp", {239, 232, 218}}),
                         [](const auto& info) { return caseName(info.param.path); });

// ---------------------------------------------------------------- slider plates

struct Plate {
  const char* path;
  // The background red, expected to cover more pixels than any other colour in the bitmap.
  Rgb plate;
  // Serves twice: its length is the number of letters expected on the plate, and its text names
  // the test case.
  const char* label;
};

void PrintTo(const Plate& p, std::ostream* os) { *os << p.path; }

class SliderPlate : public ::testing::TestWithParam<Plate> {};

// Must agree with the sizes listed for the two slider bitmaps in EveryBitmap.
constexpr int kPlateW = 35, kPlateH = 67;

// Offset of a pixel inside the frame from the nearest inner corner of the
// frame, counted along both axes.
int cornerOffset(int x, int y) {
  // The frame is one pixel wide, so the inner corner (1, 1) has offset 0 and (2, 2) has offset 2.
  // The right and lower sides mirror this: (33, 65) is 0 as well.
  const int dx = std::min(x - 1, kPlateW - 2 - x);
  const int dy = std::min(y - 1, kPlateH - 2 - y);
  return dx + dy;
}

TEST_P(SliderPlate, IsFramedInBlackWithNoBlackOnThePlate) {
  LOAD_OR_FAIL(b, GetParam().path);
  EXPECT_TRUE(everyPixel(b, "outermost ring is black", [](int x, int y, Rgb c) {
    const bool ring = x == 0 || y == 0 || x == kPlateW - 1 || y == kPlateH - 1;
    return !ring || c == kBlack;
  }));
  // These four pixels have offset 0 and must be black, whereas the check after this one merely
  // allows black near the corners.
  for (auto [x, y] :
       {std::pair{1, 1}, {kPlateW - 2, 1}, {1, kPlateH - 2}, {kPlateW - 2, kPlateH - 2}})
    EXPECT_TRUE(b.black(x, y)) << b.name << ": corner column " << x << " row " << y
                               << " outside the rounded plate is " << b.at(x, y);
  // Only the few pixels the rounded corners cut off may be black inside the frame.
  EXPECT_TRUE(everyPixel(b, "no black on the plate", [](int x, int y, Rgb c) {
    // The ring is let through because the first check already covers it. An offset of at most 2
    // exempts 1 + 2 + 3 = 6 pixels in each corner.
    const bool ring = x == 0 || y == 0 || x == kPlateW - 1 || y == kPlateH - 1;
    return ring || cornerOffset(x, y) <= 2 || c != kBlack;
  }));
}

TEST_P(SliderPlate, MostUsedColourIsThePlateRed) {
  LOAD_OR_FAIL(b, GetParam().path);
  // LOAD_OR_FAIL has made sure that there are pixels, so the ranking has at least one entry.
  const auto ranked = byUse(colourCounts(b));
  EXPECT_EQ(ranked.front().first, GetParam().plate)
      << b.name << ": most used colour, on " << ranked.front().second << " pixels";
}

TEST_P(SliderPlate, HasAGreyScrewHeadNearEachCorner) {
  LOAD_OR_FAIL(b, GetParam().path);
  // The centres mirror each other about column 17 and row 33: 6 + 28 = 34 and 6 + 60 = 66.
  for (auto [sx, sy] : {std::pair{6, 6}, {28, 6}, {6, 60}, {28, 60}}) {
    int grey = 0;
    // Looks at a patch of 5 by 5 pixels. The red plate around the screw is not neutral and the
    // dark slot or shading is below 90, so neither counts towards the six required.
    for (int y = sy - 2; y <= sy + 2; ++y)
      for (int x = sx - 2; x <= sx + 2; ++x)
        if (neutral(b.at(x, y), 16) && brightness(b.at(x, y)) >= 90) ++grey;
    EXPECT_GE(grey, 6) << b.name << ": light grey pixels on the screw at column " << sx << " row "
                       << sy;
  }
}

TEST_P(SliderPlate, LabelRunsAlongTheTopBetweenTheUpperScrews) {
  LOAD_OR_FAIL(b, GetParam().path);
  // The limit is lower than the one in light(), so dimmer lettering counts too, while the neutral
  // test keeps out the red plate.
  auto ink = [](Rgb c) { return neutral(c) && lowest(c) >= 150; };
  // Between the screws, from the frame down to the window's rim.
  const Box box = inkBox(b, 9, 1, 25, 9, ink);
  ASSERT_FALSE(box.empty()) << b.name << ": no light label lettering in the top strip";
  EXPECT_EQ(box.top, 4) << b.name << ": first label row; label ink covers " << box;
  EXPECT_EQ(box.bottom, 8) << b.name << ": last label row; label ink covers " << box;
  // Adding the edges avoids halves: ink over columns 11..23 gives 34, twice column 17. A label one
  // column to either side gives 32 or 36.
  EXPECT_EQ(box.left + box.right, 34) << b.name << ": label is not centred on column 17; " << box;
  // Searches only the five label rows, since a stray pixel above or below could join two letters
  // or add one.
  EXPECT_EQ(inkColumnGroups(b, 9, 4, 25, 8, ink), int(std::string(GetParam().label).size()))
      << b.name << ": letters in the label " << GetParam().label;
}

TEST_P(SliderPlate, HasADarkWindowWithAGreyRim) {
  LOAD_OR_FAIL(b, GetParam().path);
  // One point on each side, left, right, top and bottom, lying one pixel outside the window area
  // that is searched below.
  for (auto [x, y] : {std::pair{7, 33}, {28, 33}, {17, 10}, {17, 57}}) {
    const Rgb c = b.at(x, y);
    EXPECT_TRUE(neutral(c) && brightness(c) >= 60 && brightness(c) <= 210)
        << b.name << ": rim at column " << x << " row " << y << " is " << c;
  }
  // Inside the rim there is only dark glass and the light marks and figures.
  Offenders off(b, "window shows only dark glass or light marks");
  int dark = 0;
  for (int y = 11; y <= 56; ++y)
    for (int x = 8; x <= 27; ++x) {
      const Rgb c   = b.at(x, y);
      // Nothing between the two ranges is allowed, so half-tone pixels at the edge of a mark or
      // figure count as offenders.
      const bool ok = lowest(c) >= 200 || (neutral(c) && std::max({c.r, c.g, c.b}) < 70);
      off.check(ok, x, y);
      dark += std::max({c.r, c.g, c.b}) < 70;
    }
  EXPECT_TRUE(off.result());
  // The area is 20 columns by 46 rows, 920 pixels, and more than 460 of them must be dark. Without
  // this a window filled with white would pass.
  EXPECT_GT(dark, 20 * 46 / 2) << b.name << ": dark glass pixels in the window";
}

TEST_P(SliderPlate, GraduationsSitOnTheirRows) {
  LOAD_OR_FAIL(b, GetParam().path);
  // The rows follow 52 - v * 37 / 150, rounded, for readings v from 0 to 150. A reading of 30
  // gives 44.6, hence row 45, and 60 gives 37.2, hence row 37.
  const std::set<int> longRows{52, 45, 37, 30, 22, 15};
  // The steps of 10 between the long marks by the same formula: 10 gives 49.5, hence row 50, and
  // 20 gives 47.1, hence row 47.
  const std::set<int> shortRows{50, 47, 42, 40, 35, 32, 27, 25, 20, 17};
  for (int y = 11; y <= 56; ++y) {
    for (int x = 13; x <= 16; ++x) {
      // Long marks cover columns 13..16 and short ones 14..16. Comparing for equality makes a
      // stray light pixel fail just as a missing one does.
      const bool want = longRows.count(y) || (shortRows.count(y) && x >= 14);
      EXPECT_EQ(light(b.at(x, y)), want)
          << b.name << ": graduation column " << x << " row " << y << " is " << b.at(x, y);
    }
  }
}

TEST_P(SliderPlate, FiguresStandRightOfTheLongMarks) {
  LOAD_OR_FAIL(b, GetParam().path);
  // Each row is the same as that of a long mark above, so moving a graduation means changing both
  // tables.
  const std::pair<int, const char*> figures[] = {{52, "0"},  {45, "30"},  {37, "60"},
                                                 {30, "90"}, {22, "120"}, {15, "150"}};
  for (auto [row, text] : figures) {
    // The figures are five rows tall and centred on their mark. The search begins at column 17,
    // right after the mark, so ink touching the mark would move the left edge away from 18.
    const Box box = inkBox(b, 17, row - 2, 27, row + 2, light);
    EXPECT_EQ(box.top, row - 2) << b.name << ": figure " << text << " covers " << box;
    EXPECT_EQ(box.bottom, row + 2) << b.name << ": figure " << text << " covers " << box;
    EXPECT_EQ(box.left, 18) << b.name << ": figure " << text << " covers " << box;
    // Leaves column 27, the last one inside the window's rim, free of ink.
    EXPECT_LE(box.right, 26) << b.name << ": figure " << text << " covers " << box;
    EXPECT_EQ(inkColumnGroups(b, 17, row - 2, 27, row + 2, light), int(std::string(text).size()))
        << b.name << ": digits in the figure " << text << " at row " << row;
  }
}

// The label is used as the case name unchanged, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Committed, SliderPlate,
    ::testing::Values(Plate{"engine/slider/lubegauge/1000.bmp", {115, 0, 0}, "OIL"},
                      Plate{"engine/slider/tankgauge/1000.bmp", {128, 0, 0}, "FUEL"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- heat dial

constexpr const char* kDial = "engine/heatgauge/1000.bmp";
// Column and row of the middle pixel: a bitmap of 61 by 61 has 30 pixels on either side of it.
constexpr int kC            = 30;
constexpr double kDegree    = std::numbers::pi / 180;
const Rgb kScale{237, 236, 237};
// Mirrored about the centre, as 5 + 55 = 60. Their centres lie about 35.4 pixels from the middle,
// so the allowed discs of radius 5 stay clear of the dial's radius of 29.5.
const std::pair<int, int> kCornerScrews[] = {{5, 5}, {55, 5}, {5, 55}, {55, 55}};
bool nearCornerScrew(int x, int y) {
  for (auto [sx, sy] : kCornerScrews)
    if (dist(x, y, sx, sy) <= 5.0) return true;
  return false;
}

struct Calibration {
  // The pixel on the scale ring that belongs to the reading, in bitmap columns and rows.
  int reading, x, y;
};
// The entries must stay in clockwise order with readings 20 apart. markAngles takes the turn from
// each entry to the next and names the point between them reading - 10.
const Calibration kCalibration[] = {{0, 22, 50},  {20, 8, 31},  {40, 20, 11},
                                    {60, 43, 12}, {80, 51, 32}, {100, 38, 50}};

// Screen angle about the centre (y grows downwards, so the angle grows clockwise).
double angleOf(double x, double y) { return std::atan2(y - kC, x - kC); }
// Clockwise turn from angle a to angle b, in [0, 2 pi).
double clockwise(double a, double b) {
  // fmod keeps the sign of the difference, so the negative case needs a full turn added. From 350
  // to 10 degrees the remainder is -340, which becomes 20.
  double d = std::fmod(b - a, 2 * std::numbers::pi);
  return d < 0 ? d + 2 * std::numbers::pi : d;
}
// The smaller of the two turns, so angles on either side of the wrap-around count as close: 350
// and 10 degrees are 20 apart, not 340.
double apart(double a, double b) { return std::min(clockwise(a, b), clockwise(b, a)); }

// The angles of all eleven graduations: the calibration points and the
// graduations midway between them.
std::vector<std::pair<int, double>> markAngles() {
  std::vector<std::pair<int, double>> marks;
  for (std::size_t i = 0; i < std::size(kCalibration); ++i) {
    const auto& p  = kCalibration[i];
    const double a = angleOf(p.x, p.y);
    if (i) {
      // The last entry is still the previous calibration point here, because each round adds its
      // midpoint first and its own point second.
      const double prev = marks.back().second;
      // Halving the clockwise turn, rather than averaging the angles, gives the right point across
      // the wrap. From about 177.4 to -117.8 degrees the turn is 64.8, so the midpoint is 209.8.
      // Results above 180 do no harm, since apart and clockwise reduce them.
      marks.emplace_back(p.reading - 10, prev + clockwise(prev, a) / 2);
    }
    marks.emplace_back(p.reading, a);
  }
  return marks;
}

// Light pixels between radii r0 and r1 within `spread` of angle a.
int lightNear(const Bitmap& b, double a, double spread, double r0, double r1) {
  int n = 0;
  for (int y = 0; y < b.height(); ++y)
    for (int x = 0; x < b.width; ++x) {
      // Scans the whole bitmap and filters by polar position, which costs little at this size and
      // needs no tracing along the ray.
      const double r = dist(x, y, kC, kC);
      n += r >= r0 && r <= r1 && light(b.at(x, y)) && apart(a, angleOf(x, y)) <= spread;
    }
  return n;
}

// A light pixel inside the ring's core that lies on the ray of a graduation.
bool onMark(const Bitmap& b, int x, int y) {
  const double r = dist(x, y, kC, kC);
  // The lower limit ends the marks before the figures, and the upper one stops short of most of
  // the scale ring.
  if (r < 18.5 || r > 21.15 || !light(b.at(x, y))) return false;
  // At a radius of 20, four degrees is about 1.4 pixels to either side of the ray.
  for (auto [reading, a] : markAngles())
    if (apart(a, angleOf(x, y)) <= 4 * kDegree) return true;
  return false;
}

TEST(HeatDial, IsBlackBeyondTheBezelSaveForTheCornerScrews) {
  LOAD_OR_FAIL(b, kDial);
  EXPECT_TRUE(everyPixel(b, "black beyond 29.5 px from the centre", [](int x, int y, Rgb c) {
    return dist(x, y, kC, kC) <= 29.5 || nearCornerScrew(x, y) || c == kBlack;
  }));
  EXPECT_TRUE(everyPixel(b, "no black within 29.5 px of the centre", [](int x, int y, Rgb c) {
    return dist(x, y, kC, kC) > 29.5 || c != kBlack;
  }));
  for (auto [sx, sy] : kCornerScrews) {
    // Only the screw's inner disc of radius 3 is counted, so ring or face pixels nearby cannot
    // make up the number.
    int grey = 0;
    for (int y = sy - 3; y <= sy + 3; ++y)
      for (int x = sx - 3; x <= sx + 3; ++x)
        grey += dist(x, y, sx, sy) <= 3 && neutral(b.at(x, y), 16) && brightness(b.at(x, y)) >= 100;
    EXPECT_GE(grey, 6) << b.name << ": light grey pixels on the corner screw at column " << sx
                       << " row " << sy;
  }
}

TEST(HeatDial, FaceColoursAreTheMostUsed) {
  LOAD_OR_FAIL(b, kDial);
  auto counts = colourCounts(b);
  // Black around the dial could otherwise take one of the three leading places.
  counts.erase(kBlack);
  const auto ranked = byUse(counts);
  // Fatal, because the next lines read the first three entries.
  ASSERT_GE(ranked.size(), 3u);
  // Both sides are sets, so the three face colours may rank in any order among themselves.
  const std::set<Rgb> top{ranked[0].first, ranked[1].first, ranked[2].first};
  const std::set<Rgb> face{{57, 66, 82}, {49, 57, 74}, {66, 74, 90}};
  EXPECT_EQ(top, face) << b.name << ": the three most used colours are " << ranked[0].first << " x"
                       << ranked[0].second << ", " << ranked[1].first << " x" << ranked[1].second
                       << ", " << ranked[2].first << " x" << ranked[2].second;
}

TEST(HeatDial, ScaleRingRunsClockwiseFromZeroToHundredOpenAtTheBottom) {
  LOAD_OR_FAIL(b, kDial);
  const double from  = angleOf(kCalibration[0].x, kCalibration[0].y);
  // The turn from about 111.8 degrees round to 68.2 comes to about 316.4 degrees. The remaining
  // 43.6 are the gap at the bottom.
  const double sweep = clockwise(from, angleOf(kCalibration[5].x, kCalibration[5].y));
  // Steps of two degrees with a window of two degrees to either side overlap, so no part of the
  // arc goes unexamined.
  for (double t = 0; t <= sweep; t += 2 * kDegree) {
    EXPECT_GT(lightNear(b, from + t, 2 * kDegree, 20.8, 23.0), 0)
        << b.name << ": scale ring missing " << t / kDegree << " degrees clockwise of 0";
  }
  // Round the bottom, between 100 and 0, the ring is open.
  for (double deg = 78; deg <= 102; deg += 2) {
    // With y growing downwards, 90 degrees points straight down, so this covers 12 degrees to
    // either side of the lowest point, well inside the gap.
    EXPECT_EQ(lightNear(b, deg * kDegree, 1 * kDegree, 19, 24), 0)
        << b.name << ": light pixel in the gap at the bottom, " << deg << " degrees";
  }
  // Starts as black, so the first brighter pixel within one pixel of radius 22 replaces it. The
  // brightest is compared because paler edge pixels blend with the face.
  Rgb brightest{};
  for (int y = 0; y < b.height(); ++y)
    for (int x = 0; x < b.width; ++x)
      if (std::abs(dist(x, y, kC, kC) - 22) <= 1 && brightness(b.at(x, y)) > brightness(brightest))
        brightest = b.at(x, y);
  EXPECT_EQ(brightest, kScale) << b.name << ": the ring's colour";
}

TEST(HeatDial, MarksPointInwardAtTheCalibrationPointsAndHalfwayBetween) {
  LOAD_OR_FAIL(b, kDial);
  for (const auto& p : kCalibration) {
    const double r = dist(p.x, p.y, kC, kC);
    // Tests the table itself: a mistyped coordinate would fall off the ring, whatever the bitmap
    // shows.
    EXPECT_TRUE(r >= 21 && r <= 22.5) << "calibration point " << p.reading << " radius " << r;
    EXPECT_EQ(b.at(p.x, p.y), kScale)
        << b.name << ": calibration point " << p.reading << " at column " << p.x << " row " << p.y;
  }
  const auto marks = markAngles();
  // Six calibration points and five midpoints. Fatal, since the loop below relies on the list.
  ASSERT_EQ(marks.size(), 11u);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const auto [reading, a] = marks[i];
    // Two or more light pixels inside the ring's core along the mark's ray.
    EXPECT_GE(lightNear(b, a, 4 * kDegree, 18.5, 21.15), 2)
        << b.name << ": mark for " << reading << " at " << a / kDegree << " degrees";
    // The last mark has no neighbour clockwise, only the open gap, so ten spaces are examined.
    if (i + 1 < marks.size()) {
      // Neighbouring marks are roughly 30 to 33 degrees apart, so the midpoint lies far outside
      // the four degrees allowed for either mark.
      const double between = a + clockwise(a, marks[i + 1].second) / 2;
      EXPECT_EQ(lightNear(b, between, 2 * kDegree, 19.8, 21.15), 0)
          << b.name << ": stray mark between " << reading << " and " << marks[i + 1].first;
    }
  }
}

TEST(HeatDial, FiguresAndWordsStandInsideTheRing) {
  LOAD_OR_FAIL(b, kDial);
  struct Word {
    const char* text;
    // Inclusive ink edges. They serve as the expected box, and they also tell the figure search
    // which pixels belong to a word.
    int left, top, right, bottom;
  };
  // Centred on the middle column, above and below the centre.
  const Word words[] = {{"OIL", 25, 19, 35, 23}, {"TEMP", 22, 37, 38, 41}};
  for (const Word& w : words) {
    // One extra row above and below lets lettering that sits too high or too low show up as a
    // changed box.
    const Box box = inkBox(b, w.left, w.top - 1, w.right, w.bottom + 1, light);
    EXPECT_EQ(box.top, w.top) << b.name << ": " << w.text << " covers " << box;
    EXPECT_EQ(box.bottom, w.bottom) << b.name << ": " << w.text << " covers " << box;
    EXPECT_EQ(box.left, w.left) << b.name << ": " << w.text << " covers " << box;
    EXPECT_EQ(box.right, w.right) << b.name << ": " << w.text << " covers " << box;
    EXPECT_EQ(inkColumnGroups(b, w.left, w.top, w.right, w.bottom, light),
              int(std::string(w.text).size()))
        << b.name << ": letters of " << w.text;
  }
  auto inWord = [&](int x, int y) {
    for (const Word& w : words)
      if (x >= w.left && x <= w.right && y >= w.top && y <= w.bottom) return true;
    return false;
  };
  // Marks and words are excluded because the search windows around the figures can reach them, and
  // one such pixel would stretch the box.
  auto ink = [&](int x, int y) {
    return dist(x, y, kC, kC) <= 19.5 && light(b.at(x, y)) && !onMark(b, x, y) && !inWord(x, y);
  };
  struct Figure {
    const char* text;
    // The expected middle of the figure, not its corner. The drawn box may be off by up to 1.5
    // pixels on each axis.
    int x, y;
  };
  for (const Figure& f : {Figure{"0", 24, 46},
                          {"20", 15, 31},
                          {"40", 22, 16},
                          {"60", 40, 17},
                          {"80", 45, 32},
                          {"100", 36, 46}}) {
    Box box;
    for (int y = f.y - 3; y <= f.y + 3; ++y)
      for (int x = f.x - 5; x <= f.x + 5; ++x)
        if (ink(x, y)) box.add(x, y);
    ASSERT_FALSE(box.empty()) << b.name << ": no figure " << f.text << " near column " << f.x
                              << " row " << f.y;
    // Dividing by 2.0 keeps the half pixel of a box with an even number of columns.
    EXPECT_LE(std::abs((box.left + box.right) / 2.0 - f.x), 1.5)
        << b.name << ": figure " << f.text << " covers " << box;
    EXPECT_LE(std::abs((box.top + box.bottom) / 2.0 - f.y), 1.5)
        << b.name << ": figure " << f.text << " covers " << box;
    // Inclusive edges four apart mean digits five rows tall.
    EXPECT_EQ(box.bottom - box.top, 4) << b.name << ": figure " << f.text << " covers " << box;
    // inkColumnGroups passes only a colour to its test, so the position-based ink above cannot be
    // used. Limiting the region to the box found keeps marks and words out as far as possible.
    EXPECT_EQ(inkColumnGroups(b, box.left, box.top, box.right, box.bottom, light),
              int(std::string(f.text).size()))
        << b.name << ": digits of figure " << f.text << ", which covers " << box;
  }
}

// ---------------------------------------------------------------- bay doors light

constexpr int kBayC = 25;
// Squared distance from the centre in whole numbers, so pixels on a circle compare exactly with no
// rounding.
int d2(int x, int y) { return (x - kBayC) * (x - kBayC) + (y - kBayC) * (y - kBayC); }
// The limits are inclusive and require red of at least 33, so black is never deep red.
bool deepRed(Rgb c) { return c.r >= 33 && c.r <= 107 && c.g <= 24 && c.b <= 16 && c.g <= c.r; }

TEST(BayDoors, HousingIsASilverRingOnATabWithBlackCorners) {
  LOAD_OR_FAIL(b, "baydoors/bitmaps/1000.bmp");
  EXPECT_TRUE(everyPixel(b, "black outside the ring and the tab", [](int x, int y, Rgb c) {
    // 22 * 22 + 22 is 506, a radius of just under 22.5, which allows the ring half a pixel of
    // edge. The rows allowed for the tab are the centre row 25 plus and minus 7.
    return d2(x, y) <= 22 * 22 + 22 || (y >= 18 && y <= 32) || c == kBlack;
  }));
  for (auto [x, y] : {std::pair{0, 0}, {50, 0}, {0, 50}, {50, 50}, {3, 3}, {47, 47}})
    EXPECT_TRUE(b.black(x, y)) << b.name << ": corner column " << x << " row " << y << " is "
                               << b.at(x, y);
  // The ring spans rows 3..47 down the middle column.
  for (auto [y, drawn] : {std::pair{2, false}, {3, true}, {47, true}, {48, false}})
    EXPECT_EQ(!b.black(kBayC, y), drawn)
        << b.name << ": column 25 row " << y << " is " << b.at(kBayC, y);
  // The tab reaches both edges over rows 18..32 only, in dark grey.
  for (int x : {0, 50}) {
    // Starts two rows above the tab and ends two below it, so a tab drawn too tall is noticed.
    for (int y = 16; y <= 34; ++y) {
      const Rgb c = b.at(x, y);
      if (y < 18 || y > 32) {
        EXPECT_EQ(c, kBlack) << b.name << ": beside the tab, column " << x << " row " << y;
      } else {
        EXPECT_TRUE(neutral(c) && brightness(c) >= 25 && brightness(c) <= 120)
            << b.name << ": tab at column " << x << " row " << y << " is " << c;
      }
    }
  }
  // Polished silver-grey ring: neutral throughout, with bright highlights.
  Offenders off(b, "ring is neutral grey");
  // Counts highlights on the band between radii 20 and 22. The neutral check alone would accept an
  // evenly dark ring.
  int bright = 0;
  for (int y = 0; y < 51; ++y)
    for (int x = 0; x < 51; ++x)
      if (d2(x, y) >= 20 * 20 && d2(x, y) <= 22 * 22) {
        off.check(neutral(b.at(x, y), 10), x, y);
        bright += brightness(b.at(x, y)) >= 190;
      }
  EXPECT_TRUE(off.result());
  EXPECT_GE(bright, 10) << b.name << ": bright pixels on the ring";
  // Within radius 16 black fails as well, so the unlit lens in the housing picture can have no
  // transparent holes.
  EXPECT_TRUE(everyPixel(b, "lens within the ring is deep red",
                         [](int x, int y, Rgb c) { return d2(x, y) > 16 * 16 || deepRed(c); }));
}

// The parameter is the bitmap's path itself, as both lens pictures must meet the same numbers.
class BayDoorsLens : public ::testing::TestWithParam<const char*> {};

TEST_P(BayDoorsLens, IsTheSameHardEdged957PixelDisc) {
  LOAD_OR_FAIL(b, GetParam());
  Box box;
  int count     = 0;
  // Starts above any real distance so that the first black pixel replaces it; outermost starts at
  // the other extreme.
  int innermost = 1 << 30;  // smallest squared distance of a black pixel
  int outermost = 0;        // largest squared distance of a lens pixel
  for (int y = 0; y < 51; ++y)
    for (int x = 0; x < 51; ++x) {
      if (b.black(x, y)) {
        innermost = std::min(innermost, d2(x, y));
      } else {
        ++count;
        box.add(x, y);
        outermost = std::max(outermost, d2(x, y));
      }
    }
  EXPECT_EQ(count, 957) << b.name << ": lens pixels";
  // The edges 8 and 42 lie 17 pixels to either side of the centre, column and row 25.
  EXPECT_EQ(box.left, 8) << b.name << ": lens covers " << box;
  EXPECT_EQ(box.right, 42) << b.name << ": lens covers " << box;
  EXPECT_EQ(box.top, 8) << b.name << ": lens covers " << box;
  EXPECT_EQ(box.bottom, 42) << b.name << ": lens covers " << box;
  // A disc about the centre: no black pixel nearer the centre than a lens pixel.
  EXPECT_LE(outermost, innermost) << b.name << ": lens reaches squared distance " << outermost
                                  << " but a black pixel lies at " << innermost;
  EXPECT_TRUE(
      everyPixel(b, "lens is symmetric about both axes and the diagonal", [&](int x, int y, Rgb c) {
        const bool on = c != kBlack;
        // Column 8 mirrors to 50 - 8 = 42. Together the two axes and the diagonal also give the
        // half turn and the other diagonal, so one eighth of the disc fixes the rest.
        return on == !b.black(50 - x, y) && on == !b.black(x, 50 - y) && on == !b.black(y, x);
      }));
}

INSTANTIATE_TEST_SUITE_P(Committed, BayDoorsLens,
                         ::testing::Values("baydoors/bitmaps/1003.bmp",
                                           "baydoors/bitmaps/1004.bmp"),
                         [](const auto& info) { return caseName(info.param); });

// Only the shape is compared, not the colours. If the shapes differed, switching the light would
// leave or uncover pixels at the rim.
TEST(BayDoors, LitAndUnlitLensesCoverTheSamePixels) {
  LOAD_OR_FAIL(unlit, "baydoors/bitmaps/1003.bmp");
  LOAD_OR_FAIL(lit, "baydoors/bitmaps/1004.bmp");
  // Walks the lit picture and reads the other one at the same coordinates, which relies on both
  // being 51 by 51.
  EXPECT_TRUE(everyPixel(lit, "lit lens drawn exactly where the unlit one is",
                         [&](int x, int y, Rgb c) { return (c == kBlack) == unlit.black(x, y); }));
}

TEST(BayDoors, UnlitLensIsDeepRed) {
  LOAD_OR_FAIL(b, "baydoors/bitmaps/1003.bmp");
  EXPECT_TRUE(everyPixel(b, "deep red, (33,0,0) to (107,24,16)",
                         [](int, int, Rgb c) { return c == kBlack || deepRed(c); }));
}

TEST(BayDoors, LitLensIsBrightRedWithAHighlightAboveTheCentre) {
  LOAD_OR_FAIL(b, "baydoors/bitmaps/1004.bmp");
  EXPECT_TRUE(everyPixel(b, "bright red, never past (255,239,239)", [](int, int, Rgb c) {
    // Black is let through as the transparent surround; the shape tests make sure that it appears
    // only there.
    return c == kBlack || (c.r >= 150 && c.r >= c.g && c.g <= 239 && c.b <= 239);
  }));
  // Tallies over the lens pixels: body is the plain red, all is everything that is not black, and
  // hot is the whitened highlight.
  int body = 0, all = 0, hot = 0;
  double hotRows = 0;
  Rgb hottest{};
  Offenders strayGlow(b, "whitened pixels only in the highlight, just above the centre");
  for (int y = 0; y < 51; ++y)
    for (int x = 0; x < 51; ++x) {
      const Rgb c = b.at(x, y);
      if (c == kBlack) continue;
      ++all;
      // Green and blue may reach 12, a little above the 8 named in the message, to allow for small
      // shading differences.
      body += c.r >= 156 && c.r <= 206 && c.g <= 12 && c.b <= 12;
      // Red is high all over the lens, so whitening shows in green and blue, and their sum picks
      // out the brightest spot.
      if (c.g + c.b > hottest.g + hottest.b) hottest = c;
      if (c.g >= 60) {
        ++hot;
        hotRows += y;
        // Allows rows 17..27 and columns 20..30. Some rows lie below the centre, which is why the
        // mean row is tested separately.
        strayGlow.check(y >= 17 && y <= 27 && std::abs(x - kBayC) <= 5, x, y);
      }
    }
  // Doubling instead of halving keeps to whole numbers: with 957 lens pixels at least 479 must be
  // plain red.
  EXPECT_GT(body * 2, all) << b.name << ": pixels between (156,8,8) and (206,8,8)";
  EXPECT_TRUE(hottest.r == 255 && hottest.g >= 200) << b.name << ": highlight is " << hottest;
  EXPECT_TRUE(strayGlow.result());
  // Fatal, because the mean below divides by this count.
  ASSERT_GT(hot, 0) << b.name << ": no highlight";
  EXPECT_LT(hotRows / hot, kBayC) << b.name << ": the highlight's mean row";
}

// ---------------------------------------------------------------- toggle bank

struct Label {
  const char* text;
  // The outermost ink columns of both lines taken together; one of the lines may be narrower.
  int left, right;
};

void PrintTo(const Label& l, std::ostream* os) { *os << l.text; }

class TogglebankLabel : public ::testing::TestWithParam<Label> {};

TEST_P(TogglebankLabel, SitsInTwoLinesOverItsSwitch) {
  LOAD_OR_FAIL(b, "togglebank/bitmaps/1000.bmp");
  const Label& l = GetParam();
  auto ink       = [](Rgb c) { return c != kBlack; };
  // Look a little beyond the label's own columns, so spill-over shows.
  const int x0 = std::max(0, l.left - 8), x1 = std::min(539, l.right + 8);
  // The strip is split between rows 25 and 26, inside the blank gap between the lines, so each box
  // sees one line only.
  const Box first = inkBox(b, x0, 0, x1, 25, ink), second = inkBox(b, x0, 26, x1, 60, ink);
  EXPECT_EQ(first.top, 2) << b.name << ": " << l.text << " first line covers " << first;
  EXPECT_EQ(first.bottom, 21) << b.name << ": " << l.text << " first line covers " << first;
  EXPECT_EQ(second.top, 29) << b.name << ": " << l.text << " second line covers " << second;
  EXPECT_EQ(second.bottom, 47) << b.name << ": " << l.text << " second line covers " << second;
  // Either line may be the wider one, so the label's edge is the farther of the two.
  EXPECT_EQ(std::min(first.left, second.left), l.left)
      << b.name << ": " << l.text << " first ink column; lines cover " << first << " / " << second;
  EXPECT_EQ(std::max(first.right, second.right), l.right)
      << b.name << ": " << l.text << " last ink column; lines cover " << first << " / " << second;
  // Compares doubled centres to stay in whole numbers, so a difference of 3 is 1.5 pixels.
  EXPECT_LE(std::abs((first.left + first.right) - (second.left + second.right)), 3)
      << b.name << ": " << l.text << " lines are not centred on each other: " << first << " / "
      << second;
  // Confirms that the lettering reaches full brightness somewhere; the other checks would accept
  // dark grey text.
  bool white = false;
  for (int y = 0; y < 48; ++y)
    for (int x = l.left; x <= l.right; ++x) white = white || b.at(x, y) == Rgb{255, 255, 255};
  EXPECT_TRUE(white) << b.name << ": " << l.text << " has no pure white";
}

// caseName replaces both the dot and the space, so "NAV. LIGHTS" becomes "NAV__LIGHTS".
INSTANTIATE_TEST_SUITE_P(Committed, TogglebankLabel,
                         ::testing::Values(Label{"PITOT HEAT", 1, 66},
                                           Label{"NAV. LIGHTS", 146, 227},
                                           Label{"LAND. LIGHTS", 295, 376},
                                           Label{"CABIN LIGHTS", 452, 533}),
                         [](const auto& info) { return caseName(info.param.text); });

TEST(Togglebank, BackgroundIsBlackBesideTheGreyLabels) {
  LOAD_OR_FAIL(b, "togglebank/bitmaps/1000.bmp");
  // The same column ranges as the TogglebankLabel cases, so a label that moves must be changed in
  // both places.
  const std::pair<int, int> columns[] = {{1, 66}, {146, 227}, {295, 376}, {452, 533}};
  EXPECT_TRUE(everyPixel(b, "ink only in the label boxes, and only grey", [&](int x, int y, Rgb c) {
    if (c == kBlack) return true;
    bool inLabel = false;
    for (auto [l, r] : columns) inLabel = inLabel || (x >= l && x <= r);
    const bool inRows = (y >= 2 && y <= 21) || (y >= 29 && y <= 47);
    // The channels must be exactly equal, stricter than neutral(), so colour fringes on the
    // letters are refused.
    return inLabel && inRows && c.r == c.g && c.g == c.b;
  }));
}

struct Switch {
  const char* path;
  // Which way the lever points in the picture; it selects the expected rows in the lever test.
  bool leverUp;
};

void PrintTo(const Switch& s, std::ostream* os) { *os << s.path; }

class ToggleSwitch : public ::testing::TestWithParam<Switch> {};

// Half of the 68 by 97 size. Pixel x covers x to x + 1, so its middle is x + 0.5, and the middle
// of row 48 lies exactly on the pivot's height.
constexpr double kPivotX = 34.0, kPivotY = 48.5;  // pixel edges: between columns 33 and 34

// The hexagonal plate, flats at top and bottom, a little generous for its edge.
bool onPlate(int x, int y) {
  const double px = x + 0.5 - kPivotX, py = std::abs(y + 0.5 - kPivotY);
  // r is the distance to the left and right corners and h the distance to the flats, about 26.8,
  // so the plate covers rows 22 to 74.
  const double r = 31.0, h = r * std::sqrt(3.0) / 2;
  // The half-width shrinks from 31 at the pivot's height to 31 - 15.5 = 15.5 at the flats, which
  // is half the side of a regular hexagon.
  return py <= h && std::abs(px) <= r - py / std::sqrt(3.0);
}

// Averages a rectangle with inclusive edges. It must hold at least one pixel, or the division has
// nothing to divide by.
double meanBrightness(const Bitmap& b, int x0, int y0, int x1, int y1) {
  double sum = 0;
  int n      = 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) sum += brightness(b.at(x, y)), ++n;
  return sum / n;
}

TEST_P(ToggleSwitch, LeverRunsPastThePlateToTheEdge) {
  LOAD_OR_FAIL(b, GetParam().path);
  const bool up = GetParam().leverUp;
  // Found by colour alone, since the plate is grey and the background black.
  Box lever;
  for (int y = 0; y < b.height(); ++y)
    for (int x = 0; x < b.width; ++x)
      if (green(b.at(x, y))) lever.add(x, y);
  ASSERT_FALSE(lever.empty()) << b.name << ": no green lever";
  if (up) {
    EXPECT_EQ(lever.top, 6) << b.name << ": lever covers " << lever;
    EXPECT_LE(lever.bottom, 53) << b.name << ": lever covers " << lever;
    EXPECT_TRUE(everyPixel(b, "rows 84..96 are black",
                           [](int, int y, Rgb c) { return y < 84 || c == kBlack; }));
  } else {
    // Row 96 is the last of the 97 rows, so a lever pointing down runs right to the bitmap's edge.
    EXPECT_EQ(lever.bottom, 96) << b.name << ": lever covers " << lever;
    EXPECT_GE(lever.top, 44) << b.name << ": lever covers " << lever;
  }
  EXPECT_TRUE(everyPixel(b, "black outside the plate and the lever", [&](int x, int y, Rgb c) {
    // A half-width of 8 around the pivot allows columns 26..41, and only on the side to which the
    // lever points. Anything that sticks out on the opposite side is an offender.
    const bool leverBand = std::abs(x + 0.5 - kPivotX) <= 8 && (up ? y <= 48 : y >= 48);
    return c == kBlack || onPlate(x, y) || leverBand;
  }));
  EXPECT_TRUE(
      everyPixel(b, "nothing is black on the plate, bar its edge", [&](int x, int y, Rgb c) {
        // Black is excused where a step of two pixels in any of the four directions leaves the
        // plate, so dark outlines pass but holes further in do not.
        return c != kBlack || !onPlate(x, y) || !onPlate(x - 2, y) || !onPlate(x + 2, y) ||
               !onPlate(x, y - 2) || !onPlate(x, y + 2);
      }));
}

TEST_P(ToggleSwitch, PlateIsSilverLitFromTheUpperLeftWithAnEngravedRing) {
  LOAD_OR_FAIL(b, GetParam().path);
  // Both sample patches lie clear of the lever in either position.
  const double upperLeft  = meanBrightness(b, 14, 34, 18, 38);
  // Each patch is 5 by 5 pixels, centred on one of the two pixels whose colour is tested below.
  const double lowerRight = meanBrightness(b, 48, 60, 52, 64);
  EXPECT_GT(upperLeft, lowerRight + 15) << b.name << ": plate brightness upper left vs lower right";
  EXPECT_TRUE(neutral(b.at(16, 36), 10) && neutral(b.at(50, 62), 10))
      << b.name << ": plate colours " << b.at(16, 36) << ", " << b.at(50, 62);
  // Along rays to the left, right and the diagonals the ring shows as a pixel
  // much darker than the plate just outside it.
  for (double deg : {0.0, 45.0, 135.0, 180.0, 225.0, 315.0}) {
    const double a = deg * std::numbers::pi / 180;
    // Turns a distance along the ray into a pixel by rounding down, since the pivot is given in
    // pixel edges. At 0 degrees and r = 21.5 the point (55.5, 48.5) lies in column 55, row 48.
    auto sample    = [&](double r) {
      return b.at(int(std::floor(kPivotX + r * std::cos(a))),
                     int(std::floor(kPivotY + r * std::sin(a))));
    };
    int darkest = 255;
    // Quarter-pixel steps do not jump over a thin ring, and taking the minimum means that its
    // exact radius between 13 and 19 does not matter.
    for (double r = 13; r <= 19; r += 0.25) darkest = std::min(darkest, brightness(sample(r)));
    const int plate = brightness(sample(21.5));
    // The limit is relative to the plate beside it, because the plate is shaded: where the plate
    // is 150 the ring must fall below 90.
    EXPECT_LT(darkest, plate * 0.6) << b.name << ": engraved ring at " << deg
                                    << " degrees: darkest " << darkest << ", plate " << plate;
  }
}

INSTANTIATE_TEST_SUITE_P(Committed, ToggleSwitch,
                         ::testing::Values(Switch{"togglebank/bitmaps/2000.bmp", false},
                                           Switch{"togglebank/bitmaps/2003.bmp", true}),
                         [](const auto& info) { return caseName(info.param.path); });

TEST(Togglebank, LeverUpPlateIsDrawnDarker) {
  LOAD_OR_FAIL(down, "togglebank/bitmaps/2000.bmp");
  LOAD_OR_FAIL(up, "togglebank/bitmaps/2003.bmp");
  // The left third of the plate, where neither lever nor its shadow falls.
  const double d = meanBrightness(down, 8, 30, 22, 66), u = meanBrightness(up, 8, 30, 22, 66);
  // The corners of the sampled rectangle lie outside the hexagon and are black in both pictures.
  // They lower both means alike and leave the ratio unaffected.
  EXPECT_LT(u, d * 0.95) << "lever-up plate brightness " << u << ", lever-down " << d;
  // The lower limit keeps the darkening moderate: with a lever-down mean of 100, the lever-up mean
  // must lie between 70 and 95.
  EXPECT_GT(u, d * 0.7) << "lever-up plate brightness " << u << ", lever-down " << d;
}

TEST(Togglebank, SwitchesDoNotExistForTheMiddlePositions) {
  for (const char* rel : {"togglebank/bitmaps/2001.bmp", "togglebank/bitmaps/2002.bmp"}) {
    // Opening is enough, as nothing is read: the stream is not good when the file cannot be
    // opened.
    std::ifstream in(std::string(SOURCE_DIR) + "/" + rel);
    EXPECT_FALSE(in.good()) << rel << " should not exist";
  }
}

}  // namespace
