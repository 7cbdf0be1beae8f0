// gaugebench check: reads a module's file and records as the simulator would, then places,
// runs, clicks and kills each sound gauge, and reports every finding on one line.
#include "check/check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "check/checker.h"
#include "core/bench.h"
#include "core/modules.h"
#include "host.h"
#include "pe.h"
#include "sanitizer.h"

namespace bench {

// Checks a module in two stages: the file first and, only if check_file() returns true, the module
// loaded into a simulator. Each gauge's pointers and element tree are checked before its routines
// run, and a gauge whose own records add an error is not run. Host exceptions caught on the way
// become findings in one shared report, so a fault in one gauge does not stop the check of the
// next.
std::size_t CheckReport::errors() const {
  return static_cast<std::size_t>(std::count_if(
      findings.begin(), findings.end(), [](auto& f) { return f.severity == Severity::error; }));
}
// Counts whatever is not an error, so a further severity would be counted here too.
std::size_t CheckReport::warnings() const { return findings.size() - errors(); }

// A finding without a gauge leaves that part out. With one, a line reads: error: baydoors.gau:
// gauge "Bomb Bay Doors": header: name is null; expected an address.
std::string format_finding(const std::string& module, const Finding& f) {
  std::string where = f.gauge.empty() ? "" : fmt::format("gauge \"{}\": ", f.gauge);
  return fmt::format("{}: {}: {}{}: {}", f.severity == Severity::error ? "error" : "warning",
                     module, where, f.record, f.message);
}

namespace {

// In the order of the routine pointers in GAUGEHDR, starting at query_routine: check_gauge() uses
// one index for both the name and the field's offset.
const char* routine_names[] = {"query",    "install", "initialize", "update",
                               "generate", "draw",    "kill"};

}  // namespace

// The report is moved out, so a Checker serves for one run.
CheckReport Checker::run() {
  if (check_file()) check_loaded();
  return std::move(report_);
}

void Checker::check_loaded() {
  host::Module* m = nullptr;
  print_logged_lines(sim_);
  try {
    m = &sim_.load(file_);
  } catch (const host::ModuleError& e) {
    error("", "Linkage", fmt::format("the module does not load: {}", e.what()));
    return;
  }
  // Must be set before the first pointer() call, which measures addresses from the module's base.
  m_ = m;
  if (m->sanitizers()) {
    std::vector<std::string> names;
    if (m->sanitizers() & gauge::sanitizer::kAddress) names.push_back("AddressSanitizer");
    if (m->sanitizers() & gauge::sanitizer::kUndefined)
      names.push_back("UndefinedBehaviorSanitizer");
    error("", "build",
          fmt::format("built with {}: its code calls the kit's sanitizer runtime and reads shadow "
                      "memory that only the bench keeps; the simulator cannot run it; expected a "
                      "build without -fsanitize for the simulator",
                      fmt::join(names, " and ")));
  }
  const std::uint32_t linkage = m->linkage_address();
  if (sim_.read<std::uint32_t>(linkage) != GAUGE_MODULE_ID) {
    warning("", "Linkage",
            fmt::format("module_id is {}; expected {}", hex(sim_.read<std::uint32_t>(linkage)),
                        hex(GAUGE_MODULE_ID)));
  }
  // A size of 1 asks only that the address lies inside the image, as the length of a routine is
  // not known here.
  pointer("", "Linkage", "module_init", linkage + 4, 1);
  pointer("", "Linkage", "module_deinit", linkage + 8, 1);
  for (std::size_t k = 0; k < m->gauges().size(); ++k) {
    // Header pointers start at offset 24 and take 4 bytes each, so gauge_headers[2] is read at
    // linkage + 32.
    pointer("", "Linkage", fmt::format("gauge_headers[{}]", k),
            linkage + 24 + 4 * static_cast<std::uint32_t>(k), sizeof(GAUGEHDR));
  }
  if (m->gauges().empty()) error("", "Linkage", "lists no gauge; expected at least one header");
  for (auto& g : m->gauges()) check_gauge(g);
  // Without own_ the module stays loaded, so that check_module() can hand it to its caller.
  if (!own_) return;
  // As the simulator unloads it: module_deinit, then the static objects destroyed.
  try {
    sim_.unload(*m);
  } catch (const host::ModuleError& e) {
    fault("", "unload", e);
  }
}

void Checker::fault(const std::string& gauge, const std::string& record,
                    const host::ModuleError& e) {
  error(gauge, record, e.what());
  // Only a ModuleFault carries a backtrace. It is attached to the last finding, so error() has to
  // append its finding just before this.
  if (const auto* f = dynamic_cast<const host::ModuleFault*>(&e))
    report_.findings.back().backtrace = f->backtrace();
}

// A pointer field at `field`: covered by a relocation and, when not null, inside the image
// with room for `size` bytes. False when it is unusable.
bool Checker::pointer(const std::string& gauge, const std::string& record, const std::string& field,
                      std::uint32_t field_address, std::size_t size, bool may_be_null) {
  const std::uint32_t value = sim_.read<std::uint32_t>(field_address);
  if (value == 0) {
    if (!may_be_null) error(gauge, record, fmt::format("{} is null; expected an address", field));
    // A permitted null returns true, so a caller that goes on to read through the pointer must
    // pass false for may_be_null.
    return may_be_null;
  }
  // The relocations are kept as offsets from the module's base, so the field's address is reduced
  // to one before the lookup.
  if (!relocations_.count(field_address - m_->base())) {
    error(gauge, record,
          fmt::format("{} ({}) is not covered by a relocation; expected one, or the module "
                      "breaks when loaded at another address",
                      field, hex(value - m_->base() + pe_.image_base)));
    return false;
  }
  if (!m_->contains(value, size)) {
    error(gauge, record,
          fmt::format("{} points to {}, outside the module image; expected {} bytes inside it",
                      field, hex(value - m_->base() + pe_.image_base), size));
    return false;
  }
  return true;
}

// Turns an address in the loaded module into the one it has at the file's preferred base. Loaded
// at 0x20000000 with an image base of 0x10000000, 0x20001234 becomes 0x10001234.
std::string Checker::rva_name(std::uint32_t address) const {
  return hex(address - m_->base() + pe_.image_base);
}

void Checker::check_gauge(host::Gauge& g) {
  std::string name;
  try {
    // Reading the name can itself fail on a bad header. The gauge is then reported without a name
    // and left out of the report's gauge list.
    name = g.name();
  } catch (const host::ModuleError& e) {
    error("", "gauge header", e.what());
    return;
  }
  report_.gauges.push_back(name);
  // Compared at the end, so that only errors found in this gauge's records keep it from running.
  // Earlier errors from the linkage or another gauge do not count, nor do warnings.
  const std::size_t errors_before = report_.errors();
  const std::uint32_t h           = g.header_address();
  const GAUGEHDR hdr              = g.header();
  const std::string record        = "header";
  pointer(name, record, "name", h + offsetof(GAUGEHDR, name), 1, false);
  for (int k = 0; k < 7; ++k) {
    pointer(name, record, fmt::format("{} routine", routine_names[k]),
            h + offsetof(GAUGEHDR, query_routine) + 4 * static_cast<std::uint32_t>(k), 1, false);
  }
  if (hdr.version == GAUGE_HEADER_VERSION_610 && hdr.mouse_rect != 0) {
    warning(name, record,
            "mouse_rect is set in a version-610 header; the simulator reads it only from "
            "version-700 headers");
  }
  if (hdr.version == GAUGE_HEADER_VERSION_700) {
    pointer(name, record, "mouse_rect", h + offsetof(GAUGEHDR, mouse_rect), sizeof(MOUSERECT));
  }
  // The order matters: the list's own address must pass before its first entry is checked, and
  // that entry must pass before check_tree() follows it. Both calls refuse null.
  if (pointer(name, record, "element_list", h + offsetof(GAUGEHDR, element_list), 4, false) &&
      pointer(name, "element_list", "element_list[0]", hdr.element_list, 60, false)) {
    check_tree(name, h, sim_.read<std::uint32_t>(hdr.element_list), hdr.version);
  }
  if (report_.errors() == errors_before) run_gauge(g, name);
}

// Places the gauge, runs frames over a range of variable values, clicks every area and kills
// it: a fault, a runaway loop or a routine that leaves the stack unbalanced is a finding.
void Checker::run_gauge(host::Gauge& g, const std::string& name) {
  // Names the phase in progress, and becomes the finding's record if that phase throws.
  const char* step = "place (query, install, initialize)";
  try {
    g.place();
    // A set, because several elements may be bound to the same variable.
    std::set<std::uint32_t> tokens;
    for (const auto& e : g.elements()) {
      for (const auto& b : host::bound_variables(sim_, e)) tokens.insert(b.token);
    }
    step = "frame (update, generate, draw)";
    // All bound variables take the same value together, then one frame runs, which makes four
    // frames in all.
    for (double v : {0.0, 1.0, -1.0, 1e9}) {
      for (auto t : tokens) sim_.set_var(t, v);
      g.frame();
    }
    const PIXPOINT size = g.background_size();
    step                = "click";
    for (std::uint32_t list : g.mouse_lists()) {
      for (const MOUSERECT& r : check_mouse_list(name, list, size)) {
        const PIXBOX& b = r.relative_box;
        // Clicks the middle of the area: a box at 0, 0 of 51 by 51 is clicked at 25, 25.
        g.click(b.x + b.size_x / 2, b.y + b.size_y / 2);
      }
    }
    step = "kill";
    g.kill();
  } catch (const host::ModuleError& e) {
    fault(name, step, e);
    // A fault can leave the gauge installed, so it is killed before the check moves on. A second
    // failure here is dropped, as the first is already reported.
    if (g.installed()) {
      try {
        g.kill();
      } catch (const host::ModuleError&) {
      }
    }
  }
}

CheckReport check_module(const std::filesystem::path& file) { return Checker(file).run(); }

CheckReport check_module(const std::filesystem::path& file, host::Simulator& sim,
                         host::Module** loaded) {
  Checker checker(file, sim);
  CheckReport report = checker.run();
  // Asked for after run(), which does the loading. The caller may pass null when it does not need
  // the module.
  if (loaded) *loaded = checker.loaded();
  return report;
}

}  // namespace bench
