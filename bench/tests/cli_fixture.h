// What the tests that run render and panel as a subprocess share: a folder of their own with an
// out/ folder for pictures, the command run with its exit code and output.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace cli_fixture {

namespace fs = std::filesystem;

inline const fs::path kDist = GAUGE_DIST_DIR;

struct Result {
  int code;
  std::string err;
  std::string out;
};

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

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

  Result run(const std::vector<std::string>& args) {
    std::string cmd = quote(GAUGEBENCH);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " >" + quote((dir_ / "stdout").string()) + " 2>" + quote((dir_ / "stderr").string());
    const int status = std::system(cmd.c_str());
    std::ifstream in(dir_ / "stderr"), out(dir_ / "stdout", std::ios::binary);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()},
            {std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>()}};
  }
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
