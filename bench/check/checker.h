// The checker behind `gaugebench check` (check.h): one module file read as the simulator would
// read it, its findings gathered as they come. check.cpp loads the module and runs its gauges,
// check_file.cpp reads the file's exports, imports, relocations and resources, and
// check_elements.cpp walks each gauge's element tree, failure lists, calibration tables and
// click areas.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "check/check.h"
#include "host.h"
#include "pe.h"

namespace bench {

// Gathers every finding of one module file, in the order the simulator would meet them.
class Checker {
 public:
  // In a host of its own, with the bench's instruction limit.
  explicit Checker(const std::filesystem::path& file)
      : file_(file), own_(std::in_place), sim_(*own_) {
    report_.module = file.filename().string();
  }
  // In the caller's host, where the module stays loaded (it is unloaded in a host of its own).
  Checker(const std::filesystem::path& file, host::Simulator& sim) : file_(file), sim_(sim) {
    report_.module = file.filename().string();
  }
  CheckReport run();
  // The module as loaded, once run; null when it did not load.
  host::Module* loaded() const { return m_; }

 private:
  void add(Severity s, const std::string& gauge, const std::string& record, std::string message) {
    report_.findings.push_back({s, gauge, record, std::move(message), {}});
  }
  void error(const std::string& gauge, const std::string& record, std::string message) {
    add(Severity::error, gauge, record, std::move(message));
  }
  void warning(const std::string& gauge, const std::string& record, std::string message) {
    add(Severity::warning, gauge, record, std::move(message));
  }
  // An error of code that ran: its message, and the backtrace of a fault in module code.
  void fault(const std::string& gauge, const std::string& record, const host::ModuleError& e);

  // --- the file (check_file.cpp)
  // False when the module cannot be loaded at all.
  bool check_file();
  // A constructor or destructor table that no code refers to: no relocated address outside the
  // table leads into it, so no start routine walks it and the module's global objects are never
  // constructed.
  void check_constructor_tables();
  void check_relocated_addresses();

  // --- the loaded module and its gauges (check.cpp)
  void check_loaded();
  // A pointer field at `field`: covered by a relocation and, when not null, inside the image
  // with room for `size` bytes. False when it is unusable.
  bool pointer(const std::string& gauge, const std::string& record, const std::string& field,
               std::uint32_t field_address, std::size_t size, bool may_be_null = true);
  std::string rva_name(std::uint32_t address) const;
  void check_gauge(host::Gauge& g);

  // --- element records and click areas (check_elements.cpp)
  const host::Bitmap* bitmap(std::uint32_t id) const;
  void check_tree(const std::string& gauge, std::uint32_t header, std::uint32_t root,
                  std::uint32_t version);
  // Checks one element; false when the record itself is unusable.
  bool check_element(const std::string& gauge, std::uint32_t header, std::uint32_t at,
                     std::uint32_t version, const std::string& what, PIXPOINT background);
  const std::vector<std::uint32_t>& bitmap_ids();
  void check_failures(const std::string& gauge, const std::string& record, std::uint32_t list);
  void check_calibration(const std::string& gauge, const std::string& record, std::uint32_t at,
                         const ELEMENT_NEEDLE& needle, PIXPOINT background);
  // The list's click areas, or nothing when the list itself is unusable.
  std::vector<MOUSERECT> check_mouse_list(const std::string& gauge, std::uint32_t list,
                                          PIXPOINT background);

  // --- running the gauge (check.cpp)
  // Places the gauge, runs frames over a range of variable values, clicks every area and kills
  // it: a fault, a runaway loop or a routine that leaves the stack unbalanced is a finding.
  void run_gauge(host::Gauge& g, const std::string& name);

  std::filesystem::path file_;
  CheckReport report_;
  std::vector<std::uint8_t> bytes_;
  host::PeFile pe_;
  std::set<std::uint32_t> relocations_;
  std::optional<host::Simulator> own_;
  host::Simulator& sim_;
  host::Module* m_ = nullptr;
  std::vector<std::uint32_t> ids_;
};

}  // namespace bench
