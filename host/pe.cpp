/*
 * Turns the bytes of a 32-bit Windows DLL into a PeFile, lays such a file out in memory, and
 * decodes the version resource found in one. Parsing runs from the fixed headers to the section
 * table and then to the data directories, because the directory readers turn RVAs into file
 * offsets through the header size and sections already stored in the PeFile. Reads of numbers go
 * through a Reader, which throws PeError when a field would run past its span. map_image makes no
 * checks of its own and relies on the limits parse_pe enforced for the same file.
 * parse_version_info is separate: it takes a resource's bytes and walks their nested nodes with
 * offsets counted from the start of those bytes.
 */
#include "pe.h"

#include <fmt/format.h>

#include <cstring>
#include <set>

#include "host.h"

namespace host {
namespace {

// Bounds-checked little-endian reads from a byte span.
struct Reader {
  // The span is borrowed, so the bytes must outlive the Reader; `what` names the data in error
  // messages.
  std::span<const std::uint8_t> bytes;
  const char* what;

  // The sum is made in 64 bits, so a 32-bit offset near the top of its range cannot wrap to a
  // small one. In a 64-byte span, a u32 at offset 60 passes (64) and one at 62 throws (66).
  void need(std::uint64_t offset, std::uint64_t size) const {
    if (offset + size > bytes.size()) {
      throw PeError(fmt::format("{} at offset {:#x} runs past the end of the data ({} bytes)", what,
                                offset, bytes.size()));
    }
  }
  std::uint8_t u8(std::uint64_t o) const {
    need(o, 1);
    return bytes[o];
  }
  std::uint16_t u16(std::uint64_t o) const {
    need(o, 2);
    return static_cast<std::uint16_t>(bytes[o] | bytes[o + 1] << 8);
  }
  std::uint32_t u32(std::uint64_t o) const {
    need(o, 4);
    // Each byte is widened to unsigned 32 bits before its shift; as a plain int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return static_cast<std::uint32_t>(bytes[o]) | static_cast<std::uint32_t>(bytes[o + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[o + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[o + 3]) << 24;
  }
};

constexpr std::uint16_t kMachineI386 = 0x14c;
constexpr std::uint16_t kDllFlag     = 0x2000;

// Translates an RVA to a file offset through the section table.
std::uint64_t file_offset(const PeFile& pe, std::uint32_t rva, std::uint32_t size) {
  // Headers are mapped at the start of the image exactly as they lie in the file, so here the RVA
  // is the offset. A range that starts in the headers but runs past them falls through to the
  // sections.
  if (rva < pe.size_of_headers && rva + static_cast<std::uint64_t>(size) <= pe.size_of_headers) {
    return rva;
  }
  for (const auto& s : pe.sections) {
    // Either size may be the larger: file data is often padded, and memory may extend past it with
    // zeros. Both kinds of range count as belonging to the section.
    std::uint32_t span = std::max(s.virtual_size, s.raw_size);
    if (rva >= s.rva &&
        rva + static_cast<std::uint64_t>(size) <= s.rva + static_cast<std::uint64_t>(span)) {
      std::uint64_t off = rva - s.rva;
      // The tail that exists in memory alone has no file bytes to point at. With rva 0x1000,
      // virtual size 0x300, raw size 0x200 and raw offset 0x400, RVA 0x1010 gives 0x410, while
      // four bytes at 0x1250 throw.
      if (off + size > s.raw_size) {
        throw PeError(
            fmt::format("data at RVA {:#x} lies beyond section {}'s file data", rva, s.name));
      }
      return s.raw_offset + off;
    }
  }
  throw PeError(fmt::format("RVA {:#x} ({} bytes) lies in no section", rva, size));
}

// The terminator must be found within `max` bytes, so a limit of 260 admits 259 characters.
// Reaching the end of the data first throws from the Reader instead.
std::string read_cstring(const Reader& r, std::uint64_t offset, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < max; ++i) {
    char c = static_cast<char>(r.u8(offset + i));
    if (c == 0) return out;
    out += c;
  }
  throw PeError(fmt::format("name at offset {:#x} is longer than {} bytes", offset, max));
}

// Joins three tables: entry i of the name table pairs with entry i of the ordinal table, whose
// value indexes the function table. An ordinal entry of 3 takes the RVA at functions_rva + 12.
// Functions exported without a name are not recorded, and a repeated name keeps the RVA of its
// last entry.
void read_exports(PeFile& pe, const Reader& r, std::uint32_t rva, std::uint32_t size) {
  if (rva == 0 || size == 0) return;
  // Forty bytes is the directory's fixed part, whose last field read here is at 36; the tables it
  // points to may lie elsewhere.
  std::uint64_t dir       = file_offset(pe, rva, 40);
  std::uint32_t name_rva  = r.u32(dir + 12);
  std::uint32_t functions = r.u32(dir + 20), names = r.u32(dir + 24);
  std::uint32_t functions_rva = r.u32(dir + 28), names_rva = r.u32(dir + 32),
                ordinals_rva = r.u32(dir + 36);
  // The counts come from the file, so they are limited before they drive the loop.
  if (functions > kMaxExports || names > kMaxExports) {
    throw PeError(
        fmt::format("export directory lists {} functions and {} names; at most {} expected",
                    functions, names, kMaxExports));
  }
  // file_offset is asked for the first byte alone, since the length is not known yet; read_cstring
  // then bounds the rest.
  if (name_rva) pe.export_name = read_cstring(r, file_offset(pe, name_rva, 1), 260);
  for (std::uint32_t i = 0; i < names; ++i) {
    std::uint32_t n_rva   = r.u32(file_offset(pe, names_rva + 4 * i, 4));
    std::uint16_t ordinal = r.u16(file_offset(pe, ordinals_rva + 2 * i, 2));
    if (ordinal >= functions) {
      throw PeError(
          fmt::format("export name {} points at function {} of {}", i, ordinal, functions));
    }
    std::uint32_t f_rva = r.u32(file_offset(pe, functions_rva + 4 * ordinal, 4));
    pe.exports[read_cstring(r, file_offset(pe, n_rva, 1), 260)] = f_rva;
  }
}

// Walks 20-byte descriptors until an all-zero one; the directory's stated size serves just to tell
// whether there is a directory. If no terminator turns up within kMaxImports descriptors, the file
// is refused.
void read_imports(PeFile& pe, const Reader& r, std::uint32_t rva, std::uint32_t size) {
  if (rva == 0 || size == 0) return;
  for (std::size_t i = 0; i < kMaxImports; ++i) {
    std::uint64_t d        = file_offset(pe, rva + static_cast<std::uint32_t>(20 * i), 20);
    std::uint32_t name_rva = r.u32(d + 12);
    if (name_rva == 0 && r.u32(d) == 0 && r.u32(d + 16) == 0) return;
    pe.imported_dlls.push_back(read_cstring(r, file_offset(pe, name_rva, 1), 260));
    // The names, from the lookup table (or the address table when there is none).
    const std::uint32_t thunks = r.u32(d) != 0 ? r.u32(d) : r.u32(d + 16);
    // Added for each DLL, even one without a thunk table, so imported_functions[i] belongs to
    // imported_dlls[i].
    auto& functions            = pe.imported_functions.emplace_back();
    for (std::uint32_t k = 0; thunks != 0; ++k) {
      if (k == kMaxImports) {
        throw PeError(fmt::format("import of {} names more than {} functions",
                                  pe.imported_dlls.back(), kMaxImports));
      }
      const std::uint32_t entry = r.u32(file_offset(pe, thunks + 4 * k, 4));
      if (entry == 0) break;
      // The top bit marks an import by ordinal: 0x80000011 becomes "#17". Otherwise the entry is
      // the RVA of a two-byte hint followed by the name, so 0x2040 reads the name at 0x2042.
      functions.push_back((entry & 0x80000000u)
                              ? fmt::format("#{}", entry & 0xffff)
                              : read_cstring(r, file_offset(pe, entry + 2, 1), 260));
    }
  }
  throw PeError(fmt::format("import directory has more than {} entries", kMaxImports));
}

// Each block holds a page RVA, its own size including this 8-byte header, and 16-bit entries with
// the type in the top four bits and the offset in the low twelve. With page 0x1000, entry 0x3024
// is type 3 and yields RVA 0x1024.
void read_relocations(PeFile& pe, const Reader& r, std::uint32_t rva, std::uint32_t size) {
  if (rva == 0 || size == 0) return;
  // Set before any block is read, so a table without usable entries can still be told from no
  // table.
  pe.has_relocation_table = true;
  std::uint64_t base      = file_offset(pe, rva, size);
  std::uint64_t pos       = 0;
  while (pos + 8 <= size) {
    std::uint32_t page = r.u32(base + pos), block = r.u32(base + pos + 4);
    // A block shorter than its header is refused also because a size of 0 would leave `pos` where
    // it is and the loop would not end.
    if (block < 8 || pos + block > size) {
      throw PeError(fmt::format("relocation block at {:#x} has size {}; expected 8 to {}", pos,
                                block, size - pos));
    }
    if (page >= pe.size_of_image) {
      throw PeError(
          fmt::format("relocation block at {:#x} has page RVA {:#x}; expected one inside "
                      "the image ({} bytes)",
                      pos, page, pe.size_of_image));
    }
    for (std::uint64_t e = 8; e + 2 <= block; e += 2) {
      std::uint16_t entry = r.u16(base + pos + e);
      std::uint16_t type  = entry >> 12;
      if (type == 0) continue;  // padding
      if (type != 3) {
        throw PeError(fmt::format("relocation of type {} at page {:#x}; only 32-bit (3) expected",
                                  type, page));
      }
      pe.relocations.push_back(page + (entry & 0xfff));
    }
    pos += block;
  }
}

void read_resources(PeFile& pe, const Reader& r, std::uint32_t rva, std::uint32_t size) {
  if (rva == 0 || size == 0) return;
  std::uint64_t root = file_offset(pe, rva, size);
  // Offsets inside the tree count from its root, hence a Reader over the directory alone. The
  // data's RVAs count from the image base and go through file_offset instead.
  Reader dir{r.bytes.subspan(root, size), "resource directory"};
  // A tree of three levels (type, identifier, language) whose every directory is reached once:
  // a directory reached twice is a loop, or a tree folded onto itself to multiply the work.
  std::set<std::uint32_t> seen;
  std::uint64_t bytes = 0;
  // Visits one directory: a 16-byte header, then 8-byte entries of name and target. The three
  // nested calls below share `seen`, so loops are caught across levels as well as within one.
  auto entries        = [&](std::uint32_t off, auto&& visit) {
    if (!seen.insert(off).second) {
      throw PeError(fmt::format(
                 "resource directory at offset {:#x} is reached twice; expected a tree without loops",
                 off));
    }
    if (seen.size() > kMaxResourceDirectories) {
      throw PeError(fmt::format("resource directory count is over {}", kMaxResourceDirectories));
    }
    // The header counts named and numbered entries separately, and the two kinds follow one
    // another in a single array.
    std::uint32_t count = dir.u16(off + 12) + static_cast<std::uint32_t>(dir.u16(off + 14));
    if (count > kMaxResources) {
      throw PeError(fmt::format("resource directory at offset {:#x} has {} entries; at most {}",
                                       off, count, kMaxResources));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t name = dir.u32(off + 16 + 8 * i), target = dir.u32(off + 20 + 8 * i);
      visit(name, target);
    }
  };
  entries(0, [&](std::uint32_t type, std::uint32_t t1) {
    if ((type & 0x80000000u) || !(t1 & 0x80000000u)) return;  // named types are not ours
    entries(t1 & 0x7fffffffu, [&](std::uint32_t id, std::uint32_t t2) {
      // A set top bit in the target means a subdirectory, so an entry with a string name, or one
      // that ends at this level, is passed over without an error.
      if ((id & 0x80000000u) || !(t2 & 0x80000000u)) return;
      entries(t2 & 0x7fffffffu, [&](std::uint32_t lang, std::uint32_t leaf) {
        if (leaf & 0x80000000u) throw PeError("resource tree is deeper than three levels");
        std::uint32_t data_rva = dir.u32(leaf), data_size = dir.u32(leaf + 4);
        if (pe.resources.size() >= kMaxResources)
          throw PeError(fmt::format("resource count is over {}", kMaxResources));
        if (data_size > kMaxResourceSize) {
          throw PeError(
              fmt::format("resource {:#x} (type {}) has data size {}; at most {} expected", id,
                          type, data_size, kMaxResourceSize));
        }
        // The total is limited besides each size because leaves are not in `seen`: many of them
        // may point at the same file bytes, each adding another copy.
        bytes += data_size;
        if (bytes > kMaxResourceBytes) {
          throw PeError(
              fmt::format("resources' data sizes add up to over {} bytes", kMaxResourceBytes));
        }
        std::uint64_t off = file_offset(pe, data_rva, data_size);
        auto data         = r.bytes.subspan(off, data_size);
        pe.resources.push_back({type, id, lang, {data.begin(), data.end()}});
      });
    });
  });
}

}  // namespace

PeFile parse_pe(std::span<const std::uint8_t> file) {
  Reader r{file, "file header"};
  PeFile pe;
  // The minimum of 64 bytes also puts the PE header's offset, at 0x3c, inside the file.
  if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') {
    throw PeError("no MZ header; expected a Windows DLL");
  }
  std::uint32_t nt = r.u32(0x3c);
  if (r.u32(nt) != 0x00004550) throw PeError("no PE signature; expected a Windows DLL");
  std::uint64_t coff          = nt + 4;
  pe.machine                  = r.u16(coff);
  std::uint16_t section_count = r.u16(coff + 2);
  pe.timestamp                = r.u32(coff + 4);
  std::uint16_t optional_size = r.u16(coff + 16);
  pe.characteristics          = r.u16(coff + 18);
  if (pe.machine != kMachineI386) {
    throw PeError(
        fmt::format("machine type {:#x}; expected a 32-bit x86 module (0x14c)", pe.machine));
  }
  if (!(pe.characteristics & kDllFlag)) throw PeError("not a DLL (the DLL flag is not set)");
  std::uint64_t opt = coff + 20;
  // The data directories start 96 bytes into a PE32 optional header, so a shorter one could not
  // hold the fields read next.
  if (r.u16(opt) != 0x10b || optional_size < 96) {
    throw PeError("optional header is not a 32-bit (PE32) one");
  }
  pe.entry_rva            = r.u32(opt + 16);
  pe.image_base           = r.u32(opt + 28);
  pe.os_version[0]        = r.u16(opt + 40);
  pe.os_version[1]        = r.u16(opt + 42);
  pe.subsystem_version[0] = r.u16(opt + 48);
  pe.subsystem_version[1] = r.u16(opt + 50);
  pe.size_of_image        = r.u32(opt + 56);
  pe.size_of_headers      = r.u32(opt + 60);
  pe.subsystem            = r.u16(opt + 68);
  std::uint32_t dir_count = r.u32(opt + 92);
  if (pe.size_of_image == 0 || pe.size_of_image > kMaxImageSize) {
    throw PeError(
        fmt::format("SizeOfImage is {} bytes; expected 1 to {}", pe.size_of_image, kMaxImageSize));
  }
  // Both limits are needed by map_image, which copies this many bytes from the file into the
  // image.
  if (pe.size_of_headers > pe.size_of_image || pe.size_of_headers > file.size()) {
    throw PeError(
        fmt::format("SizeOfHeaders is {} bytes; expected at most the image ({}) and the "
                    "file ({})",
                    pe.size_of_headers, pe.size_of_image, file.size()));
  }
  if (section_count > kMaxSections) {
    throw PeError(
        fmt::format("NumberOfSections is {}; at most {} expected", section_count, kMaxSections));
  }
  // The table follows the optional header at the size the file states, which varies with the
  // number of directories.
  std::uint64_t sec = opt + optional_size;
  for (std::uint16_t i = 0; i < section_count; ++i) {
    std::uint64_t s = sec + 40 * i;
    // The name is read through a raw pointer, which bypasses the Reader's checks, so the whole
    // record is checked first.
    r.need(s, 40);
    PeSection ps;
    // A name that fills all 8 bytes has no terminator, so the length is capped there.
    ps.name.assign(reinterpret_cast<const char*>(&file[s]),
                   strnlen(reinterpret_cast<const char*>(&file[s]), 8));
    ps.virtual_size = r.u32(s + 8);
    ps.rva          = r.u32(s + 12);
    ps.raw_size     = r.u32(s + 16);
    ps.raw_offset   = r.u32(s + 20);
    ps.flags        = r.u32(s + 36);
    // The larger size is tested because file_offset accepts RVAs across it; the 64-bit sum keeps a
    // high RVA from wrapping.
    if (static_cast<std::uint64_t>(ps.rva) + std::max(ps.virtual_size, ps.raw_size) >
        pe.size_of_image) {
      throw PeError(fmt::format("section {} lies outside the image", ps.name));
    }
    if (static_cast<std::uint64_t>(ps.raw_offset) + ps.raw_size > file.size()) {
      throw PeError(fmt::format("section {}'s data runs past the end of the file", ps.name));
    }
    pe.sections.push_back(ps);
  }
  auto directory = [&](std::uint32_t index, auto&& reader) {
    // A file may list fewer directories than the usual 16; one past its count is treated as
    // absent.
    if (index >= dir_count || index >= 16) return;
    std::uint32_t rva = r.u32(opt + 96 + 8 * index), size = r.u32(opt + 100 + 8 * index);
    reader(pe, r, rva, size);
  };
  // These come after the section loop, since file_offset searches pe.sections.
  directory(0, read_exports);
  directory(1, read_imports);
  directory(2, read_resources);
  directory(5, read_relocations);
  return pe;
}

// `file` must be the bytes `pe` was parsed from: the copies below rest on the bounds parse_pe
// checked.
std::vector<std::uint8_t> map_image(const PeFile& pe, std::span<const std::uint8_t> file) {
  std::vector<std::uint8_t> image(pe.size_of_image, 0);
  std::memcpy(image.data(), file.data(), pe.size_of_headers);
  for (const auto& s : pe.sections) {
    // Padding past the virtual size is not copied, and a virtual size of 0 means the raw size. Raw
    // 0x200 with virtual 0x1a4 copies 0x1a4 bytes; with virtual 0x1000 it copies 0x200 and the
    // rest stays zero.
    std::uint32_t n = std::min(s.raw_size, s.virtual_size ? s.virtual_size : s.raw_size);
    std::memcpy(image.data() + s.rva, file.data() + s.raw_offset, n);
  }
  return image;
}

namespace {

// One node of a version resource: length, value length, type, key, then value and children,
// each aligned to 4 bytes.
struct VersionNode {
  std::uint64_t offset, length, value_length, type;
  std::u16string key;
  std::uint64_t value_offset, children_offset;
};

// Alignment is computed on offsets from the start of the data, so the root must be at 0. Its key
// VS_VERSION_INFO takes 32 bytes with the terminator: 6 + 32 = 38 puts the value at 40, and a
// 52-byte value puts the children at 92.
VersionNode read_node(const Reader& r, std::uint64_t off) {
  VersionNode n{};
  n.offset       = off;
  n.length       = r.u16(off);
  n.value_length = r.u16(off + 2);
  n.type         = r.u16(off + 4);
  // The minimum also guarantees that for_children moves forward after each node.
  if (n.length < 6) throw PeError("version resource node is shorter than its header");
  r.need(off, n.length);
  std::uint64_t p = off + 6;
  for (;;) {
    char16_t c = static_cast<char16_t>(r.u16(p));
    p += 2;
    if (c == 0) break;
    n.key += c;
    if (p >= off + n.length) throw PeError("version resource key is not terminated");
  }
  p                         = (p + 3) & ~std::uint64_t{3};
  n.value_offset            = p;
  // Text nodes (type 1) give the value's length in 16-bit characters, binary ones in bytes.
  std::uint64_t value_bytes = n.type == 1 ? n.value_length * 2 : n.value_length;
  n.children_offset         = (p + value_bytes + 3) & ~std::uint64_t{3};
  return n;
}

std::string narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Calls `f` on each direct child in order; deeper levels are reached by calling this again from
// within `f`. Fewer than 6 bytes left at the end cannot hold a node header and are taken as
// padding.
template <class F>
void for_children(const Reader& r, const VersionNode& n, F&& f) {
  std::uint64_t end = n.offset + n.length;
  for (std::uint64_t p = n.children_offset; p + 6 <= end;) {
    VersionNode c = read_node(r, p);
    if (c.offset + c.length > end) throw PeError("version resource node overruns its parent");
    f(c);
    p = (p + c.length + 3) & ~std::uint64_t{3};
  }
}

}  // namespace

VersionInfo parse_version_info(std::span<const std::uint8_t> data) {
  Reader r{data, "version resource"};
  VersionInfo v;
  VersionNode root = read_node(r, 0);
  if (narrow(root.key) != "VS_VERSION_INFO")
    throw PeError("version resource lacks VS_VERSION_INFO");
  // The fixed part is optional: without its 52 bytes the numeric fields stay 0 and the strings are
  // still read.
  if (root.value_length >= 52) {
    std::uint64_t f = root.value_offset;
    if (r.u32(f) != 0xFEEF04BD) throw PeError("version resource's fixed part has a bad signature");
    v.file_version_ms    = r.u32(f + 8);
    v.file_version_ls    = r.u32(f + 12);
    v.product_version_ms = r.u32(f + 16);
    v.product_version_ls = r.u32(f + 20);
    v.flags_mask         = r.u32(f + 24);
    v.flags              = r.u32(f + 28);
    v.os                 = r.u32(f + 32);
    v.type               = r.u32(f + 36);
    v.subtype            = r.u32(f + 40);
    v.date_ms            = r.u32(f + 44);
    v.date_ls            = r.u32(f + 48);
  }
  for_children(r, root, [&](const VersionNode& block) {
    std::string key = narrow(block.key);
    if (key == "StringFileInfo") {
      for_children(r, block, [&](const VersionNode& table) {
        // With several tables, the strings of all are appended to one list while string_table
        // keeps the last table's key.
        v.string_table = narrow(table.key);
        for_children(r, table, [&](const VersionNode& s) {
          std::u16string value;
          for (std::uint64_t i = 0; i < s.value_length; ++i) {
            char16_t c = static_cast<char16_t>(r.u16(s.value_offset + 2 * i));
            if (c == 0) break;
            value += c;
          }
          v.strings.emplace_back(narrow(s.key), narrow(value));
        });
      });
    } else if (key == "VarFileInfo") {
      for_children(r, block, [&](const VersionNode& var) {
        // Each translation is a language word and a code page word: 0x0409 then 0x04b0 gives
        // 0x040904b0. An incomplete pair at the end is ignored.
        for (std::uint64_t i = 0; i + 4 <= var.value_length; i += 4) {
          v.translations.push_back(static_cast<std::uint32_t>(r.u16(var.value_offset + i)) << 16 |
                                   r.u16(var.value_offset + i + 2));
        }
      });
    }
  });
  return v;
}

}  // namespace host
