// A fault report leads to the author's own line: the fault line names the innermost frame in the
// author's code, not the kit's runtime or the C++ library's headers, and the backtrace lists the
// calls that led there, inlined ones marked, out to the bench's call of the gauge.
#include <gtest/gtest.h>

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

TEST(Backtraces, LeadToTheAuthorsLine) {
  struct Row {
    const char* gauge;
    const char* function;  // the author's function at the marked fault line
    bool inlined;          // whether it was inlined into its caller
    const char* what;
    std::vector<const char*> callers;  // innermost first, each at its "call N" line
  };
  const Row rows[] = {
      {"string_at", "letter", false, "stopped by the gauge runtime", {"string_at"}},
      {"heap_exhausted", "hoard", false, "stopped by the gauge runtime", {"heap_exhausted"}},
      {"global_overrun", "push", false, "access violation: write", {"global_overrun"}},
      {"runaway", "wait_for_ready", true, "did not return within", {"settle", "runaway"}},
      {"double_free", "release", false, "was freed already (a double free)", {"double_free"}},
      {"heap_overrun", "heap_overrun", false, "a write past the end of the 16-byte block", {}},
  };
  host::Simulator sim;
  sim.instruction_limit = 2'000'000;
  auto& module          = sim.load(kFixtures / "authorfaults.gau");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gauge);
    std::string message;
    std::vector<std::string> frames;
    try {
      auto& g = module.gauge(std::string(row.gauge) + "_gauge");
      g.place();
      g.frame();
      ADD_FAILURE() << "did not fault";
      continue;
    } catch (const host::ModuleFault& e) {
      message = e.what();
      frames  = e.backtrace();
    }
    std::string all;
    for (const auto& f : frames) all += f + "\n";
    SCOPED_TRACE(message + "\n" + all);
    const std::string fault = place(row.function, marked_line(std::string("fault: ") + row.gauge));
    EXPECT_NE(message.find(" in " + fault), std::string::npos);
    EXPECT_NE(message.find(row.what), std::string::npos);
    // The author's frame, then each caller at its call's line, in order.
    std::size_t at = 0;
    while (at < frames.size() && frames[at].find(fault) == std::string::npos) ++at;
    ASSERT_LT(at, frames.size());
    EXPECT_EQ(frames[at].ends_with(", inlined"), row.inlined) << frames[at];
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

}  // namespace
