// gaugebench check over our modules (clean) and the broken fixtures (each reports its fault),
// run as a subprocess with --json.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pe.h"

namespace fs = std::filesystem;
using json   = nlohmann::json;

namespace {

struct CheckRun {
  int code = -1;
  json report;  // the one module's entry
};

CheckRun check(const fs::path& module) {
  const std::string cmd =
      std::string("'") + GAUGEBENCH + "' check --json '" + module.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  CheckRun r;
  r.code   = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  json all = json::parse(out);
  if (all.is_array() && all.size() == 1) r.report = all[0];
  return r;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path temp_dir() {
  return fs::temp_directory_path() / ("gaugebench-check-" + std::to_string(::getpid()));
}

fs::path write_temp(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const fs::path dir = temp_dir();
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return dir / name;
}

// Whether the report holds a finding of that severity for that gauge ("" for the module)
// whose text contains `text`.
bool has_finding(const json& report, const std::string& severity, const std::string& gauge,
                 const std::string& text) {
  for (const auto& f : report["findings"]) {
    if (f["severity"] == severity && f["gauge"] == gauge &&
        (f["record"].get<std::string>() + ": " + f["message"].get<std::string>()).find(text) !=
            std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(Check, OurModulesAreClean) {
  for (const char* name :
       {"speedgate", "lubegauge", "tankgauge", "heatgauge", "baydoors", "togglebank"}) {
    SCOPED_TRACE(name);
    CheckRun r = check(fs::path(GAUGE_DIST_DIR) / (std::string(name) + ".gau"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.report["findings"], json::array()) << r.report.dump(2);
    EXPECT_FALSE(r.report["gauges"].empty());
  }
}

struct Fault {
  const char* module;
  const char* severity;
  const char* gauge;
  const char* text;
};

const Fault kFaults[] = {
    {"badlinkage", "error", "", "gauge header 0 at 0x7ff00000 lies outside the image"},
    {"endlesslinkage", "error", "", "Linkage lists more than 64 gauges without a null end"},
    {"broken", "error", "null_callback", "access violation"},
    {"broken", "error", "unknown_type", "element_type 7 is not one the host knows"},
    {"broken", "error", "endless_children", "children list has no end record"},
    {"broken", "error", "missing_bitmap", "bitmap 0x3000 is missing"},
    {"broken", "error", "runaway", "did not return within"},
    {"broken", "error", "endless_mouse", "has no end-of-list record"},
    {"broken", "warning", "flood", "bits the host does not know (0x100)"},
    {"broken", "error", "wild_needle", "nonlinearity_count is 100000"},
    {"faulty", "error", "", "bitmap 0x5000: is in a format the panel system does not draw"},
    {"faulty", "error", "", "version resource: missing"},
    {"faulty", "error", "failures_without_end", "failure list has no end record (key 0)"},
    {"faulty", "error", "icon_missing_image", "image 1 of 2 is missing"},
    {"faulty", "error", "icon_sizes_differ", "image 1 (bitmap 0x4001) is 40x20; expected the 8x6"},
    {"faulty", "error", "calibration_descends",
     "has value 20 after 50; expected values that ascend"},
    {"faulty", "error", "calibration_off_background", "(45, 2) lies off the 40x20 background"},
    {"faulty", "error", "callback_convention", "returned with the stack off by -4 bytes"},
    {"faulty", "error", "area_outside", "box (30, 0, 11, 20) lies outside the 40x20 background"},
    {"faulty", "error", "area_without_function", "has no mouse function"},
    {"faulty", "error", "click_convention", "mouse function"},
    {"faulty", "error", "click_convention", "returned with the stack off by -8 bytes"},
    {"sanitized", "error", "",
     "build: built with AddressSanitizer and UndefinedBehaviorSanitizer: its code calls the "
     "kit's sanitizer runtime"},
};

TEST(Check, EachBrokenFixtureReportsItsFault) {
  for (const auto& f : kFaults) {
    SCOPED_TRACE(std::string(f.module) + " " + f.gauge + ": " + f.text);
    CheckRun r = check(fs::path(GAUGE_FIXTURE_DIR) / (std::string(f.module) + ".gau"));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has_finding(r.report, f.severity, f.gauge, f.text)) << r.report.dump(2);
  }
}

// A gauge with a fault is not run further: each faulty gauge has exactly one finding, so one
// mistake does not bury the others.
TEST(Check, OneFindingPerFaultyGauge) {
  const std::vector<std::string> faulty = {
      "failures_without_end", "icon_missing_image",         "icon_sizes_differ",
      "calibration_descends", "calibration_off_background", "callback_convention",
      "area_outside",         "area_without_function",      "click_convention"};
  CheckRun r = check(fs::path(GAUGE_FIXTURE_DIR) / "faulty.gau");
  EXPECT_EQ(r.report["gauges"], json(faulty));
  std::map<std::string, int> per_gauge;
  for (const auto& f : r.report["findings"]) ++per_gauge[f["gauge"].get<std::string>()];
  for (const auto& g : faulty) EXPECT_EQ(per_gauge[g], 1) << g;
  // And the module's own two: the 24-bit bitmap and the missing version resource.
  EXPECT_EQ(per_gauge[""], 2);
  EXPECT_EQ(r.report["errors"], 11);
  EXPECT_EQ(r.report["warnings"], 0);
}

// Faults made by changing a few bytes of a clean module.
TEST(Check, PatchedModules) {
  const fs::path baydoors = fs::path(GAUGE_DIST_DIR) / "baydoors.gau";
  const auto clean        = read_file(baydoors);
  const auto pe           = host::parse_pe(clean);
  const std::uint32_t opt = clean[0x3c] + (clean[0x3d] << 8) + 24;
  auto section            = [&](const std::string& name) {
    for (const auto& s : pe.sections)
      if (s.name == name) return s;
    ADD_FAILURE() << "baydoors.gau has no section " << name;
    return host::PeSection{};
  };

  {  // An export renamed: ImportTable is missing and a stranger is exported.
    auto bytes             = clean;
    const std::string from = "ImportTable";
    auto at                = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(at, bytes.end());
    at[10]     = 'X';
    CheckRun r = check(write_temp("renamed.gau", bytes));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has_finding(r.report, "error", "", "exports: no export named ImportTable"));
    EXPECT_TRUE(has_finding(r.report, "warning", "", "exports ImportTablX"));
  }
  {  // The relocation of Linkage's module_deinit dropped (its entry made padding).
    auto bytes                 = clean;
    const std::uint32_t target = pe.exports.at("Linkage") + 8;
    const auto s               = section(".reloc");
    auto u32                   = [&](std::size_t o) {
      return bytes[o] | bytes[o + 1] << 8 | bytes[o + 2] << 16 | std::uint32_t{bytes[o + 3]} << 24;
    };
    const std::uint32_t rva = u32(opt + 96 + 8 * 5), size = u32(opt + 100 + 8 * 5);
    const std::size_t base = rva - s.rva + s.raw_offset;
    bool dropped           = false;
    for (std::size_t pos = 0; pos + 8 <= size;) {
      const std::uint32_t page = u32(base + pos), block = u32(base + pos + 4);
      for (std::size_t e = 8; e + 2 <= block; e += 2) {
        const std::size_t at = base + pos + e;
        const unsigned entry = bytes[at] | bytes[at + 1] << 8;
        if (entry >> 12 == 3 && page + (entry & 0xfff) == target) {
          bytes[at + 1] &= 0x0f;
          dropped = true;
        }
      }
      pos += block;
    }
    ASSERT_TRUE(dropped);
    CheckRun r = check(write_temp("unrelocated.gau", bytes));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has_finding(r.report, "error", "", "module_deinit"));
    EXPECT_TRUE(has_finding(r.report, "error", "", "is not covered by a relocation"));
  }
  {  // An import directory naming a DLL and two of its functions, written into the padding at
     // the end of .rdata: each is named.
    auto bytes              = clean;
    const auto s            = section(".rdata");
    const std::uint32_t pad = (s.virtual_size + 3) & ~3u;  // section offset of the padding
    ASSERT_GE(s.raw_size, pad + 112) << "too little padding to write an import directory into";
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
    };
    auto put_text = [&](std::uint32_t at, const std::string& text) {
      std::copy(text.begin(), text.end(), bytes.begin() + s.raw_offset + at);
    };
    const std::uint32_t file = s.raw_offset + pad, rva = s.rva + pad;
    // The first descriptor: its lookup table at +56 and its name at +40; then a null one.
    put32(file + 0, rva + 56);
    put32(file + 12, rva + 40);
    put_text(pad + 40, "KERNEL32.dll");
    put32(file + 56, rva + 68);  // two names (a hint of 0 before each), then the end
    put32(file + 60, rva + 84);
    put_text(pad + 70, "GetTickCount");
    put_text(pad + 86, "OutputDebugStringA");
    put32(opt + 96 + 8 * 1, rva);
    put32(opt + 100 + 8 * 1, 40);
    CheckRun r = check(write_temp("importing.gau", bytes));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has_finding(r.report, "error", "",
                            "imports: imports KERNEL32.dll (GetTickCount, OutputDebugStringA)"))
        << r.report.dump(2);
  }
  {  // A relocated address in the code made to lead past the image: a pointer slot no loader
     // fills, as a call of an import the link left out reads.
    auto bytes       = clean;
    const auto s     = section(".text");
    std::uint32_t at = 0;
    for (std::uint32_t rva : pe.relocations) {
      if (rva >= s.rva && rva + 4 <= s.rva + s.virtual_size) at = rva;
    }
    ASSERT_NE(at, 0u) << "baydoors.gau's code holds no relocated address";
    const std::uint32_t outside = pe.image_base + pe.size_of_image + 0x1000;
    for (int k = 0; k < 4; ++k) {
      bytes[at - s.rva + s.raw_offset + k] = static_cast<std::uint8_t>(outside >> (8 * k));
    }
    CheckRun r = check(write_temp("outside.gau", bytes));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has_finding(r.report, "error", "",
                            fmt::format("relocations: the address at RVA {:#x} (section .text) "
                                        "leads to {:#x}, outside the image",
                                        at, outside)))
        << r.report.dump(2);
  }
  {  // A .ctors section appended that nothing refers to: its constructor would never run.
    auto bytes = clean;
    auto u32   = [&](std::size_t o) {
      return bytes[o] | bytes[o + 1] << 8 | bytes[o + 2] << 16 | std::uint32_t{bytes[o + 3]} << 24;
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
    };
    const std::size_t coff = opt - 20, header = opt + (clean[coff + 16] | clean[coff + 17] << 8) +
                                                40u * (clean[coff + 2] | clean[coff + 3] << 8);
    const std::uint32_t rva = u32(opt + 56), raw = static_cast<std::uint32_t>(bytes.size());
    bytes[coff + 2] += 1;  // NumberOfSections
    const std::string name = ".ctors";
    std::copy(name.begin(), name.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header));
    put32(header + 8, 4);            // VirtualSize
    put32(header + 12, rva);         // VirtualAddress
    put32(header + 16, 512);         // SizeOfRawData
    put32(header + 20, raw);         // PointerToRawData
    put32(header + 36, 0xC0000040);  // initialised data, readable, writable
    put32(opt + 56, rva + 0x1000);   // SizeOfImage
    bytes.resize(raw + 512, 0);
    put32(raw, pe.image_base + pe.sections.at(0).rva);  // one constructor: the code's start
    CheckRun r = check(write_temp("ctors.gau", bytes));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has_finding(r.report, "error", "", "section .ctors: holds 4 bytes of constructor"));
  }
  {  // Code made writable: the warning scanners give, and no error.
    auto bytes = clean;
    for (std::size_t k = 0; k < pe.sections.size(); ++k) {
      const std::size_t flags = opt + (clean[opt - 4] | clean[opt - 3] << 8) + 40 * k + 36;
      if (pe.sections[k].name == ".text") bytes[flags + 3] |= host::kSectionWrite >> 24;
    }
    CheckRun r = check(write_temp("writable_code.gau", bytes));
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(
        has_finding(r.report, "warning", "", "section .text: is both writable and executable"))
        << r.report.dump(2);
    EXPECT_EQ(r.report["findings"].size(), 1u) << r.report.dump(2);
  }
  {  // Not a module at all.
    CheckRun r = check(write_temp("text.gau", {'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has_finding(r.report, "error", "", "is not a 32-bit Windows DLL"));
  }
  fs::remove_all(temp_dir());
}

}  // namespace
