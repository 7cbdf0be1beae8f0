// The one window compositor as the commands use it: serve's picture of a window is panel's, pixel
// for pixel, by day and by night, with and without a background bitmap.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "draw/files.h"
#include "tests/run_bench.h"

namespace {

namespace fs = std::filesystem;

const fs::path kDist    = GAUGE_DIST_DIR;
const fs::path kBitmaps = fs::path(SOURCE_DIR) / "tests" / "fixtures" / "bitmaps";
// These lines are appended to a config that ends inside [Window00], so the gauges belong to that
// window. Two of them give a size after their position and the first does not, so both ways of
// sizing a gauge are compared.
const char* const kGauge =
    "gauge00=heatgauge!heatgauge, 4, 4\n"
    "gauge01=baydoors!Bomb Bay Doors, 70, 4, 40\n"
    "gauge02=togglebank!togglebank, 4, 70, 270\n";

// The folder is named by process id alone, so tests of this fixture in one process use the same
// path one after another; SetUp empties it before filling it.
class Compose : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gaugebench-compose-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The config names its modules and its background without a path, so copies of them are put
    // beside it.
    for (const char* m : {"heatgauge.gau", "baydoors.gau", "togglebank.gau"})
      fs::copy_file(kDist / m, dir_ / m);
    fs::copy_file(kBitmaps / "background.bmp", dir_ / "background.bmp");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The differing pixels of two pictures of the same size.
int differing(const bench::Canvas& a, const bench::Canvas& b) {
  int n = 0;
  // One index walks both pictures, so b must have at least as many pixels as a; the caller asserts
  // equal width and height first. A pixel counts once however many of its channels differ.
  for (std::size_t k = 0; k < a.pixels.size(); ++k) n += a.pixels[k] == b.pixels[k] ? 0 : 1;
  return n;
}

TEST_F(Compose, ServeShowsTheWindowAsPanelDrawsItByDayAndByNight) {
  const struct {
    const char* name;
    std::string config;
  } windows[] = {
      {"with a background", "[Window00]\nsize_mm=280,150\nfile=background.bmp\n"},
      {"without", "[Window00]\nsize_mm=280,150\n"},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    const fs::path cfg = dir_ / "panel.cfg";
    // The stream is a temporary that closes at the end of the statement, so the config is complete
    // on disk before serve starts.
    std::ofstream(cfg) << w.config << kGauge;
    // Port 0 lets the system pick a free port, so the address has to be read back from what serve
    // prints.
    bench_test::Process serve({"serve", cfg.string(), "--port", "0"}, dir_);
    ASSERT_TRUE(serve.wait_for("http://", 60)) << bench_test::slurp(dir_ / "stderr");
    const std::string address = bench_test::served_address(bench_test::slurp(dir_ / "stdout"));
    // The last character is cut off because the client takes a scheme, host and port without a
    // path.
    httplib::Client client(address.substr(0, address.size() - 1));
    client.set_read_timeout(10);
    // A few frames, so that every gauge has run as panel's one frame runs it.
    for (int k = 0; k < 100; ++k) {
      const auto res = client.Get("/api/poll");
      // A request that fails or an early frame just leads to another try, 100 at most with 50 ms
      // between them.
      if (res && res->status == 200 && nlohmann::json::parse(res->body)["frame"] >= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const bool night : {false, true}) {
      SCOPED_TRACE(night ? "night" : "day");
      const auto res = client.Get(night ? "/api/panel.png?night=1" : "/api/panel.png");
      ASSERT_TRUE(res && res->status == 200);
      std::ofstream(dir_ / "served.png", std::ios::binary) << res->body;
      std::vector<std::string> args{"panel", cfg.string(), "-o", (dir_ / "panel.png").string()};
      if (night) args.push_back("--night");
      const bench_test::Result panel = bench_test::run(args, dir_);
      ASSERT_EQ(panel.code, 0) << panel.err;
      // Both files go through the same decoder, so pixels are compared and a different compression
      // of the same picture would not matter.
      const bench::Canvas served = bench::read_png(dir_ / "served.png");
      const bench::Canvas drawn  = bench::read_png(dir_ / "panel.png");
      ASSERT_EQ(served.width, drawn.width);
      ASSERT_EQ(served.height, drawn.height);
      EXPECT_EQ(differing(served, drawn), 0) << "of " << drawn.pixels.size() << " pixels";
    }
  }
}

}  // namespace
