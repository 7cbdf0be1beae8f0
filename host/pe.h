// Reading 32-bit Windows DLL files: headers, sections, exports, relocations and resources.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The text as one printable line: control characters (a module's names may hold any byte)
// become \xNN. The one escaping of text for messages: the bench's parsers use it too, so it is
// inline here and needs nothing of the host.
inline std::string one_line(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kDigits[u >> 4];
      out += kDigits[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// The file is not a well-formed 32-bit Windows DLL; the message says what was expected, on one
// line (a section's name may hold any byte).
class PeError : public std::runtime_error {
 public:
  explicit PeError(std::string_view what) : std::runtime_error(one_line(what)) {}
};

// Section flags (characteristics): what a section holds and how it may be accessed.
inline constexpr std::uint32_t kSectionCode              = 0x00000020;
inline constexpr std::uint32_t kSectionInitializedData   = 0x00000040;
inline constexpr std::uint32_t kSectionUninitializedData = 0x00000080;
inline constexpr std::uint32_t kSectionDiscardable       = 0x02000000;
inline constexpr std::uint32_t kSectionExecute           = 0x20000000;
inline constexpr std::uint32_t kSectionRead              = 0x40000000;
inline constexpr std::uint32_t kSectionWrite             = 0x80000000;

struct PeSection {
  std::string name;
  std::uint32_t rva          = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_offset   = 0;
  std::uint32_t raw_size     = 0;
  std::uint32_t flags        = 0;
};

struct PeResource {
  std::uint32_t type = 0;  // 2 bitmap, 16 version
  std::uint32_t id   = 0;
  std::uint32_t lang = 0;
  std::vector<std::uint8_t> data;
};

struct PeFile {
  std::uint16_t machine              = 0;
  std::uint16_t characteristics      = 0;
  std::uint32_t timestamp            = 0;
  std::uint32_t image_base           = 0;
  std::uint32_t size_of_image        = 0;
  std::uint32_t size_of_headers      = 0;
  std::uint32_t entry_rva            = 0;
  std::uint16_t os_version[2]        = {};
  std::uint16_t subsystem_version[2] = {};
  std::uint16_t subsystem            = 0;
  std::vector<PeSection> sections;
  std::string export_name;                       // the module name in the export directory
  std::map<std::string, std::uint32_t> exports;  // by name, to an RVA
  std::vector<std::string> imported_dlls;
  std::vector<std::vector<std::string>> imported_functions;  // per DLL: names, or "#ordinal"
  std::vector<std::uint32_t> relocations;                    // RVAs of 32-bit absolute addresses
  bool has_relocation_table = false;
  std::vector<PeResource> resources;  // numerically named resources only
};

// Parses a DLL file; throws PeError on anything malformed.
PeFile parse_pe(std::span<const std::uint8_t> file);

// Lays the file out as the loader maps it: headers and sections at their RVAs, size_of_image
// bytes, zero-filled between.
std::vector<std::uint8_t> map_image(const PeFile& pe, std::span<const std::uint8_t> file);

// The version resource's fixed part and strings.
struct VersionInfo {
  std::uint32_t file_version_ms = 0, file_version_ls = 0;
  std::uint32_t product_version_ms = 0, product_version_ls = 0;
  std::uint32_t flags_mask = 0, flags = 0, os = 0, type = 0, subtype = 0;
  std::uint32_t date_ms = 0, date_ls = 0;
  std::string string_table;  // e.g. "040904b0"
  std::vector<std::pair<std::string, std::string>> strings;
  std::vector<std::uint32_t> translations;  // language << 16 | code page
};
VersionInfo parse_version_info(std::span<const std::uint8_t> data);

}  // namespace host
