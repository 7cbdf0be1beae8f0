// gaugepack: folds a freshly linked gauge module into one section.
//
// The linker lays the module out (framework/gauge.ld) with its code, data, export directory,
// resources and base relocations one after another from the first page, but gives each its own
// section, and every section's file data is padded to the 512-byte file alignment. gaugepack
// rewrites the section table as one section over the same addresses, so nothing moves in
// memory: the data directories, the relocations and every address in the records stay as the
// linker wrote them. The file keeps a 512-byte file alignment and a 4096-byte section
// alignment, the layout every loader of the era accepts, and loses the padding between
// sections. BaseOfCode and SizeOfCode keep naming the code alone.
//
//   gaugepack MODULE.gau        rewrites the file in place
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t o) {
  if (o + 4 > b.size()) throw Error("file ends inside its headers");
  return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | static_cast<std::uint32_t>(b[o + 3]) << 24;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t o) {
  if (o + 2 > b.size()) throw Error("file ends inside its headers");
  return static_cast<std::uint16_t>(b[o] | b[o + 1] << 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t o, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[o + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void put16(std::vector<std::uint8_t>& b, std::size_t o, std::uint16_t v) {
  b[o]     = static_cast<std::uint8_t>(v);
  b[o + 1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint32_t round_up(std::uint32_t v, std::uint32_t to) { return (v + to - 1) / to * to; }

struct Section {
  std::string name;
  std::uint32_t rva, virtual_size, raw_size, raw_offset;
};

// The checksum the loader of a driver would check: 16-bit one's-complement sum of the file
// with the checksum field taken as 0, plus the file length.
std::uint32_t pe_checksum(const std::vector<std::uint8_t>& b, std::size_t checksum_at) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    std::uint32_t word = b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0);
    if (i == checksum_at || i == checksum_at + 2) word = 0;
    sum += word;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint32_t>(sum + b.size());
}

std::vector<std::uint8_t> pack(const std::vector<std::uint8_t>& in) {
  if (in.size() < 64 || in[0] != 'M' || in[1] != 'Z') throw Error("no MZ header");
  const std::uint32_t nt = u32(in, 0x3c);
  if (u32(in, nt) != 0x4550) throw Error("no PE signature");
  const std::size_t coff             = nt + 4;
  const std::uint16_t section_count  = u16(in, coff + 2);
  const std::uint16_t optional_size  = u16(in, coff + 16);
  const std::size_t opt              = coff + 20;
  const std::size_t table            = opt + optional_size;
  const std::uint32_t section_align  = u32(in, opt + 32);
  const std::uint32_t file_align     = u32(in, opt + 36);
  const std::uint32_t directory_size = u32(in, opt + 92);
  if (u16(in, opt) != 0x10b) throw Error("not a 32-bit (PE32) image");
  if (u32(in, coff + 8) != 0) throw Error("has a symbol table; expected a stripped module");
  if (file_align != 512 || section_align != 4096) {
    throw Error("file and section alignment are " + std::to_string(file_align) + " and " +
                std::to_string(section_align) + "; expected 512 and 4096");
  }
  if (section_count == 0) throw Error("has no sections");
  if (section_count == 1) return in;  // packed already
  if (table + 40 > 512) throw Error("headers do not fit in 512 bytes");

  std::vector<Section> sections;
  for (std::uint16_t i = 0; i < section_count; ++i) {
    const std::size_t s = table + 40u * i;
    Section sec{std::string(reinterpret_cast<const char*>(&in.at(s)), 8), u32(in, s + 12),
                u32(in, s + 8), u32(in, s + 16), u32(in, s + 20)};
    sec.name.resize(sec.name.find('\0') == std::string::npos ? 8 : sec.name.find('\0'));
    if (static_cast<std::uint64_t>(sec.raw_offset) + sec.raw_size > in.size()) {
      throw Error("section " + sec.name + "'s data runs past the end of the file");
    }
    if (!sections.empty()) {
      const Section& prev = sections.back();
      if (sec.rva < prev.rva + prev.virtual_size || sec.rva - (prev.rva + prev.virtual_size) > 64) {
        throw Error("section " + sec.name +
                    " does not follow the previous one in memory; link with gauge.ld");
      }
    }
    sections.push_back(sec);
  }
  const std::uint32_t start = sections.front().rva;
  const std::uint32_t end   = sections.back().rva + sections.back().virtual_size;
  if (start != section_align) throw Error("first section does not start at the first page");

  // Every data directory must lie inside the one section.
  for (std::uint32_t d = 0; d < directory_size && d < 16; ++d) {
    const std::uint32_t rva = u32(in, opt + 96 + 8 * d), size = u32(in, opt + 100 + 8 * d);
    if (rva == 0 && size == 0) continue;
    if (rva < start || static_cast<std::uint64_t>(rva) + size > end) {
      throw Error("data directory " + std::to_string(d) + " lies outside the sections");
    }
  }

  // Trailing uninitialised data (the runtime's heap) takes no room in the file: the loader
  // fills the rest of the section's memory with zeros.
  std::uint32_t initialised_end = start;
  for (const Section& sec : sections) {
    if (sec.raw_size != 0) {
      initialised_end =
          std::max(initialised_end, sec.rva + std::min(sec.raw_size, sec.virtual_size));
    }
  }
  const std::uint32_t virtual_size = end - start;
  const std::uint32_t raw_size     = round_up(initialised_end - start, file_align);
  std::vector<std::uint8_t> out(512 + raw_size, 0);
  std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(table), out.begin());
  for (const Section& sec : sections) {
    const std::uint32_t n = std::min(sec.raw_size, sec.virtual_size);
    std::copy_n(in.begin() + sec.raw_offset, n, out.begin() + 512 + (sec.rva - start));
  }

  std::uint32_t code_size = 0, data_size = 0, bss_size = 0, data_base = start;
  for (const Section& sec : sections) {
    if (sec.name == ".text") {
      code_size = sec.virtual_size;
    } else if (sec.raw_size == 0) {
      bss_size += sec.virtual_size;
    } else {
      if (data_size == 0) data_base = sec.rva;
      data_size += sec.virtual_size;
    }
  }
  put16(out, coff + 2, 1);
  put32(out, opt + 4, code_size);                      // SizeOfCode: the code alone
  put32(out, opt + 8, data_size);                      // SizeOfInitializedData
  put32(out, opt + 12, bss_size);                      // SizeOfUninitializedData
  put32(out, opt + 20, start);                         // BaseOfCode
  put32(out, opt + 24, data_base);                     // BaseOfData
  put32(out, opt + 56, round_up(end, section_align));  // SizeOfImage
  put32(out, opt + 60, 512);                           // SizeOfHeaders

  const char name[8] = {'.', 't', 'e', 'x', 't', 0, 0, 0};
  std::copy(name, name + 8, out.begin() + static_cast<std::ptrdiff_t>(table));
  put32(out, table + 8, virtual_size);
  put32(out, table + 12, start);
  put32(out, table + 16, raw_size);
  put32(out, table + 20, 512);
  // Code, initialised data; executable, readable, writable: the host writes into the records.
  put32(out, table + 36, 0xE0000060);
  put32(out, opt + 64, pe_checksum(out, opt + 64));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gaugepack MODULE.gau\n");
    return 2;
  }
  const std::string path = argv[1];
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot be read");
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    in.close();
    std::vector<std::uint8_t> packed = pack(bytes);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(packed.data()),
              static_cast<std::streamsize>(packed.size()));
    if (!out) throw Error("cannot be written");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gaugepack: %s: %s\n", path.c_str(), e.what());
    return 1;
  }
  return 0;
}
