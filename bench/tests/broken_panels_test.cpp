// panel, run and serve over the same broken panels, under the one policy: a gauge that cannot be
// had (a missing module, an unknown gauge, a module that does not load, a fault) is outlined or
// marked with its one-line error and the rest run (exit 1); a line that cannot be read stops the
// command (exit 2).
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "draw/files.h"
#include "tests/run_bench.h"

namespace {

namespace fs = std::filesystem;
using bench::Rgba;
using bench_test::Result;

const fs::path kDist     = GAUGE_DIST_DIR;
const fs::path kFixtures = GAUGE_FIXTURE_DIR;

// The broken gauges, each with what its error says, at 30x30 boxes along the bottom; a good
// heatgauge stands at 0,0.
struct Broken {
  std::string line;  // MODULE!GAUGE
  int x;
  std::string message;
};
const Broken kBroken[] = {
    {"nothere!x", 0, "module 'nothere' not found; looked in"},
    {"heatgauge!ghost", 40, "heatgauge.gau: no gauge named \"ghost\""},
    {"text!text", 80, "text.gau"},
    {"broken!null_callback", 120, "gauge \"null_callback\": element callback"},
};
constexpr int kRow = 70;

class BrokenPanels : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gaugebench-broken-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(kDist / "heatgauge.gau", dir_ / "heatgauge.gau");
    fs::copy_file(kFixtures / "broken.gau", dir_ / "broken.gau");
    std::ofstream(dir_ / "text.gau") << "not a module at all";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The panel configuration: the good gauge, then the broken ones, then `extra` lines.
  fs::path config(const std::string& extra = "") {
    std::string text = "[Window00]\nsize_mm=160,100\ngauge00=heatgauge!heatgauge, 0, 0\n";
    int k            = 1;
    for (const auto& b : kBroken)
      text += "gauge0" + std::to_string(k++) + "=" + b.line + ", " + std::to_string(b.x) + ", " +
              std::to_string(kRow) + ", 30, 30\n";
    std::ofstream(dir_ / "f.cfg") << text << extra;
    return dir_ / "f.cfg";
  }
  // The same panel as a script that runs a frame and renders it.
  fs::path script(const std::string& extra = "") {
    std::string text = "place heatgauge!heatgauge, 0, 0\n";
    for (const auto& b : kBroken)
      text += "place " + b.line + ", " + std::to_string(b.x) + ", " + std::to_string(kRow) +
              ", 30, 30\n";
    std::ofstream(dir_ / "s.gbs") << text << extra << "frame\nrender "
                                  << (dir_ / "run.png").string() << "\n";
    return dir_ / "s.gbs";
  }
  Result serve(const fs::path& cfg, nlohmann::json* state) {
    bench_test::Process p({"serve", cfg.string(), "--port", "0"}, dir_);
    if (p.wait_for("http://", 60)) {
      const std::string address = bench_test::served_address(bench_test::slurp(dir_ / "stdout"));
      httplib::Client client(address.substr(0, address.size() - 1));
      client.set_read_timeout(10);
      // Faults that come with the first frames show within a second.
      for (int k = 0; k < 50; ++k) {
        if (auto res = client.Get("/api/state"); res && res->status == 200)
          *state = nlohmann::json::parse(res->body);
        const auto& gauges = (*state)["gauges"];
        if (std::count_if(gauges.begin(), gauges.end(), [](auto& g) { return g["fault"] != ""; }) ==
            std::ssize(kBroken))
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return p.stop();
  }
  fs::path dir_;
};

void expect_drawn_and_outlined(const bench::Canvas& c) {
  EXPECT_EQ(c.at(30, 30).a, 255) << "the good gauge is drawn";
  const Rgba red{255, 0, 0, 255};
  for (const auto& b : kBroken) {
    SCOPED_TRACE(b.line);
    EXPECT_EQ(c.at(b.x, kRow), red);
    EXPECT_EQ(c.at(b.x + 29, kRow + 29), red);
    EXPECT_EQ(c.at(b.x + 10, kRow + 10).a, 0) << "nothing drawn inside the frame";
  }
}

TEST_F(BrokenPanels, EachBrokenGaugeIsOutlinedOrMarkedAndTheRestRun) {
  const Result panel =
      bench_test::run({"panel", config().string(), "-o", (dir_ / "panel.png").string()}, dir_);
  EXPECT_EQ(panel.code, 1) << panel.err;
  for (std::size_t k = 0; k < std::size(kBroken); ++k) {
    const std::string where = (dir_ / "f.cfg").string() + ":" + std::to_string(k + 4) + ": ";
    EXPECT_NE(panel.err.find(where), std::string::npos) << panel.err;
    EXPECT_NE(panel.err.find(kBroken[k].message), std::string::npos) << panel.err;
  }
  expect_drawn_and_outlined(bench::read_png(dir_ / "panel.png"));

  const Result run = bench_test::run({"run", script().string()}, dir_);
  EXPECT_EQ(run.code, 1) << run.err;
  for (const auto& b : kBroken) EXPECT_NE(run.err.find(b.message), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("passed"), std::string::npos);
  expect_drawn_and_outlined(bench::read_png(dir_ / "run.png"));

  nlohmann::json state;
  const Result served = serve(config(), &state);
  ASSERT_TRUE(state.contains("gauges")) << served.err;
  ASSERT_EQ(state["gauges"].size(), 1 + std::size(kBroken));
  EXPECT_EQ(state["gauges"][0]["fault"], "");
  for (std::size_t k = 0; k < std::size(kBroken); ++k) {
    const std::string fault = state["gauges"][k + 1]["fault"];
    EXPECT_NE(fault.find(kBroken[k].message), std::string::npos) << fault;
    EXPECT_NE(served.err.find(fault), std::string::npos) << "serve says it as panel does";
  }
}

TEST_F(BrokenPanels, ALineThatCannotBeReadStopsEachCommand) {
  const struct {
    std::string config_line, script_line, message;
  } cases[] = {
      {"gauge09=heatgauge, 1, 2\n", "place heatgauge, 1, 2\n", "MODULE!GAUGE"},
      {"gauge09=heatgauge!heatgauge, 1, 2, 122.5\n", "place heatgauge!heatgauge, 1, 2, 122.5\n",
       "size '122.5' is not a whole number from 1 to 16384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config_line);
    const Result panel = bench_test::run(
        {"panel", config(c.config_line).string(), "-o", (dir_ / "panel.png").string()}, dir_);
    EXPECT_EQ(panel.code, 2);
    EXPECT_NE(panel.err.find(c.message), std::string::npos) << panel.err;
    EXPECT_FALSE(fs::exists(dir_ / "panel.png"));
    const Result run = bench_test::run({"run", script(c.script_line).string()}, dir_);
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    nlohmann::json state;
    const Result served = serve(config(c.config_line), &state);
    EXPECT_EQ(served.code, 2) << "serve refuses to start";
    EXPECT_NE(served.err.find(c.message), std::string::npos) << served.err;
    EXPECT_TRUE(state.is_null());
  }
}

// A panel configuration written in another encoding than UTF-8: the page gets the gauge's name
// with U+FFFD for the bytes that are not UTF-8, and serve runs on.
TEST_F(BrokenPanels, ANameThatIsNotUtf8ReachesThePageAsTheReplacementCharacter) {
  std::ofstream(dir_ / "latin1.cfg") << "[Window00]\nsize_mm=160,100\n"
                                        "gauge00=heatgauge!heatgauge, 0, 0\n"
                                        "gauge01=heatgauge!h\xe9"
                                        "at, 40, 70, 30, 30\n";
  bench_test::Process p({"serve", (dir_ / "latin1.cfg").string(), "--port", "0"}, dir_);
  ASSERT_TRUE(p.wait_for("http://", 60)) << p.stop().err;
  const std::string address = bench_test::served_address(bench_test::slurp(dir_ / "stdout"));
  httplib::Client client(address.substr(0, address.size() - 1));
  client.set_read_timeout(10);
  const std::string shown =
      "h\xef\xbf\xbd"
      "at";  // U+FFFD in UTF-8

  const auto res = client.Get("/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  const auto state = nlohmann::json::parse(res->body, nullptr, false);
  ASSERT_TRUE(state.contains("gauges")) << res->body;
  EXPECT_EQ(state["gauges"][1]["name"], shown);
  EXPECT_NE(state["gauges"][1]["fault"].get<std::string>().find(shown), std::string::npos);

  // A page's stream: its first message, then a few frames' news.
  std::string stream;
  const auto messages = [&] {
    std::size_t n = 0;
    for (auto at = stream.find("event: frame"); at != std::string::npos;
         at      = stream.find("event: frame", at + 1))
      ++n;
    return n;
  };
  client.Get("/api/stream", [&](const char* data, std::size_t size) {
    stream.append(data, size);
    return messages() < 3 && stream.size() < (8u << 20);
  });
  EXPECT_GE(messages(), 1u);
  EXPECT_NE(stream.find(shown), std::string::npos);
  const Result served = p.stop();
  EXPECT_EQ(served.code, 0) << served.err;
}

}  // namespace
