// Measuring gauges with gaugebench as a subprocess on the measured and coverage fixtures
// (tests/fixtures/measured.cpp, covered.cpp): line, function and branch coverage that genhtml
// reads, exact instruction counts and the script's bound on them, the x87 check's and the leak
// watch's bounds, and the monkey's findings with the scripts that reproduce them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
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

// One finding as the monkey reports it on stderr: "monkey: finding K of N, KIND: MESSAGE", its
// backtrace indented, then "monkey: FILE reproduces it in L lines (the run to it took M); replay
// with: gaugebench run FILE [--modules DIR]".
struct MonkeyFinding {
  std::string kind, message;
  std::vector<std::string> backtrace;
  std::string script;
  std::size_t lines = 0, took = 0;
  std::vector<std::string> replay;  // the replay's arguments after "gaugebench": run FILE ...
};

std::vector<MonkeyFinding> monkey_findings(const std::string& err) {
  std::vector<MonkeyFinding> out;
  for (const auto& l : lines(err)) {
    if (l.rfind("monkey: finding ", 0) == 0) {
      const auto comma = l.find(", ");
      const auto colon = l.find(": ", comma);
      MonkeyFinding f;
      f.kind    = l.substr(comma + 2, colon - comma - 2);
      f.message = l.substr(colon + 2);
      out.push_back(std::move(f));
    } else if (!out.empty() && l.rfind("  #", 0) == 0) {
      out.back().backtrace.push_back(l.substr(2));
    } else if (!out.empty() && l.find(" reproduces it in ") != std::string::npos) {
      auto& f       = out.back();
      const auto in = l.find(" reproduces it in ");
      f.script      = l.substr(8, in - 8);
      f.lines       = std::stoul(l.substr(in + 18));
      f.took        = std::stoul(l.substr(l.find("(the run to it took ") + 20));
      std::istringstream words(l.substr(l.find("gaugebench run ") + 11));
      for (std::string w; words >> w;) f.replay.push_back(w);
    }
  }
  return out;
}

// Each planted finding is reported with its kind, its source line and its backtrace, and its own
// shrunk script replays to the same finding; the same seed gives the same run.
TEST_F(Bench, MonkeyReportsEachPlantedFindingAndItsScriptReproducesIt) {
  struct Case {
    const char* gauge;
    std::vector<std::pair<std::string, std::string>> found;  // kind, and where or what
    const char* frames = "1000";
  };
  const Case cases[] = {
      {"divide",
       {{"fault", "(measured.cpp:" + std::to_string(source_line("return dividend / count")) +
                      "): integer division by zero"}}},
      {"convert",
       {{"x87 invalid conversion",
         "(measured.cpp:" + std::to_string(source_line("static_cast<int>(read_var(kConverted))")) +
             "): x87 invalid operation: "}}},
      // A heap that grows each frame, and in the end runs out.
      {"leak",
       {{"leak", "measured.gau: leak: the heap grew on each of the last 64 frames"},
        {"fault", "(measured.cpp:" + std::to_string(source_line("kept = new char[40]")) +
                      "): stopped by the gauge runtime: operator new[]: the heap is exhausted"}},
       "20000"},
      // Only a value less than a step past the top of the needle's table faults: the monkey
      // takes it from the table, within the frames given, where values picked by chance would
      // take thousands.
      {"edge", {{"fault", "integer division by zero"}}},
      // and one less than a step below the bottom of the table
      {"below", {{"fault", "integer division by zero"}}},
      // Two in one gauge: the invalid conversion, which the x87 goes on from, does not hide the
      // division that comes later.
      {"twice",
       {{"x87 invalid conversion",
         "(measured.cpp:" +
             std::to_string(source_line("const int whole       = static_cast<int>(value)")) +
             "): x87 invalid operation: "},
        {"fault", "(measured.cpp:" + std::to_string(source_line("return dividend / whole")) +
                      "): integer division by zero"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gauge);
    const auto gbs = (dir_ / (std::string(c.gauge) + ".gbs")).string();
    const auto r =
        run({"monkey", module("measured.gau") + "!" + c.gauge, "--frames", c.frames, "-o", gbs});
    ASSERT_EQ(r.code, 1) << r.err;
    const auto found = monkey_findings(r.err);
    ASSERT_EQ(found.size(), c.found.size()) << r.err;
    for (std::size_t k = 0; k < found.size(); ++k) {
      const auto& f = found[k];
      EXPECT_EQ(f.kind, c.found[k].first) << r.err;
      EXPECT_NE(f.message.find(c.found[k].second), std::string::npos) << r.err;
      if (f.kind != "leak") {
        ASSERT_FALSE(f.backtrace.empty()) << r.err;
        EXPECT_TRUE(std::any_of(f.backtrace.begin(), f.backtrace.end(), [](const std::string& l) {
          return l.find("measured.cpp:") != std::string::npos;
        })) << r.err;
        EXPECT_TRUE(f.backtrace.back().ends_with(" the bench's call of the gauge")) << r.err;
      }
      // Its own script, shorter than the run that found it, replays to it.
      ASSERT_EQ(f.script, k == 0 ? gbs : (dir_ / (std::string(c.gauge) + "-2.gbs")).string());
      const std::string script = slurp(f.script);
      EXPECT_EQ(lines(script).size(), f.lines);
      EXPECT_LT(f.lines, f.took) << script;
      ASSERT_FALSE(f.replay.empty()) << r.err;
      const auto replayed = run(f.replay);
      EXPECT_EQ(replayed.code, 1) << replayed.err;
      EXPECT_NE(replayed.err.find(f.message), std::string::npos) << script << replayed.err;
    }
    if (std::string(c.gauge) == "twice") {  // the same seed, the same run
      const auto again = (dir_ / "again.gbs").string();
      EXPECT_EQ(run({"monkey", module("measured.gau") + "!twice", "-o", again}).code, 1);
      EXPECT_EQ(slurp(again), slurp(gbs));
    }
  }
}

// A fault ends only the gauge that faulted: the monkey drives a window's other gauges on, and
// reports each gauge's findings, each script replaying to its own.
TEST_F(Bench, MonkeyGoesOnPastAFaultingGaugeWithTheOthers) {
  std::ofstream(dir_ / "panel.cfg") << "[Window00]\nsize_mm=100,100\n"
                                       "gauge00=measured!divide, 0, 0\n"
                                       "gauge01=measured!convert, 0, 0\n"
                                       "gauge02=measured!twice, 0, 0\n"
                                       "gauge03=measured!leak, 0, 0\n";
  const auto r = run({"monkey", (dir_ / "panel.cfg").string(), "--modules", kFixtures.string(),
                      "--frames", "2000", "-o", (dir_ / "panel.gbs").string()});
  ASSERT_EQ(r.code, 1) << r.err;
  std::vector<std::string> gauges;
  for (const auto& f : monkey_findings(r.err)) {
    const auto quote = f.message.find("gauge \"");
    gauges.push_back(quote == std::string::npos
                         ? f.kind
                         : f.message.substr(quote + 7, f.message.find('"', quote + 7) - quote - 7));
    ASSERT_FALSE(f.replay.empty()) << r.err;
    const auto replayed = run(f.replay);
    EXPECT_EQ(replayed.code, 1) << replayed.err;
    EXPECT_NE(replayed.err.find(f.message), std::string::npos) << replayed.err;
  }
  std::sort(gauges.begin(), gauges.end());
  const std::vector<std::string> expected{"convert", "divide", "leak", "leak", "twice", "twice"};
  EXPECT_EQ(gauges, expected) << r.err;
}

// A script names its module as it was found, so that it can be kept beside the gauge: by a path
// relative to the script, or by its file name when --modules found it (and the replay says so).
TEST_F(Bench, MonkeyScriptsNameTheirModuleAsItWasFound) {
  fs::create_directories(dir_ / "project/build");
  fs::create_directories(dir_ / "project/tests");
  for (const char* f : {"measured.gau", "measured.gau.debug"})
    fs::copy_file(kFixtures / f, dir_ / "project/build" / f);
  // A path: relative to the script.
  const fs::path project = dir_ / "project";
  auto r                 = run({"monkey", (project / "build/measured.gau!divide").string(), "-o",
                                (project / "tests/divide.gbs").string()});
  ASSERT_EQ(r.code, 1) << r.err;
  std::string script = slurp(project / "tests/divide.gbs");
  EXPECT_NE(script.find("\nplace ../build/measured.gau!divide, 0, 0\n"), std::string::npos)
      << script;
  EXPECT_EQ(script.find(dir_.string()), std::string::npos) << script;
  // The project moved elsewhere, the script still replays.
  const fs::path moved = dir_ / "moved";
  fs::rename(project, moved);
  r = run({"run", (moved / "tests/divide.gbs").string()});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("integer division by zero"), std::string::npos) << r.err;
  // --modules: the file name, and the replay names the folder.
  const std::string gbs = (dir_ / "m.gbs").string(), folder = (moved / "build").string();
  r = run({"monkey", "measured.gau!divide", "--modules", folder, "-o", gbs});
  ASSERT_EQ(r.code, 1) << r.err;
  script = slurp(gbs);
  EXPECT_NE(script.find("\nplace measured.gau!divide, 0, 0\n"), std::string::npos) << script;
  const auto found = monkey_findings(r.err);
  ASSERT_EQ(found.size(), 1u) << r.err;
  const std::vector<std::string> replay{"run", gbs, "--modules", folder};
  EXPECT_EQ(found[0].replay, replay) << r.err;
}

// Plain check drives each target for a short monkey run too, and reports each finding with its
// backtrace: a heap that grows each frame and a division only the tiniest values bring out.
TEST_F(Bench, PlainCheckRunsAShortMonkey) {
  struct Case {
    const char* target;
    int code;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"measured.gau!branch", 0, {}},
      {"measured.gau!leak", 1, {"frames: leak: measured.gau: leak: the heap grew"}},
      {"measured.gau!twice",
       1,
       {"frames: x87 invalid conversion: gauge \"twice\"",
        "frames: fault: gauge \"twice\": element callback"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = run({"check", (kFixtures / c.target).string()});
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    for (const auto& f : c.found) EXPECT_NE(r.out.find(f), std::string::npos) << r.out;
  }
  // --frames 0 drives nothing, and so has nothing to cover.
  EXPECT_EQ(run({"check", module("measured.gau") + "!leak", "--frames", "0"}).code, 0);
  EXPECT_EQ(run({"check", module("measured.gau") + "!leak", "--frames", "0", "--coverage",
                 (dir_ / "c.info").string()})
                .code,
            2);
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
  EXPECT_NE(r.out.find("frames: fault: gauge \"divide\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("integer division by zero"), std::string::npos) << r.out;
}

}  // namespace
