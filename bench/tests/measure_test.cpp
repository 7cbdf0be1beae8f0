// Measuring gauges with gaugebench as a subprocess on the measured and coverage fixtures
// (tests/fixtures/measured.cpp, covered.cpp): line, function and branch coverage that genhtml
// reads, exact instruction counts and the script's bound on them, and the monkey's findings with
// the scripts that reproduce them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_fixture.h"

namespace {

using namespace bench_fixture;

// The number of the line of a fixture's source that holds `text`.
int source_line(const std::string& text, const char* fixture = "measured.cpp") {
  const auto source = lines(slurp(fs::path(GAUGE_SOURCE_DIR) / "tests/fixtures" / fixture));
  for (std::size_t k = 0; k < source.size(); ++k) {
    if (source[k].find(text) != std::string::npos) return static_cast<int>(k + 1);
  }
  ADD_FAILURE() << text << " is not in the fixture";
  return 0;
}

// The records of one source file in an lcov tracefile whose lines start with `tag` ("DA:"),
// without the tag.
std::vector<std::string> records(const std::string& info, const std::string& tag,
                                 const char* file = "/measured.cpp") {
  std::vector<std::string> out;
  bool in_file = false;
  for (const auto& l : lines(info)) {
    if (l.rfind("SF:", 0) == 0) in_file = l.ends_with(file);
    if (in_file && l.rfind(tag, 0) == 0) out.push_back(l.substr(tag.size()));
  }
  return out;
}

// The hits of each line of measured.cpp in an lcov tracefile.
std::map<int, long> line_hits(const std::string& info) {
  std::map<int, long> hits;
  for (const auto& r : records(info, "DA:")) {
    const auto comma                    = r.find(',');
    hits[std::stoi(r.substr(0, comma))] = std::stol(r.substr(comma + 1));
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
  // A function that never ran: its jumps' sides are "-", not 0.
  const auto loop     = std::to_string(source_line("for (double k = 0; k < read_var"));
  const auto branches = records(slurp(info), "BRDA:");
  EXPECT_NE(std::find(branches.begin(), branches.end(), loop + ",0,0,-"), branches.end())
      << slurp(info);
  // The kit's own lines are left out unless asked for.
  EXPECT_EQ(slurp(info).find("/framework/"), std::string::npos);
  r = run({"run", (dir_ / "s.gbs").string(), "--modules", kFixtures.string(), "--coverage", info,
           "--coverage-all"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(slurp(info).find("/framework/"), std::string::npos);
  const auto html = dir_ / "html";
  const std::string genhtml =
      "genhtml -q --branch-coverage -o '" + html.string() + "' '" + info + "' >/dev/null";
  ASSERT_EQ(std::system(genhtml.c_str()), 0);
  EXPECT_TRUE(fs::exists(html / "index.html"));
}

// The coverage fixture (tests/fixtures/covered.cpp) at -Os and at -O0: every function with code
// is listed, const member functions and inlined ones too; the early return that never runs shows
// as a jump whose one side ran 0 times, though at -Os its line has hits; only the optimised build
// gets the note that lines may merge.
TEST_F(Bench, CoverageListsEveryFunctionAndEachJumpsTwoSidesAtAnyOptimisation) {
  struct Case {
    const char* folder;
    std::set<std::string> functions;
    bool optimised;
  };
  const Case cases[] = {
      // At -Os size() and full() leave no code of their own: it merged into average's.
      {"", {"Ring::add", "Ring::mean", "average"}, true},
      {"O0", {"Ring::add", "Ring::mean", "Ring::size", "Ring::full", "average"}, false},
  };
  const std::string early_return = std::to_string(source_line("if (filled_ == 0)", "covered.cpp"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    std::ofstream(dir_ / "s.gbs") << "place covered.gau!average, 0, 0\nset 0x44501 5\nframes 10\n";
    const auto info = (dir_ / "c.info").string();
    const auto r    = run({"run", (dir_ / "s.gbs").string(), "--modules",
                           (kFixtures / c.folder).string(), "--coverage", info});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string text = slurp(info);
    std::set<std::string> functions;
    for (const auto& f : records(text, "FN:", "/covered.cpp"))
      functions.insert(f.substr(f.find(',') + 1));
    EXPECT_EQ(functions, c.functions) << text;
    EXPECT_EQ(records(text, "FNF:", "/covered.cpp"),
              std::vector<std::string>{std::to_string(c.functions.size())});
    // The early return's line has one jump: it never returned early, and went on once a frame.
    std::multiset<std::string> sides;
    for (const auto& b : records(text, "BRDA:", "/covered.cpp")) {
      if (b.rfind(early_return + ",", 0) == 0) sides.insert(b.substr(b.rfind(',') + 1));
    }
    EXPECT_EQ(sides, (std::multiset<std::string>{"0", "10"})) << text;
    EXPECT_EQ(r.err.find("coverage: built with -Os: lines may merge") != std::string::npos,
              c.optimised)
        << r.err;
  }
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

// A profile names each call by gauge, routine kind and function, with no address, so that two
// builds compare; as FILE.svg it is a flame graph whose frames carry those names.
TEST_F(Bench, ProfilesNameCallsWithoutAddressesAndDrawAFlameGraph) {
  std::ofstream(dir_ / "s.gbs") << "place measured.gau!branch, 0, 0\nset 0x44401 5\nframes 10\n";
  const auto folded = (dir_ / "p.folded").string(), svg = (dir_ / "p.svg").string();
  for (const auto& file : {folded, svg}) {
    const auto r =
        run({"run", (dir_ / "s.gbs").string(), "--modules", kFixtures.string(), "--profile", file});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const std::string stacks = slurp(folded);
  EXPECT_NE(stacks.find("\nbranch;update routine;update;branch;element callback;branch;read_var "),
            std::string::npos)
      << stacks;
  EXPECT_NE(stacks.find("measured.gau;DllMain;"), std::string::npos) << stacks;
  EXPECT_EQ(stacks.find("0x"), std::string::npos) << stacks;
  // Well-formed XML, read by python's parser: the frames' tooltips.
  const auto titles = dir_ / "titles";
  const std::string read =
      "python3 -c \"import sys, xml.etree.ElementTree as E; "
      "[print(t.text) for t in E.parse(sys.argv[1]).iter('{http://www.w3.org/2000/svg}title')]\" "
      "'" +
      svg + "' >'" + titles.string() + "'";
  ASSERT_EQ(std::system(read.c_str()), 0) << slurp(svg);
  const std::string text = slurp(titles);
  for (const char* frame : {"all (", "branch (", "element callback (", "read_var (", "DllMain ("}) {
    EXPECT_NE(text.find(frame), std::string::npos) << frame << "\n" << text;
  }
  EXPECT_EQ(text.find("0x"), std::string::npos) << text;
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
      // takes it from the table.
      {"edge", "integer division by zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gauge);
    const auto gbs = (dir_ / (std::string(c.gauge) + ".gbs")).string();
    const auto r   = run({"monkey", module("measured.gau") + "!" + c.gauge, "-o", gbs});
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
