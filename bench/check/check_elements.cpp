// Checking a gauge's records (checker.h): its element tree, bitmaps, failure lists,
// calibration tables and click areas.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "check/checker.h"
#include "core/bench.h"

namespace bench {

// Turns the exception into null, so a bad bitmap costs a caller just the checks that need its
// size; whether it is a finding is for check_element to decide.
const host::Bitmap* Checker::bitmap(std::uint32_t id) const {
  try {
    return &m_->bitmap(id);
  } catch (const host::ModuleError&) {
    return nullptr;
  }
}

// The root is checked before its array of child addresses is followed. Children are checked one
// level deep: check_element does not descend, so records that point back at each other cannot make
// the walk endless.
void Checker::check_tree(const std::string& gauge, std::uint32_t header, std::uint32_t root,
                         std::uint32_t version) {
  const auto head = sim_.read<ELEMENT_HEADER>(root);
  if (head.element_type != ELEMENT_TYPE_STATIC_IMAGE) {
    error(gauge, fmt::format("element {}", rva_name(root)),
          fmt::format("the root element has type {}; expected a static image (0)",
                      head.element_type));
    return;
  }
  // The root gets an empty background because it is the background itself. When its record is
  // unusable, its children field is not followed.
  if (!check_element(gauge, header, root, version, "background", {})) return;
  const host::Bitmap* background = bitmap(head.resource_id);
  // Without the bitmap the size is 0x0, which check_calibration takes as unknown: it then skips
  // its test against the background instead of reporting each point.
  const PIXPOINT size =
      background ? PIXPOINT{background->width, background->height} : PIXPOINT{0, 0};
  if (head.children == 0) return;
  const std::string record = "background";
  for (std::size_t k = 0;; ++k) {
    const std::uint32_t at = head.children + 4 * static_cast<std::uint32_t>(k);
    // Tested before the read, so an array without an end stops at the image's edge or the limit.
    // The null has to be among the first kMaxChildren entries; for k = 2 the slot is 8 bytes past
    // head.children.
    if (k >= host::kMaxChildren || !m_->contains(at, 4)) {
      error(gauge, record,
            fmt::format("children list has no end record (null) within {} entries or the "
                        "image; expected the children, then nullptr",
                        host::kMaxChildren));
      return;
    }
    if (sim_.read<std::uint32_t>(at) == 0) break;
    const std::string child = fmt::format("child {}", k + 1);
    // An unusable entry is skipped and the walk goes on, so one bad child does not hide findings
    // about later ones.
    if (!pointer(gauge, child, "children entry", at, 60)) continue;
    check_element(gauge, header, sim_.read<std::uint32_t>(at), version, child, size);
  }
}

// Checks one element; false when the record itself is unusable.
bool Checker::check_element(const std::string& gauge, std::uint32_t header, std::uint32_t at,
                            std::uint32_t version, const std::string& what, PIXPOINT background) {
  // The header is read first because its element_type, with the version, decides how long the
  // record must be. The full length is then tested before the typed reads of an icon or needle.
  const auto head  = sim_.read<ELEMENT_HEADER>(at);
  const char* type = host::element_type_name(head.element_type);
  const std::string record =
      fmt::format("{} ({} at {})", what, type ? type : "element", rva_name(at));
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
  // The complement leaves the unknown bits: with 0x1, 0x2 and 0x4 known, flags of 0x9 are reported
  // with 0x8 as the unknown part.
  if (head.image_flags & ~host::kKnownImageFlags) {
    warning(gauge, record,
            fmt::format("image_flags {} has bits the host does not know ({}); expected only "
                        "0x1, 0x2 and 0x4",
                        hex(head.image_flags), hex(head.image_flags & ~host::kKnownImageFlags)));
  }
  // Null passes pointer() by default, so a null gauge_header reaches the comparison and is
  // reported as a mismatch with a non-null header.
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
  if (pointer(gauge, record, "failure_list", at + offsetof(ELEMENT_HEADER, failure_list),
              sizeof(FAILURE_RECORD)) &&
      head.failure_list) {
    check_failures(gauge, record, head.failure_list);
  }
  const host::Bitmap* first = bitmap(head.resource_id);
  if (!first) {
    // A null bitmap can mean an absent resource or one that could not be decoded. The identifier
    // list tells them apart: absence is reported here, while check_file reports bitmap data that
    // does not parse.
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
      pointer(gauge, record, "element_callback", at + offsetof(ELEMENT_ICON, element_callback), 1);
      if (icon.image_count == 0 || icon.image_count > host::kMaxIconImages) {
        error(gauge, record,
              fmt::format("image_count is {}; expected 1 to {}", icon.image_count,
                          host::kMaxIconImages));
        break;
      }
      std::uint32_t id = head.resource_id;
      // Image 0 is resource_id itself, so an image_count of 3 looks for two more. Without image 0
      // there is no size to compare with, and the loop is skipped.
      for (std::uint32_t k = 1; first && k < icon.image_count; ++k) {
        auto next = m_->next_bitmap_id(id);
        if (!next) {
          error(gauge, record,
                fmt::format("image {} of {} is missing: no bitmap within {} identifiers after "
                            "{}; expected one",
                            k, icon.image_count, host::kMaxIconImages, hex(id)));
          break;
        }
        // The next search starts from the identifier just found, so gaps are allowed: 0x10, 0x12
        // and 0x13 can serve as three images if each gap is within the search limit.
        id                          = *next;
        const host::Bitmap* further = bitmap(id);
        if (further && (further->width != first->width || further->height != first->height)) {
          error(gauge, record,
                fmt::format("image {} (bitmap {}) is {}x{}; expected the {}x{} of image 0", k,
                            hex(id), further->width, further->height, first->width, first->height));
        }
      }
      break;
    }
    case ELEMENT_TYPE_SLIDER:
      pointer(gauge, record, "update_x_callback", at + offsetof(ELEMENT_SLIDER, update_x_callback),
              1);
      pointer(gauge, record, "update_y_callback", at + offsetof(ELEMENT_SLIDER, update_y_callback),
              1);
      break;
    case ELEMENT_TYPE_NEEDLE: {
      const auto needle = sim_.read<ELEMENT_NEEDLE>(at);
      pointer(gauge, record, "update_callback", at + offsetof(ELEMENT_NEEDLE, update_callback), 1);
      check_calibration(gauge, record, at, needle, background);
      break;
    }
    default:
      break;
  }
  return true;
}

// Fetched on first use and kept in ids_. It returns a reference because check_element takes
// begin() and end() from separate calls, and both must belong to the same vector.
const std::vector<std::uint32_t>& Checker::bitmap_ids() {
  if (ids_.empty()) ids_ = m_->bitmap_ids();
  return ids_;
}

// Looks for the terminator; the contents of the other records are not judged. Both limits are
// tested before each read.
void Checker::check_failures(const std::string& gauge, const std::string& record,
                             std::uint32_t list) {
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

void Checker::check_calibration(const std::string& gauge, const std::string& record,
                                std::uint32_t at, const ELEMENT_NEEDLE& needle,
                                PIXPOINT background) {
  const std::uint32_t field = at + offsetof(ELEMENT_NEEDLE, nonlinearity_table);
  if (needle.nonlinearity_table == 0 || needle.nonlinearity_count == 0) {
    warning(gauge, record,
            "has no calibration table; expected points that say where the needle points");
    return;
  }
  // The count and the table's extent are settled before read_array, so an oversized count is not
  // used to read memory.
  switch (host::calibration_fault(*m_, needle)) {
    case host::CalibrationFault::too_many_points:
      error(gauge, record,
            fmt::format("nonlinearity_count is {}; expected at most {}", needle.nonlinearity_count,
                        host::kMaxNonlinearity));
      return;
    case host::CalibrationFault::outside_image:
      // Says where the table lies, as for every pointer.
      pointer(gauge, record, "nonlinearity_table", field,
              needle.nonlinearity_count * sizeof(NONLINEARITY));
      return;
    case host::CalibrationFault::none:
      break;
  }
  auto points = sim_.read_array<NONLINEARITY>(needle.nonlinearity_table, needle.nonlinearity_count);
  for (std::size_t k = 0; k < points.size(); ++k) {
    const auto& p = points[k];
    // The order is strict: values 10, 20, 20 give a finding at point 2. With floating-point
    // values, the negated less-than also reports a NaN.
    if (k > 0 && !(points[k - 1].value < p.value)) {
      error(gauge, record,
            fmt::format("calibration point {} has value {} after {}; expected values that "
                        "ascend",
                        k, p.value, points[k - 1].value));
    }
    // On a 200x150 background x may be 0 to 199 and y 0 to 149. A width of 0 turns the test off.
    if (background.x > 0 && (p.point.x < 0 || p.point.y < 0 || p.point.x >= background.x ||
                             p.point.y >= background.y)) {
      error(gauge, record,
            fmt::format("calibration point {} at ({}, {}) lies off the {}x{} background; "
                        "expected a point on it",
                        k, p.point.x, p.point.y, background.x, background.y));
    }
  }
}

// The list's click areas, or nothing when the list itself is unusable.
std::vector<MOUSERECT> Checker::check_mouse_list(const std::string& gauge, std::uint32_t list,
                                                 PIXPOINT background) {
  const std::string record = fmt::format("click-area list at {}", rva_name(list));
  std::vector<MOUSERECT> rects;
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
  // The loop above pushes at least one record before it breaks, so front() exists. A list holding
  // just its end record gets this finding and the next, and yields no areas.
  if (rects.front().rect_type != MOUSE_RECT_PARENT) {
    error(gauge, record,
          fmt::format("starts with rect_type {}; expected a parent record (1)",
                      rects.front().rect_type));
  }
  if (rects.size() < 2 || rects[rects.size() - 2].rect_type != MOUSE_RECT_END) {
    error(gauge, record,
          "has no end-of-parent record (rect_type 3) before its end of list; expected one");
  }
  std::vector<MOUSERECT> areas;
  // The first and last records are left out. For parent, area, area, end of parent, end of list, k
  // runs from 1 to 3 and the record at 3 is skipped as the closing end. An end of parent between
  // areas gets the rect_type finding.
  for (std::size_t k = 1; k + 1 < rects.size(); ++k) {
    const MOUSERECT& r = rects[k];
    if (r.rect_type == MOUSE_RECT_END && k + 2 == rects.size()) continue;
    const std::string area = fmt::format("click area {} of the list at {}", k, rva_name(list));
    if (r.rect_type != MOUSE_RECT_CHILD) {
      error(gauge, area,
            fmt::format("has rect_type {}; expected a click area (2) between parent and end",
                        r.rect_type));
      continue;
    }
    const PIXBOX& b = r.relative_box;
    // Gathers the verdict instead of stopping at the first defect, so a bad function and a bad box
    // are both reported.
    bool usable     = true;
    if (r.mouse_function == 0) {
      error(gauge, area, "has no mouse function; expected the function a click calls");
      usable = false;
    } else {
      // r is a copy, so the field's address in the module is worked out from the list. Null was
      // caught above because pointer() accepts it by default.
      usable = pointer(gauge, area, "mouse_function",
                       list + static_cast<std::uint32_t>(k * sizeof(MOUSERECT)) +
                           offsetof(MOUSERECT, mouse_function),
                       1);
    }
    // The sums are 64-bit so that a large x plus a large size cannot wrap round and pass. Touching
    // the edge is allowed: x 150 with width 50 fits a 200-pixel background, width 51 does not. A
    // 0x0 background rejects every box.
    if (b.size_x <= 0 || b.size_y <= 0 || b.x < 0 || b.y < 0 ||
        static_cast<std::int64_t>(b.x) + b.size_x > background.x ||
        static_cast<std::int64_t>(b.y) + b.size_y > background.y) {
      error(gauge, area,
            fmt::format("box ({}, {}, {}, {}) lies outside the {}x{} background; expected it "
                        "inside, with a positive size",
                        b.x, b.y, b.size_x, b.size_y, background.x, background.y));
      usable = false;
    }
    if (usable) areas.push_back(r);
  }
  return areas;
}

}  // namespace bench
