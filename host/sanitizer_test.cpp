// A gauge built with -fsanitize=address,undefined (tests/fixtures/sanitized.cpp) is stopped at
// its mistake with the sanitizers' own report: the kind, at the author's line, first in the
// backtrace, and for a heap block the lines that allocated and freed it; the blocks left at
// unload are reported as leaks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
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

// The report that stops the first frame of GAUGE_gauge, or "" (a failure) when none does.
std::string first_frame_finding(host::Module& module, const std::string& gauge) {
  try {
    auto& g = module.gauge(gauge + "_gauge");
    g.place();
    g.frame();
  } catch (const host::ModuleFault& e) {
    return e.what();
  }
  ADD_FAILURE() << gauge << ": no finding";
  return "";
}

TEST(Sanitizers, ReportEachMistakeAtTheAuthorsLine) {
  struct Row {
    const char* gauge;
    const char* what;    // the report's words
    const char* access;  // for a bad access: which and how many bytes
    bool heap;           // a heap block: its allocation's line follows
    bool freed;          // and its free's line
  };
  const Row rows[] = {
      {"heap_buffer_overflow", "AddressSanitizer: heap-buffer-overflow on address",
       "WRITE of size 1", true, false},
      {"heap_use_after_free", "AddressSanitizer: heap-use-after-free on address", "WRITE of size 4",
       true, true},
      {"double_free", "AddressSanitizer: attempting double-free on", nullptr, true, true},
      {"global_buffer_overflow", "AddressSanitizer: global-buffer-overflow on address",
       "READ of size 4", false, false},
      {"stack_buffer_overflow", "AddressSanitizer: stack-buffer-overflow on address",
       "WRITE of size 4", false, false},
      {"stack_use_after_scope", "AddressSanitizer: stack-use-after-scope on address",
       "READ of size 4", false, false},
      // The C library's functions: the whole range, as one access of its size.
      {"memcpy_past_heap_block", "AddressSanitizer: heap-buffer-overflow on address",
       "WRITE of size 20", true, false},
      {"memcpy_past_global", "AddressSanitizer: global-buffer-overflow on address",
       "READ of size 16", false, false},
      {"memset_past_stack_array", "AddressSanitizer: stack-buffer-overflow on address",
       "WRITE of size 12", false, false},
      {"memmove_from_freed_block", "AddressSanitizer: heap-use-after-free on address",
       "READ of size 8", true, true},
      {"strcpy_past_heap_block", "AddressSanitizer: heap-buffer-overflow on address",
       "WRITE of size 9", true, false},
      {"strlen_past_global", "AddressSanitizer: global-buffer-overflow on address",
       "READ of size 9", false, false},
      {"memset_negative_size", "AddressSanitizer: negative-size-param: (size=-1)", nullptr, false,
       false},
      // A copy whose source and destination overlap (memmove may: copies_within_bounds).
      {"memcpy_overlapping", "AddressSanitizer: memcpy-param-overlap: memory ranges [", nullptr,
       false, false},
      {"strcpy_overlapping", "AddressSanitizer: strcpy-param-overlap: memory ranges [", nullptr,
       false, false},
      // The printf family: the characters and the null it writes, and the strings it reads.
      {"sprintf_past_stack_array", "AddressSanitizer: stack-buffer-overflow on address",
       "WRITE of size 9", false, false},
      {"snprintf_past_heap_block", "AddressSanitizer: heap-buffer-overflow on address",
       "WRITE of size 11", true, false},
      {"sprintf_string_past_global", "AddressSanitizer: global-buffer-overflow on address",
       "READ of size 9", false, false},
      {"signed_overflow", "runtime error: signed integer overflow: ", nullptr, false, false},
      {"shift_out_of_range", "runtime error: shift exponent 35 is too large for 32-bit type 'int'",
       nullptr, false, false},
      {"index_out_of_bounds", "runtime error: index 5 out of bounds for type 'int [4]'", nullptr,
       false, false},
      {"null_pointer", "runtime error: load of null pointer of type 'int'", nullptr, false, false},
      {"misaligned", "runtime error: load of misaligned address", nullptr, false, false},
      {"division_by_zero", "runtime error: division by zero", nullptr, false, false},
      {"float_cast_overflow",
       "runtime error: 1e+12 is outside the range of representable values of type 'int'", nullptr,
       false, false},
  };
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
      message = e.what();
      lines   = e.backtrace();
    }
    std::string all;
    for (const auto& f : lines) all += f + "\n";
    SCOPED_TRACE(message + "\n" + all);
    const std::string fault = at_line(std::string("fault: ") + row.gauge);
    EXPECT_NE(message.find(row.what), std::string::npos);
    EXPECT_NE(message.find(fault), std::string::npos);
    if (row.access) {
      EXPECT_NE(message.find(std::string(row.access) + "; "), std::string::npos);
    }
    if (std::string(row.what).starts_with("runtime error")) {  // file:line:column
      EXPECT_NE(message.find("sanitized.cpp:" +
                             std::to_string(marked_line(std::string("fault: ") + row.gauge)) + ":"),
                std::string::npos);
    }
    // The author's frame first.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(fault), std::string::npos) << lines[0];
    if (row.heap) {
      std::size_t freed = lines.size();
      if (row.freed) {
        freed = find_line(lines, "freed by thread T0 here:");
        ASSERT_LT(freed + 1, lines.size());
        EXPECT_NE(lines[freed + 1].find(at_line(std::string("free: ") + row.gauge)),
                  std::string::npos);
      }
      const std::size_t allocated = find_line(lines, "allocated by thread T0 here:");
      ASSERT_LT(allocated + 1, lines.size());
      EXPECT_TRUE(!row.freed || allocated > freed);
      EXPECT_NE(lines[allocated + 1].find(at_line(std::string("alloc: ") + row.gauge)),
                std::string::npos);
    }
  }
}

// The address a report names is the first byte past the block, also for a range that starts
// inside it: the block's end, as the block's place says.
TEST(Sanitizers, HeapReportsSayWhichBlockAndHowFar) {
  struct Row {
    const char* gauge;
    const char* access;
    std::uint32_t block;  // its size
  };
  const Row rows[] = {
      {"heap_buffer_overflow", "WRITE of size 1", 16},
      {"memcpy_past_heap_block", "WRITE of size 20", 13},
  };
  host::Simulator sim;
  auto& module = sim.load(kFixtures / "sanitized.gau");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gauge);
    const std::string message = first_frame_finding(module, row.gauge);
    const std::string on      = "on address ";
    const auto at             = message.find(on);
    ASSERT_NE(at, std::string::npos) << message;
    const std::string address = message.substr(at + on.size(), 10);  // 0x and eight digits
    EXPECT_NE(message.find(on + address + ": " + row.access + "; " + address +
                           " is located 0 bytes to the right of " + std::to_string(row.block) +
                           "-byte region ["),
              std::string::npos)
        << message;
  }
}

// An overlap names the destination's range first, then the source's, each as long as the copy
// reads or writes it (memcpy's 8 bytes, 4 apart; strcpy's text and its null, 2 apart), and then
// where each starts.
TEST(Sanitizers, OverlapReportsNameBothRanges) {
  struct Row {
    const char* gauge;
    std::uint32_t size;   // of each range
    std::uint32_t ahead;  // how far the destination lies past the source
    const char* to_place;
    const char* from_place;
  };
  const Row rows[] = {
      {"memcpy_overlapping", 8, 4, "is located in stack at offset 36 in the frame of",
       "is located in stack at offset 32 in the frame of"},
      {"strcpy_overlapping", 9, 2, "is located 2 bytes inside of global variable 'title'",
       "is located 0 bytes inside of global variable 'title'"},
  };
  host::Simulator sim;
  auto& module = sim.load(kFixtures / "sanitized.gau");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gauge);
    const std::string message = first_frame_finding(module, row.gauge);
    const std::string words   = "-param-overlap: memory ranges ";
    const auto at             = message.find(words);
    ASSERT_NE(at, std::string::npos) << message;
    unsigned to = 0, to_end = 0, from = 0, from_end = 0;
    ASSERT_EQ(std::sscanf(message.c_str() + at + words.size(), "[%x,%x) and [%x,%x) overlap", &to,
                          &to_end, &from, &from_end),
              4)
        << message;
    EXPECT_EQ(to_end - to, row.size) << message;
    EXPECT_EQ(from_end - from, row.size) << message;
    EXPECT_EQ(to - from, row.ahead) << message;
    const auto to_at = message.find(fmt::format("; 0x{:08x} {}", to, row.to_place));
    EXPECT_NE(to_at, std::string::npos) << message;
    EXPECT_GT(message.find(fmt::format("; 0x{:08x} {}", from, row.from_place)), to_at) << message;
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

// A finding stops the gauge before it frees what it holds: that block is no leak, as
// AddressSanitizer ends the program at its first report. The module unloads without one.
TEST(Sanitizers, BlocksAFindingLeftAllocatedAreNoLeaks) {
  host::Simulator sim;
  auto& module = sim.load(kFixtures / "sanitized.gau");
  auto& g      = module.gauge("memcpy_past_heap_block_gauge");
  g.place();
  EXPECT_THROW(g.frame(), host::ModuleFault);
  EXPECT_NO_THROW(sim.unload(module));
}

// Sanitized code at -O0 whose frames hold the C++ library's iterators and strings runs clean:
// its frames are laid out for the 16-byte alignment the bench's calls give, and their shadow
// lies where the code poisons it (a frame laid out for another alignment reports a
// stack-buffer-overflow in the library's own code). So do the copies that may overlap or fill a
// buffer to its end. Each gauge unloads without a leak.
TEST(Sanitizers, CleanCodeRunsWithoutAFinding) {
  struct Row {
    const char* module;
    const char* gauge;
  };
  const Row rows[] = {
      {"sanitized_O0/workload.gau", "sorted_gauge"},
      {"sanitized_O0/workload.gau", "banded_gauge"},
      {"sanitized.gau", "copies_within_bounds_gauge"},
  };
  for (const Row& row : rows) {
    host::Simulator sim;
    auto& module = sim.load(kFixtures / row.module);
    auto& g      = module.gauge(row.gauge);
    g.place();
    try {
      for (int k = 0; k < 3; ++k) g.frame();
      sim.unload(module);
    } catch (const host::ModuleFault& e) {
      ADD_FAILURE() << row.gauge << ": " << e.what();
    }
  }
}

}  // namespace
