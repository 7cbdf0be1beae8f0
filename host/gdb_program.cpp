// The program file gdb is given: a small PE image of the host's own code, the return addresses
// of its calls into module code, with DWARF that names it and call frame information that ends
// every backtrace there. So `bt`, `up` and `finish` end cleanly at the bench's call of the gauge,
// and gdb finds debugging symbols in the program file.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gdb_target.h"

namespace host {
namespace {

class Bytes {
 public:
  std::vector<std::uint8_t> data;
  void u8(std::uint32_t v) { data.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) {
    u8(v & 0xff);
    u8(v >> 8);
  }
  void u32(std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  }
  void text(const std::string& s) {
    data.insert(data.end(), s.begin(), s.end());
    u8(0);
  }
  void pad(std::size_t alignment, std::uint8_t fill = 0) {
    while (data.size() % alignment) u8(fill);
  }
  void put32(std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) data[at + static_cast<std::size_t>(k)] = (v >> (8 * k)) & 0xff;
  }
};

constexpr std::uint32_t kImageBase = kThunkBase;
constexpr std::uint32_t kCodeStart = kReturnBase;
constexpr std::uint32_t kCodeSize  = kPanelsBase - kReturnBase;
constexpr const char* kFunction    = "gaugebench_calls_gauge";

// .debug_frame: one CIE and one FDE over the return addresses; the caller's address is
// undefined there, which tells gdb the stack ends.
std::vector<std::uint8_t> debug_frame() {
  Bytes b;
  b.u32(0);  // length, set below
  b.u32(0xffffffff);
  b.u8(1);                       // version
  b.u8(0);                       // no augmentation
  b.u8(1);                       // code alignment
  b.u8(0x7c);                    // data alignment -4
  b.u8(8);                       // the return address column: eip
  b.u8(0x0c), b.u8(4), b.u8(4);  // DW_CFA_def_cfa esp+4
  b.u8(0x07), b.u8(8);           // DW_CFA_undefined eip
  b.pad(4);
  b.put32(0, static_cast<std::uint32_t>(b.data.size() - 4));
  const std::size_t fde = b.data.size();
  b.u32(0);  // length
  b.u32(0);  // the CIE's offset
  b.u32(kCodeStart);
  b.u32(kCodeSize);
  b.pad(4);
  b.put32(fde, static_cast<std::uint32_t>(b.data.size() - fde - 4));
  return b.data;
}

// .debug_abbrev and .debug_info: a compile unit with the one function.
std::vector<std::uint8_t> debug_abbrev() {
  return {1, 0x11, 1, 0x03, 0x08, 0x13, 0x0b, 0x11, 0x01, 0x12, 0x06, 0, 0,  // compile unit
          2, 0x2e, 0, 0x03, 0x08, 0x3f, 0x19, 0x11, 0x01, 0x12, 0x06, 0, 0,  // subprogram
          0};
}

std::vector<std::uint8_t> debug_info() {
  Bytes b;
  b.u32(0);  // length
  b.u16(4);  // version
  b.u32(0);  // abbreviations' offset
  b.u8(4);   // address size
  b.u8(1);
  b.text("gaugebench");
  b.u8(0x04);  // C++
  b.u32(kCodeStart);
  b.u32(kCodeSize);
  b.u8(2);
  b.text(kFunction);
  b.u32(kCodeStart);
  b.u32(kCodeSize);
  b.u8(0);  // end of the unit's children
  b.put32(0, static_cast<std::uint32_t>(b.data.size() - 4));
  return b.data;
}

}  // namespace

std::vector<std::uint8_t> host_program_image() {
  struct Section {
    std::string name;
    std::uint32_t rva, virtual_size, characteristics;
    std::vector<std::uint8_t> data;
  };
  constexpr std::uint32_t kDebug      = 0x42100040;  // initialised data, discardable, readable
  const std::vector<Section> sections = {
      {".text", kCodeStart - kImageBase, kCodeSize, 0x60000020, {}},
      {".debug_frame", 0x3000, 0x1000, kDebug, debug_frame()},
      {".debug_abbrev", 0x4000, 0x1000, kDebug, debug_abbrev()},
      {".debug_info", 0x5000, 0x1000, kDebug, debug_info()},
  };
  constexpr std::uint32_t kFileAlignment = 0x200;
  Bytes b;
  b.u16(0x5a4d);  // "MZ"
  b.data.resize(0x3c, 0);
  b.u32(0x40);    // the PE header's offset
  b.u32(0x4550);  // "PE\0\0"
  b.u16(0x14c);   // i386
  b.u16(static_cast<std::uint32_t>(sections.size()));
  b.u32(0);  // time stamp
  const std::size_t symbol_table = b.data.size();
  b.u32(0);  // the string table's offset (no symbols), set below
  b.u32(0);
  b.u16(0xe0);    // optional header size
  b.u16(0x0102);  // executable, 32-bit
  // The optional header.
  b.u16(0x10b);
  b.u8(2), b.u8(38);
  b.u32(0), b.u32(0), b.u32(0);  // code, data, bss sizes
  b.u32(0);                      // entry point
  b.u32(kCodeStart - kImageBase), b.u32(0);
  b.u32(kImageBase);
  b.u32(0x1000), b.u32(kFileAlignment);
  b.u16(4), b.u16(0), b.u16(0), b.u16(0), b.u16(4), b.u16(0);
  b.u32(0);
  b.u32(0x6000);  // image size
  b.u32(kFileAlignment);
  b.u32(0);            // checksum
  b.u16(2), b.u16(0);  // GUI subsystem, no DLL characteristics
  b.u32(0x100000), b.u32(0x1000), b.u32(0x100000), b.u32(0x1000);
  b.u32(0);
  b.u32(16);
  b.data.resize(b.data.size() + 16 * 8, 0);
  // Section headers; long names go to the string table.
  std::string strings;
  std::vector<std::size_t> raw_at;
  for (const Section& s : sections) {
    std::array<char, 8> name{};
    if (s.name.size() <= 8) {
      std::memcpy(name.data(), s.name.data(), s.name.size());
    } else {
      const std::string ref = "/" + std::to_string(4 + strings.size());
      std::memcpy(name.data(), ref.data(), ref.size());
      strings += s.name + '\0';
    }
    b.data.insert(b.data.end(), name.begin(), name.end());
    b.u32(s.virtual_size), b.u32(s.rva);
    b.u32(static_cast<std::uint32_t>(s.data.size()));
    raw_at.push_back(b.data.size());
    b.u32(0);  // raw data's offset, set below
    b.u32(0), b.u32(0), b.u16(0), b.u16(0);
    b.u32(s.characteristics);
  }
  b.pad(kFileAlignment);
  for (std::size_t k = 0; k < sections.size(); ++k) {
    if (sections[k].data.empty()) continue;
    b.put32(raw_at[k], static_cast<std::uint32_t>(b.data.size()));
    b.data.insert(b.data.end(), sections[k].data.begin(), sections[k].data.end());
    b.pad(kFileAlignment);
  }
  b.put32(symbol_table, static_cast<std::uint32_t>(b.data.size()));
  b.u32(static_cast<std::uint32_t>(4 + strings.size()));
  b.data.insert(b.data.end(), strings.begin(), strings.end());
  return b.data;
}

}  // namespace host
