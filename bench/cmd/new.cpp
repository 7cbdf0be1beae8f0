// gaugebench new: writes a starting gauge project that builds with the installed kit and whose
// script test passes as written: a dial with a needle on a variable and a button that sends an
// event, its two bitmaps, a CMakeLists.txt, a bench script and a README.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/bench.h"
#include "core/text.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

// --- bitmaps ------------------------------------------------------------------------------------

struct Rgb8 {
  std::uint8_t r, g, b;
};

// An 8-bit picture with its palette; index 0 is pure black, which the gauge leaves undrawn.
struct Picture {
  int width, height;
  std::vector<Rgb8> palette;
  std::vector<std::uint8_t> pixels;  // top row first
  std::uint8_t& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xff);
}

// A BMP file as the panel system draws it: 40-byte header, 8 bits per pixel, uncompressed,
// rows bottom-up and padded to 4 bytes, 256 palette entries.
std::string bmp_file(const Picture& p) {
  const std::uint32_t row    = (static_cast<std::uint32_t>(p.width) + 3) & ~3u;
  const std::uint32_t data   = row * static_cast<std::uint32_t>(p.height);
  const std::uint32_t offset = 14 + 40 + 256 * 4;
  std::string out            = "BM";
  put32(out, offset + data);
  put32(out, 0);
  put32(out, offset);
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(p.width));
  put32(out, static_cast<std::uint32_t>(p.height));
  put16(out, 1);
  put16(out, 8);
  put32(out, 0);
  put32(out, data);
  put32(out, 2835);
  put32(out, 2835);
  put32(out, 256);
  put32(out, 0);
  for (std::size_t k = 0; k < 256; ++k) {
    const Rgb8 c = k < p.palette.size() ? p.palette[k] : Rgb8{0, 0, 0};
    out += static_cast<char>(c.b);
    out += static_cast<char>(c.g);
    out += static_cast<char>(c.r);
    out += '\0';
  }
  for (int y = p.height - 1; y >= 0; --y) {
    for (int x = 0; x < p.width; ++x) {
      out += static_cast<char>(p.pixels[static_cast<std::size_t>(y) * p.width + x]);
    }
    out.append(row - static_cast<std::uint32_t>(p.width), '\0');
  }
  return out;
}

// The dial face, 64 x 64: a grey rim around a dark face, a mark at each calibration point and
// a red button below the pivot. Outside the rim is pure black.
Picture dial_face() {
  Picture p{64, 64, {{0, 0, 0}, {44, 46, 54}, {170, 172, 180}, {235, 235, 225}, {150, 30, 30}}, {}};
  p.pixels.assign(64 * 64, 0);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const double d = std::hypot(x - 31.5, y - 31.5);
      if (d < 28)
        p.at(x, y) = 1;
      else if (d < 31)
        p.at(x, y) = 2;
    }
  }
  for (auto [mx, my] : {std::pair{12, 46}, std::pair{32, 8}, std::pair{52, 46}}) {
    for (int y = my - 1; y <= my + 1; ++y) {
      for (int x = mx - 1; x <= mx + 1; ++x) p.at(x, y) = 3;
    }
  }
  for (int y = 46; y < 56; ++y) {
    for (int x = 24; x < 40; ++x) p.at(x, y) = 4;
  }
  return p;
}

// The needle, 26 x 3, pointing right from its pivot at (2, 1).
Picture needle_image() {
  Picture p{26, 3, {{0, 0, 0}, {250, 240, 200}}, {}};
  p.pixels.assign(26 * 3, 1);
  return p;
}

// --- text files ---------------------------------------------------------------------------------

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at             = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

constexpr const char* kCMakeLists = R"(cmake_minimum_required(VERSION 3.25)
project(@NAME@ LANGUAGES C CXX RC)

# gauge_module() and gauge_script_test(), from the installed kit.
find_package(GaugeKit REQUIRED)

gauge_module(@NAME@
  SOURCES @NAME@.cpp
  BITMAPS 1000=bitmaps/1000.bmp 2000=bitmaps/2000.bmp
  DESCRIPTION "Panel Gauge"
  PRODUCT "@NAME@")

enable_testing()
gauge_script_test(@NAME@_script SCRIPT @NAME@.gbs MODULES @NAME@)
)";

constexpr const char* kSource =
    R"(// @NAME@: a dial whose needle shows variable 100 from 0 to 100, and a button below the pivot
// that sends event 0x11000 when clicked.
#include "module.h"

namespace {

constexpr std::uint32_t kShownVariable = 100;      // the variable the needle shows
constexpr std::uint32_t kPressEvent    = 0x11000;  // the event a click on the button sends
constexpr double kFullScale            = 100.0;

extern GAUGEHDR_V700 header;

// Holds the shown value within 0 to full scale; NaN shows as 0.
double GAUGE_CALL clamp_reading(MODULE_VAR* reading) {
  double shown = reading->value;
  if (shown > kFullScale) shown = kFullScale;
  if (shown < 0.0 || shown != shown) shown = 0.0;
  return shown;
}

std::uint32_t GAUGE_CALL press(PIXPOINT*, std::uint32_t) {
  gauge::panels()->trigger_key_event(kPressEvent, 0);
  return 0;
}

// Where the needle points for each value, on the 64 x 64 face: values must ascend.
constinit auto calibration = gauge::calibration({
    {.point = {12, 46}, .value = 0.0},
    {.point = {32, 8}, .value = 50.0},
    {.point = {52, 46}, .value = kFullScale},
});

// The needle image (bitmap 0x2000) turns about its pixel (2, 1), which lies on the pivot.
constinit ELEMENT_NEEDLE needle = {
    .header               = {.element_type = ELEMENT_TYPE_NEEDLE,
                             .resource_id  = 0x2000,
                             .position     = {32, 32},
                             .image_offset = {2, 1},
                             .gauge_header = &header.head,
                             .image_flags  = IMAGE_USE_TRANSPARENCY | IMAGE_USE_ERASE |
                                            IMAGE_USE_BRIGHT},
    .source_var           = {.token = kShownVariable},
    .update_callback      = clamp_reading,
    .nonlinearity_table   = calibration,
    .nonlinearity_count   = calibration.count,
    .max_degrees_per_tick = 360,
};

constinit auto face_children = gauge::children({&needle.header, nullptr});

// The face (bitmap 0x1000); its pure black corners are not drawn.
constinit ELEMENT_STATIC_IMAGE_V700 face = {
    .header = {.element_type = ELEMENT_TYPE_STATIC_IMAGE,
               .resource_id  = 0x1000,
               .gauge_header = &header.head,
               .children     = face_children,
               .image_flags  = IMAGE_USE_TRANSPARENCY},
};

// One click area over the red button; the build checks it lies on the face.
constinit auto mouse = gauge::mouse_list(gauge::bitmap_size(0x1000), {
    {.rect_type = MOUSE_RECT_PARENT, .cursor = CURSOR_NONE},
    {.rect_type      = MOUSE_RECT_CHILD,
     .relative_box   = {24, 46, 16, 10},
     .cursor         = CURSOR_HAND,
     .mouse_flags    = MOUSE_LEFTSINGLE,
     .mouse_function = press},
    {.rect_type = MOUSE_RECT_END, .cursor = CURSOR_NONE},
    {.rect_type = MOUSE_RECT_EOL, .cursor = CURSOR_NONE},
});

constinit ELEMENT_HEADER* element_list[] = {&face.header, nullptr};

using routines = gauge::routines<face>;

constinit GAUGEHDR_V700 header = {
    .head = {.version      = GAUGE_HEADER_VERSION_700,
             .name         = "@NAME@",
             .element_list = element_list,
             GAUGE_ROUTINES(routines),
             .size_x_mm  = 40,
             .mouse_rect = mouse},
};

}  // namespace

extern "C" {
constinit GAUGESLINKAGE<1> Linkage = {
    .module_id     = GAUGE_MODULE_ID,
    .module_init   = gauge::empty_module_routine,
    .module_deinit = gauge::empty_module_routine,
    .gauge_headers = {&header.head, nullptr},
};
}
)";

constexpr const char* kScript =
    R"(# @NAME@: the needle follows variable 100 within 0 to 100; the button sends 0x11000.
place @NAME@.gau!@NAME@, 0, 0

set 100 40
frame
expect shown 1 40
set 100 250
frame
expect shown 1 100
set 100 -5
frame
expect shown 1 0

click 32,50
expect event 0x11000 0
expect no event
click 5,5
expect no event
render @NAME@.png
)";

constexpr const char* kReadme = R"(# @NAME@

A gauge module built with the gauge kit: a dial whose needle shows variable 100 and a button
that sends event 0x11000.

    cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE=@KIT@/share/GaugeKit/cmake/mingw-i686.cmake
    cmake --build build                          # build/@NAME@.gau
    @KIT@/bin/gaugebench check build/@NAME@.gau   # every fault, one line each
    @KIT@/bin/gaugebench render 'build/@NAME@.gau!@NAME@' -o @NAME@.png
    ctest --test-dir build                       # runs @NAME@.gbs against the module

`@NAME@.cpp` holds the records; `bitmaps/` the face (0x1000) and the needle (0x2000), 8-bit
BMP files with a 256-colour palette where pure black is not drawn.

The build is at -Os; `-DCMAKE_BUILD_TYPE=Debug` builds at -O0 for gdb, and an -O you give in
CMAKE_CXX_FLAGS wins. -Wall -Wextra are on; `-DGAUGE_WARNINGS=OFF` turns them off. The tutorial
is @TUTORIAL@, the bench's reference @BENCH_DOC@ and the scripts' @SCRIPTS_DOC@.
)";

// The kit's install prefix, when this gaugebench runs from one.
std::string kit_prefix() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path prefix = exe.parent_path().parent_path();
    if (fs::exists(prefix / "share/GaugeKit/cmake/GaugeKitConfig.cmake")) return prefix.string();
  }
  return "KIT";
}

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || !std::isalpha(static_cast<unsigned char>(name[0]))) {
    return false;
  }
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

void write_project(const fs::path& dir, const std::string& name) {
  if (!valid_name(name)) {
    throw UsageError(
        fmt::format("--gauge \"{}\": expected a name of letters, digits and "
                    "underscores that starts with a letter (at most 64)",
                    name));
  }
  std::error_code ec;
  if (fs::exists(dir, ec) && !(fs::is_directory(dir, ec) && fs::is_empty(dir, ec))) {
    throw UsageError(
        fmt::format("{}: exists and is not an empty folder; expected a new folder", dir.string()));
  }
  fs::create_directories(dir / "bitmaps", ec);
  if (ec) throw Failure(fmt::format("{}: cannot be created: {}", dir.string(), ec.message()));
  const std::string kit = kit_prefix();
  auto text             = [&](const char* tmpl) {
    std::string out = replace_all(replace_all(tmpl, "@NAME@", name), "@KIT@", kit);
    out             = replace_all(out, "@TUTORIAL@", kit_doc("your-first-gauge.md"));
    out             = replace_all(out, "@BENCH_DOC@", kit_doc("BENCH.md"));
    return replace_all(out, "@SCRIPTS_DOC@", kit_doc("SCRIPTS.md"));
  };
  const std::pair<fs::path, std::string> files[] = {
      {"CMakeLists.txt", text(kCMakeLists)},
      {name + ".cpp", text(kSource)},
      {name + ".gbs", text(kScript)},
      {"README.md", text(kReadme)},
      {"bitmaps/1000.bmp", bmp_file(dial_face())},
      {"bitmaps/2000.bmp", bmp_file(needle_image())},
  };
  for (const auto& [file, content] : files) {
    std::ofstream out(dir / file, std::ios::binary);
    out << content;
    if (!out) throw Failure(fmt::format("{}: cannot be written", (dir / file).string()));
  }
  std::printf("%s: a gauge project for \"%s\"; see its README.md\n", dir.string().c_str(),
              name.c_str());
}

}  // namespace

void setup_new(CLI::App& cmd) {
  auto dir   = std::make_shared<std::string>();
  auto gauge = std::make_shared<std::string>();
  cmd.add_option("dir", *dir, "The folder to create")->required();
  cmd.add_option("--gauge", *gauge, "The gauge's name, also the module's")->required();
  cmd.callback([dir, gauge] { write_project(*dir, *gauge); });
}

}  // namespace bench
