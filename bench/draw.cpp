/*
 * Turns a gauge's element records into a picture, and holds the picture files and module lookup
 * needed around that. parse_target and load_target lead from an argument string to a loaded
 * module, run_gauge brings a gauge to the state to be shown, and draw_gauge then reads the records
 * afresh from the simulator. Elements are painted in list order onto a transparent canvas; pixels
 * are replaced, not blended, so alpha 0 is the one mark of "nothing here" that blit_scaled later
 * relies on. Drawing keeps no state between calls beyond the caller's canvas.
 */
#include "draw.h"

#include <stb_image.h>
#include <stb_image_write.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>

#include "bench.h"

namespace bench {

// Halves go up on both sides of zero: 2.5 gives 3 and -2.5 gives -2. The limits are tested while
// the value is still a double, because converting an out-of-range double to int is undefined. They
// also leave callers room to add or subtract a canvas size without overflow.
int round_pixel(double v) {
  const double r = std::floor(v + 0.5);
  if (!(r > -1e9)) return -1'000'000'000;  // NaN and far below: off any canvas
  if (r > 1e9) return 1'000'000'000;
  return static_cast<int>(r);
}

// With 4 images, 1.5 shows index 2 and 7 shows index 3. A count of 0 also returns 0, which is no
// valid index, so the caller must have at least one image.
std::size_t icon_index(double value, std::size_t count) {
  if (count == 0 || std::isnan(value) || value <= 0) return 0;
  const double r = std::floor(value + 0.5);
  // Compared as doubles before the cast, so infinity or a huge value ends at the last image and is
  // not converted.
  if (r >= static_cast<double>(count - 1)) return count - 1;
  return static_cast<std::size_t>(r);
}

namespace {

// The difference b - a brought into [-pi, pi): the shorter way round.
double shortest(double a, double b) {
  // remainder lands in [-pi, pi] with both ends possible; the next line folds +pi onto -pi so that
  // a half turn has one answer. From 3 to -3 radians the plain difference is -6, and this gives
  // about 0.28.
  double d = std::remainder(b - a, 2 * std::numbers::pi);
  if (d >= std::numbers::pi) d -= 2 * std::numbers::pi;
  return d;
}

}  // namespace

double needle_angle(const std::vector<NeedleCalibration>& table, double value) {
  if (table.empty()) return std::isnan(value) ? 0.0 : value * std::numbers::pi / 180.0;
  if (std::isnan(value) || table.size() == 1) return table.front().angle;
  // The first segment holding the value wins. Each segment's ends are put in order first, so
  // tables that rise or fall in value both work.
  for (std::size_t i = 0; i + 1 < table.size(); ++i) {
    const auto& a   = table[i];
    const auto& b   = table[i + 1];
    const double lo = std::min(a.value, b.value), hi = std::max(a.value, b.value);
    if (value < lo || value > hi) continue;
    // Two entries with the same value would divide zero by zero; the earlier entry's angle is used
    // instead.
    const double t = a.value == b.value ? 0.0 : (value - a.value) / (b.value - a.value);
    // Halfway from 170 to -170 degrees this gives 180, where plain interpolation would give 0. The
    // sum may pass pi, which sin and cos accept.
    return a.angle + t * shortest(a.angle, b.angle);
  }
  // Beyond the table: held at the end whose value is nearer.
  const bool first = std::abs(value - table.front().value) <= std::abs(value - table.back().value);
  return first ? table.front().angle : table.back().angle;
}

// Reads the needle record and its calibration table on each call, so changes the gauge makes to
// them show in the next drawing.
NeedlePose needle_pose(const host::Simulator& sim, const host::ElementState& state) {
  const auto needle    = sim.read<ELEMENT_NEEDLE>(state.address);
  const PIXPOINT pivot = needle.header.position;
  std::vector<NeedleCalibration> table;
  // The count comes from the record, so it is capped before it decides how many entries are read.
  const std::uint32_t count =
      std::min<std::uint32_t>(needle.nonlinearity_count, host::kMaxNonlinearity);
  if (needle.nonlinearity_table != 0) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto entry = sim.read<NONLINEARITY>(
          needle.nonlinearity_table + i * static_cast<std::uint32_t>(sizeof(NONLINEARITY)));
      // A calibration entry stores a point, and only its direction from the pivot counts. With y
      // running down, atan2 grows clockwise: a point 10 right and 10 below gives pi/4. The
      // differences are taken in doubles because the coordinates may lie far apart.
      const double dx = static_cast<double>(entry.point.x) - pivot.x;
      const double dy = static_cast<double>(entry.point.y) - pivot.y;
      table.push_back({entry.value, std::atan2(dy, dx)});
    }
  }
  NeedlePose pose;
  pose.pivot                = pivot;
  // An element with no shown value is posed as if the value were 0.
  pose.angle                = needle_angle(table, state.shown.value_or(0.0));
  const host::Bitmap* image = state.images.empty() ? nullptr : state.images.front();
  // The image offset is the pivot's place inside the image, so this is the width to the right of
  // the pivot: 60 wide with offset 10 gives 50. Without an image the length is 0 and the tip falls
  // on the pivot.
  const double length =
      image ? static_cast<double>(image->width) - needle.header.image_offset.x : 0.0;
  pose.tip = {round_pixel(pivot.x + length * std::cos(pose.angle)),
              round_pixel(pivot.y + length * std::sin(pose.angle))};
  return pose;
}

namespace {

// What each palette index of an image draws as under the element's flags and the lighting:
// alpha 0 where nothing is drawn.
struct Colours {
  // Starts with alpha 0 throughout, so an index the constructor skips stays undrawn.
  std::array<Rgba, 256> lut{};

  Colours(const host::Bitmap& b, std::uint32_t flags, bool night) {
    const bool dim = night && !(flags & IMAGE_USE_BRIGHT);
    // Fills all 256 slots, so any index byte can be looked up without a check. Indices past the
    // palette count as black, and so become transparent under the transparency flag.
    for (std::size_t i = 0; i < lut.size(); ++i) {
      host::Rgb c = i < b.palette.size() ? b.palette[i] : host::Rgb{};
      // Tested on the undimmed colour. Dimming first would turn (2,2,2) into black and punch holes
      // in dark parts of the image at night.
      if ((flags & IMAGE_USE_TRANSPARENCY) && c.r == 0 && c.g == 0 && c.b == 0) continue;
      if (dim) {
        // The product is formed as int, since 255 * 2 = 510 does not fit a byte; divided by 5 it
        // gives 102.
        c.r = static_cast<std::uint8_t>(c.r * kNightNumerator / kNightDenominator);
        c.g = static_cast<std::uint8_t>(c.g * kNightNumerator / kNightDenominator);
        c.b = static_cast<std::uint8_t>(c.b * kNightNumerator / kNightDenominator);
      }
      lut[i] = {c.r, c.g, c.b, 255};
    }
  }
  // Does no bounds check; the caller must pass a point inside the image.
  const Rgba& operator()(const host::Bitmap& b, int x, int y) const {
    return lut[b.indices[static_cast<std::size_t>(y) * b.width + x]];
  }
};

// Draws images onto a canvas it only refers to, so the canvas must outlive it. Later calls cover
// earlier ones.
struct Painter {
  Canvas& canvas;
  bool night;

  void image(const host::Bitmap& b, int left, int top, std::uint32_t flags) {
    const Colours colours(b, flags, night);
    // The visible part is worked out in image coordinates, so the loops need no test per pixel.
    // With left = -3 drawing starts at image column 3; with left = 90 on a canvas 100 wide it
    // stops before column 10. An image wholly outside gives an empty range.
    const int x0 = std::max(0, -left), y0 = std::max(0, -top);
    const int x1 = std::min(b.width, canvas.width - left);
    const int y1 = std::min(b.height, canvas.height - top);
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* src = b.indices.data() + static_cast<std::size_t>(y) * b.width;
      Rgba* row = canvas.pixels.data() + static_cast<std::size_t>(top + y) * canvas.width;
      for (int x = x0; x < x1; ++x) {
        const Rgba& p = colours.lut[src[x]];
        if (p.a != 0) row[left + x] = p;
      }
    }
  }

  // Each target pixel takes the image pixel nearest to where it falls once turned back about
  // the pivot.
  void needle(const host::Bitmap& b, PIXPOINT pivot, PIXPOINT offset, double angle,
              std::uint32_t flags) {
    const Colours colours(b, flags, night);
    const double c = std::cos(angle), s = std::sin(angle);
    // The target box: the turned image's corners, a pixel wider each way.
    double lo_x = 1e9, hi_x = -1e9, lo_y = 1e9, hi_y = -1e9;
    // Pixel centres lie on whole numbers, so the image's outer edges are half a pixel beyond the
    // first and last centres.
    for (double cx : {-0.5 - offset.x, b.width - 0.5 - offset.x}) {
      for (double cy : {-0.5 - offset.y, b.height - 0.5 - offset.y}) {
        // Turns a corner about the pivot, clockwise on screen because y runs down. The smallest
        // and largest results bound the turned image at any angle.
        const double tx = cx * c - cy * s, ty = cx * s + cy * c;
        lo_x = std::min(lo_x, tx), hi_x = std::max(hi_x, tx);
        lo_y = std::min(lo_y, ty), hi_y = std::max(hi_y, ty);
      }
    }
    // In doubles: a record's pivot and offset may be anywhere in the 32-bit range.
    const int xa = std::max(0, round_pixel(pivot.x + std::floor(lo_x) - 1));
    const int xb = std::min(canvas.width - 1, round_pixel(pivot.x + std::ceil(hi_x) + 1));
    const int ya = std::max(0, round_pixel(pivot.y + std::floor(lo_y) - 1));
    const int yb = std::min(canvas.height - 1, round_pixel(pivot.y + std::ceil(hi_y) + 1));
    for (int y = ya; y <= yb; ++y) {
      for (int x = xa; x <= xb; ++x) {
        const double dx = static_cast<double>(x) - pivot.x, dy = static_cast<double>(y) - pivot.y;
        // The inverse turn, from canvas back to image; going forwards could leave gaps between
        // turned pixels. At a quarter turn with offset (0,0), the canvas point 10 below the pivot
        // reads image pixel (10,0), so the image's +x axis points down.
        const int sx = round_pixel(offset.x + dx * c + dy * s);
        const int sy = round_pixel(offset.y - dx * s + dy * c);
        // The box is wider than the turned image, so some of its pixels fall outside the image.
        // This test also keeps the unchecked lookup below within range.
        if (sx < 0 || sy < 0 || sx >= b.width || sy >= b.height) continue;
        const Rgba& p = colours(b, sx, sy);
        if (p.a != 0) canvas.at(x, y) = p;
      }
    }
  }
};

}  // namespace

Canvas draw_gauge(const host::Simulator& sim, const host::Gauge& gauge, bool night) {
  Canvas canvas;
  draw_gauge(sim, gauge, night, canvas);
  return canvas;
}

// Whatever the canvas held is replaced, including its size. If a read fails partway, the canvas is
// left with the elements painted so far.
void draw_gauge(const host::Simulator& sim, const host::Gauge& gauge, bool night, Canvas& canvas) {
  const PIXPOINT size = gauge.background_size();
  // Checked before the canvas is touched, so a refused size leaves it as it was and no huge buffer
  // is requested.
  if (size.x <= 0 || size.y <= 0 || size.x > 16384 || size.y > 16384) {
    throw Failure("gauge " + gauge.name() + ": background size " + std::to_string(size.x) + "x" +
                  std::to_string(size.y) + " is not a drawable size");
  }
  canvas.width  = size.x;
  canvas.height = size.y;
  // Clears every pixel, so nothing of an earlier frame shows through where this one draws nothing.
  canvas.pixels.assign(static_cast<std::size_t>(size.x) * size.y, Rgba{});
  Painter paint{canvas, night};
  for (const auto& e : gauge.elements()) {
    // Makes the front() calls below valid and gives icon_index a count above 0.
    if (e.images.empty()) continue;
    const auto header = sim.read<ELEMENT_HEADER>(e.address);
    // Held within round_pixel's range: a record's position and offset may be anywhere.
    const int left = round_pixel(static_cast<double>(header.position.x) - header.image_offset.x);
    const int top  = round_pixel(static_cast<double>(header.position.y) - header.image_offset.y);
    switch (e.type) {
      case ELEMENT_TYPE_STATIC_IMAGE:
        paint.image(*e.images.front(), left, top, header.image_flags);
        break;
      case ELEMENT_TYPE_ICON: {
        const auto* image = e.images[icon_index(e.shown.value_or(0.0), e.images.size())];
        paint.image(*image, left, top, header.image_flags);
        break;
      }
      case ELEMENT_TYPE_SLIDER: {
        const auto slider = sim.read<ELEMENT_SLIDER>(e.address);
        // A zero token means the slider has no variable on that axis and stays put there. The x
        // axis uses shown_x, the y axis uses shown.
        const double dx =
            slider.source_var_x.token != 0 ? e.shown_x.value_or(0) * slider.scale_x : 0;
        const double dy = slider.source_var_y.token != 0 ? e.shown.value_or(0) * slider.scale_y : 0;
        // Rounded once, after the shift is added: left 10 with value 7 and scale 0.5 gives 13.5,
        // drawn at 14.
        paint.image(*e.images.front(), round_pixel(left + dx), round_pixel(top + dy),
                    header.image_flags);
        break;
      }
      case ELEMENT_TYPE_NEEDLE: {
        // Ignores left and top: the needle's pivot is the position itself, and the offset is
        // applied inside the rotation.
        const NeedlePose pose = needle_pose(sim, e);
        paint.needle(*e.images.front(), pose.pivot, header.image_offset, pose.angle,
                     header.image_flags);
        break;
      }
      default:
        break;  // elements the panel system does not draw
    }
  }
}

// A 200x100 background placed at width 50 becomes 50x25. When both sizes are given they are
// returned unchanged, with no lower limit.
PIXPOINT placed_size(PIXPOINT background, std::optional<int> width, std::optional<int> height) {
  if (!width && !height) return background;
  PIXPOINT size{};
  if (width && height) return {*width, *height};
  if (width) {
    size.x = *width;
    // A very flat background could round to height 0, which blit_scaled would not draw, hence the
    // minimum of 1.
    size.y = std::max(1, round_pixel(static_cast<double>(*width) * background.y / background.x));
  } else {
    size.y = *height;
    size.x = std::max(1, round_pixel(static_cast<double>(*height) * background.x / background.y));
  }
  return size;
}

namespace {

// floor((i + 0.5) * from / to) without rounding error.
int sample(int i, int from, int to) {
  const long long n = (2LL * i + 1) * from;
  const long long d = 2LL * to;
  // Integer division rounds towards zero, so negative values are handled apart: i = -1 in the same
  // case is -3/4 and gives -1, not 0.
  return static_cast<int>(n >= 0 ? n / d : -((-n + d - 1) / d));
}

}  // namespace

// An empty picture or box returns before any division by the size.
void blit_scaled(Canvas& canvas, const Canvas& picture, int x, int y, PIXPOINT size) {
  if (picture.width <= 0 || picture.height <= 0 || size.x <= 0 || size.y <= 0) return;
  // Clipping is done on target pixels, relative to the box. For these indices sample stays within
  // the picture, so no source check is needed.
  const int ya = std::max(0, -y), yb = std::min(size.y, canvas.height - y);
  const int xa = std::max(0, -x), xb = std::min(size.x, canvas.width - x);
  for (int j = ya; j < yb; ++j) {
    const int sy = sample(j, picture.height, size.y);
    for (int i = xa; i < xb; ++i) {
      const Rgba& p = picture.at(sample(i, picture.width, size.x), sy);
      if (p.a != 0) canvas.at(x + i, y + j) = p;
    }
  }
}

// Points outside the placed box map outside the background, since sample rounds down below zero
// too. A 200-wide background placed at 100 maps x = 30 to 61. Both sides of `size` must be above
// 0.
PIXPOINT to_background_point(PIXPOINT p, PIXPOINT background, PIXPOINT size) {
  return {sample(p.x, background.x, size.x), sample(p.y, background.y, size.y)};
}

void outline(Canvas& canvas, int x, int y, PIXPOINT size, Rgba colour) {
  // Clips each pixel by itself, so a frame partly outside the canvas still shows the sides that
  // are inside.
  auto put = [&](long px, long py) {
    if (px >= 0 && py >= 0 && px < canvas.width && py < canvas.height)
      canvas.at(static_cast<int>(px), static_cast<int>(py)) = colour;
  };
  // An empty or negative size is drawn as one pixel, so the box's place can still be seen.
  const long w = std::max<long>(size.x, 1), h = std::max<long>(size.y, 1);
  for (long k = 0; k < w; ++k) put(x + k, y), put(x + k, y + h - 1);
  for (long k = 0; k < h; ++k) put(x, y + k), put(x + w - 1, y + k);
}

// Alpha is left alone. The effect adds up: a second call takes 102 down to 40, so a picture must
// be dimmed once only.
void dim(Canvas& canvas) {
  for (Rgba& c : canvas.pixels) {
    c.r = static_cast<std::uint8_t>(c.r * kNightNumerator / kNightDenominator);
    c.g = static_cast<std::uint8_t>(c.g * kNightNumerator / kNightDenominator);
    c.b = static_cast<std::uint8_t>(c.b * kNightNumerator / kNightDenominator);
  }
}

// Overwrites what is there, so it has to come before any picture laid on top.
void fill_checkerboard(Canvas& canvas) {
  for (int y = 0; y < canvas.height; ++y) {
    for (int x = 0; x < canvas.width; ++x) {
      const std::uint8_t v = ((x / 8 + y / 8) % 2 == 0) ? 204 : 153;
      canvas.at(x, y)      = {v, v, v, 255};
    }
  }
}

namespace {

// Called back by stb_image_write with the vector as context; appending keeps the result right
// however many pieces arrive.
void append_bytes(void* context, void* data, int size) {
  auto* out   = static_cast<std::vector<unsigned char>*>(context);
  auto* bytes = static_cast<unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

// An empty file gives an empty vector; judging the content is left to the callers.
std::vector<unsigned char> file_bytes(const std::filesystem::path& file, const char* what) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError(file.string() + ": cannot open; expected a readable " + what);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::vector<unsigned char> encode_png(const Canvas& canvas) {
  std::vector<unsigned char> png;
  // Empty sizes are ruled out before the encoder is called. The pixels are passed as packed bytes,
  // so Rgba must stay four bytes in the order r, g, b, a.
  const bool ok = canvas.width > 0 && canvas.height > 0 &&
                  stbi_write_png_to_func(append_bytes, &png, canvas.width, canvas.height, 4,
                                         canvas.pixels.data(), canvas.width * 4);
  if (!ok) {
    throw Failure("could not encode a " + std::to_string(canvas.width) + "x" +
                  std::to_string(canvas.height) + " PNG");
  }
  return png;
}

void write_output(const std::vector<unsigned char>& bytes, const std::filesystem::path& file) {
  if (file == "-") {
    // Flushing here brings out write errors that buffering would otherwise hide until exit.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout))
      throw Failure("standard output: cannot write");
    return;
  }
  // A name beside the target keeps the rename within one file system, and the process id keeps two
  // running benches from writing the same temporary file.
  std::filesystem::path temp = file;
  temp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out)
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    // The flush pushes the bytes out before the verdict, so a full disk is noticed while the old
    // file is still in place.
    if (!out || !out.flush()) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      throw Failure(file.string() + ": cannot write; expected a writable file path");
    }
  }
  std::error_code ec;
  // The stream was closed at the end of the block above. The rename swaps in the finished file, so
  // a reader does not meet a half-written one.
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    throw Failure(file.string() + ": cannot write; expected a writable file path");
  }
}

std::string lower_extension(const std::filesystem::path& file) {
  std::string e = file.extension().string();
  // tolower is undefined for negative values, which a plain char may hold for non-ASCII letters.
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

void write_png(const Canvas& canvas, const std::filesystem::path& file) {
  std::vector<unsigned char> png;
  // Encoding finishes before any file is touched, so a failure leaves an existing file alone. It
  // is rethrown because encode_png does not know the file name.
  try {
    png = encode_png(canvas);
  } catch (const Failure&) {
    throw Failure(file.string() + ": could not encode the PNG");
  }
  write_output(png, file);
}

Canvas read_png(const std::filesystem::path& file) {
  const auto bytes = file_bytes(file, "PNG");
  int w = 0, h = 0, n = 0;
  // The final 4 asks for RGBA whatever the file holds; `n` receives the file's own channel count
  // and is not used.
  unsigned char* data =
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 4);
  if (data == nullptr) throw Failure(file.string() + ": not a readable PNG");
  Canvas c(w, h);
  std::copy(data, data + static_cast<std::size_t>(w) * h * 4,
            reinterpret_cast<unsigned char*>(c.pixels.data()));
  stbi_image_free(data);
  return c;
}

// Checks the header fields first and the palette and pixel ranges next, so the loops at the end
// can index the bytes directly.
Canvas read_bmp(const std::filesystem::path& file) {
  const auto b = file_bytes(file, "bitmap");
  auto bad     = [&](const std::string& what) {
    return UsageError(file.string() + ": " + what +
                          "; expected an uncompressed 8-bit or 24-bit Windows bitmap");
  };
  // Little-endian reads without a bounds check, to be used only after the size test below.
  auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // 54 bytes are the 14-byte file header and the smallest accepted info header of 40, enough for
  // the fixed fields read next.
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') throw bad("not a bitmap file");
  const std::uint32_t data_at = u32(10), header = u32(14);
  const auto width        = static_cast<std::int32_t>(u32(18));
  const auto height       = static_cast<std::int32_t>(u32(22));
  const std::uint32_t bpp = u16(28), compression = u32(30);
  std::uint32_t colours = u32(46);
  if (header < 40 || header > b.size() - 14) throw bad("unknown header size");
  // A negative height means the rows are stored top first. The lower limit also keeps the most
  // negative int, which has no positive counterpart, away from abs.
  if (width <= 0 || width > 16384 || height == 0 || height > 16384 || height < -16384) {
    throw bad("size " + std::to_string(width) + "x" + std::to_string(height));
  }
  if ((bpp != 8 && bpp != 24) || compression != 0) {
    throw bad(std::to_string(bpp) + " bits per pixel, compression " + std::to_string(compression));
  }
  const int h           = std::abs(height);
  // Rows are padded to a multiple of 4 bytes: 3 pixels at 24 bits need 9 bytes and take 12.
  const std::size_t row = (static_cast<std::size_t>(width) * bpp + 31) / 32 * 4;
  std::vector<host::Rgb> palette;
  if (bpp == 8) {
    // A count of 0 stands for the full 256 colours in this format.
    if (colours == 0 || colours > 256) colours = 256;
    const std::size_t at = 14 + header;
    if (at + colours * 4 > b.size()) throw bad("palette cut short");
    for (std::uint32_t i = 0; i < colours; ++i) {
      // Palette entries are four bytes with blue first, so the order is turned round.
      palette.push_back({b[at + i * 4 + 2], b[at + i * 4 + 1], b[at + i * 4]});
    }
  }
  // The offset is tested first so that the subtraction cannot wrap round.
  if (data_at > b.size() || row * h > b.size() - data_at) throw bad("pixel data cut short");
  Canvas c(width, h);
  for (int y = 0; y < h; ++y) {
    // With a positive height the bottom row is stored first: for 4 rows, canvas row 0 comes from
    // stored row 3.
    const std::size_t src = data_at + row * static_cast<std::size_t>(height > 0 ? h - 1 - y : y);
    for (int x = 0; x < width; ++x) {
      host::Rgb p;
      if (bpp == 8) {
        const std::uint8_t i = b[src + x];
        // The palette may hold fewer than 256 colours, so an index byte can point past it.
        if (i >= palette.size())
          throw bad("colour index " + std::to_string(i) + " past the palette");
        p = palette[i];
      } else {
        p = {b[src + x * 3 + 2], b[src + x * 3 + 1], b[src + x * 3]};
      }
      c.at(x, y) = {p.r, p.g, p.b, 255};
    }
  }
  return c;
}

}  // namespace bench

#include "panel_config.h"

namespace bench {

host::Module& load_module(host::Simulator& sim, const std::filesystem::path& file) {
  std::error_code ec;
  // The error_code form makes an unreachable path count as no file, giving the UsageError instead
  // of a filesystem exception.
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw UsageError(file.string() + ": no such file; expected a gauge module (.gau)");
  }
  return sim.load(file);
}

namespace {

std::string lower_case(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::optional<std::filesystem::path> find_file(const std::filesystem::path& dir,
                                               const std::string& name) {
  namespace fs        = std::filesystem;
  // An absolute `name` replaces `dir`, and an empty `dir` leaves `name` as given.
  const fs::path full = dir / name;
  std::error_code ec;
  // An exact match ends the search, so other spellings beside it cause no ambiguity.
  if (fs::is_regular_file(full, ec)) return full;
  const fs::path folder  = full.has_parent_path() ? full.parent_path() : fs::path(".");
  // Only the last part is matched ignoring case; folders within `name` must be spelled exactly.
  const std::string want = lower_case(full.filename().string());
  std::vector<fs::path> matches;
  if (!want.empty() && fs::is_directory(folder, ec)) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (lower_case(it->path().filename().string()) == want && it->is_regular_file(ec))
        matches.push_back(full.has_parent_path() ? it->path() : it->path().filename());
    }
  }
  // Directory order is unspecified; sorting makes the message the same from run to run.
  std::sort(matches.begin(), matches.end());
  if (matches.size() > 1) {
    throw UsageError(full.string() + ": both " + matches[0].string() + " and " +
                     matches[1].string() + " match it but for case; expected one");
  }
  if (matches.empty()) return std::nullopt;
  return matches.front();
}

// Keeps the given order, which is the order find_module searches in.
std::vector<std::filesystem::path> module_folders(const std::vector<std::string>& given) {
  std::vector<std::filesystem::path> out;
  for (const auto& d : given) {
    std::error_code ec;
    if (!std::filesystem::is_directory(d, ec))
      throw UsageError("--modules '" + d + "': no such folder; expected a folder of modules");
    out.emplace_back(d);
  }
  return out;
}

std::filesystem::path find_module(const std::string& name,
                                  const std::vector<std::filesystem::path>& first,
                                  const std::vector<std::filesystem::path>& folders,
                                  const std::string& where) {
  namespace fs = std::filesystem;
  std::vector<std::string> names{name};
  // The name as given is tried first. One already ending in .gau, in any case, gets no second
  // ending.
  if (lower_case(fs::path(name).extension().string()) != ".gau") names.push_back(name + ".gau");
  std::vector<fs::path> dirs = first;
  dirs.insert(dirs.end(), folders.begin(), folders.end());
  std::string looked;
  // Folders are the outer loop, so an earlier folder wins even if it only has the name with .gau
  // added.
  for (const fs::path& dir : dirs) {
    for (const auto& n : names) {
      if (auto found = find_file(dir, n)) return *found;
    }
    looked += (looked.empty() ? "" : ", ") +
              (dir.empty() ? std::string("the path as given") : dir.string());
  }
  const std::string file = fs::path(names.back()).filename().string();
  std::string hint       = "add --modules DIR naming the folder that holds " + file;
  std::error_code ec;
  // Suggests dist only when the file is there and dist was not among the folders already searched.
  if (fs::is_regular_file(fs::path("dist") / file, ec) &&
      std::find(folders.begin(), folders.end(), fs::path("dist")) == folders.end()) {
    hint = "dist/" + file + " is there: add --modules dist";
  }
  throw UsageError((where.empty() ? "" : where + ": ") + "module '" + name +
                   "' not found; looked in " + looked + "; " + hint);
}

host::Module& load_target(host::Simulator& sim, const Target& target,
                          const std::vector<std::string>& module_dirs) {
  // Done before the lookup, so a wrong --modules folder is reported even when the module would be
  // found without it.
  const auto folders     = module_folders(module_dirs);
  const std::string name = target.module.string();
  // The empty path stands for the name as given, so that is tried before the folders.
  return sim.load(find_module(name, {std::filesystem::path()}, folders, ""));
}

Target parse_target(const std::string& text, bool gauge_required) {
  const auto slash = text.find_last_of('/');
  // Searching from the last slash allows "!" in folder names: "a!b/c.gau!Main" splits into
  // "a!b/c.gau" and "Main".
  const auto bang  = text.find('!', slash == std::string::npos ? 0 : slash);
  Target t;
  t.module = text.substr(0, bang);
  if (bang != std::string::npos) t.gauge = text.substr(bang + 1);
  // "x.gau!" is refused even where the gauge is optional, because its gauge is present but empty.
  if (t.module.empty() || (t.gauge && t.gauge->empty()) || (gauge_required && !t.gauge)) {
    throw UsageError("module argument \"" + text + "\": expected " +
                     (gauge_required ? "MODULE.gau!GAUGE" : "MODULE.gau[!GAUGE]"));
  }
  return t;
}

void check_placement(const PanelGauge& line, const host::Gauge& gauge, const std::string& where) {
  // Nothing to check without parameter text, or when the gauge's header version has a field to
  // receive it.
  if (!line.parameters || gauge.version() == GAUGE_HEADER_VERSION_700) return;
  // The error comes before the warning, so a line gets one or the other.
  if (line.size_like_parameter) {
    throw UsageError(where + ": size '" + *line.size_like_parameter +
                     "' is not a whole number from 1 to " + std::to_string(kMaxPixels) +
                     "; expected W and H in whole pixels (" + line.gauge +
                     " takes no parameter text)");
  }
  std::fprintf(stderr,
               "gaugebench: %s: warning: %s has no parameters field (version 610); its parameter "
               "text '%s' is ignored\n",
               where.c_str(), line.gauge.c_str(), line.parameters->c_str());
}

// Variables and parameters are set before place, so they are already there when the gauge starts.
// With `frames` at 0 or below the gauge is placed but no frame is run.
void run_gauge(host::Simulator& sim, host::Gauge& gauge, const RunOptions& options) {
  for (const auto& s : options.sets) {
    const auto setting = parse_setting(s);
    sim.set_var(setting.token, setting.value);
  }
  gauge.set_parameters(options.parameters);
  gauge.place();
  for (int i = 0; i < options.frames; ++i) gauge.frame();
}

}  // namespace bench
