// What the live panel's tests share: a scratch folder, panel configurations written into it,
// the options that place them with our modules and the fixtures, and the example panel.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "live/live.h"

namespace live_test {

namespace fs = std::filesystem;

inline const fs::path kDist     = GAUGE_DIST_DIR;
inline const fs::path kFixtures = GAUGE_FIXTURE_DIR;

// A scratch folder with files written into it, removed afterwards.
class Scratch {
 public:
  Scratch() {
    dir_ = fs::temp_directory_path() /
           ("live_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path copy(const fs::path& from, const std::string& name = {}) const {
    const fs::path to = dir_ / (name.empty() ? from.filename().string() : name);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
  }
  const fs::path& dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

inline std::string window(const std::string& gauges, const std::string& size = "560,330") {
  return "[Window00]\nsize_mm=" + size + "\n" + gauges;
}

inline bench::LiveOptions options(const fs::path& config, std::optional<fs::path> script = {}) {
  bench::LiveOptions o;
  o.target      = config.string();
  o.module_dirs = {kDist.string(), kFixtures.string()};
  if (script) o.script = script->string();
  return o;
}

// The example panel: every module, the switches scaled to half size.
inline const std::string kExample = window(
    "gauge00=heatgauge!heatgauge, 10, 10, 122\n"
    "gauge01=lubegauge!lubegauge, 150, 10, 70\n"
    "gauge02=tankgauge!tankgauge, 235, 10, 70\n"
    "gauge03=baydoors!Bomb Bay Doors, 330, 30, 102\n"
    "gauge04=togglebank!togglebank, 10, 165, 270\n"
    "gauge05=speedgate!97kt_Spoiler_AutoSlat, 330, 30\n"
    "gauge06=speedgate!Variable_Spoiler_AutoSlat, 450, 10, 42, 54, 0\n");

inline const std::string kRules =
    "on event 0x10035 toggle 326\n"
    "on event 0x10142 toggle 13\n";

}  // namespace live_test
