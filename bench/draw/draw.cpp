// Drawing a gauge's element tree, and the scaling and framing of pictures on a window.
#include "draw/draw.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>

#include "core/bench.h"
#include "core/placements.h"

namespace bench {

// No images, NaN and values at or below 0 all give 0, so a caller must rule out an empty image
// list before indexing with the result. The upper bound is tested while the number is still a
// double, because converting an infinite or huge value to an integer is undefined. With four
// images, 1.4 gives 1, 2.5 gives 3 and 90 gives 3.
std::size_t icon_index(double value, std::size_t count) {
  if (count == 0 || std::isnan(value) || value <= 0) return 0;
  const double r = std::floor(value + 0.5);
  if (r >= static_cast<double>(count - 1)) return count - 1;
  return static_cast<std::size_t>(r);
}

namespace {

// The difference b - a brought into [-pi, pi): the shorter way round.
double shortest(double a, double b) {
  // std::remainder can return either end of [-pi, pi], so +pi is folded onto -pi and a half turn
  // gets one fixed direction. From 170 to -170 degrees the plain difference is -340, which becomes
  // 20.
  double d = std::remainder(b - a, 2 * std::numbers::pi);
  if (d >= std::numbers::pi) d -= 2 * std::numbers::pi;
  return d;
}

}  // namespace

// Segments are tried in table order and the first one holding the value wins. With NaN there is
// nothing to interpolate, so the first entry's angle is used. The result may pass pi, which does
// no harm to the sine and cosine taken of it.
double needle_angle(const std::vector<NeedleCalibration>& table, double value) {
  if (table.empty()) return std::isnan(value) ? 0.0 : value * std::numbers::pi / 180.0;
  if (std::isnan(value) || table.size() == 1) return table.front().angle;
  for (std::size_t i = 0; i + 1 < table.size(); ++i) {
    const auto& a   = table[i];
    const auto& b   = table[i + 1];
    // Sorting the two ends lets a table run upwards or downwards in value.
    const double lo = std::min(a.value, b.value), hi = std::max(a.value, b.value);
    if (value < lo || value > hi) continue;
    // Two entries with the same value would divide by zero, so the earlier one's angle is taken.
    // Halfway between 170 and -170 degrees, t is 0.5 and the angle 170 + 0.5 * 20 = 180.
    const double t = a.value == b.value ? 0.0 : (value - a.value) / (b.value - a.value);
    return a.angle + t * shortest(a.angle, b.angle);
  }
  // Beyond the table: held at the end whose value is nearer.
  const bool first = std::abs(value - table.front().value) <= std::abs(value - table.back().value);
  return first ? table.front().angle : table.back().angle;
}

// Turns each calibration point into an angle as seen from the pivot, then looks up the shown value
// among those angles. A pivot at (50, 50) and a point at (50, 80) give atan2(30, 0), a quarter
// turn, which is straight down because y grows downwards.
NeedlePose needle_pose(const host::Simulator& sim, const host::ElementState& state) {
  const auto needle    = sim.read<ELEMENT_NEEDLE>(state.address);
  const PIXPOINT pivot = needle.header.position;
  std::vector<NeedleCalibration> table;
  for (const NONLINEARITY& entry : state.calibration) {
    const double dx = static_cast<double>(entry.point.x) - pivot.x;
    const double dy = static_cast<double>(entry.point.y) - pivot.y;
    table.push_back({entry.value, std::atan2(dy, dx)});
  }
  NeedlePose pose;
  pose.pivot                = pivot;
  pose.angle                = needle_angle(table, state.shown.value_or(0.0));
  const host::Bitmap* image = state.images.empty() ? nullptr : state.images.front();
  // The distance from the pivot's column in the image to its right edge; without an image it is 0
  // and the tip falls on the pivot.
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
  // One entry for each possible 8-bit index, so a pixel lookup needs no range check even when the
  // palette is shorter.
  std::array<Rgba, 256> lut{};

  Colours(const host::Bitmap& b, std::uint32_t flags, bool night) {
    const bool dim = night && !(flags & IMAGE_USE_BRIGHT);
    for (std::size_t i = 0; i < lut.size(); ++i) {
      host::Rgb c = i < b.palette.size() ? b.palette[i] : host::Rgb{};
      // Black is tested before dimming. A colour such as (2, 2, 2) dims to black at night but must
      // still be drawn.
      if ((flags & IMAGE_USE_TRANSPARENCY) && c.r == 0 && c.g == 0 && c.b == 0) continue;
      if (dim) {
        c.r = static_cast<std::uint8_t>(c.r * kNightNumerator / kNightDenominator);
        c.g = static_cast<std::uint8_t>(c.g * kNightNumerator / kNightDenominator);
        c.b = static_cast<std::uint8_t>(c.b * kNightNumerator / kNightDenominator);
      }
      lut[i] = {c.r, c.g, c.b, 255};
    }
  }
  // Does not check x and y; the caller keeps them inside the image.
  const Rgba& operator()(const host::Bitmap& b, int x, int y) const {
    return lut[b.indices[static_cast<std::size_t>(y) * b.width + x]];
  }
};

struct Painter {
  Canvas& canvas;
  bool night;

  void image(const host::Bitmap& b, int left, int top, std::uint32_t flags) {
    const Colours colours(b, flags, night);
    // The loop limits are in image coordinates and cut to the canvas, so the inner loop needs no
    // bounds test. A 10-pixel-wide image at left = -3 on a 5-pixel-wide canvas runs over its
    // columns 3 to 7, landing on 0 to 4.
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
    // Pixel centres lie on whole coordinates, so the image reaches from -0.5 to width - 0.5,
    // measured here from the pivot.
    for (double cx : {-0.5 - offset.x, b.width - 0.5 - offset.x}) {
      for (double cy : {-0.5 - offset.y, b.height - 0.5 - offset.y}) {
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
        // The inverse rotation, run from target to source so that the turned image has no holes.
        // At a quarter turn with offset (0, 0), the target 5 pixels below the pivot reads image
        // pixel (5, 0). The box is wider than the image, hence the range test that follows.
        const int sx = round_pixel(offset.x + dx * c + dy * s);
        const int sy = round_pixel(offset.y - dx * s + dy * c);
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

// Paints the elements in the gauge's order, later ones over earlier ones. The size is checked
// before the canvas is touched, so a refused gauge leaves the canvas as it was.
void draw_gauge(const host::Simulator& sim, const host::Gauge& gauge, bool night, Canvas& canvas) {
  const PIXPOINT size = gauge.background_size();
  if (size.x <= 0 || size.y <= 0 || size.x > 16384 || size.y > 16384) {
    throw Failure("gauge " + gauge.name() + ": background size " + std::to_string(size.x) + "x" +
                  std::to_string(size.y) + " is not a drawable size");
  }
  canvas.width  = size.x;
  canvas.height = size.y;
  // Clears what a reused canvas held before; pixels that no element covers stay transparent.
  canvas.pixels.assign(static_cast<std::size_t>(size.x) * size.y, Rgba{});
  Painter paint{canvas, night};
  for (const auto& e : gauge.elements()) {
    // The cases below take the first image or index into the list, so an element without images
    // must be left out here.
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
        // A zero token means that axis has no source, and the slider stays at its resting place
        // along it. The horizontal value comes from shown_x, the vertical one from shown.
        const double dx =
            slider.source_var_x.token != 0 ? e.shown_x.value_or(0) * slider.scale_x : 0;
        const double dy = slider.source_var_y.token != 0 ? e.shown.value_or(0) * slider.scale_y : 0;
        paint.image(*e.images.front(), round_pixel(left + dx), round_pixel(top + dy),
                    header.image_flags);
        break;
      }
      case ELEMENT_TYPE_NEEDLE: {
        // The offset goes to the painter separately instead of through left and top, because it
        // marks the point inside the image that the rotation turns about.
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

void blit_scaled(Canvas& canvas, const Canvas& picture, int x, int y, PIXPOINT size) {
  // An empty size would make the sampling divide by zero.
  if (picture.width <= 0 || picture.height <= 0 || size.x <= 0 || size.y <= 0) return;
  // Clipping moves the start of the loops, not the sampling: j and i still count from the
  // picture's own corner, so a picture partly off the canvas keeps its scale and alignment.
  const int ya = std::max(0, -y), yb = std::min(size.y, canvas.height - y);
  const int xa = std::max(0, -x), xb = std::min(size.x, canvas.width - x);
  for (int j = ya; j < yb; ++j) {
    const int sy = sample_pixel(j, picture.height, size.y);
    for (int i = xa; i < xb; ++i) {
      const Rgba& p = picture.at(sample_pixel(i, picture.width, size.x), sy);
      if (p.a != 0) canvas.at(x + i, y + j) = p;
    }
  }
}

// The frame lies inside the box: at x = 10 with width 5 it covers columns 10 and 14. A width or
// height below 1 counts as 1, so an empty box still leaves a visible dot.
void outline(Canvas& canvas, int x, int y, PIXPOINT size, Rgba colour) {
  auto put = [&](long px, long py) {
    if (px >= 0 && py >= 0 && px < canvas.width && py < canvas.height)
      canvas.at(static_cast<int>(px), static_cast<int>(py)) = colour;
  };
  const long w = std::max<long>(size.x, 1), h = std::max<long>(size.y, 1);
  for (long k = 0; k < w; ++k) put(x + k, y), put(x + k, y + h - 1);
  for (long k = 0; k < h; ++k) put(x, y + k), put(x + w - 1, y + k);
}

// Alpha is kept. Each call scales again, so a channel of 255 becomes 102 and, after a second call,
// 40; call it once per freshly drawn picture.
void dim(Canvas& canvas) {
  for (Rgba& c : canvas.pixels) {
    c.r = static_cast<std::uint8_t>(c.r * kNightNumerator / kNightDenominator);
    c.g = static_cast<std::uint8_t>(c.g * kNightNumerator / kNightDenominator);
    c.b = static_cast<std::uint8_t>(c.b * kNightNumerator / kNightDenominator);
  }
}

void fill_checkerboard(Canvas& canvas) {
  for (int y = 0; y < canvas.height; ++y) {
    for (int x = 0; x < canvas.width; ++x) {
      // The integer divisions number the squares: pixel (8, 0) is in square (1, 0), whose sum is
      // odd, so it is dark.
      const std::uint8_t v = ((x / 8 + y / 8) % 2 == 0) ? 204 : 153;
      canvas.at(x, y)      = {v, v, v, 255};
    }
  }
}

}  // namespace bench
