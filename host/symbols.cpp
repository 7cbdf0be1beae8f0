// Opening the DWARF reader on first use, and the module's symbols through it.
#include "symbols.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <system_error>

#include "host.h"

namespace host {
namespace {

// Finds the shared library that parses DWARF, opens it once per process and has it build the
// DebugInfo that a Symbols object owns. Constructing a Symbols calls reader(), whose first call
// searches for the library and resolves its entry point. A failure there is kept as text and
// becomes a ModuleError only in the constructor.
constexpr const char* kReaderName = "libgaugedwarf.so";

bool g_loaded = false;

struct Reader {
  ReadDebugInfo read = nullptr;
  std::string problem;  // why it could not be opened
};

const Reader& reader() {
  // Runs once, even with concurrent first callers, and keeps a failure too: a library installed
  // later goes unnoticed until the program restarts.
  static const Reader opened = [] {
    Reader r;
    const std::filesystem::path file = dwarf_reader_file();
    if (file.empty()) {
      r.problem = fmt::format("{} is not installed beside the program", kReaderName);
      return r;
    }
    // RTLD_NOW makes unresolved symbols fail here, with a dlerror() text, rather than at a later
    // call. The handle is never closed, so the function pointer stays valid.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      r.problem = fmt::format("{}: cannot be opened: {}", file.string(), ::dlerror());
      return r;
    }
    g_loaded = true;
    r.read   = reinterpret_cast<ReadDebugInfo>(::dlsym(handle, kReadDebugInfoName));
    if (!r.read) r.problem = fmt::format("{}: has no {}", file.string(), kReadDebugInfoName);
    return r;
  }();
  return opened;
}

}  // namespace

bool kit_or_library_source(std::string_view path) {
  static constexpr std::string_view kNotAuthors[] = {
      "/framework/",           "/include/c++/", "/usr/lib/gcc/", "/usr/include/",
      "/usr/share/mingw-w64/", "-w64-mingw32/", "/bits/"};
  return std::any_of(std::begin(kNotAuthors), std::end(kNotAuthors),
                     [&](std::string_view part) { return path.find(part) != path.npos; });
}

std::filesystem::path dwarf_reader_file() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::filesystem::path> candidates;
  if (!ec) {
    candidates.push_back(self.parent_path() / kReaderName);
    // For /opt/kit/bin/host this is /opt/kit/lib/gaugekit.
    candidates.push_back(self.parent_path().parent_path() / "lib/gaugekit" / kReaderName);
  }
#ifdef GAUGE_DWARF_READER
  candidates.emplace_back(GAUGE_DWARF_READER);
#endif
  for (const auto& c : candidates) {
    // The first regular file wins; with `ec` passed, a path that cannot be examined counts as
    // absent instead of throwing.
    if (std::filesystem::is_regular_file(c, ec)) return c;
  }
  return {};
}

bool dwarf_reader_loaded() { return g_loaded; }

Symbols::Symbols(const std::filesystem::path& debug_file, std::span<const std::uint8_t> image)
    : file_(debug_file) {
  const Reader& r = reader();
  if (!r.read) {
    throw ModuleError(fmt::format("{}: not read: {}", debug_file.filename().string(), r.problem));
  }
  std::string error;
  info_.reset(r.read(debug_file.c_str(), image.data(), image.size(), &error));
  if (!info_) throw ModuleError(error);
}

Symbols::~Symbols() = default;

std::optional<SourcePlace> Symbols::place(std::uint32_t rva) const {
  auto all = places(rva);
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace host
