// Modules: reading a module file into the address space, its entry points, its gauge list and
// its bitmaps, and unloading it.
#include <fmt/ranges.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>

#include "gauge_log.h"
#include "impl.h"
#include "pe.h"
#include "sanitizer.h"
#include "symbols.h"

namespace host {
namespace {

constexpr std::uint32_t kResourceBitmap = 2;

constexpr std::uint32_t page_round(std::uint64_t n) {
  return static_cast<std::uint32_t>((n + 0xfff) & ~std::uint64_t{0xfff});
}

// The memory modules are loaded into: the host's own, mapped into the emulator while a module
// is loaded, and kept when it goes for the next module of that size, up to a bound. A checker
// or a fuzzer loads modules by the thousand: memory new from the system costs a page fault for
// each 4 KB the image is written into, and a system call to give back; kept memory does not.
// The emulator unmaps it with the module, so nothing of one module is seen by the next but the
// bytes that module is loaded with.
class ModuleMemory {
 public:
  // `size` bytes (a multiple of 4 KB) that hold the first `written` bytes of `image`, then zeros.
  std::uint8_t* take(std::uint32_t size, const std::uint8_t* image, std::size_t written) {
    std::uint8_t* memory = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (auto it = kept_.find(size); it != kept_.end()) {
        memory = it->second;
        kept_.erase(it);
        kept_bytes_ -= size;
      }
    }
    if (memory) {
      std::memset(memory + written, 0, size - written);
    } else {
      void* fresh =
          ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (fresh == MAP_FAILED) throw std::bad_alloc();
      memory = static_cast<std::uint8_t*>(fresh);  // zeros
    }
    std::memcpy(memory, image, written);
    return memory;
  }
  void give_back(std::uint8_t* memory, std::uint32_t size) {
    {
      std::lock_guard lock(mutex_);
      if (kept_bytes_ + size <= kMaxKept) {
        kept_.emplace(size, memory);
        kept_bytes_ += size;
        return;
      }
    }
    ::munmap(memory, size);
  }

 private:
  static constexpr std::uint64_t kMaxKept = std::uint64_t{64} << 20;
  std::mutex mutex_;
  std::multimap<std::uint32_t, std::uint8_t*> kept_;  // by size
  std::uint64_t kept_bytes_ = 0;
};

// Never destroyed: what is kept at exit goes with the process.
ModuleMemory& module_memory() {
  static ModuleMemory* const memory = new ModuleMemory;
  return *memory;
}

}  // namespace

Module& Simulator::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  if (!in || !std::filesystem::is_regular_file(file, ec))
    throw ModuleError(fmt::format("{}: cannot read the file", file.string()));
  // Read no more than a module can be: one byte past the bound is enough to reject it.
  std::uint64_t size =
      std::min<std::uint64_t>(std::filesystem::file_size(file, ec), kMaxModuleFileSize);
  std::vector<std::uint8_t> bytes(ec ? kMaxModuleFileSize + 1 : size + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return load(file, std::move(bytes));
}

Module& Simulator::load(const std::filesystem::path& file, std::vector<std::uint8_t> bytes) {
  if (bytes.size() > kMaxModuleFileSize) {
    throw ModuleError(
        fmt::format("{}: file size is over {} bytes; expected a gauge module of at "
                    "most that",
                    file.string(), kMaxModuleFileSize));
  }
  std::size_t slot = 0;
  for (;; ++slot) {
    bool used = false;
    for (auto& m : impl_->modules) used |= m->base_ == kModuleBase + slot * kModuleSpan;
    used |=
        impl_->shadowed(kModuleBase + static_cast<std::uint32_t>(slot) * kModuleSpan, kModuleSpan);
    if (!used) break;
  }
  if (slot >= 64) throw ModuleError("too many modules loaded");
  auto module      = std::make_unique<Module>(*this, file);
  Module& m        = *module;
  std::string name = file.filename().string();
  m.bytes_         = std::move(bytes);
  PeFile pe;
  std::vector<std::uint8_t> image;
  try {
    pe    = parse_pe(m.bytes_);
    image = map_image(pe, m.bytes_);
  } catch (const PeError& e) {
    throw ModuleError(fmt::format("{}: not a gauge module: {}", file.string(), e.what()));
  }
  if (!pe.imported_dlls.empty()) {
    const auto& names = pe.imported_functions.front();
    throw ModuleError(fmt::format(
        "{}: imports {}{}; this host offers no DLLs, expected a module that imports nothing",
        file.string(), one_line(pe.imported_dlls.front()),
        names.empty() ? "" : one_line(fmt::format(" ({})", fmt::join(names, ", ")))));
  }
  m.base_       = kModuleBase + static_cast<std::uint32_t>(slot) * kModuleSpan;
  m.image_size_ = page_round(pe.size_of_image);
  if (m.image_size_ > kModuleSpan)
    throw ModuleError(fmt::format("{}: image too large", file.string()));
  std::uint32_t delta = m.base_ - pe.image_base;
  if (delta != 0 && !pe.has_relocation_table) {
    throw ModuleError(
        fmt::format("{}: has no relocation table; expected a relocatable module", file.string()));
  }
  for (std::uint32_t rva : pe.relocations) {
    if (rva + 4ull > image.size()) {
      throw ModuleError(
          fmt::format("{}: relocation at RVA {:#x} lies outside the image", file.string(), rva));
    }
    std::uint32_t v;
    std::memcpy(&v, &image[rva], 4);
    v += delta;
    std::memcpy(&image[rva], &v, 4);
  }
  // Each place in the module's initialised writable data where `tag` starts, in order, until
  // `found` returns false.
  auto find_tagged = [&](std::string_view tag, auto&& found) {
    for (const auto& s : pe.sections) {
      if (!(s.flags & kSectionWrite) || !(s.flags & kSectionInitializedData)) continue;
      const auto from =
          image.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(s.rva, image.size()));
      const auto to =
          image.begin() +
          static_cast<std::ptrdiff_t>(std::min<std::size_t>(
              s.rva + std::uint64_t{std::min(s.virtual_size, s.raw_size)}, image.size()));
      for (auto at = from; (at = std::search(at, to, tag.begin(), tag.end())) != to;
           at += static_cast<std::ptrdiff_t>(tag.size())) {
        if (!found(static_cast<std::size_t>(at - image.begin()),
                   static_cast<std::size_t>(to - image.begin())))
          return;
      }
    }
  };
  // gauge_log's buffer, by its tag.
  find_tagged(std::string_view(gauge::log::kTag, gauge::log::kTagSize),
              [&](std::size_t at, std::size_t) {
                if (at + sizeof(gauge::log::Buffer) > image.size()) return true;
                m.log_buffer_ = m.base_ + static_cast<std::uint32_t>(at);
                return false;
              });
  // The sanitizers' records (sanitizer.h), by theirs.
  find_tagged(std::string_view(gauge::sanitizer::kTag, gauge::sanitizer::kTagSize),
              [&](std::size_t at, std::size_t end) {
                if (at + gauge::sanitizer::kRecordSize > end) return false;
                std::uint32_t fields[2];  // kind, note
                std::memcpy(fields, &image[at + gauge::sanitizer::kTagSize], sizeof fields);
                m.sanitizers_ |= fields[0];
                m.sanitizer_note_ = fields[1];
                return true;
              });
  image.resize(m.image_size_, 0);
  // Only the headers, the sections' data and the relocated words are copied, not the zeros of
  // uninitialised data (a gauge's heap among them).
  std::size_t written = pe.size_of_headers;
  for (const auto& s : pe.sections) {
    written = std::max<std::size_t>(
        written,
        std::uint64_t{s.rva} + std::min(s.raw_size, s.virtual_size ? s.virtual_size : s.raw_size));
  }
  for (std::uint32_t rva : pe.relocations) written = std::max<std::size_t>(written, rva + 4ull);
  std::uint8_t* memory =
      module_memory().take(m.image_size_, image.data(), std::min(written, image.size()));
  if (const uc_err err = uc_mem_map_ptr(impl_->uc, m.base_, m.image_size_, UC_PROT_ALL, memory);
      err != UC_ERR_OK) {
    module_memory().give_back(memory, m.image_size_);
    impl_->check(err, "map module");
  }
  impl_->module_memory[m.base_] = memory;

  for (const auto& r : pe.resources) {
    if (r.type != kResourceBitmap) continue;
    try {
      Bitmap b         = parse_dib(r.data);
      b.id             = r.id;
      m.bitmaps_[r.id] = std::move(b);
    } catch (const std::exception& e) {
      m.bad_bitmaps_[r.id] = e.what();
    }
  }

  auto export_of = [&](const char* what) {
    auto it = pe.exports.find(what);
    if (it == pe.exports.end()) {
      throw ModuleError(
          fmt::format("{}: exports no {}; expected a gauge module", file.string(), what));
    }
    return m.base_ + it->second;
  };
  m.linkage_      = export_of("Linkage");
  m.import_table_ = export_of("ImportTable");
  if (!m.contains(m.import_table_, sizeof(GAUGESIMPORT)) || !m.contains(m.linkage_, 28)) {
    throw ModuleError(
        fmt::format("{}: Linkage or ImportTable lies outside the image", file.string()));
  }
  auto import_table = read<GAUGESIMPORT>(m.import_table_);
  if (import_table.import_id != GAUGE_IMPORT_ID_PANELS) {
    throw ModuleError(fmt::format("{}: ImportTable's first entry is {:#x}; expected {:#x}",
                                  file.string(), import_table.import_id, GAUGE_IMPORT_ID_PANELS));
  }

  if (auto heap = pe.exports.find("gauge_heap_in_use"); heap != pe.exports.end())
    m.heap_in_use_ = m.base_ + heap->second;
  impl_->modules.push_back(std::move(module));
  impl_->forget_modules();
  try {
    if (m.sanitizers_) impl_->sanitize(m);
    if (pe.entry_rva) {
      m.entry_ = m.base_ + pe.entry_rva;
      impl_->call(m.entry_, {m.base_, kProcessAttach, 0}, name + ": DllMain");
    }
    write<std::uint32_t>(m.import_table_ + offsetof(GAUGESIMPORT, panels), kPanelsBase);
    auto init = read<std::uint32_t>(m.linkage_ + 4);
    if (init) {
      if (!m.contains(init, 1))
        throw ModuleError(
            fmt::format("{}: module_init {} lies outside the image", name, hex(init)));
      impl_->call(init, {}, name + ": module_init");
    }
    for (std::size_t k = 0;; ++k) {
      if (k >= kMaxGauges) {
        throw ModuleError(fmt::format("{}: Linkage lists more than {} gauges without a null end",
                                      name, kMaxGauges));
      }
      std::uint32_t at = m.linkage_ + 24 + 4 * static_cast<std::uint32_t>(k);
      if (!m.contains(at, 4))
        throw ModuleError(fmt::format("{}: Linkage's gauge list runs out of the image", name));
      auto header = read<std::uint32_t>(at);
      if (header == 0) break;
      if (!m.contains(header, sizeof(GAUGEHDR))) {
        throw ModuleError(
            fmt::format("{}: gauge header {} at {} lies outside the image", name, k, hex(header)));
      }
      m.gauges_.emplace_back(m, header);
      auto v = m.gauges_.back().version();
      if (v != GAUGE_HEADER_VERSION_610 && v != GAUGE_HEADER_VERSION_700) {
        throw ModuleError(
            fmt::format("{}: gauge header {} has version {}; expected 610 or 700", name, k, v));
      }
      if (v == GAUGE_HEADER_VERSION_700 && !m.contains(header, sizeof(GAUGEHDR_V700))) {
        throw ModuleError(fmt::format("{}: version-700 header {} runs out of the image", name, k));
      }
      m.gauges_.back().name();  // checks the name is readable
    }
  } catch (...) {
    impl_->modules.pop_back();
    impl_->forget_modules();
    throw;
  }
  return m;
}

void Simulator::unload(Module& module) {
  if (module.unloaded_) return;
  module.unloaded_ = true;
  for (auto& g : module.gauges_) {
    if (g.installed()) g.kill();
  }
  const std::string name = module.file_.filename().string();
  if (const auto deinit = read<std::uint32_t>(module.linkage_ + 8)) {
    if (!module.contains(deinit, 1))
      throw ModuleError(
          fmt::format("{}: module_deinit {} lies outside the image", name, hex(deinit)));
    impl_->call(deinit, {}, name + ": module_deinit");
  }
  // As the system unloads a DLL: the entry point hears of it last. The kit's runtime destroys the
  // module's static objects here.
  if (module.entry_) {
    impl_->call(module.entry_, {module.base_, kProcessDetach, 0}, name + ": DllMain (detach)");
  }
  // What a sanitized module still has allocated now is leaked.
  if (module.sanitizers_) {
    if (auto leaks = impl_->leaks(module))
      throw ModuleFault(name + ": " + leaks->first, std::move(leaks->second));
  }
}

Module::Module(Simulator& sim, std::filesystem::path file) : sim_(&sim), file_(std::move(file)) {}

// The module's memory goes, and the code translated from it, which a module loaded there later
// must not run.
Module::~Module() {
  if (base_ == 0 || !sim_->impl_) return;
  auto& impl = *sim_->impl_;
  uc_ctl_remove_cache(impl.uc, base_, std::uint64_t{base_} + image_size_);
  uc_mem_unmap(impl.uc, base_, image_size_);
  if (sanitizers_) impl.unsanitize(base_);
  if (auto it = impl.module_memory.find(base_); it != impl.module_memory.end()) {
    module_memory().give_back(it->second, image_size_);
    impl.module_memory.erase(it);
  }
}

std::string no_gauge_named(const std::string& file, const std::string& name,
                           const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "\"" : ", \"") + n + "\"";
  return fmt::format("{}: no gauge named \"{}\"; the module has {}", file, name,
                     list.empty() ? "no gauges" : list);
}

Gauge& Module::gauge(const std::string& name) {
  std::vector<std::string> names;
  for (auto& g : gauges_) {
    if (g.name() == name) return g;
    names.push_back(g.name());
  }
  throw ModuleError(no_gauge_named(file_.filename().string(), name, names));
}

const Bitmap& Module::bitmap(std::uint32_t id) const {
  if (auto it = bitmaps_.find(id); it != bitmaps_.end()) return it->second;
  if (auto it = bad_bitmaps_.find(id); it != bad_bitmaps_.end()) {
    throw ModuleError(fmt::format("{}: bitmap {:#x} is unreadable: it {}",
                                  file_.filename().string(), id, it->second));
  }
  throw ModuleError(fmt::format("{}: has no bitmap resource {:#x}", file_.filename().string(), id));
}

std::vector<std::uint32_t> Module::bitmap_ids() const {
  std::vector<std::uint32_t> ids;
  for (auto& [id, b] : bitmaps_) ids.push_back(id);
  for (auto& [id, e] : bad_bitmaps_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::uint32_t> Module::next_bitmap_id(std::uint32_t after) const {
  for (std::uint32_t id = after + 1; id <= after + kMaxIconImages; ++id) {
    if (bitmaps_.count(id) || bad_bitmaps_.count(id)) return id;
  }
  return std::nullopt;
}

const Symbols* Module::symbols() const {
  if (!symbols_problem_) {
    symbols_problem_.emplace();
    std::filesystem::path debug = file_;
    debug += ".debug";
    std::error_code ec;
    if (std::filesystem::exists(debug, ec)) {
      // Reading the DWARF is slow; loads of the same file (each placement's own, the monkey's
      // replays) share what was read while the .debug file stays as it was.
      struct Read {
        std::filesystem::path debug;
        std::filesystem::file_time_type time;
        std::vector<std::uint8_t> module;
        std::shared_ptr<const Symbols> symbols;
      };
      static std::mutex guard;
      static std::vector<Read> read;
      const auto time = std::filesystem::last_write_time(debug, ec);
      std::lock_guard lock(guard);
      for (const auto& r : read) {
        if (r.debug == debug && r.time == time && r.module == bytes_) symbols_ = r.symbols;
      }
      if (!symbols_) {
        try {
          symbols_ = std::make_shared<const Symbols>(debug, map_image(parse_pe(bytes_), bytes_));
          if (read.size() >= 16) read.erase(read.begin());
          read.push_back({debug, time, bytes_, symbols_});
        } catch (const std::exception& e) {
          *symbols_problem_ = e.what();
        }
      }
    }
  }
  return symbols_.get();
}

const std::string& Module::symbols_problem() const {
  symbols();
  return *symbols_problem_;
}

std::string Module::where(std::uint32_t address) const {
  const Symbols* s = symbols();
  if (!s) {
    return symbols_problem_->empty() ? hex(address)
                                     : fmt::format("{} ({})", hex(address), *symbols_problem_);
  }
  auto place = contains(address, 1) ? s->place(address - base_) : std::nullopt;
  if (!place) return fmt::format("{} in {}", hex(address), file_.filename().string());
  return fmt::format("{} in {} ({}:{})", hex(address),
                     place->function.empty() ? "?" : place->function, place->file, place->line);
}

bool Module::contains(std::uint32_t address, std::size_t size) const {
  return address >= base_ && static_cast<std::uint64_t>(address) + size <=
                                 static_cast<std::uint64_t>(base_) + image_size_;
}

}  // namespace host
