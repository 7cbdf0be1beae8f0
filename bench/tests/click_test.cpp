// gaugebench click as a subprocess, on the test fixtures: the events and result it prints, and
// the one-line message and exit code for every bad command line (click's and the others').
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/bench_fixture.h"

namespace {

using namespace bench_fixture;

// A hit and a miss both exit with 0, and both report on standard output. The miss is taken at x
// 12, one column past the area, so an edge that is off by one would turn it into a hit.
TEST_F(Bench, ClickPrintsEventsAndResultOrSaysNothingWasHit) {
  auto r = run({"click", module("fixture.gau!fixture610"), "3,4"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "event 0x11111 (69905) value 7\nmouse function returned 0\n");
  r = run({"click", module("fixture.gau!fixture610"), "12,4"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no click area of \"fixture610\" at 12,4\n") << "the area spans x 2 to 11";
}

TEST_F(Bench, BadCommandLineValues) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  const std::string fx = module("fixture.gau");
  // Code 2 marks a value or argument that cannot be used, code 1 a module or gauge that was looked
  // for and not found. The last case has both a missing script and a missing folder and expects
  // the folder's message, so the folder is checked first.
  const Case cases[]   = {
        {{"click", fx + "!fixture610", "3;4"}, 2, "point \"3;4\": expected X,Y"},
        {{"click", fx + "!fixture610", "3,"}, 2, "point \"3,\": expected X,Y"},
        {{"click", fx + "!fixture610", "3,4", "--set", "5"}, 2, "--set '5': expected TOKEN=VALUE"},
        {{"click", fx + "!fixture610", "3,4", "--set", "5=fast"},
         2,
         "--set '5=fast': expected TOKEN=VALUE"},
        {{"click", fx, "3,4"}, 2, "expected MODULE.gau!GAUGE"},
        {{"click", fx + "!nope", "3,4"}, 1, "no gauge named \"nope\"; the module has \"fixture610\""},
        {{"list", (dir_ / "absent.gau").string()}, 1, "absent.gau' not found; looked in"},
        {{"inspect", fx + "!"}, 2, "expected MODULE.gau!GAUGE, or MODULE.gau"},
        {{"run", (dir_ / "absent.gbs").string()},
         2,
         "absent.gbs: cannot open; expected a bench script file"},
        {{"run", (dir_ / "absent.gbs").string(), "--modules", (dir_ / "nowhere").string()},
         2,
         "nowhere': no such folder"},
  };
  for (const auto& c : cases) {
    // The trace reads two arguments, so each case needs at least a command and one more.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    // The messages are fragments, which keeps the temporary folder's path out of the table.
    expect_one_line_error(r, c.message);
  }
}

}  // namespace
