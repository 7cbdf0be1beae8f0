// What the tests that run render and panel as a subprocess share: a folder of their own with an
// out/ folder for pictures, the command run with its exit code and output.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/run_bench.h"

namespace cli_fixture {

namespace fs = std::filesystem;

inline const fs::path kDist = GAUGE_DIST_DIR;

using bench_test::Result;

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("gaugebench-cli-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result run(const std::vector<std::string>& args) { return bench_test::run(args, dir_); }
  fs::path out() const { return dir_ / "out" / "o.png"; }
  void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }
  fs::path dir_;
};

inline void require(const fs::path& file) {
  if (!fs::exists(file)) GTEST_FAIL() << file << " is not built";
}

}  // namespace cli_fixture
