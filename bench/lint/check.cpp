// gaugebench check: reads a module's file and records as the simulator would, then places,
// runs, clicks and kills each sound gauge, and reports every finding on one line.
#include "check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "bench.h"
#include "host.h"
#include "pe.h"

namespace bench {

// Collects findings about one module in two passes. The first parses the file's bytes and stores
// its relocation addresses; only if it finds the file loadable does the second load the module
// into a simulator and walk from the linkage record to each gauge's header, element tree, failure
// lists and calibration tables. A gauge whose records add no error is then placed and run, and its
// click-area lists are checked during that run. The order matters, because the pointer checks
// compare fields in simulator memory with the relocations stored by the first pass. Both passes
// append to the same report, and a check goes on after a finding where the next read is still
// possible.
std::size_t CheckReport::errors() const {
  return static_cast<std::size_t>(std::count_if(
      findings.begin(), findings.end(), [](auto& f) { return f.severity == Severity::error; }));
}
// Counts whatever is not an error, so the two counts add up to the number of findings.
std::size_t CheckReport::warnings() const { return findings.size() - errors(); }

// Severity, module, gauge, record and message, in that order. An error on the header of gauge Fuel
// in a.gau reads: error: a.gau: gauge "Fuel": header: name is null; expected an address. A finding
// about the file as a whole has an empty gauge name, and the gauge part is left out.
std::string format_finding(const std::string& module, const Finding& f) {
  std::string where = f.gauge.empty() ? "" : fmt::format("gauge \"{}\": ", f.gauge);
  return fmt::format("{}: {}: {}{}: {}", f.severity == Severity::error ? "error" : "warning",
                     module, where, f.record, f.message);
}

namespace {

// In the order of the seven routine pointers that follow one another in the gauge header from
// query_routine on; check_gauge uses one index for both, so the two orders must stay the same.
const char* routine_names[] = {"query",    "install", "initialize", "update",
                               "generate", "draw",    "kill"};

// One checker serves one file and one run. The methods hand results on through the members:
// check_file fills pe_ and relocations_, check_loaded sets m_, and the record checks need all
// three.
class Checker {
 public:
  explicit Checker(const std::filesystem::path& file) : file_(file) {
    report_.module = file.filename().string();
  }

  // Moves the report out, so a second call would not start from an empty, valid report.
  CheckReport run() {
    if (check_file()) check_loaded();
    return std::move(report_);
  }

 private:
  void add(Severity s, const std::string& gauge, const std::string& record, std::string message) {
    report_.findings.push_back({s, gauge, record, std::move(message)});
  }
  void error(const std::string& gauge, const std::string& record, std::string message) {
    add(Severity::error, gauge, record, std::move(message));
  }
  void warning(const std::string& gauge, const std::string& record, std::string message) {
    add(Severity::warning, gauge, record, std::move(message));
  }

  // --- the file: exports, imports, relocations, resources ----------------------------------

  // False when the module cannot be loaded at all.
  bool check_file() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
      error("", "file", "cannot be read; expected a gauge module file");
      return false;
    }
    // These bytes serve the parse only; check_loaded gives the simulator the path, so the file is
    // read again there.
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    try {
      pe_ = host::parse_pe(bytes_);
    } catch (const host::PeError& e) {
      error("", "file", fmt::format("is not a 32-bit Windows DLL: {}", e.what()));
      return false;
    }
    // Collected rather than returned at once, so that a module with a missing export or a
    // forbidden import still gets its sections and resources checked.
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
    for (const auto& dll : pe_.imported_dlls) {
      error("", "imports",
            fmt::format("imports {}; expected a module that imports nothing (the simulator "
                        "offers its services through ImportTable)",
                        dll));
      // One imported DLL is enough to skip the second pass, whereas the missing relocation table
      // below is an error that still lets the module be loaded.
      loadable = false;
    }
    if (!pe_.has_relocation_table) {
      error("", "relocations",
            "no base relocation table; expected one, so the module loads at any address");
    }
    // Kept as offsets from the start of the image, the form in which pointer() looks a field up.
    // If the file lists none, each pointer field that is not null is reported there, and a gauge
    // with such fields is not run.
    for (std::uint32_t rva : pe_.relocations) relocations_.insert(rva);
    for (const auto& s : pe_.sections) {
      // Both flags must be set; a section that is only writable or only executable is normal.
      if ((s.flags & host::kSectionWrite) && (s.flags & host::kSectionExecute)) {
        warning("", fmt::format("section {}", host::one_line(s.name)),
                "is both writable and executable; expected code read-only and data not "
                "executable (virus scanners score such a module as packed)");
      }
    }

    bool version = false;
    for (const auto& r : pe_.resources) {
      if (r.type == 16) {
        // Set before parsing, so an unreadable version resource is reported as unreadable and not
        // as missing too.
        version = true;
        try {
          host::parse_version_info(r.data);
        } catch (const host::PeError& e) {
          error("", "version resource", fmt::format("is unreadable: {}", e.what()));
        }
      }
      // Type 2 is the Windows resource type for bitmaps; the other types get no further checks.
      if (r.type != 2) continue;
      const std::string record = fmt::format("bitmap {}", hex(r.id));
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
      // Outside the try, so the language is checked even for a bitmap that could not be parsed.
      if (r.lang != 0x0409) {
        warning("", record, fmt::format("has language {}; expected 0x409", hex(r.lang)));
      }
    }
    if (!version) {
      error("", "version resource", "missing; expected a version resource (type 16, id 1)");
    }
    return loadable;
  }

  // --- the loaded module: records, then each gauge run --------------------------------------

  void check_loaded() {
    host::Module* m = nullptr;
    try {
      m = &sim_.load(file_);
    } catch (const host::ModuleError& e) {
      error("", "Linkage", fmt::format("the module does not load: {}", e.what()));
      return;
    }
    // Must be set before the first call of pointer(), which needs the module's base and extent.
    m_                          = m;
    const std::uint32_t linkage = m->linkage_address();
    if (sim_.read<std::uint32_t>(linkage) != GAUGE_MODULE_ID) {
      warning("", "Linkage",
              fmt::format("module_id is {}; expected {}", hex(sim_.read<std::uint32_t>(linkage)),
                          hex(GAUGE_MODULE_ID)));
    }
    // A size of 1 asks only that the routine's first byte lies in the image, since a routine's
    // length is not known. Null is accepted for both.
    pointer("", "Linkage", "module_init", linkage + 4, 1);
    pointer("", "Linkage", "module_deinit", linkage + 8, 1);
    // The header pointers start 24 bytes into the linkage record and take 4 bytes each, so
    // gauge_headers[2] is the field at linkage + 32.
    for (std::size_t k = 0; k < m->gauges().size(); ++k) {
      pointer("", "Linkage", fmt::format("gauge_headers[{}]", k),
              linkage + 24 + 4 * static_cast<std::uint32_t>(k), sizeof(GAUGEHDR));
    }
    if (m->gauges().empty()) error("", "Linkage", "lists no gauge; expected at least one header");
    for (auto& g : m->gauges()) check_gauge(g);
  }

  // A pointer field at `field`: covered by a relocation and, when not null, inside the image
  // with room for `size` bytes. False when it is unusable.
  bool pointer(const std::string& gauge, const std::string& record, const std::string& field,
               std::uint32_t field_address, std::size_t size, bool may_be_null = true) {
    const std::uint32_t value = sim_.read<std::uint32_t>(field_address);
    // An allowed null returns true without needing a relocation. A true result therefore does not
    // mean that there is something to read: a caller that follows the pointer must test for null
    // itself or pass may_be_null as false.
    if (value == 0) {
      if (!may_be_null) error(gauge, record, fmt::format("{} is null; expected an address", field));
      return may_be_null;
    }
    // The relocation must cover the field that holds the address, not the address it points to.
    // With the base at 0x20000000, a field at 0x20003010 needs an entry for offset 0x3010.
    if (!relocations_.count(field_address - m_->base())) {
      error(gauge, record,
            fmt::format("{} ({}) is not covered by a relocation; expected one, or the module "
                        "breaks when loaded at another address",
                        field, hex(value - m_->base() + pe_.image_base)));
      return false;
    }
    // Messages give the address as it would be at the file's preferred base, so they do not depend
    // on where the simulator put the module.
    if (!m_->contains(value, size)) {
      error(gauge, record,
            fmt::format("{} points to {}, outside the module image; expected {} bytes inside it",
                        field, hex(value - m_->base() + pe_.image_base), size));
      return false;
    }
    return true;
  }

  // Turns a simulator address into the one the file's preferred base would give. Loaded at
  // 0x20000000 with a preferred base of 0x10000000, address 0x20001234 is reported as 0x10001234.
  std::string rva_name(std::uint32_t address) const {
    return hex(address - m_->base() + pe_.image_base);
  }

  void check_gauge(host::Gauge& g) {
    std::string name;
    try {
      // A name that faults ends the check of this gauge, and the gauge is left out of the report's
      // list; the next gauge is still checked.
      name = g.name();
    } catch (const host::ModuleError& e) {
      error("", "gauge header", e.what());
      return;
    }
    report_.gauges.push_back(name);
    // Remembered so that only errors in this gauge's own records stop it from being run, not those
    // of the file or of an earlier gauge.
    const std::size_t errors_before = report_.errors();
    const std::uint32_t h           = g.header_address();
    const GAUGEHDR hdr              = g.header();
    const std::string record        = "header";
    pointer(name, record, "name", h + offsetof(GAUGEHDR, name), 1, false);
    for (int k = 0; k < 7; ++k) {
      // Each routine pointer is 4 bytes, so draw, at index 5, is the field at query_routine + 20.
      // Null is an error for all seven.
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
    // Order matters: the header's pointer must be proved good before hdr.element_list is used as
    // the address of the first entry, and that entry before the root it names is read. Null is
    // refused for both, as both are followed.
    if (pointer(name, record, "element_list", h + offsetof(GAUGEHDR, element_list), 4, false) &&
        pointer(name, "element_list", "element_list[0]", hdr.element_list, 60, false)) {
      check_tree(name, h, sim_.read<std::uint32_t>(hdr.element_list), hdr.version);
    }
    // Warnings do not hold a gauge back; a single new error does, since running it on bad records
    // would mostly repeat what is already reported.
    if (report_.errors() == errors_before) run_gauge(g, name);
  }

  // --- element records --------------------------------------------------------------------

  const host::Bitmap* bitmap(std::uint32_t id) const {
    // Turns the module's exception into null, which covers both an absent bitmap and one that
    // cannot be used; check_element tells the two apart through bitmap_ids().
    try {
      return &m_->bitmap(id);
    } catch (const host::ModuleError&) {
      return nullptr;
    }
  }

  void check_tree(const std::string& gauge, std::uint32_t header, std::uint32_t root,
                  std::uint32_t version) {
    // The caller has already shown that 60 bytes at root lie in the image; check_element checks
    // the full size for the type.
    const auto head = sim_.read<ELEMENT_HEADER>(root);
    if (head.element_type != ELEMENT_TYPE_STATIC_IMAGE) {
      error(gauge, fmt::format("element {}", rva_name(root)),
            fmt::format("the root element has type {}; expected a static image (0)",
                        head.element_type));
      return;
    }
    if (!check_element(gauge, header, root, version, "background", {})) return;
    // Without a usable background the size is 0x0, which check_calibration takes as unknown and so
    // leaves out its test of positions.
    const host::Bitmap* background = bitmap(head.resource_id);
    const PIXPOINT size =
        background ? PIXPOINT{background->width, background->height} : PIXPOINT{0, 0};
    if (head.children == 0) return;
    const std::string record = "background";
    // Walks the list up to its null entry. Each entry's place is tested before it is read, so a
    // list that runs off the image or never ends stops with one error. The null must be among the
    // first kMaxChildren entries; the entry at index kMaxChildren is not looked at.
    for (std::size_t k = 0;; ++k) {
      const std::uint32_t at = head.children + 4 * static_cast<std::uint32_t>(k);
      if (k >= host::kMaxChildren || !m_->contains(at, 4)) {
        error(gauge, record,
              fmt::format("children list has no end record (null) within {} entries or the "
                          "image; expected the children, then nullptr",
                          host::kMaxChildren));
        return;
      }
      if (sim_.read<std::uint32_t>(at) == 0) break;
      const std::string child = fmt::format("child {}", k + 1);
      // An unusable entry is reported and passed over, so the children after it are still checked.
      // A null cannot get here, as it ended the loop above.
      if (!pointer(gauge, child, "children entry", at, 60)) continue;
      check_element(gauge, header, sim_.read<std::uint32_t>(at), version, child, size);
    }
  }

  // Checks one element; false when the record itself is unusable.
  bool check_element(const std::string& gauge, std::uint32_t header, std::uint32_t at,
                     std::uint32_t version, const std::string& what, PIXPOINT background) {
    const auto head  = sim_.read<ELEMENT_HEADER>(at);
    const char* type = host::element_type_name(head.element_type);
    const std::string record =
        fmt::format("{} ({} at {})", what, type ? type : "element", rva_name(at));
    // The size depends on the type and on the header version; 0 means a type the host does not
    // know, and without a size nothing beyond the common header can be checked.
    const std::size_t size = host::element_record_size(head.element_type, version);
    if (size == 0) {
      error(gauge, record,
            fmt::format("element_type {} is not one the host knows; expected 0 (static image), "
                        "1 (needle), 3 (slider) or 4 (icon)",
                        head.element_type));
      return false;
    }
    if (!m_->contains(at, size)) {
      error(gauge, record,
            fmt::format("runs out of the module image; expected {} bytes inside it", size));
      return false;
    }
    if (head.image_flags & ~host::kKnownImageFlags) {
      warning(gauge, record,
              fmt::format("image_flags {} has bits the host does not know ({}); expected only "
                          "0x1, 0x2 and 0x4",
                          hex(head.image_flags), hex(head.image_flags & ~host::kKnownImageFlags)));
    }
    if (pointer(gauge, record, "gauge_header", at + offsetof(ELEMENT_HEADER, gauge_header), 4) &&
        head.gauge_header != header) {
      warning(gauge, record,
              fmt::format("gauge_header points to {}; expected its own gauge's header {}",
                          rva_name(head.gauge_header), rva_name(header)));
    }
    if (head.element_type != ELEMENT_TYPE_STATIC_IMAGE && head.children != 0) {
      warning(gauge, record, "a moving part has children; expected 0 (only the root has any)");
    }
    pointer(gauge, record, "children", at + offsetof(ELEMENT_HEADER, children), 4);
    // The second test is needed because pointer() also accepts null, which here means that the
    // element has no failure list.
    if (pointer(gauge, record, "failure_list", at + offsetof(ELEMENT_HEADER, failure_list),
                sizeof(FAILURE_RECORD)) &&
        head.failure_list) {
      check_failures(gauge, record, head.failure_list);
    }
    const host::Bitmap* first = bitmap(head.resource_id);
    if (!first) {
      // An identifier that is listed but gives no bitmap adds no error here, because check_file
      // has already tried to parse each bitmap resource and reported those that failed.
      if (std::find(bitmap_ids().begin(), bitmap_ids().end(), head.resource_id) ==
          bitmap_ids().end()) {
        error(gauge, record,
              fmt::format("bitmap {} is missing from the module's resources; expected a bitmap "
                          "resource of that identifier",
                          hex(head.resource_id)));
      }
    }
    switch (head.element_type) {
      case ELEMENT_TYPE_ICON: {
        const auto icon = sim_.read<ELEMENT_ICON>(at);
        pointer(gauge, record, "element_callback", at + offsetof(ELEMENT_ICON, element_callback),
                1);
        // Checked before the loop, so a senseless count cannot make it run long.
        if (icon.image_count == 0 || icon.image_count > host::kMaxIconImages) {
          error(gauge, record,
                fmt::format("image_count is {}; expected 1 to {}", icon.image_count,
                            host::kMaxIconImages));
          break;
        }
        std::uint32_t id = head.resource_id;
        // Image 0 is the element's own bitmap, and each further one is searched for from the
        // identifier of the one before, so gaps are allowed: with bitmaps 0x10, 0x12 and 0x13, a
        // count of 3 starting at 0x10 uses those three if the gap is within the limit. The loop is
        // skipped when image 0 is unusable, as there is no size to compare with.
        for (std::uint32_t k = 1; first && k < icon.image_count; ++k) {
          auto next = m_->next_bitmap_id(id);
          if (!next) {
            error(gauge, record,
                  fmt::format("image {} of {} is missing: no bitmap within {} identifiers after "
                              "{}; expected one",
                              k, icon.image_count, host::kMaxIconImages, hex(id)));
            break;
          }
          id                          = *next;
          const host::Bitmap* further = bitmap(id);
          // An image that cannot be had is not compared, but the search still goes on from its
          // identifier.
          if (further && (further->width != first->width || further->height != first->height)) {
            error(
                gauge, record,
                fmt::format("image {} (bitmap {}) is {}x{}; expected the {}x{} of image 0", k,
                            hex(id), further->width, further->height, first->width, first->height));
          }
        }
        break;
      }
      case ELEMENT_TYPE_SLIDER:
        pointer(gauge, record, "update_x_callback",
                at + offsetof(ELEMENT_SLIDER, update_x_callback), 1);
        pointer(gauge, record, "update_y_callback",
                at + offsetof(ELEMENT_SLIDER, update_y_callback), 1);
        break;
      case ELEMENT_TYPE_NEEDLE: {
        const auto needle = sim_.read<ELEMENT_NEEDLE>(at);
        pointer(gauge, record, "update_callback", at + offsetof(ELEMENT_NEEDLE, update_callback),
                1);
        check_calibration(gauge, record, at, needle, background);
        break;
      }
      default:
        break;
    }
    return true;
  }

  // Fetched on first use and then kept. It returns a reference because check_element takes begin
  // and end from separate calls, and iterators of two copies could not be paired.
  const std::vector<std::uint32_t>& bitmap_ids() {
    if (ids_.empty()) ids_ = m_->bitmap_ids();
    return ids_;
  }

  // Follows the records to the one whose key is 0. The whole record must lie in the image before
  // its key is read, and the limit ends a list without an end record.
  void check_failures(const std::string& gauge, const std::string& record, std::uint32_t list) {
    for (std::size_t k = 0;; ++k) {
      const std::uint32_t at = list + static_cast<std::uint32_t>(k * sizeof(FAILURE_RECORD));
      if (k >= host::kMaxFailureRecords || !m_->contains(at, sizeof(FAILURE_RECORD))) {
        error(gauge, record,
              fmt::format("failure list has no end record (key 0) within {} records or the "
                          "image; expected the records, then one whose key is 0",
                          host::kMaxFailureRecords));
        return;
      }
      if (sim_.read<FAILURE_RECORD>(at).key == 0) return;
    }
  }

  void check_calibration(const std::string& gauge, const std::string& record, std::uint32_t at,
                         const ELEMENT_NEEDLE& needle, PIXPOINT background) {
    const std::uint32_t field = at + offsetof(ELEMENT_NEEDLE, nonlinearity_table);
    // Only a warning, so a needle without a table does not keep its gauge from being run.
    if (needle.nonlinearity_table == 0 || needle.nonlinearity_count == 0) {
      warning(gauge, record,
              "has no calibration table; expected points that say where the needle points");
      return;
    }
    // Comes before the table is measured or read, so the number of points read below is bounded.
    if (needle.nonlinearity_count > host::kMaxNonlinearity) {
      error(gauge, record,
            fmt::format("nonlinearity_count is {}; expected at most {}", needle.nonlinearity_count,
                        host::kMaxNonlinearity));
      return;
    }
    if (!pointer(gauge, record, "nonlinearity_table", field,
                 needle.nonlinearity_count * sizeof(NONLINEARITY))) {
      return;
    }
    auto points =
        sim_.read_array<NONLINEARITY>(needle.nonlinearity_table, needle.nonlinearity_count);
    for (std::size_t k = 0; k < points.size(); ++k) {
      const auto& p = points[k];
      // Values must rise strictly: with 0, 10, 10 the point at index 2 is reported, as two points
      // at one value would leave the needle's position there undecided.
      if (k > 0 && !(points[k - 1].value < p.value)) {
        error(gauge, record,
              fmt::format("calibration point {} has value {} after {}; expected values that "
                          "ascend",
                          k, p.value, points[k - 1].value));
      }
      // The far edges are exclusive: on a background 100 wide, x may be 0 to 99.
      if (background.x > 0 && (p.point.x < 0 || p.point.y < 0 || p.point.x >= background.x ||
                               p.point.y >= background.y)) {
        error(gauge, record,
              fmt::format("calibration point {} at ({}, {}) lies off the {}x{} background; "
                          "expected a point on it",
                          k, p.point.x, p.point.y, background.x, background.y));
      }
    }
  }

  // --- click areas ------------------------------------------------------------------------

  // The list's click areas, or nothing when the list itself is unusable.
  std::vector<MOUSERECT> check_mouse_list(const std::string& gauge, std::uint32_t list,
                                          PIXPOINT background) {
    const std::string record = fmt::format("click-area list at {}", rva_name(list));
    std::vector<MOUSERECT> rects;
    // Reads up to and including the end-of-list record, so rects holds at least one record
    // afterwards and front() below is valid.
    for (std::size_t k = 0;; ++k) {
      const std::uint32_t at = list + static_cast<std::uint32_t>(k * sizeof(MOUSERECT));
      if (k >= host::kMaxMouseRects || !m_->contains(at, sizeof(MOUSERECT))) {
        error(gauge, record,
              fmt::format("has no end-of-list record (rect_type 0) within {} records or the "
                          "image; expected parent, click areas, end of parent, end of list",
                          host::kMaxMouseRects));
        return {};
      }
      rects.push_back(sim_.read<MOUSERECT>(at));
      if (rects.back().rect_type == MOUSE_RECT_EOL) break;
    }
    if (rects.front().rect_type != MOUSE_RECT_PARENT) {
      error(gauge, record,
            fmt::format("starts with rect_type {}; expected a parent record (1)",
                        rects.front().rect_type));
    }
    // A well-formed list with two areas is parent, click area, click area, end of parent, end of
    // list: five records, with the end of parent at index 3, the last but one.
    if (rects.size() < 2 || rects[rects.size() - 2].rect_type != MOUSE_RECT_END) {
      error(gauge, record,
            "has no end-of-parent record (rect_type 3) before its end of list; expected one");
    }
    std::vector<MOUSERECT> areas;
    // Leaves out the first record and the end of list. In the five-record list k runs from 1 to 3.
    for (std::size_t k = 1; k + 1 < rects.size(); ++k) {
      const MOUSERECT& r = rects[k];
      // Only an end of parent in the last place but one is passed over (k = 3 of 5 records); one
      // further forward falls through and is reported as a wrong rect_type.
      if (r.rect_type == MOUSE_RECT_END && k + 2 == rects.size()) continue;
      const std::string area = fmt::format("click area {} of the list at {}", k, rva_name(list));
      if (r.rect_type != MOUSE_RECT_CHILD) {
        error(gauge, area,
              fmt::format("has rect_type {}; expected a click area (2) between parent and end",
                          r.rect_type));
        continue;
      }
      const PIXBOX& b = r.relative_box;
      bool usable     = true;
      // Null gets its own message, since pointer() would accept it by default.
      if (r.mouse_function == 0) {
        error(gauge, area, "has no mouse function; expected the function a click calls");
        usable = false;
      } else {
        usable = pointer(gauge, area, "mouse_function",
                         list + static_cast<std::uint32_t>(k * sizeof(MOUSERECT)) +
                             offsetof(MOUSERECT, mouse_function),
                         1);
      }
      // The sums are made in 64 bits, because x and size_x come from the module and could overflow
      // an int when added. A box may touch the right and bottom edges: x 90 with width 10 fits a
      // background 100 wide.
      if (b.size_x <= 0 || b.size_y <= 0 || b.x < 0 || b.y < 0 ||
          static_cast<std::int64_t>(b.x) + b.size_x > background.x ||
          static_cast<std::int64_t>(b.y) + b.size_y > background.y) {
        error(gauge, area,
              fmt::format("box ({}, {}, {}, {}) lies outside the {}x{} background; expected it "
                          "inside, with a positive size",
                          b.x, b.y, b.size_x, b.size_y, background.x, background.y));
        usable = false;
      }
      // A faulty area is reported but not handed back, so run_gauge clicks only the others.
      if (usable) areas.push_back(r);
    }
    return areas;
  }

  // --- running the gauge ------------------------------------------------------------------

  // Places the gauge, runs frames over a range of variable values, clicks every area and kills
  // it: a fault, a runaway loop or a routine that leaves the stack unbalanced is a finding.
  void run_gauge(host::Gauge& g, const std::string& name) {
    // Names the stage in progress and is changed before each one begins, so the handler below can
    // report where a fault happened.
    const char* step = "place (query, install, initialize)";
    try {
      g.place();
      // Gathered after placing, over all the elements; a set, so a variable bound by several
      // elements is set once per frame.
      std::set<std::uint32_t> tokens;
      for (const auto& e : g.elements()) {
        for (const auto& b : host::bound_variables(sim_, e)) tokens.insert(b.token);
      }
      step = "frame (update, generate, draw)";
      // Sets all the gauge's bound variables to the same value for each frame: zero, one, a
      // negative and a very large number, to reach callbacks that divide, index or scale by them.
      for (double v : {0.0, 1.0, -1.0, 1e9}) {
        for (auto t : tokens) sim_.set_var(t, v);
        g.frame();
      }
      const PIXPOINT size = g.background_size();
      step                = "click";
      for (std::uint32_t list : g.mouse_lists()) {
        for (const MOUSERECT& r : check_mouse_list(name, list, size)) {
          const PIXBOX& b = r.relative_box;
          // The middle of the area: x 10 with width 5 gives 12, and a width of 1 gives x itself.
          // The sums cannot overflow, as check_mouse_list returns only boxes inside the
          // background.
          g.click(b.x + b.size_x / 2, b.y + b.size_y / 2);
        }
      }
      step = "kill";
      g.kill();
    } catch (const host::ModuleError& e) {
      error(name, step, e.what());
      // A gauge that faulted while installed is still killed, so that it does not stay placed in
      // the simulator shared with the gauges after it. A fault in this kill is dropped, because
      // the first one is already reported.
      if (g.installed()) {
        try {
          g.kill();
        } catch (const host::ModuleError&) {
        }
      }
    }
  }

  std::filesystem::path file_;
  CheckReport report_;
  std::vector<std::uint8_t> bytes_;
  host::PeFile pe_;
  // Offsets from the image base of the fields that loading adjusts, as a set for quick lookup in
  // pointer().
  std::set<std::uint32_t> relocations_;
  host::Simulator sim_;
  // Null until check_loaded has loaded the module; pointer, rva_name and bitmap use it without a
  // test. It refers to a module loaded into sim_.
  host::Module* m_ = nullptr;
  std::vector<std::uint32_t> ids_;
};

}  // namespace

// A new checker, and with it a new simulator, for each call, so nothing carries over from one
// module to the next.
CheckReport check_module(const std::filesystem::path& file) { return Checker(file).run(); }

}  // namespace bench
