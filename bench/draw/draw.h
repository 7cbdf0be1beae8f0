// The bench's renderer: draws a gauge's element tree as the simulator shows it, from the
// records the host keeps live, onto an RGBA canvas; and reads and writes PNG and BMP files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "draw/canvas.h"
#include "host.h"

namespace bench {

// Night lighting scales each colour channel of an element without the bright flag by
// kNightNumerator / kNightDenominator, rounded down.
inline constexpr int kNightNumerator   = 2;
inline constexpr int kNightDenominator = 5;

// The image an icon shows for `value` among `count` images: the nearest whole number, held
// within [0, count - 1]; NaN shows the first. The same for every switch mode.
std::size_t icon_index(double value, std::size_t count);

// Where a needle points, as angles in radians measured clockwise from the image's +x axis
// (screen coordinates, y down).
struct NeedleCalibration {
  double value;
  double angle;
};
// The needle's angle for `value`: between two neighbouring calibration entries the angle is
// interpolated linearly in value along the shorter way round; beyond the ends it is held.
// Without entries the value is taken as degrees clockwise from pointing right.
double needle_angle(const std::vector<NeedleCalibration>& table, double value);

// A needle element's pose as it is drawn.
struct NeedlePose {
  double angle = 0;  // radians clockwise from +x
  PIXPOINT pivot{};  // the element's position: where the image's pivot lies
  PIXPOINT tip{};    // the far end of the needle's axis, rounded by round_pixel
};
NeedlePose needle_pose(const host::Simulator& sim, const host::ElementState& needle);

// Draws the gauge's element tree at its background size onto a new canvas.
Canvas draw_gauge(const host::Simulator& sim, const host::Gauge& gauge, bool night);
// The same into `canvas`, reusing its storage.
void draw_gauge(const host::Simulator& sim, const host::Gauge& gauge, bool night, Canvas& canvas);

// Copies `picture` onto `canvas` scaled to `size` with its top-left at (x, y), by nearest
// sampling (sample_pixel): target pixel (X, Y) takes source pixel floor((X + 0.5) * source /
// size). Undrawn
// source pixels leave the canvas as it is; parts outside the canvas are clipped.
void blit_scaled(Canvas& canvas, const Canvas& picture, int x, int y, PIXPOINT size);

// Draws a one-pixel frame of `colour` around the box at (x, y) of `size`, clipped to the canvas.
void outline(Canvas& canvas, int x, int y, PIXPOINT size, Rgba colour);

// Night lighting of a whole picture: each colour channel scaled as for elements without the
// bright flag.
void dim(Canvas& canvas);

// Fills the canvas with an opaque checkerboard of 8-pixel squares, light (204,204,204) where
// (x / 8 + y / 8) is even and dark (153,153,153) where it is odd.
void fill_checkerboard(Canvas& canvas);

}  // namespace bench
