// Every module file as the loader and the simulator see it: exports, imports, relocations,
// header versions, and the version resource.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "pe.h"

namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string string_of(const host::VersionInfo& v, const std::string& key) {
  for (const auto& [k, value] : v.strings)
    if (k == key) return value;
  return "<absent>";
}

struct ModuleRow {
  const char* file;
  const char* description;
  const char* product;  // nullptr: ours to choose, only required to be present
  const char* string_table;
  bool version_strings;  // FileVersion, ProductVersion and the legal notice
};

const ModuleRow kModules[] = {
    {"speedgate.gau", "Panel Gauge for later releases", nullptr, "040904b0", true},
    {"lubegauge.gau", "Panel Gauge", "lubegauge", "040904b0", false},
    {"tankgauge.gau", "Panel Gauge", "tankgauge", "040904b0", false},
    {"heatgauge.gau", "Panel Gauge", "heatgauge", "040904b0", false},
    {"baydoors.gau", "Panel Gauge for a later release", nullptr, "040904B0", true},
    {"togglebank.gau", "Panel Gauge", "togglebank", "040904b0", true},
};

TEST(ModuleFiles, LoadOnTheSimulatorsWindowsAndExportOnlyTheTwoRecords) {
  std::vector<std::string> files;
  for (const auto& row : kModules) files.push_back(std::string(GAUGE_DIST_DIR "/") + row.file);
  files.push_back(GAUGE_FIXTURE_DIR "/fixture.gau");
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    auto bytes = read_file(path);
    auto pe    = host::parse_pe(bytes);
    std::vector<std::string> exports;
    for (const auto& [name, rva] : pe.exports) exports.push_back(name);
    EXPECT_EQ(exports, (std::vector<std::string>{"ImportTable", "Linkage"}));
    EXPECT_EQ(pe.export_name, std::filesystem::path(path).filename().string());
    EXPECT_TRUE(pe.imported_dlls.empty()) << pe.imported_dlls.front();
    EXPECT_TRUE(pe.has_relocation_table);
    EXPECT_FALSE(pe.relocations.empty());
    EXPECT_EQ(pe.timestamp, 0u) << "no link timestamp";
    EXPECT_EQ(pe.os_version[0], 4);
    EXPECT_EQ(pe.os_version[1], 0);
    EXPECT_EQ(pe.subsystem_version[0], 4);
    EXPECT_EQ(pe.subsystem_version[1], 0);
  }
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | std::uint32_t{b.at(at + 3)} << 24;
}

// The linker's sections are folded into one, so the file holds its headers, then code, data,
// exports, resources and relocations with no padding between them, under the alignments every
// loader of the era accepts.
TEST(ModuleFiles, OneSectionAfterOneHeaderBlock) {
  for (const auto& row : kModules) {
    SCOPED_TRACE(row.file);
    auto bytes                  = read_file(std::string(GAUGE_DIST_DIR "/") + row.file);
    auto pe                     = host::parse_pe(bytes);
    const std::size_t optional  = u32_at(bytes, 0x3c) + 24;
    const std::uint32_t section = u32_at(bytes, optional + 32), file = u32_at(bytes, optional + 36);
    EXPECT_EQ(file, 512u);
    EXPECT_EQ(section, 4096u);
    EXPECT_EQ(pe.size_of_headers, 512u);
    ASSERT_EQ(pe.sections.size(), 1u);
    const auto& s = pe.sections[0];
    EXPECT_EQ(s.rva, 4096u);
    EXPECT_EQ(s.raw_offset, 512u);
    EXPECT_EQ(s.raw_size, (s.virtual_size + 511) / 512 * 512);
    EXPECT_EQ(bytes.size(), 512u + s.raw_size);
    EXPECT_EQ(pe.size_of_image, (s.rva + s.virtual_size + 4095) / 4096 * 4096);
    // The code range the header names is where the entry point lies.
    const std::uint32_t code      = u32_at(bytes, optional + 20),
                        code_size = u32_at(bytes, optional + 4);
    EXPECT_GE(pe.entry_rva, code);
    EXPECT_LT(pe.entry_rva, code + code_size);
  }
}

TEST(ModuleFiles, VersionResource) {
  for (const auto& row : kModules) {
    SCOPED_TRACE(row.file);
    auto bytes                  = read_file(std::string(GAUGE_DIST_DIR "/") + row.file);
    auto pe                     = host::parse_pe(bytes);
    const host::PeResource* res = nullptr;
    for (const auto& r : pe.resources)
      if (r.type == 16) res = &r;
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->id, 1u);
    EXPECT_EQ(res->lang, 0x0409u);
    auto v = host::parse_version_info(res->data);
    EXPECT_EQ(v.file_version_ms, 0x00010000u);
    EXPECT_EQ(v.file_version_ls, 0u);
    EXPECT_EQ(v.product_version_ms, 0x00010000u);
    EXPECT_EQ(v.product_version_ls, 0u);
    EXPECT_EQ(v.flags_mask, 0x3Fu);
    EXPECT_EQ(v.flags, 0u);
    EXPECT_EQ(v.os, 0x10004u);
    EXPECT_EQ(v.type, 1u);
    EXPECT_EQ(v.subtype, 0u);
    EXPECT_EQ(v.date_ms, 0u);
    EXPECT_EQ(v.date_ls, 0u);
    EXPECT_EQ(v.string_table, row.string_table);
    EXPECT_EQ(v.translations, std::vector<std::uint32_t>{0x040904B0});
    EXPECT_EQ(string_of(v, "FileDescription"), row.description);
    if (row.product) {
      EXPECT_EQ(string_of(v, "ProductName"), row.product);
    }
    EXPECT_NE(string_of(v, "ProductName"), "<absent>");
    EXPECT_NE(string_of(v, "CompanyName"), "<absent>");
    if (row.version_strings) {
      EXPECT_EQ(string_of(v, "FileVersion"), "1.0.0");
      EXPECT_EQ(string_of(v, "ProductVersion"), "1.0.0");
      EXPECT_NE(string_of(v, "LegalCopyright"), "<absent>");
    } else {
      EXPECT_EQ(string_of(v, "FileVersion"), "<absent>");
    }
    for (const auto& r : pe.resources) {
      if (r.type == 2) {
        EXPECT_EQ(r.lang, 0x0409u) << "bitmap " << r.id;
      }
    }
  }
}

}  // namespace
