// Fault reports name the function and source line from MODULE.gau.debug, and say so plainly when
// the .debug file beside a module cannot be used.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gauge_testing.h"
#include "host.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = GAUGE_FIXTURE_DIR;

// The line of tests/fixtures/broken.cpp that carries the comment "fault: GAUGE".
int marked_line(const std::string& gauge) {
  return gauge_testing::marked_line("broken.cpp", "fault: " + gauge);
}

// Places the gauge of broken.gau (from `folder`) and runs one frame; the fault's message.
std::string fault_of(const fs::path& folder, const std::string& gauge) {
  host::Simulator sim;
  sim.instruction_limit = 100'000;
  try {
    auto& g = sim.load(folder / "broken.gau").gauge(gauge);
    g.place();
    g.frame();
  } catch (const host::ModuleFault& e) {
    return e.what();
  }
  ADD_FAILURE() << gauge << " did not fault";
  return {};
}

TEST(FaultReports, NameTheFunctionAndLine) {
  struct Row {
    const char* gauge;
    const char* function;
    const char* what;
  };
  const Row rows[] = {
      {"null_callback", "read_null", "faulted at eip 0x"},
      {"null_callback", "read_null", "access violation: read of unmapped memory at 0x00000000"},
      {"runaway", "spin_forever", "did not return within "},
      {"divide_by_zero", "divide", ": integer division by zero"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gauge);
    const std::string message = fault_of(kFixtures, row.gauge);
    const std::string place   = " in " + std::string(row.function) +
                              " (broken.cpp:" + std::to_string(marked_line(row.gauge)) + ")";
    EXPECT_NE(message.find(place), std::string::npos) << message;
    EXPECT_NE(message.find(row.what), std::string::npos) << message;
  }
}

// The host's own instruction limit stops a call, not the default: a healthy gauge whose frame
// takes more instructions than a small limit is stopped, and runs with the default.
TEST(FaultReports, TheHostsInstructionLimitStopsACall) {
  host::Simulator sim;
  auto& g = sim.load(kFixtures / "fixture.gau").gauge("fixture610");
  g.place();
  g.frame();
  sim.instruction_limit = 3;
  try {
    g.frame();
    ADD_FAILURE() << "a frame of more than 3 instructions ran under a limit of 3";
  } catch (const host::ModuleFault& e) {
    EXPECT_NE(std::string(e.what()).find("did not return within 3 instructions"), std::string::npos)
        << e.what();
  }
}

// Without a usable .debug file the report keeps the address and says what is wrong with the file;
// without any, it names no file.
TEST(FaultReports, WithoutUsableDebugInformation) {
  struct Row {
    const char* debug_from;  // the file copied in as broken.gau.debug; nullptr for none
    const char* says;        // nullptr: the report names no .debug file
  };
  const fs::path junk = fs::temp_directory_path() / ("junk-" + std::to_string(::getpid()));
  std::ofstream(junk) << "not a module";
  const Row rows[] = {
      {nullptr, nullptr},
      {"fixture.gau.debug", "broken.gau.debug: its code is not the module's"},
      {junk.c_str(), "broken.gau.debug: cannot be read"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.debug_from ? row.debug_from : "no .debug file");
    const fs::path dir = fs::temp_directory_path() / ("symbols-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(kFixtures / "broken.gau", dir / "broken.gau");
    if (row.debug_from) fs::copy_file(kFixtures / row.debug_from, dir / "broken.gau.debug");
    const std::string message = fault_of(dir, "divide_by_zero");
    EXPECT_EQ(message.find(" in divide"), std::string::npos) << message;
    EXPECT_NE(message.find("integer division by zero"), std::string::npos) << message;
    EXPECT_NE(message.find("faulted at eip 0x"), std::string::npos) << message;
    if (row.says) {
      EXPECT_NE(message.find(row.says), std::string::npos) << message;
    } else {
      EXPECT_EQ(message.find(".debug"), std::string::npos) << message;
    }
    fs::remove_all(dir);
  }
  fs::remove(junk);
}

}  // namespace
