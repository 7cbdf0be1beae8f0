// A fault report leads to the author's own line: the fault line names the innermost frame in the
// author's code, not the kit's runtime or the C++ library's headers, and the backtrace lists the
// calls that led there, inlined ones marked, out to the bench's call of the gauge; at -Os as at
// -O0. A runaway recursion's trace shows its innermost and its outermost frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gauge_testing.h"
#include "host.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = GAUGE_FIXTURE_DIR;

// The line of tests/fixtures/authorfaults.cpp that ends with the comment `mark`.
int marked_line(const std::string& mark) {
  return gauge_testing::marked_line("authorfaults.cpp", mark);
}

std::string call_mark(std::size_t n, const char* gauge) {
  return "call " + std::to_string(n) + ": " + gauge;
}

std::string place(const std::string& function, int line) {
  return function + " (authorfaults.cpp:" + std::to_string(line) + ")";
}

// The fixture at -Os, and at -O0 as a Debug build builds it.
const fs::path kBuilds[] = {kFixtures / "authorfaults.gau", kFixtures / "O0/authorfaults.gau"};

// The fault a gauge of the fixture meets on its first frame: its message and backtrace.
std::pair<std::string, std::vector<std::string>> fault_of(host::Module& module,
                                                          const std::string& gauge) {
  try {
    auto& g = module.gauge(gauge + "_gauge");
    g.place();
    g.frame();
  } catch (const host::ModuleFault& e) {
    return {e.what(), e.backtrace()};
  }
  ADD_FAILURE() << "did not fault";
  return {};
}

enum class Inlined { no, yes, at_Os };  // at_Os: inlined at -Os, called at -O0

TEST(Backtraces, LeadToTheAuthorsLine) {
  struct Row {
    const char* gauge;
    const char* function;  // the author's function at the marked fault line
    Inlined inlined;       // whether it was inlined into its caller
    const char* what;
    std::vector<const char*> callers;  // innermost first, each at its "call N" line
  };
  const Row rows[] = {
      {"string_at", "letter", Inlined::no, "stopped by the gauge runtime", {"string_at"}},
      {"heap_exhausted", "hoard", Inlined::no, "stopped by the gauge runtime", {"heap_exhausted"}},
      {"global_overrun", "push", Inlined::no, "access violation: write", {"global_overrun"}},
      {"runaway", "wait_for_ready", Inlined::yes, "did not return within", {"settle", "runaway"}},
      {"double_free", "release", Inlined::no, "was freed already (a double free)", {"double_free"}},
      {"heap_overrun",
       "heap_overrun",
       Inlined::no,
       "a write past the end of the 16-byte block",
       {}},
      // Two checks' reports of one function at -Os: the one that failed.
      {"two_checks",
       "frames_in_band",
       Inlined::at_Os,
       "vector::_M_range_check: __n (which is 2) >= this->size() (which is 2)",
       {"band_label", "two_checks"}},
  };
  for (const auto& build : kBuilds) {
    host::Simulator sim;
    sim.instruction_limit = 2'000'000;
    auto& module          = sim.load(build);
    for (const Row& row : rows) {
      SCOPED_TRACE(build.string() + ": " + row.gauge);
      const auto [message, frames] = fault_of(module, row.gauge);
      if (frames.empty()) continue;
      std::string all;
      for (const auto& f : frames) all += f + "\n";
      SCOPED_TRACE(message + "\n" + all);
      const std::string fault =
          place(row.function, marked_line(std::string("fault: ") + row.gauge));
      EXPECT_NE(message.find(" in " + fault), std::string::npos);
      EXPECT_NE(message.find(row.what), std::string::npos);
      // The author's frame, then each caller at its call's line, in order.
      std::size_t at = 0;
      while (at < frames.size() && frames[at].find(fault) == std::string::npos) ++at;
      ASSERT_LT(at, frames.size());
      const bool optimised = &build == &kBuilds[0];
      EXPECT_EQ(frames[at].ends_with(", inlined"),
                row.inlined == Inlined::yes || (row.inlined == Inlined::at_Os && optimised))
          << frames[at];
      for (std::size_t k = 0; k < row.callers.size(); ++k) {
        const std::string call = place(row.callers[k], marked_line(call_mark(k + 1, row.gauge)));
        ASSERT_LT(at + 1 + k, frames.size());
        EXPECT_NE(frames[at + 1 + k].find("#" + std::to_string(at + 1 + k) + " " + call),
                  std::string::npos)
            << frames[at + 1 + k];
      }
      EXPECT_EQ(frames.back(),
                "#" + std::to_string(frames.size() - 1) + " the bench's call of the gauge");
      for (const auto& f : frames) EXPECT_EQ(f.find("?"), std::string::npos) << f;
    }
  }
}

// A recursion with no end: the innermost frames, a line that says how many were left out, and
// the outermost, down to the gauge's own call that started it, numbered by their depth.
TEST(Backtraces, ARunawayRecursionShowsWhereItStarted) {
  for (const auto& build : kBuilds) {
    SCOPED_TRACE(build.string());
    host::Simulator sim;
    auto& module                 = sim.load(build);
    const auto [message, frames] = fault_of(module, "recursion");
    std::string all;
    for (const auto& f : frames) all += f + "\n";
    SCOPED_TRACE(message + "\n" + all);
    EXPECT_NE(message.find("stack overflow"), std::string::npos);
    ASSERT_GT(frames.size(), 4u);
    EXPECT_NE(frames[0].find("#0 descend (authorfaults.cpp:"), std::string::npos);
    const std::string recursive_call = place("descend", marked_line(call_mark(1, "recursion")));
    EXPECT_NE(frames[1].find("#1 " + recursive_call), std::string::npos);
    std::size_t gap = 0, left_out = 0;
    while (gap < frames.size() && !frames[gap].starts_with("… ")) ++gap;
    ASSERT_LT(gap, frames.size());
    ASSERT_EQ(std::sscanf(frames[gap].c_str(), "… %zu frames of recursion left out …", &left_out),
              1);
    EXPECT_GT(left_out, 1000u);  // each call holds some 80 bytes of a 1 MiB stack
    const std::size_t n = frames.size();
    EXPECT_NE(frames[n - 3].find(recursive_call), std::string::npos);
    EXPECT_NE(frames[n - 2].find(place("recursion", marked_line(call_mark(2, "recursion")))),
              std::string::npos);
    EXPECT_EQ(frames[n - 1],
              "#" + std::to_string(n - 2 + left_out) + " the bench's call of the gauge");
  }
}

}  // namespace
