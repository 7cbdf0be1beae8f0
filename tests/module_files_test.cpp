// Every module file as the loader and the simulator see it: exports, imports, relocations,
// header versions, sections and what each holds, and the version resource.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host.h"
#include "pe.h"

namespace {

// A file that cannot be opened is reported, but the function still returns, with an empty vector,
// because a fatal assertion cannot be used in a function that returns a value. Binary mode keeps
// line-end bytes unchanged on Windows.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

// The first match wins. The marker for a missing key differs from an empty value, so a key present
// with no text still counts as present.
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
  // When false, FileVersion must be absent; the other two are then not checked.
  bool version_strings;  // FileVersion, ProductVersion and the legal notice
};

// string_table is compared exactly, case included, so the capital B in the baydoors row matters.
const ModuleRow kModules[] = {
    {"speedgate.gau", "Panel Gauge for later releases", nullptr, "040904b0", true},
    {"lubegauge.gau", "Panel Gauge", "lubegauge", "040904b0", false},
    {"tankgauge.gau", "Panel Gauge", "tankgauge", "040904b0", false},
    {"heatgauge.gau", "Panel Gauge", "heatgauge", "040904b0", false},
    {"baydoors.gau", "Panel Gauge for a later release", nullptr, "040904B0", true},
    {"togglebank.gau", "Panel Gauge", "togglebank", "040904b0", true},
};

// The export list is compared whole, so an extra, missing or reordered name fails. A module must
// import nothing yet carry relocations. The front() in the import message runs only when the list
// is not empty, since a passing expectation never evaluates its message.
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

// Reads a little-endian value: bytes 00 10 00 00 give 4096. The top byte is widened to unsigned
// first, because shifting a promoted int of 0x80 or more by 24 would reach the sign bit. at()
// throws when the file is too short.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | std::uint32_t{b.at(at + 3)} << 24;
}

// Each section in the order the linker script lays them out: the flags it must have and those
// it must not (code read-only, nothing else executable). .bss appears only in a module with
// variables that start as zero.
struct SectionRule {
  const char* name;
  // A flag in neither mask is left free: .rsrc, unlike .edata, may be writable or not.
  std::uint32_t must, must_not;
  bool optional = false;
};

constexpr std::uint32_t kRead = host::kSectionRead, kWrite = host::kSectionWrite,
                        kExecute = host::kSectionExecute, kCode = host::kSectionCode,
                        kData = host::kSectionInitializedData;

// Row order is part of the rule, since the section test walks this table and the file's sections
// side by side.
const SectionRule kSectionRules[] = {
    {".text", kCode | kRead | kExecute, kWrite | kData},
    {".rdata", kData | kRead, kWrite | kExecute | kCode},
    {".data", kData | kRead | kWrite, kExecute | kCode},
    {".bss", host::kSectionUninitializedData | kRead | kWrite, kExecute | kCode | kData, true},
    {".edata", kData | kRead, kWrite | kExecute | kCode},
    {".rsrc", kData | kRead, kExecute | kCode},
    {".reloc", kData | kRead | host::kSectionDiscardable, kWrite | kExecute | kCode},
};

// The sums are 64-bit so that a range near the top of the address space cannot wrap and seem to
// fit. Bounds use the size in memory, not in the file, so .bss counts too. For a section at 0x1000
// of 0x200 bytes, 16 bytes at 0x11F0 end at 0x1200 and fit; 17 do not.
const host::PeSection* section_at(const host::PeFile& pe, std::uint32_t rva, std::uint32_t size) {
  for (const auto& s : pe.sections) {
    if (rva >= s.rva && std::uint64_t{rva} + size <= std::uint64_t{s.rva} + s.virtual_size) {
      return &s;
    }
  }
  return nullptr;
}

// The name of the section that holds [rva, rva + size) whole, or why none does.
std::string section_name(const host::PeFile& pe, std::uint32_t rva, std::uint32_t size) {
  const host::PeSection* s = section_at(pe, rva, size);
  return s ? s->name : "no one section";
}

// Rounds up to a multiple of `to`, which must not be zero: 513 to 512 gives 1024, while 512 stays
// 512.
std::uint32_t round_up(std::uint32_t v, std::uint32_t to) { return (v + to - 1) / to * to; }

struct LayoutRow {
  std::string path;
  bool records_sound;  // false: a broken fixture, whose element lists are not followed
};

// Our six modules and kit modules: the fixture, and a broken fixture for its variables that
// start as zero.
std::vector<LayoutRow> layout_rows() {
  std::vector<LayoutRow> rows;
  for (const auto& row : kModules)
    rows.push_back({std::string(GAUGE_DIST_DIR "/") + row.file, true});
  rows.push_back({GAUGE_FIXTURE_DIR "/fixture.gau", true});
  rows.push_back({GAUGE_FIXTURE_DIR "/broken.gau", false});
  return rows;
}

// Headers in one 512-byte-aligned block, then each section from a new page in memory and
// straight after the previous one in the file, with the flags of its rule and no empty one.
TEST(ModuleFiles, SectionsOfLeastPrivilegeInTheLinkersOrder) {
  bool bss_seen = false;
  for (const auto& row : layout_rows()) {
    SCOPED_TRACE(row.path);
    auto bytes                  = read_file(row.path);
    auto pe                     = host::parse_pe(bytes);
    // The word at 0x3c is the offset of the PE signature; 4 signature bytes and the 20-byte file
    // header come before the optional header. Its offsets 32 and 36 hold the section and file
    // alignment.
    const std::size_t optional  = u32_at(bytes, 0x3c) + 24;
    const std::uint32_t section = u32_at(bytes, optional + 32), file = u32_at(bytes, optional + 36);
    EXPECT_EQ(file, 512u);
    EXPECT_EQ(section, 4096u);
    EXPECT_EQ(pe.size_of_headers % 512, 0u);
    ASSERT_FALSE(pe.sections.empty());
    // Memory and file positions are tracked apart, because .bss advances only the first.
    std::uint32_t next_rva = 4096, next_raw = pe.size_of_headers;
    std::size_t rule = 0;
    for (const auto& s : pe.sections) {
      SCOPED_TRACE(s.name);
      // Skips rules until the name matches, and a skipped rule must be optional: .edata straight
      // after .data passes over .bss without complaint. A name out of order or repeated runs off
      // the end of the table and stops at the assertion below.
      while (rule < std::size(kSectionRules) && s.name != kSectionRules[rule].name) {
        EXPECT_TRUE(kSectionRules[rule].optional) << kSectionRules[rule].name << " is missing";
        ++rule;
      }
      ASSERT_LT(rule, std::size(kSectionRules)) << "a section out of order or unknown";
      const SectionRule& r = kSectionRules[rule++];
      EXPECT_EQ(s.flags & r.must, r.must) << std::hex << s.flags;
      EXPECT_EQ(s.flags & r.must_not, 0u) << std::hex << s.flags;
      EXPECT_GT(s.virtual_size, 0u) << "an empty section";
      EXPECT_EQ(s.rva, next_rva);
      // A section at 0x1000 of 0x1234 bytes ends at 0x2234, so the next must start at 0x3000. This
      // is set before the .bss exit because .bss takes up memory too.
      next_rva = round_up(s.rva + s.virtual_size, 4096);
      if (s.flags & host::kSectionUninitializedData) {
        bss_seen = true;
        EXPECT_EQ(s.raw_size, 0u) << "zeros in the file";
        continue;
      }
      EXPECT_EQ(s.raw_offset, next_raw);
      EXPECT_EQ(s.raw_size, round_up(s.virtual_size, 512));
      next_raw = s.raw_offset + s.raw_size;
    }
    // Rules left after the last section must be optional as well, or a missing .reloc would go
    // unnoticed.
    for (; rule < std::size(kSectionRules); ++rule) {
      EXPECT_TRUE(kSectionRules[rule].optional) << kSectionRules[rule].name << " is missing";
    }
    // Nothing may follow the last section's data in the file, and the image must end on the page
    // boundary after the last section.
    EXPECT_EQ(bytes.size(), next_raw);
    EXPECT_EQ(pe.size_of_image, next_rva);
  }
  EXPECT_TRUE(bss_seen) << "no module here has a .bss section, so its rule went untried";
}

// The code range, the records, the exports, the resources and the relocations, each in the
// section it belongs to.
TEST(ModuleFiles, EachPartInItsSection) {
  for (const auto& row : layout_rows()) {
    SCOPED_TRACE(row.path);
    auto bytes                  = read_file(row.path);
    auto pe                     = host::parse_pe(bytes);
    const std::size_t optional  = u32_at(bytes, 0x3c) + 24;
    const host::PeSection* text = nullptr;
    for (const auto& s : pe.sections)
      if (s.name == ".text") text = &s;
    // Fatal, because text is dereferenced below.
    ASSERT_NE(text, nullptr);
    // The code range the header names is .text, where the entry point lies.
    EXPECT_EQ(u32_at(bytes, optional + 20), text->rva);
    // The header's code size counts padded file bytes, so it is compared with raw_size, not
    // virtual_size.
    EXPECT_EQ(u32_at(bytes, optional + 4), text->raw_size);
    EXPECT_EQ(section_name(pe, pe.entry_rva, 1), ".text");

    // Data directories start 96 bytes into the 32-bit optional header, 8 bytes each, address then
    // size: index 5 is read at 136 and 140. The indexes used below are exports 0, imports 1,
    // resources 2 and relocations 5.
    auto directory = [&](int index) {
      const std::uint32_t rva  = u32_at(bytes, optional + 96 + 8 * index),
                          size = u32_at(bytes, optional + 100 + 8 * index);
      return size ? section_name(pe, rva, size) : "absent";
    };
    EXPECT_EQ(directory(0), ".edata");
    EXPECT_EQ(directory(1), "absent");
    EXPECT_EQ(directory(2), ".rsrc");
    EXPECT_EQ(directory(5), ".reloc");

    // Every record the simulator and the gauges write, followed from Linkage as the simulator
    // follows them; a null address (no such record) is left out.
    host::Simulator sim;
    host::Module& m = sim.load(row.path);
    // Loaded addresses are absolute, so the base is taken off before the section lookup. Null
    // gives a text that equals no section name, so a required record that is null fails here,
    // while expect_in lets it pass.
    auto in         = [&](std::uint32_t address, std::size_t size) {
      if (address == 0) return std::string("null");
      return section_name(pe, address - m.base(), static_cast<std::uint32_t>(size));
    };
    auto expect_in = [&](const char* section, std::uint32_t address, std::size_t size) {
      if (address != 0) {
        EXPECT_EQ(in(address, size), section) << std::hex << address;
      }
    };
    EXPECT_EQ(in(m.linkage_address(), 24), ".data");
    EXPECT_EQ(in(m.import_table_address(), 4), ".data");
    for (auto& g : m.gauges()) {
      SCOPED_TRACE(g.name());
      const GAUGEHDR h = g.header();
      EXPECT_EQ(in(g.header_address(), sizeof(GAUGEHDR)), ".data");
      EXPECT_EQ(in(h.element_list, 4), ".data");
      // Only the first byte of a routine is looked up, since its length is not known here. All
      // seven routines must be present.
      for (std::uint32_t routine :
           {h.query_routine, h.install_routine, h.initialize_routine, h.update_routine,
            h.generate_routine, h.draw_routine, h.kill_routine}) {
        EXPECT_EQ(in(routine, 1), ".text");
      }
      if (!row.records_sound) continue;
      // Follows the first entry of the element list and its direct children, up to the null that
      // ends them. The test of `at` comes first so that a null children list is never read.
      std::vector<std::uint32_t> elements{sim.read<std::uint32_t>(h.element_list)};
      const auto root = sim.read<ELEMENT_HEADER>(elements[0]);
      for (std::uint32_t at = root.children; at && sim.read<std::uint32_t>(at); at += 4) {
        elements.push_back(sim.read<std::uint32_t>(at));
      }
      for (std::uint32_t e : elements) {
        const auto head = sim.read<ELEMENT_HEADER>(e);
        EXPECT_EQ(in(e, sizeof(ELEMENT_HEADER)), ".data");
        expect_in(".data", head.children, 4);
        expect_in(".data", head.failure_list, sizeof(FAILURE_RECORD));
        if (head.element_type == ELEMENT_TYPE_NEEDLE) {
          const auto needle = sim.read<ELEMENT_NEEDLE>(e);
          // The whole table must lie in the section, not just its first entry.
          expect_in(".data", needle.nonlinearity_table,
                    sizeof(NONLINEARITY) * needle.nonlinearity_count);
        }
      }
      // The mouse list is looked at only under a version 700 header. Its full extent must lie in
      // .data, while an area without a function is passed over.
      if (h.version == GAUGE_HEADER_VERSION_700 && h.mouse_rect) {
        const auto rects = g.read_mouse_list(h.mouse_rect);
        EXPECT_EQ(in(h.mouse_rect, rects.size() * sizeof(MOUSERECT)), ".data");
        for (const auto& r : rects) expect_in(".text", r.mouse_function, 1);
      }
    }
  }
}

TEST(ModuleFiles, VersionResource) {
  for (const auto& row : kModules) {
    SCOPED_TRACE(row.file);
    auto bytes                  = read_file(std::string(GAUGE_DIST_DIR "/") + row.file);
    auto pe                     = host::parse_pe(bytes);
    const host::PeResource* res = nullptr;
    // Resource type 16 is the version resource; if there were several, the last would be used.
    for (const auto& r : pe.resources)
      if (r.type == 16) res = &r;
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->id, 1u);
    EXPECT_EQ(res->lang, 0x0409u);
    auto v = host::parse_version_info(res->data);
    // Each half packs two 16-bit numbers, high word first: 0x00010000 is 1.0, and with a zero low
    // half the version is 1.0.0.0.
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
    // Language 0x0409 in the high half and code page 0x04B0 in the low, the same pair that the
    // string table's name spells in hex.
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
      // Type 2 is a bitmap; a module with none passes.
      if (r.type == 2) {
        EXPECT_EQ(r.lang, 0x0409u) << "bitmap " << r.id;
      }
    }
  }
}

}  // namespace
