// A gauge built with -fsanitize=address,undefined (tests/fixtures/sanitized.cpp) is stopped at
// its mistake with the sanitizers' own report: the kind, at the author's line, first in the
// backtrace, and for a heap block the lines that allocated and freed it; the blocks left at
// unload are reported as leaks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"

namespace fs = std::filesystem;

namespace {

// The directory that holds the built module, sanitized.gau. Its source is read through SOURCE_DIR
// instead, so both must show the same state of the fixture or the line numbers disagree.
const fs::path kFixtures = GAUGE_FIXTURE_DIR;

// The line of tests/fixtures/sanitized.cpp that ends with the comment `mark`.
int marked_line(const std::string& mark) {
  std::ifstream in(fs::path(SOURCE_DIR) / "tests/fixtures/sanitized.cpp");
  std::string text;
  // Counts from 1, as the reports number lines. The mark has to be the last text on its line: even
  // one trailing space after it hides the line.
  for (int n = 1; std::getline(in, text); ++n) {
    if (text.ends_with("// " + mark)) return n;
  }
  // ADD_FAILURE records the failure yet lets a function that returns a value go on, which FAIL
  // would not.
  ADD_FAILURE() << "sanitized.cpp marks no line \"" << mark << "\"";
  return 0;
}

std::string at_line(const std::string& mark) {
  return "(sanitized.cpp:" + std::to_string(marked_line(mark)) + ")";
}

// The index of the first line from `from` that holds `text`, or lines.size().
std::size_t find_line(const std::vector<std::string>& lines, const std::string& text,
                      std::size_t from = 0) {
  for (std::size_t k = from; k < lines.size(); ++k) {
    if (lines[k].find(text) != std::string::npos) return k;
  }
  // Callers test this result plus one against lines.size(), which turns away both a missing text
  // and a text with no line after it.
  return lines.size();
}

TEST(Sanitizers, ReportEachMistakeAtTheAuthorsLine) {
  // One name drives several lookups: "double_free" gives the gauge "double_free_gauge" and the
  // marks "fault: double_free", "alloc: double_free" and "free: double_free".
  struct Row {
    const char* gauge;
    const char* what;  // the report's words
    bool heap;         // a heap block: its allocation's line follows
    bool freed;        // and its free's line
  };
  const Row rows[] = {
      {"heap_buffer_overflow", "AddressSanitizer: heap-buffer-overflow on address", true, false},
      {"heap_use_after_free", "AddressSanitizer: heap-use-after-free on address", true, true},
      {"double_free", "AddressSanitizer: attempting double-free on", true, true},
      {"global_buffer_overflow", "AddressSanitizer: global-buffer-overflow on address", false,
       false},
      {"stack_buffer_overflow", "AddressSanitizer: stack-buffer-overflow on address", false, false},
      {"stack_use_after_scope", "AddressSanitizer: stack-use-after-scope on address", false, false},
      {"signed_overflow", "runtime error: signed integer overflow: ", false, false},
      {"shift_out_of_range", "runtime error: shift exponent 35 is too large for 32-bit type 'int'",
       false, false},
      {"index_out_of_bounds", "runtime error: index 5 out of bounds for type 'int [4]'", false,
       false},
      {"null_pointer", "runtime error: load of null pointer of type 'int'", false, false},
      {"misaligned", "runtime error: load of misaligned address", false, false},
      {"division_by_zero", "runtime error: division by zero", false, false},
      {"float_cast_overflow",
       "runtime error: 1e+12 is outside the range of representable values of type 'int'", false,
       false},
  };
  // One simulator and one module serve all the rows, so each row after the first also shows that
  // the module still answers after a fault.
  host::Simulator sim;
  auto& module = sim.load(kFixtures / "sanitized.gau");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gauge);
    std::string message;
    std::vector<std::string> lines;
    try {
      auto& g = module.gauge(std::string(row.gauge) + "_gauge");
      g.place();
      g.frame();
      ADD_FAILURE() << "no finding";
      continue;
    } catch (const host::ModuleFault& e) {
      // Copied out because the exception ends with this block.
      message = e.what();
      lines   = e.backtrace();
    }
    std::string all;
    for (const auto& f : lines) all += f + "\n";
    SCOPED_TRACE(message + "\n" + all);
    const std::string fault = at_line(std::string("fault: ") + row.gauge);
    EXPECT_NE(message.find(row.what), std::string::npos);
    EXPECT_NE(message.find(fault), std::string::npos);
    // Asked only of the global and stack rows. The heap rows are left out, among them double_free,
    // whose mistake is a free and not an access with a size.
    if (message.find("AddressSanitizer") != std::string::npos && !row.heap) {
      EXPECT_NE(message.find("of size"), std::string::npos);
    }
    // A runtime error names its place with a column, so a colon follows the line number here and
    // not the parenthesis that at_line() adds.
    if (std::string(row.what).starts_with("runtime error")) {  // file:line:column
      EXPECT_NE(message.find("sanitized.cpp:" +
                             std::to_string(marked_line(std::string("fault: ") + row.gauge)) + ":"),
                std::string::npos);
    }
    // The author's frame first.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(fault), std::string::npos) << lines[0];
    if (row.heap) {
      // Stays at lines.size() for a block that was not freed; the order check below tests
      // row.freed first and so does not use it.
      std::size_t freed = lines.size();
      if (row.freed) {
        freed = find_line(lines, "freed by thread T0 here:");
        ASSERT_LT(freed + 1, lines.size());
        EXPECT_NE(lines[freed + 1].find(at_line(std::string("free: ") + row.gauge)),
                  std::string::npos);
      }
      const std::size_t allocated = find_line(lines, "allocated by thread T0 here:");
      ASSERT_LT(allocated + 1, lines.size());
      // The report gives the free's stack before the allocation's.
      EXPECT_TRUE(!row.freed || allocated > freed);
      EXPECT_NE(lines[allocated + 1].find(at_line(std::string("alloc: ") + row.gauge)),
                std::string::npos);
    }
  }
}

TEST(Sanitizers, HeapReportsSayWhichBlockAndHowFar) {
  host::Simulator sim;
  auto& module = sim.load(kFixtures / "sanitized.gau");
  try {
    auto& g = module.gauge("heap_buffer_overflow_gauge");
    g.place();
    g.frame();
    FAIL() << "no finding";
  } catch (const host::ModuleFault& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("WRITE of size 1; "), std::string::npos) << message;
    // The block's bytes have offsets 0 to 15, so a write at offset 16 is 0 bytes past its end.
    EXPECT_NE(message.find(" is located 0 bytes to the right of 16-byte region ["),
              std::string::npos)
        << message;
  }
}

TEST(Sanitizers, BlocksLeftAtUnloadAreLeaks) {
  host::Simulator sim;
  auto& module = sim.load(kFixtures / "sanitized.gau");
  auto& g      = module.gauge("leak_gauge");
  g.place();
  g.frame();
  // After this second frame the expected total is 48 bytes in 2 blocks. Both come from the one
  // marked line, so the report joins them in a single entry.
  g.frame();
  try {
    sim.unload(module);
    FAIL() << "no leak reported";
  } catch (const host::ModuleFault& e) {
    const std::string message = e.what();
    std::string all;
    for (const auto& f : e.backtrace()) all += f + "\n";
    SCOPED_TRACE(message + "\n" + all);
    EXPECT_NE(message.find("LeakSanitizer: detected memory leaks: 48 byte(s) leaked in 2 "
                           "allocation(s)"),
              std::string::npos);
    const auto& lines = e.backtrace();
    // Guards the two indexed reads below; a failed EXPECT would go on and read past the end.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Direct leak of 48 byte(s) in 2 object(s) allocated from:");
    EXPECT_NE(lines[1].find(at_line("alloc: leak")), std::string::npos) << lines[1];
  }
}

}  // namespace
