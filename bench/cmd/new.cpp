// gaugebench new: writes a starting gauge project that builds with the installed kit and whose
// script test passes as written: a dial with a needle on a variable and a button that sends an
// event, its two bitmaps, a CMakeLists.txt, a bench script and a README. The text files are
// templates in new/project/; the bitmaps are drawn here.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bitmap.h"
#include "core/bench.h"
#include "core/text.h"
#include "new/templates.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

// --- bitmaps ------------------------------------------------------------------------------------

// An 8-bit picture of `width` x `height` in pure black (index 0), which the gauge leaves undrawn.
host::Bitmap black(int width, int height, std::vector<host::Rgb> palette) {
  return {.width          = width,
          .height         = height,
          .bits_per_pixel = 8,
          .palette        = std::move(palette),
          .indices        = std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, 0)};
}

void paint(host::Bitmap& p, int x, int y, std::uint8_t index) {
  p.indices[static_cast<std::size_t>(y) * p.width + x] = index;
}

// The dial face, 64 x 64: a grey rim around a dark face, a mark at each calibration point and
// a red button below the pivot. Outside the rim is pure black.
host::Bitmap dial_face() {
  host::Bitmap p =
      black(64, 64, {{0, 0, 0}, {44, 46, 54}, {170, 172, 180}, {235, 235, 225}, {150, 30, 30}});
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const double d = std::hypot(x - 31.5, y - 31.5);
      if (d < 28)
        paint(p, x, y, 1);
      else if (d < 31)
        paint(p, x, y, 2);
    }
  }
  for (auto [mx, my] : {std::pair{12, 46}, std::pair{32, 8}, std::pair{52, 46}}) {
    for (int y = my - 1; y <= my + 1; ++y) {
      for (int x = mx - 1; x <= mx + 1; ++x) paint(p, x, y, 3);
    }
  }
  for (int y = 46; y < 56; ++y) {
    for (int x = 24; x < 40; ++x) paint(p, x, y, 4);
  }
  return p;
}

// The needle, 26 x 3, pointing right from its pivot at (2, 1).
host::Bitmap needle_image() {
  host::Bitmap p = black(26, 3, {{0, 0, 0}, {250, 240, 200}});
  std::fill(p.indices.begin(), p.indices.end(), 1);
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
  auto bitmap = [](const host::Bitmap& b) {
    const std::vector<std::uint8_t> bytes = host::bmp_file(b);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::pair<fs::path, std::string> files[] = {
      {"CMakeLists.txt", text(kNewCMakeLists)},  {name + ".cpp", text(kNewSource)},
      {name + ".gbs", text(kNewScript)},         {"README.md", text(kNewReadme)},
      {"bitmaps/1000.bmp", bitmap(dial_face())}, {"bitmaps/2000.bmp", bitmap(needle_image())},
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
