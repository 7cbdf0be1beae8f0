// Every command that loads modules unloads them as it ends, as the simulator unloads them:
// module_deinit, then the entry point's detach, where the atexit functions run and the static
// objects are destroyed, the last made first. A fault there is reported at the author's line, with
// its backtrace out to the bench's call, and the command fails; coverage holds those calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gauge_testing.h"
#include "tests/cli_fixture.h"

namespace {

using namespace cli_fixture;

const fs::path kFixtures = GAUGE_FIXTURE_DIR;

// The place a report gives the line of tests/fixtures/unloadfault.cpp marked `mark`.
std::string marked_place(const std::string& mark) {
  return "(unloadfault.cpp:" + std::to_string(gauge_testing::marked_line("unloadfault.cpp", mark)) +
         ")";
}

// The lines of `text` that start with `prefix`, in order.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, prefix.size(), prefix) == 0) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST_F(Cli, AFaultAtUnloadFailsEveryCommandAtTheAuthorsLine) {
  require(kFixtures / "unloadfault.gau");
  const std::string modules = kFixtures.string();
  write(dir_ / "panel.cfg", "[Window00]\nsize_mm=100,100\ngauge00=unloadfault!plain, 0, 0\n");
  write(dir_ / "script.gbs", "place unloadfault.gau!plain, 0, 0\nframes 3\n");
  struct Row {
    const char* command;
    std::vector<std::string> args;
    bool served = false;  // runs until stopped
  };
  const Row rows[] = {
      {"render", {"render", "unloadfault!plain", "--modules", modules, "-o", out().string()}},
      {"panel",
       {"panel", (dir_ / "panel.cfg").string(), "--modules", modules, "-o", out().string()}},
      {"run", {"run", (dir_ / "script.gbs").string(), "--modules", modules}},
      {"check", {"check", "unloadfault", "--modules", modules}},
      {"check --frames", {"check", "unloadfault", "--modules", modules, "--frames", "5"}},
      {"monkey",
       {"monkey", "unloadfault!plain", "--modules", modules, "--frames", "5", "-o",
        (dir_ / "found.gbs").string()}},
      {"click", {"click", "unloadfault!plain", "1,1", "--modules", modules}},
      {"inspect", {"inspect", "unloadfault", "--modules", modules}},
      {"list", {"list", "unloadfault", "--modules", modules}},
      {"serve", {"serve", "unloadfault!plain", "--modules", modules, "--port", "0"}, true},
  };
  const std::string fault = marked_place("fault: unload");
  const std::string call  = marked_place("call 1: unload");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    Result r;
    if (row.served) {
      bench_test::Process served(row.args, dir_);
      ASSERT_TRUE(served.wait_for("http://", 60));
      r = served.stop();
    } else {
      r = run(row.args);
    }
    const std::string all = r.out + r.err;
    SCOPED_TRACE(all);
    EXPECT_EQ(r.code, 1);
    // The fault's line names the detach and the author's line; the backtrace starts there and
    // goes on to the destructor's call.
    const auto faults =
        lines_starting(all, "gaugebench: unloadfault.gau: DllMain (detach) faulted");
    const auto found = lines_starting(all, "error: unloadfault.gau: unload: ");
    EXPECT_EQ(faults.size() + found.size(), 1u);
    if (faults.size() + found.size() != 1) continue;
    const std::string line = faults.empty() ? found.front() : faults.front();
    EXPECT_NE(line.find(fault + ": access violation: write"), std::string::npos) << line;
    const auto frames = lines_starting(all, "  #");
    EXPECT_GE(frames.size(), 2u);
    if (frames.size() < 2) continue;
    EXPECT_NE(frames[0].find(fault), std::string::npos) << frames[0];
    EXPECT_NE(frames[1].find(call), std::string::npos) << frames[1];
    // Past the kit's start routine, which calls the destructor, the trace ends as a callback's.
    EXPECT_TRUE(frames.back().ends_with(" the bench's call of the gauge")) << frames.back();
  }
}

// The runtime fixture's module_deinit, atexit function and two static objects each send an event
// as the module unloads: run prints them at the script's end, in the order they ran, and its
// coverage and profile count those calls.
TEST_F(Cli, RunEndsByUnloadingInOrderAndCoversIt) {
  require(kFixtures / "runtime.gau");
  write(dir_ / "script.gbs", "place runtime.gau!runtime, 0, 0\nframe\n");
  const fs::path info = dir_ / "out" / "run.info", folded = dir_ / "out" / "run.folded";
  const Result r = run({"run", (dir_ / "script.gbs").string(), "--modules", kFixtures.string(),
                        "--coverage", info.string(), "--profile", folded.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::vector<std::string> expected = {
      "event 0x11204 (70148) value 0",  // module_deinit
      "event 0x11203 (70147) value 0",  // the atexit function
      "event 0x11202 (70146) value 0",  // the second static object, made last
      "event 0x11201 (70145) value 0",
  };
  EXPECT_EQ(lines_starting(r.out, "event "), expected) << r.out;
  EXPECT_NE(r.out.find("passed"), std::string::npos) << r.out;
  // The profile holds both calls; the lines that sent the events ran.
  const std::string stacks = bench_test::slurp(folded);
  for (const char* site : {"runtime.gau;module_deinit;", "runtime.gau;DllMain (detach);"})
    EXPECT_NE(stacks.find(site), std::string::npos) << site << "\n" << stacks;
  std::ifstream in(fs::path(SOURCE_DIR) / "tests/fixtures/runtime.cpp");
  std::vector<int> senders;
  std::string text;
  for (int n = 1; std::getline(in, text); ++n) {
    if (text.find("trigger_key_event(") != std::string::npos) senders.push_back(n);
  }
  const std::string lcov = bench_test::slurp(info);
  ASSERT_GE(senders.size(), 3u);
  for (int n : {senders[0], senders[1], senders[2]}) {
    EXPECT_NE(lcov.find("DA:" + std::to_string(n) + ","), std::string::npos) << n;
    EXPECT_EQ(lcov.find("DA:" + std::to_string(n) + ",0\n"), std::string::npos) << n;
  }
}

}  // namespace
