// Checking a module file as a file (checker.h): its exports, imports, relocations and
// resources, and constructor tables that no code refers to.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "check/checker.h"
#include "core/bench.h"

namespace bench {

// False when the module cannot be loaded at all.
bool Checker::check_file() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    error("", "file", "cannot be read; expected a gauge module file");
    return false;
  }
  bytes_.assign(std::istreambuf_iterator<char>(in), {});
  try {
    pe_ = host::parse_pe(bytes_);
  } catch (const host::PeError& e) {
    error("", "file", fmt::format("is not a 32-bit Windows DLL: {}", e.what()));
    return false;
  }
  // Collected rather than returned at once, so a module that cannot load still gets the rest of
  // its file findings. A missing required export or an imported DLL clears it; the other errors
  // below do not.
  bool loadable = true;
  for (const char* name : {"Linkage", "ImportTable"}) {
    if (!pe_.exports.count(name)) {
      error("", "exports",
            fmt::format("no export named {}; expected exactly Linkage and ImportTable", name));
      loadable = false;
    }
  }
  for (const auto& [name, rva] : pe_.exports) {
    if (name != "Linkage" && name != "ImportTable") {
      warning("", "exports",
              fmt::format("exports {}; expected only Linkage and ImportTable", name));
    }
  }
  for (std::size_t k = 0; k < pe_.imported_dlls.size(); ++k) {
    const auto& names = pe_.imported_functions.at(k);
    error("", "imports",
          fmt::format("imports {}{}; expected a module that imports nothing (the simulator "
                      "offers its services through ImportTable; the bench serves no DLL)",
                      host::one_line(pe_.imported_dlls[k]),
                      names.empty() ? ""
                                    : fmt::format(" ({})", host::one_line(fmt::format(
                                                               "{}", fmt::join(names, ", "))))));
    loadable = false;
  }
  if (!pe_.has_relocation_table) {
    error("", "relocations",
          "no base relocation table; expected one, so the module loads at any address");
  }
  // The two checks that follow read relocations_, so it is filled first. As a set it drops
  // duplicates and keeps the addresses in ascending order.
  for (std::uint32_t rva : pe_.relocations) relocations_.insert(rva);
  check_constructor_tables();
  check_relocated_addresses();
  for (const auto& s : pe_.sections) {
    if ((s.flags & host::kSectionWrite) && (s.flags & host::kSectionExecute)) {
      warning("", fmt::format("section {}", host::one_line(s.name)),
              "is both writable and executable; expected code read-only and data not "
              "executable (virus scanners score such a module as packed)");
    }
  }

  bool version = false;
  for (const auto& r : pe_.resources) {
    if (r.type == 16) {
      // Set before parsing, so a version resource that is present but unreadable is not also
      // reported as missing.
      version = true;
      try {
        host::parse_version_info(r.data);
      } catch (const host::PeError& e) {
        error("", "version resource", fmt::format("is unreadable: {}", e.what()));
      }
    }
    if (r.type != 2) continue;
    const std::string record = fmt::format("bitmap {}", hex(r.id));
    // A bitmap that cannot be parsed becomes a finding and the loop goes on. The language test
    // stands outside the try, so it applies to such a bitmap too.
    try {
      host::Bitmap b = host::parse_dib(r.data);
      if (!b.bottom_up) warning("", record, "is stored top-down; expected rows bottom-up");
      if (b.palette.size() != 256) {
        warning("", record,
                fmt::format("has a palette of {} entries; expected 256", b.palette.size()));
      }
    } catch (const std::exception& e) {
      error("", record,
            fmt::format("is in a format the panel system does not draw: it {}", e.what()));
    }
    if (r.lang != 0x0409) {
      warning("", record, fmt::format("has language {}; expected 0x409", hex(r.lang)));
    }
  }
  if (!version) {
    error("", "version resource", "missing; expected a version resource (type 16, id 1)");
  }
  return loadable;
}

// A constructor or destructor table that no code refers to: no relocated address outside the
// table leads into it, so no start routine walks it and the module's global objects are never
// constructed.
void Checker::check_constructor_tables() {
  // The mapped image has sections at their RVAs, so a relocation's RVA indexes it directly;
  // offsets into bytes_ can differ.
  const std::vector<std::uint8_t> image = host::map_image(pe_, bytes_);
  for (const auto& s : pe_.sections) {
    if (!s.name.starts_with(".ctors") && !s.name.starts_with(".dtors") &&
        !s.name.starts_with(".init_array") && !s.name.starts_with(".fini_array")) {
      continue;
    }
    // The raw size may include padding and the virtual size may go beyond what is stored, so the
    // smaller one bounds the entries: 0x18 virtual with 0x200 raw counts as 0x18.
    const std::uint32_t size = std::min(s.virtual_size, s.raw_size);
    if (size == 0) continue;
    const bool referred = std::any_of(relocations_.begin(), relocations_.end(), [&](auto rva) {
      if (rva >= s.rva && rva < s.rva + size) return false;  // the table's own entries
      if (std::uint64_t{rva} + 4 > image.size()) return false;
      // Reads a little-endian address and makes it an RVA: bytes 00 30 00 10 with an image base of
      // 0x10000000 give 0x10003000, then 0x3000. The top byte is widened first because shifting it
      // as an int could reach the sign bit.
      const std::uint32_t to = (image[rva] | image[rva + 1] << 8 | image[rva + 2] << 16 |
                                std::uint32_t{image[rva + 3]} << 24) -
                               pe_.image_base;
      // The address just past the table counts as a reference too, since code that walks a table
      // may hold its end.
      return to >= s.rva && to <= s.rva + size;
    });
    if (!referred) {
      error("", "section " + s.name,
            fmt::format("holds {} bytes of constructor or destructor entries that no code "
                        "refers to, so they never run; expected a start routine that calls "
                        "them (gauge_module() links one)",
                        size));
    }
  }
}

// A relocated address that leads outside the image: a pointer slot that no loader fills, as a
// call through an import table that the link left out reads. The module faults where it is used.
void Checker::check_relocated_addresses() {
  const std::vector<std::uint8_t> image = host::map_image(pe_, bytes_);
  // Held in 64 bits because base plus size can pass the 32-bit limit, and a wrapped end would make
  // good addresses look outside.
  const std::uint64_t end               = std::uint64_t{pe_.image_base} + pe_.size_of_image;
  int reported                          = 0;
  for (std::uint32_t rva : relocations_) {
    if (std::uint64_t{rva} + 4 > image.size()) continue;
    const std::uint32_t to = image[rva] | image[rva + 1] << 8 | image[rva + 2] << 16 |
                             std::uint32_t{image[rva + 3]} << 24;
    // Compares absolute addresses, not RVAs, because the stored value assumes loading at
    // image_base. An address just past the last byte is accepted, as an end pointer may hold it.
    if (to >= pe_.image_base && to <= end) continue;
    // Found for the message alone. The larger size is used so that a slot in stored padding or in
    // a zero-filled tail still gets its section's name; a slot in no section leaves this null.
    const host::PeSection* in = nullptr;
    for (const auto& s : pe_.sections) {
      if (rva >= s.rva && rva < s.rva + std::max(s.virtual_size, s.raw_size)) in = &s;
    }
    // Counts bad addresses alone, so eight findings are written and the ninth ends the scan; the
    // set's order makes them the eight lowest RVAs.
    if (++reported > 8) break;  // a few name the fault; more would repeat it
    error("", "relocations",
          fmt::format("the address at RVA {:#x}{} leads to {}, outside the image: a pointer "
                      "slot that no loader fills (a call of a function the module would "
                      "import reads one); expected every address inside the module",
                      rva, in ? fmt::format(" (section {})", host::one_line(in->name)) : "",
                      hex(to)));
  }
}

}  // namespace bench
