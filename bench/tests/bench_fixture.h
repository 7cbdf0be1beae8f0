// What the tests that run gaugebench as a subprocess on the test fixtures share: a folder of
// their own, the command run with its exit code and output, a script run there, and the one-line
// error every failure gives.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/run_bench.h"

namespace bench_fixture {

namespace fs = std::filesystem;

inline const fs::path kFixtures = GAUGE_FIXTURE_DIR;

using bench_test::Result;
using bench_test::slurp;

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

inline std::string fmt_hex(std::uint32_t v) {
  std::ostringstream out;
  out << "0x" << std::hex << v;
  return out.str();
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class Bench : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* m : {"fixture.gau", "broken.gau", "badlinkage.gau"}) {
      ASSERT_TRUE(fs::exists(kFixtures / m)) << (kFixtures / m) << " is not built";
    }
    dir_ =
        fs::temp_directory_path() / ("gaugebench-inspect-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  Result run(const std::vector<std::string>& args) { return bench_test::run(args, dir_); }
  // Runs a script written into the test's folder, with the fixtures on the module path.
  Result script(const std::string& text) {
    std::ofstream(dir_ / "s.gbs", std::ios::binary) << text;
    return run({"run", (dir_ / "s.gbs").string(), "--modules", kFixtures.string()});
  }
  std::string module(const char* name) const { return (kFixtures / name).string(); }
  std::string where(int line) const {
    return (dir_ / "s.gbs").string() + ":" + std::to_string(line) + ": ";
  }
  fs::path dir_;
};

// One line on stderr, starting "gaugebench: ", then for a fault in module code only its
// backtrace: indented frames "  #K ...", the last one the bench's call of the gauge.
inline void expect_one_line_error(const Result& r, const std::string& contains) {
  EXPECT_EQ(r.err.rfind("gaugebench: ", 0), 0u) << r.err;
  const auto first_end = r.err.find('\n');
  ASSERT_NE(first_end, std::string::npos) << r.err;
  EXPECT_NE(r.err.substr(0, first_end).find(contains), std::string::npos) << r.err;
  const std::string frames = r.err.substr(first_end + 1);
  if (frames.empty()) return;
  std::size_t at = 0, count = 0;
  while (at < frames.size()) {
    const auto end = frames.find('\n', at);
    ASSERT_NE(end, std::string::npos) << r.err;
    EXPECT_EQ(frames.compare(at, 4, "  #" + std::to_string(count)), 0) << r.err;
    at = end + 1;
    ++count;
  }
  EXPECT_NE(frames.find("the bench's call of the gauge\n"), std::string::npos) << r.err;
}

}  // namespace bench_fixture
