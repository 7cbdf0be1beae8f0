// gaugebench list as a subprocess, on the test fixtures: each gauge's summary, in text and JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/bench_fixture.h"

namespace {

using namespace bench_fixture;

TEST_F(Bench, ListShowsEachGaugeSummary) {
  auto r = run({"list", module("fixture.gau!fixture610")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "fixture610: version 610, size_x_mm 40, background 40x20, elements 3, variables 5,6, "
            "looked up none, click areas 1, instructions per frame 37\n");
  r = run({"list", module("broken.gau!flood")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "flood: version 610, size_x_mm 10, background 40x20, elements 2, variables none, "
            "looked up none, click areas 0, instructions per frame 9039\n");
}

// list runs each gauge one frame and reports what it looked up besides what its records bind;
// --json uses inspect's names.
TEST_F(Bench, ListReportsVariablesLookedUpAtRunTime) {
  auto r = run({"list", module("fixture.gau!fixture700")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("variables 61, looked up 7,"), std::string::npos) << r.out;
  r = run({"list", "--json", module("fixture.gau!fixture700")});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["gauges"].size(), 1u);
  const auto& g = j["gauges"][0];
  EXPECT_EQ(g["name"], "fixture700");
  EXPECT_EQ(g["version"], 700);
  EXPECT_EQ(g["variables"], nlohmann::json::array({61}));
  EXPECT_EQ(g["looked_up_variables"], nlohmann::json::array({7}));
  EXPECT_EQ(g["background_size"], nlohmann::json::array({40, 20}));
}

}  // namespace
