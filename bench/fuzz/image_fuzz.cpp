// Loads a real module, then changes its image in memory before the bench drives it (see
// drive.h): the input picks the module and a list of writes into its records (the Linkage and
// its gauge list, gauge headers, elements and their children lists, calibration tables and
// click-area lists), each a raw word, a pointer to another record, a word of another record (so
// a routine or callback turns up where another was), a small number or zero. So
// the fuzzer reaches the record walker and the element tree, not only the file reader.
//
// The records are found once, at start, by placing every gauge of every module in
// GAUGE_MODULE_DIRS (colon-separated) and noting what the host read; a fresh host maps the
// module at the same base, so their addresses hold on every run.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/drive.h"

namespace {

struct Record {
  std::uint32_t address;
  std::uint32_t size;
};

struct Known {
  std::filesystem::path file;
  std::vector<std::uint8_t> bytes;
  std::vector<Record> records;
};

std::vector<Known> known;

void note_records(host::Simulator& sim, host::Module& m, std::vector<Record>& out) {
  out.push_back({m.linkage_address(), 24 + 4 * static_cast<std::uint32_t>(m.gauges().size() + 1)});
  out.push_back({m.import_table_address(), sizeof(GAUGESIMPORT)});
  for (auto& g : m.gauges()) {
    std::uint32_t header_size =
        g.version() == GAUGE_HEADER_VERSION_700 ? sizeof(GAUGEHDR_V700) : sizeof(GAUGEHDR);
    out.push_back({g.header_address(), header_size});
    out.push_back({g.header().element_list, 4});
    try {
      g.place();
    } catch (const host::ModuleError&) {
      continue;
    }
    for (const auto& e : g.elements()) {
      auto h          = sim.read<ELEMENT_HEADER>(e.address);
      const auto size = static_cast<std::uint32_t>(host::element_record_size(e.type, g.version()));
      out.push_back({e.address, size});
      if (h.children) out.push_back({h.children, 4 * 8});
      if (h.failure_list) out.push_back({h.failure_list, 3 * sizeof(FAILURE_RECORD)});
      if (e.type == ELEMENT_TYPE_NEEDLE) {
        auto n = sim.read<ELEMENT_NEEDLE>(e.address);
        if (n.nonlinearity_table)
          out.push_back({n.nonlinearity_table,
                         n.nonlinearity_count * static_cast<std::uint32_t>(sizeof(NONLINEARITY))});
      }
    }
    for (auto list : g.mouse_lists()) {
      auto n = static_cast<std::uint32_t>(g.read_mouse_list(list).size());
      out.push_back({list, n * static_cast<std::uint32_t>(sizeof(MOUSERECT))});
    }
  }
  std::erase_if(out,
                [&](const Record& r) { return r.size == 0 || !m.contains(r.address, r.size); });
}

void find_modules() {
  const char* dirs = std::getenv("GAUGE_MODULE_DIRS");
  std::stringstream list(dirs ? dirs : "");
  std::set<std::filesystem::path> files;
  for (std::string dir; std::getline(list, dir, ':');) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().extension() == ".gau") files.insert(e.path());
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    Known k{std::filesystem::weakly_canonical(file), {std::istreambuf_iterator<char>(in), {}}, {}};
    host::Simulator sim;
    try {
      note_records(sim, sim.load(k.file, k.bytes), k.records);
    } catch (const host::ModuleError&) {
      continue;
    }
    if (!k.records.empty()) known.push_back(std::move(k));
  }
  if (known.empty()) {
    std::fprintf(stderr, "image_fuzz: no loadable module in GAUGE_MODULE_DIRS (\"%s\")\n",
                 dirs ? dirs : "");
    std::exit(2);
  }
}

// Reads the input a byte or a word at a time; zero once it runs out.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t u8() { return size ? (--size, *data++) : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(u8()) << (8 * k);
    return v;
  }
};

// Writes into the module's records as the input says: each write the record, the word in it,
// what to write.
void change(host::Simulator& sim, host::Module& m, const Known& k, Input in) {
  while (in.size >= 3) {
    const Record& r    = k.records[in.u8() % k.records.size()];
    std::uint32_t at   = r.address + 4 * (in.u8() % std::max<std::uint32_t>(1, r.size / 4));
    std::uint8_t kind  = in.u8();
    std::uint32_t word = 0;
    switch (kind % 7) {
      case 0:  // a raw word
        word = in.u32();
        break;
      case 1: {  // a pointer into another record
        const Record& to = k.records[in.u8() % k.records.size()];
        word             = to.address + (in.u8() % std::max<std::uint32_t>(1, to.size));
        break;
      }
      case 2:  // a small number, either sign
        word = static_cast<std::uint32_t>(static_cast<std::int8_t>(in.u8()));
        break;
      case 3:  // zero
        break;
      case 4:  // all ones
        word = 0xffffffffu;
        break;
      case 6: {  // a word of another record: a routine, a callback, a list, a count
        const Record& from = k.records[in.u8() % k.records.size()];
        word               = sim.read<std::uint32_t>(from.address +
                                       4 * (in.u8() % std::max<std::uint32_t>(1, from.size / 4)));
        break;
      }
      case 5:  // the word as it was, off by a little
        word = sim.read<std::uint32_t>(at) +
               static_cast<std::uint32_t>(static_cast<std::int8_t>(in.u8()));
        break;
    }
    if (m.contains(at, 4)) sim.write(at, word);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  find_modules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  const Known& k = known[in.u8() % known.size()];
  // Each step loads the module and changes it the same way; check reads files, not a module
  // changed in memory, so it is left out.
  fuzz::drive(
      [&](host::Simulator& sim) -> host::Module& {
        host::Module& m = sim.load(k.file, k.bytes);
        change(sim, m, k, in);
        return m;
      },
      std::nullopt);
  return 0;
}
