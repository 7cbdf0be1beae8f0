// The bench's renderer: draws a gauge's element tree as the simulator shows it, from the
// records the host keeps live, onto an RGBA canvas; and reads and writes PNG and BMP files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "panel_config.h"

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

// Night lighting scales each colour channel of an element without the bright flag by
// kNightNumerator / kNightDenominator, rounded down.
inline constexpr int kNightNumerator   = 2;
inline constexpr int kNightDenominator = 5;

// Rounds to the nearest whole pixel, halves towards positive infinity: floor(v + 0.5).
int round_pixel(double v);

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

// The size a gauge of background size `background` takes when placed with `width` and
// `height` (either absent): a width alone keeps the aspect ratio, rounded by round_pixel and
// at least 1; neither keeps the background size.
PIXPOINT placed_size(PIXPOINT background, std::optional<int> width, std::optional<int> height);

// Copies `picture` onto `canvas` scaled to `size` with its top-left at (x, y), by nearest
// sampling: target pixel (X, Y) takes source pixel floor((X + 0.5) * source / size). Undrawn
// source pixels leave the canvas as it is; parts outside the canvas are clipped.
void blit_scaled(Canvas& canvas, const Canvas& picture, int x, int y, PIXPOINT size);

// The point of the gauge's background under a point of the gauge placed at `size`: the
// same sampling as blit_scaled, so a click lands on what is drawn there.
PIXPOINT to_background_point(PIXPOINT placed_point, PIXPOINT background, PIXPOINT size);

// Draws a one-pixel frame of `colour` around the box at (x, y) of `size`, clipped to the canvas.
void outline(Canvas& canvas, int x, int y, PIXPOINT size, Rgba colour);

// Night lighting of a whole picture: each colour channel scaled as for elements without the
// bright flag.
void dim(Canvas& canvas);

// Fills the canvas with an opaque checkerboard of 8-pixel squares, light (204,204,204) where
// (x / 8 + y / 8) is even and dark (153,153,153) where it is odd.
void fill_checkerboard(Canvas& canvas);

// Writes bytes through a temporary file beside `file` and a rename, or to standard output when
// `file` is "-"; throws Failure naming the file.
void write_output(const std::vector<unsigned char>& bytes, const std::filesystem::path& file);
// The file's extension in lower case: ".gif" for "OUT.GIF".
std::string lower_extension(const std::filesystem::path& file);
// Encodes an RGBA PNG in memory; throws Failure when the canvas is empty.
std::vector<unsigned char> encode_png(const Canvas& canvas);
// Writes an RGBA PNG as write_output does.
void write_png(const Canvas& canvas, const std::filesystem::path& file);
// Reads a PNG (or any picture stb_image reads) as RGBA; throws Failure naming the file.
Canvas read_png(const std::filesystem::path& file);
// Reads an 8-bit or 24-bit uncompressed Windows bitmap file as opaque RGBA; throws
// UsageError naming the file and what was expected.
Canvas read_bmp(const std::filesystem::path& file);

}  // namespace bench

namespace bench {

// Loads a module file; a missing file is a UsageError naming it.
host::Module& load_module(host::Simulator& sim, const std::filesystem::path& file);

// The file `name` names in `dir`: the exact name when it is there, else the one entry whose name
// matches it ignoring case, as Windows finds files. Throws UsageError naming both when two
// entries differ from it only in case.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& dir,
                                               const std::string& name);

// The folders given with --modules (or --gauges); throws UsageError for one that is not a
// folder.
std::vector<std::filesystem::path> module_folders(const std::vector<std::string>& given);

// The module file for `name` ("heatgauge", "HeatGauge.gau", "dist/heatgauge.gau"): `name` and
// `name`.gau looked up by find_file in each of `first` then each of `folders`. Throws
// UsageError "WHERE: module ... not found", saying where it looked and what to add.
std::filesystem::path find_module(const std::string& name,
                                  const std::vector<std::filesystem::path>& first,
                                  const std::vector<std::filesystem::path>& folders,
                                  const std::string& where);

// "MODULE.gau!GAUGE", or "MODULE.gau" where the gauge may be left out. The module is found as
// find_module finds it, from the current folder, then in the --modules folders.
struct Target {
  std::filesystem::path module;
  std::optional<std::string> gauge;
};
// Throws UsageError naming `text` when it is not that form.
Target parse_target(const std::string& text, bool gauge_required);
// Loads the target's module, found as find_module finds it: as given, then in each of the
// --modules folders.
host::Module& load_target(host::Simulator& sim, const Target& target,
                          const std::vector<std::string>& module_dirs);

// How a gauge is run before it is drawn.
struct RunOptions {
  std::vector<std::string> sets;  // TOKEN=VALUE, applied to the variable store first
  std::optional<std::string> parameters;
  int frames = 1;
};
// Applies the settings, places the gauge and runs its frames.
void run_gauge(host::Simulator& sim, host::Gauge& gauge, const RunOptions& options);

// Checks a placement line against the gauge it places (`where` is "FILE:LINE"): a W or H that
// is a number but not a whole pixel size is a UsageError for a gauge whose header has no
// parameters field (version 610); parameter text for such a gauge is a warning on stderr.
void check_placement(const PanelGauge& line, const host::Gauge& gauge, const std::string& where);

}  // namespace bench
