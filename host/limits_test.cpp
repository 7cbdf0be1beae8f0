// Hostile module files, each made from a real module with one field changed, are refused before
// the host allocates or loops for them, with one line naming the file and the field.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "host.h"
#include "pe.h"

namespace {

constexpr const char* kModule = GAUGE_DIST_DIR "/heatgauge.gau";

// A module file opened up for editing: little-endian fields by file offset, and the offsets of
// the headers, directories and resources that the cases change.
struct File {
  std::vector<std::uint8_t> bytes;

  std::uint32_t get(std::size_t at, int size = 4) const {
    std::uint32_t v = 0;
    for (int k = 0; k < size; ++k) v |= static_cast<std::uint32_t>(bytes.at(at + k)) << (8 * k);
    return v;
  }
  void put(std::size_t at, std::uint32_t v, int size = 4) {
    for (int k = 0; k < size; ++k) bytes.at(at + k) = static_cast<std::uint8_t>(v >> (8 * k));
  }
  std::size_t coff() const { return get(0x3c) + 4; }
  std::size_t optional_header() const { return coff() + 20; }
  std::size_t section(int k) const { return optional_header() + get(coff() + 16, 2) + 40 * k; }
  // The file offset of a data directory's contents.
  std::size_t directory(int index) const {
    std::uint32_t rva = get(optional_header() + 96 + 8 * index);
    for (const auto& s : host::parse_pe(bytes).sections) {
      if (rva >= s.rva && rva < s.rva + s.raw_size) return s.raw_offset + (rva - s.rva);
    }
    throw std::runtime_error("directory in no section");
  }
  // Resource tree offsets, from the start of the resource directory: the directory that the
  // first entry of `dir` leads to, and the first language entry of the first bitmap.
  std::size_t subdirectory(std::size_t dir) const {
    return get(directory(2) + dir + 20) & 0x7fffffffu;
  }
  std::size_t first_leaf_entry() const { return subdirectory(subdirectory(0)) + 16; }
  // The file offset of the background bitmap's data (its 40-byte header).
  std::size_t first_bitmap() const {
    for (const auto& r : host::parse_pe(bytes).resources) {
      if (r.type != 2 || r.id != 0x1000) continue;
      auto at = std::search(bytes.begin(), bytes.end(), r.data.begin(), r.data.end());
      return static_cast<std::size_t>(at - bytes.begin());
    }
    throw std::runtime_error("no bitmap");
  }
  // Replaces the resource tree with one of `count` bitmaps (type 2, id 0x1000, a language
  // each) that share one block of `size` bytes: the tree and the block are appended to the
  // file, at the end of its last section, which grows to hold them, and the image with it.
  void shared_resources(std::uint32_t count, std::uint32_t size) {
    const std::size_t last  = section(static_cast<int>(get(coff() + 2, 2)) - 1);
    const std::uint32_t raw = get(last + 16);
    const std::uint32_t end = get(last + 12) + raw;  // the RVA of the file's last byte + 1
    const std::size_t at    = bytes.size();
    const std::uint32_t ids = 0x18, languages = 0x30, entry = languages + 16 + 8 * count;
    const std::uint32_t added = entry + 16 + size;
    if (get(last + 20) + raw != at) throw std::runtime_error("the last section ends early");
    bytes.resize(at + added, 0);
    put(at + 14, 1, 2);  // the root: one type
    put(at + 16, 2);
    put(at + 20, 0x80000000u | ids);
    put(at + ids + 14, 1, 2);  // one identifier
    put(at + ids + 16, 0x1000);
    put(at + ids + 20, 0x80000000u | languages);
    put(at + languages + 14, count, 2);  // `count` languages, each the one data entry
    for (std::uint32_t k = 0; k < count; ++k) {
      put(at + languages + 16 + 8 * k, 0x409 + k);
      put(at + languages + 20 + 8 * k, entry);
    }
    put(at + entry, end + entry + 16);
    put(at + entry + 4, size);
    put(last + 8, raw + added);
    put(last + 16, raw + added);
    put(optional_header() + 56, (end + added + 0xfff) & ~0xfffu);
    put(optional_header() + 96 + 8 * 2, end);
    put(optional_header() + 100 + 8 * 2, entry + 16);
  }
};

File real_module() {
  std::ifstream in(kModule, std::ios::binary);
  return {{std::istreambuf_iterator<char>(in), {}}};
}

struct Case {
  const char* name;
  std::function<void(File&)> change;
  const char* message;  // the error after "heatgauge.gau: " and `kind`
  const char* kind = "not a gauge module: ";
};

TEST(HostLimits, HostileFilesAreRefusedNamingTheFieldBeforeAllocation) {
  const Case cases[] = {
      {"image over the bound", [](File& f) { f.put(f.optional_header() + 56, 0x7fffffff); },
       "SizeOfImage is 2147483647 bytes; expected 1 to 16777216"},
      {"image of nothing", [](File& f) { f.put(f.optional_header() + 56, 0); },
       "SizeOfImage is 0 bytes; expected 1 to 16777216"},
      {"headers past the file", [](File& f) { f.put(f.optional_header() + 60, 0x9000); },
       "SizeOfHeaders is 36864 bytes; expected at most the image (32768) and the file (10752)"},
      {"too many sections", [](File& f) { f.put(f.coff() + 2, 500, 2); },
       "NumberOfSections is 500; at most 96 expected"},
      {"section larger than the image", [](File& f) { f.put(f.section(0) + 8, 0x01000000); },
       "section .text lies outside the image"},
      {"section data past the file", [](File& f) { f.put(f.section(0) + 16, 0x00100000); },
       "section .text lies outside the image"},
      {"section data offset past the file", [](File& f) { f.put(f.section(0) + 20, 0x00100000); },
       "section .text's data runs past the end of the file"},
      {"section name with a line break, its data past the file",
       [](File& f) {
         f.bytes[f.section(0) + 2] = '\n';
         f.put(f.section(0) + 20, 0x00100000);
       },
       "section .t\\x0axt's data runs past the end of the file"},
      {"relocation block for a page outside the image",
       [](File& f) { f.put(f.directory(5), 0x7fff0000); },
       "relocation block at 0x0 has page RVA 0x7fff0000; expected one inside the image (32768 "
       "bytes)"},
      {"relocation block for the page just past the image",
       [](File& f) { f.put(f.directory(5), 0x8000); },
       "relocation block at 0x0 has page RVA 0x8000; expected one inside the image (32768 "
       "bytes)"},
      {"relocation block longer than its directory",
       [](File& f) { f.put(f.directory(5) + 4, 0x10000); },
       "relocation block at 0x0 has size 65536; expected 8 to 88"},
      {"relocation whose word runs past the image's end",
       [](File& f) {
         f.put(f.directory(5), 0x7000);                 // the image's last page
         f.put(f.directory(5) + 8, 0x3000 | 0xffd, 2);  // its last 3 bytes
       },
       "relocation at RVA 0x7ffd lies outside the image", ""},
      {"resource directory that loops back to the root",
       [](File& f) { f.put(f.directory(2) + 20, 0x80000000u); },
       "resource directory at offset 0x0 is reached twice; expected a tree without loops"},
      {"resource tree four levels deep",
       [](File& f) { f.put(f.directory(2) + f.first_leaf_entry() + 4, 0x80000000u | 0x100); },
       "resource tree is deeper than three levels"},
      {"resource directory with too many entries",
       [](File& f) { f.put(f.directory(2) + 14, 0xffff, 2); },
       "resource directory at offset 0x0 has 65535 entries; at most 4096"},
      {"resource data over the bound",
       [](File& f) {
         std::size_t leaf = f.get(f.directory(2) + f.first_leaf_entry() + 4);
         f.put(f.directory(2) + leaf + 4, 0x10000000);
       },
       "resource 0x1000 (type 2) has data size 268435456; at most 4194304 expected"},
      {"resources each within the bound whose sizes add up to over the total",
       [](File& f) { f.shared_resources(5, host::kMaxResourceSize); },
       "resources' data sizes add up to over 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File f = real_module();
    c.change(f);
    host::Simulator sim;
    try {
      sim.load("heatgauge.gau", f.bytes);
      ADD_FAILURE() << "loaded";
    } catch (const host::ModuleError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("heatgauge.gau: ") + c.kind + c.message);
    }
  }
}

// Resources whose sizes add up to the total bound exactly are read, each of them.
TEST(HostLimits, ResourcesAddingUpToTheTotalBoundAreRead) {
  File f = real_module();
  f.shared_resources(4, host::kMaxResourceSize);
  const auto resources = host::parse_pe(f.bytes).resources;
  ASSERT_EQ(resources.size(), 4u);
  for (const auto& r : resources) EXPECT_EQ(r.data.size(), host::kMaxResourceSize);
}

// A bitmap whose header does not match its data still lets the module load; the bitmap itself
// is refused when a gauge needs it, naming the module, the bitmap and what does not match.
TEST(HostLimits, BitmapsWhoseHeaderDoesNotMatchTheirData) {
  const Case cases[] = {
      {"wider than its data", [](File& f) { f.put(f.first_bitmap() + 4, 4000); },
       "holds 4968 bytes; a 4000 x 61 image needs 245064"},
      {"taller than the bound", [](File& f) { f.put(f.first_bitmap() + 8, 100000); },
       "is 61 x 100000; expected 1 to 4096 pixels each way"},
      {"of no width", [](File& f) { f.put(f.first_bitmap() + 4, 0); },
       "is 0 x 61; expected 1 to 4096 pixels each way"},
      {"24 bits per pixel", [](File& f) { f.put(f.first_bitmap() + 14, 24, 2); },
       "has 24 bits per pixel; expected 8"},
      {"palette over 256 entries", [](File& f) { f.put(f.first_bitmap() + 32, 300); },
       "has 300 palette entries; at most 256"},
      {"pixel past a short palette", [](File& f) { f.put(f.first_bitmap() + 32, 1); },
       "pixel (1, 0) uses palette index 162 of 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    File f = real_module();
    c.change(f);
    host::Simulator sim;
    auto& m = sim.load("heatgauge.gau", f.bytes);
    try {
      m.bitmap(0x1000);
      ADD_FAILURE() << "read";
    } catch (const host::ModuleError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(
                    std::string("heatgauge.gau: bitmap 0x1000 is unreadable: it ") + c.message, 0),
                0u)
          << e.what();
    }
  }
}

// A file larger than any module is refused from its size, without being read whole.
TEST(HostLimits, OversizedFileIsRefusedUnread) {
  auto path = std::filesystem::path(testing::TempDir()) / "huge.gau";
  std::filesystem::copy_file(kModule, path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(path, std::uint64_t{8} << 30);  // sparse: takes no disk
  host::Simulator sim;
  try {
    sim.load(path);
    ADD_FAILURE() << "loaded";
  } catch (const host::ModuleError& e) {
    EXPECT_EQ(std::string(e.what()),
              path.string() +
                  ": file size is over 16777216 bytes; expected a gauge module of at "
                  "most that");
  }
  std::filesystem::remove(path);
}

}  // namespace
