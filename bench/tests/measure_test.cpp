// Measuring gauges with gaugebench as a subprocess on the measured fixture
// (tests/fixtures/measured.cpp): line coverage that genhtml reads, exact instruction counts and
// the script's bound on them, the x87 check's and the leak watch's bounds, and the monkey's
// findings with the scripts that reproduce them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_fixture.h"

namespace {

using namespace bench_fixture;

// The number of the line of the fixture's source that holds `text`.
int source_line(const std::string& text) {
  const auto source = lines(slurp(fs::path(GAUGE_SOURCE_DIR) / "tests/fixtures/measured.cpp"));
  for (std::size_t k = 0; k < source.size(); ++k) {
    if (source[k].find(text) != std::string::npos) return static_cast<int>(k + 1);
  }
  ADD_FAILURE() << text << " is not in the fixture";
  return 0;
}

// The hits of each line of measured.cpp in an lcov tracefile.
std::map<int, long> line_hits(const std::string& info) {
  std::map<int, long> hits;
  bool in_file = false;
  for (const auto& l : lines(info)) {
    if (l.rfind("SF:", 0) == 0) in_file = l.ends_with("/measured.cpp");
    if (in_file && l.rfind("DA:", 0) == 0) {
      const auto comma                    = l.find(',');
      hits[std::stoi(l.substr(3, comma))] = std::stol(l.substr(comma + 1));
    }
  }
  return hits;
}

TEST_F(Bench, CoverageShowsTheBranchAScriptNeverTakesAndGenhtmlReadsIt) {
  std::ofstream(dir_ / "s.gbs") << "place measured.gau!branch, 0, 0\nset 0x44401 5\nframes 10\n";
  const auto info = (dir_ / "c.info").string();
  auto r =
      run({"run", (dir_ / "s.gbs").string(), "--modules", kFixtures.string(), "--coverage", info});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("measured.cpp: lines "), std::string::npos) << r.err;
  const auto hits = line_hits(slurp(info));
  ASSERT_FALSE(hits.empty()) << slurp(info);
  EXPECT_EQ(hits.at(source_line("trigger_key_event(0x44411")), 0);            // the untaken branch
  EXPECT_EQ(hits.at(source_line("if (value > 100)")), 10);                    // once a frame
  EXPECT_EQ(hits.count(source_line("constexpr std::uint32_t kBranch")), 0u);  // no code
  // The kit's own lines are left out unless asked for.
  EXPECT_EQ(slurp(info).find("/framework/"), std::string::npos);
  r = run({"run", (dir_ / "s.gbs").string(), "--modules", kFixtures.string(), "--coverage", info,
           "--coverage-all"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(slurp(info).find("/framework/"), std::string::npos);
  const auto html           = dir_ / "html";
  const std::string genhtml = "genhtml -q -o '" + html.string() + "' '" + info + "' >/dev/null";
  ASSERT_EQ(std::system(genhtml.c_str()), 0);
  EXPECT_TRUE(fs::exists(html / "index.html"));
}

// check drives each target in a host of its own; their coverage goes into the one tracefile,
// summed where two targets run the same source, besides every other module's source.
TEST_F(Bench, CheckFramesWritesTheCoverageOfEveryTargetInOneTracefile) {
  const auto info = (dir_ / "c.info").string();
  const auto r = run({"check", module("measured.gau") + "!branch", module("measured.gau") + "!work",
                      module("fixture.gau") + "!fixture610", "--frames", "40", "--coverage", info});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string text = slurp(info);
  const auto hits        = line_hits(text);
  ASSERT_FALSE(hits.empty()) << text;
  EXPECT_GE(hits.at(source_line("if (value > 100)")), 40) << text;  // the first target
  EXPECT_GE(hits.at(source_line("for (double k = 0; k < read_var")), 40) << text;  // the second
  EXPECT_NE(text.find("/fixture.cpp\n"), std::string::npos) << text;  // the third's source
  // One record per source file, as lcov writes them.
  const auto records = lines(text);
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& l) {
                            return l.rfind("SF:", 0) == 0 && l.ends_with("/measured.cpp");
                          }),
            1)
      << text;
  // Without frames there is nothing to cover: a usage error, not an empty file.
  const auto bare = run({"check", module("measured.gau"), "--coverage", info});
  EXPECT_EQ(bare.code, 2) << bare.err;
}

// The instructions per frame the failing bound reports: "... but it ran N over F frames".
long reported_cost(const Result& r) {
  const auto at = r.err.find("but it ran ");
  if (at == std::string::npos) return -1;
  return std::stol(r.err.substr(at + 11));
}

TEST_F(Bench, InstructionCountsAreExactAndABoundFailsWhenPassed) {
  auto cost = [&](int terms, const std::string& bound) {
    return script("place measured.gau!work, 0, 0\nset 0x44402 " + std::to_string(terms) +
                  "\nframes 5\nexpect instructions " + bound + "\n");
  };
  const auto small = cost(10, "average 0");
  ASSERT_EQ(small.code, 1) << small.err;
  expect_one_line_error(small, "expected gauge \"work\" to run at most 0 instructions per frame");
  const long n = reported_cost(small);
  ASSERT_GT(n, 0) << small.err;
  EXPECT_EQ(reported_cost(cost(10, "average 0")), n);            // the same count every run
  EXPECT_GT(reported_cost(cost(100, "largest 0")), n + 90 * 5);  // more work, more instructions
  EXPECT_EQ(cost(10, "largest " + std::to_string(n)).code, 0);
  EXPECT_EQ(cost(10, "average " + std::to_string(n)).code, 0);
  EXPECT_EQ(cost(10, "average " + std::to_string(n - 1)).code, 1);
}

TEST_F(Bench, MonkeyFindsEachPlantedFaultAndItsScriptReproducesIt) {
  struct Case {
    const char* gauge;
    const char* finding;
  };
  const Case cases[] = {
      {"divide", "integer division by zero"},
      {"convert", "x87 invalid operation: "},
      {"leak", "measured.gau: leak: the heap grew on each of the last 64 frames"},
      // Only a value less than a step past the top of the needle's table faults: the monkey
      // takes it from the table, within the frames given, where values picked by chance would
      // take thousands.
      {"edge", "integer division by zero"},
      // and one less than a step below the bottom of the table
      {"below", "integer division by zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gauge);
    const auto gbs = (dir_ / (std::string(c.gauge) + ".gbs")).string();
    const auto r =
        run({"monkey", module("measured.gau") + "!" + c.gauge, "--frames", "1000", "-o", gbs});
    ASSERT_EQ(r.code, 1) << r.err;
    const auto err = lines(r.err);
    ASSERT_GE(err.size(), 2u) << r.err;
    const std::string finding = err[err.size() - 2].substr(std::string("monkey: ").size());
    EXPECT_NE(finding.find(c.finding), std::string::npos) << r.err;
    // Shorter than the run that found it.
    const std::string script = slurp(gbs);
    const auto written       = lines(script).size();
    const auto took          = err.back().find("(the run to it took ");
    ASSERT_NE(took, std::string::npos) << r.err;
    EXPECT_LT(written, std::stoul(err.back().substr(took + 20))) << script;
    const auto replayed = run({"run", gbs});
    EXPECT_EQ(replayed.code, 1) << replayed.err;
    EXPECT_NE(replayed.err.find(finding), std::string::npos) << replayed.err;
    if (std::string(c.gauge) == "divide") {  // the same seed, the same run
      const auto again = (dir_ / "again.gbs").string();
      EXPECT_EQ(run({"monkey", module("measured.gau") + "!divide", "-o", again}).code, 1);
      EXPECT_EQ(slurp(again), script);
    }
  }
}

// "convert" truncates to a 32-bit integer: what lies in -2^31 to 2^31 - 1 once its fraction is
// cut converts; 2^31 and below -2^31 are the x87's invalid operation, as is NaN.
TEST_F(Bench, TheX87CheckFaultsOnValuesOutsideTheIntegersRangeOnly) {
  const struct {
    const char* value;
    bool faults;
  } cases[] = {
      {"2147483647.9", false}, {"2147483648", true}, {"-2147483648.9", false},
      {"-2147483649", true},   {"nan", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto r = script(std::string("place measured.gau!convert, 0, 0\ndetect invalid\n") +
                          "set 0x44404 " + c.value + "\nframe\n");
    if (!c.faults) {
      EXPECT_EQ(r.code, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.code, 1) << r.err;
    expect_one_line_error(r, "x87 invalid operation: ");
    EXPECT_NE(r.err.find(" converted to a 32-bit integer"), std::string::npos) << r.err;
  }
}

// The leak watch counts the frames on which the heap grew in a row: one frame on which it does
// not starts the count again, however much it grew before.
TEST_F(Bench, TheLeakWatchCountsOnlyFramesThatGrowInARow) {
  const std::string grown =
      "place measured.gau!drip, 0, 0\ndetect leak\nset 0x44408 1\n"
      "frames 60\nset 0x44408 0\nframe\nset 0x44408 1\nframes 60\n";
  const auto r = script(grown);
  EXPECT_EQ(r.code, 0) << r.err;
  const auto leaking = script(grown + "frames 10\n");
  EXPECT_EQ(leaking.code, 1) << leaking.err;
  EXPECT_NE(leaking.err.find("measured.gau: leak: the heap grew on each of the last 64 frames"),
            std::string::npos)
      << leaking.err;
  // The 64th frame in a row that grows is the leak, not the 63rd.
  auto in_a_row = [&](int frames) {
    return script("place measured.gau!drip, 0, 0\ndetect leak\nframe\nset 0x44408 1\nframes " +
                  std::to_string(frames) + "\n");
  };
  EXPECT_EQ(in_a_row(63).code, 0);
  EXPECT_EQ(in_a_row(64).code, 1);
}

TEST_F(Bench, MonkeyAndCheckFramesExitCodes) {
  auto r = run({"monkey", module("measured.gau") + "!branch", "--frames", "300"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("monkey: 300 frames"), std::string::npos) << r.out;
  r = run({"monkey", module("nosuch.gau")});
  EXPECT_EQ(r.code, 2) << r.err;
  r = run({"monkey", module("measured.gau") + "!branch", "--frames", "0"});
  EXPECT_EQ(r.code, 2) << r.err;
  r = run({"check", module("measured.gau") + "!branch", "--frames", "300"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  r = run({"check", module("measured.gau") + "!divide", "--frames", "2000"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("frames: gauge \"divide\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("integer division by zero"), std::string::npos) << r.out;
}

}  // namespace
