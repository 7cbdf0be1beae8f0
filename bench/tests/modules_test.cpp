// Every command over the same ways of naming a module and a gauge: a path, a name looked up in
// --modules, any case, a missing module, an unknown gauge, a module alone with one gauge and
// with several. Each gives the same outcome and the same message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/run_bench.h"

namespace {

namespace fs = std::filesystem;
using bench_test::Result;

const fs::path kDist = GAUGE_DIST_DIR;

class Naming : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gaugebench-naming-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "mods");
    for (const char* m : {"heatgauge.gau", "speedgate.gau"})
      fs::copy_file(kDist / m, dir_ / "mods" / m);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The command run over `target`: a gauge for render, click, list, inspect, check and serve;
  // a gauge line for panel and run. Serve counts as done when it serves.
  Result command(const std::string& name, const std::string& target) {
    const std::string mods = (dir_ / "mods").string(), png = (dir_ / "out.png").string();
    if (name == "panel") {
      std::ofstream(dir_ / "p.cfg")
          << "[Window00]\nsize_mm=100,100\ngauge00=" << target << ", 0, 0\n";
      return bench_test::run({"panel", (dir_ / "p.cfg").string(), "--modules", mods, "-o", png},
                             dir_);
    }
    if (name == "run") {
      std::ofstream(dir_ / "s.gbs") << "place " << target << ", 0, 0\nframe\n";
      return bench_test::run({"run", (dir_ / "s.gbs").string(), "--modules", mods}, dir_);
    }
    if (name == "serve") {
      bench_test::Process serve({"serve", target, "--modules", mods, "--port", "0"}, dir_);
      const bool serving = serve.wait_for("http://", 60);
      Result r           = serve.stop();
      if (serving) r.code = 0;
      return r;
    }
    std::vector<std::string> args{name, target, "--modules", mods};
    if (name == "render") args.insert(args.end(), {"-o", png});
    if (name == "click") args.push_back("1,1");
    return bench_test::run(args, dir_);
  }
  fs::path dir_;
};

TEST_F(Naming, EveryCommandNamesModulesAndGaugesAlike) {
  const std::vector<std::string> gauge_commands{"render", "click", "list",  "inspect",
                                                "check",  "serve", "panel", "run"};
  struct Case {
    std::string target;
    int code;
    std::string message;  // part of stderr; empty: none expected
    bool in_gauge_lines;  // a panel's gauge line or a script's place line may say it
  };
  const std::string path = (dir_ / "mods" / "heatgauge.gau").string();
  const Case cases[]     = {
          {path + "!heatgauge", 0, "", true},
          {"heatgauge!heatgauge", 0, "", true},
          {"HeatGauge.GAU!heatgauge", 0, "", true},
          {"nothere!x", 1, "module 'nothere' not found; looked in", true},
          {"heatgauge!ghost", 1,
           "heatgauge.gau: no gauge named \"ghost\"; the module has \"heatgauge\"", true},
          {"heatgauge", 0, "", false},
          {"speedgate.gau", 2,
           "speedgate.gau: holds 4 gauges (\"97kt_Spoiler_AutoSlat\", \"239kt_Spoiler_AutoSlat\", "
               "\"239kt_Flap_AutoSlat\", \"Variable_Spoiler_AutoSlat\"); expected MODULE.gau!GAUGE "
               "naming one",
           false},
  };
  for (const auto& c : cases) {
    for (const auto& name : gauge_commands) {
      const bool line = name == "panel" || name == "run";
      if (line && !c.in_gauge_lines) continue;
      // list, inspect and check take a module alone as the whole module.
      const bool whole = (name == "list" || name == "inspect" || name == "check") &&
                         c.target.find('!') == std::string::npos;
      SCOPED_TRACE(name + " " + c.target);
      const Result r = command(name, c.target);
      EXPECT_EQ(r.code, whole ? 0 : c.code) << r.err;
      if (!whole && !c.message.empty()) {
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("gaugebench: "), 0u) << r.err;
      }
      if (c.code == 0 && name != "serve") {
        EXPECT_EQ(r.err, "");
      }
    }
  }
}

}  // namespace
