// The element tree of an installed gauge: what the host reads of each element when the gauge
// installs it, what each element shows on every update, and what goes when it is killed.
#include <algorithm>
#include <cmath>

#include "impl.h"
#include "variable_range.h"

namespace host {
namespace {

// Mirrors the element records in a module's memory as a flat list of ElementState, with the
// background first and its children after it. install_tree() checks and loads the records and must
// run before update_tree(), which refreshes the bound variables of the children, runs their
// callbacks and stores the results to show. kill_tree() undoes the link to the background's image
// and empties the list. The free functions before them supply names, sizes and checks by element
// type, and work out which variables an element is bound to and what range of values suits it.
constexpr std::uint32_t kImageRecordTag = 0x474d4948;  // "HIMG"

}  // namespace

const char* element_type_name(std::uint32_t type) {
  switch (type) {
    case ELEMENT_TYPE_STATIC_IMAGE:
      return "static image";
    case ELEMENT_TYPE_NEEDLE:
      return "needle";
    case ELEMENT_TYPE_SLIDER:
      return "slider";
    case ELEMENT_TYPE_ICON:
      return "icon";
    default:
      // An unknown type has no name, so a caller must test for null before printing it.
      return nullptr;
  }
}

// Only the static image's size depends on the header version. The 0 for an unknown type is what
// install_tree() uses to reject it.
std::size_t element_record_size(std::uint32_t type, std::uint32_t version) {
  switch (type) {
    case ELEMENT_TYPE_STATIC_IMAGE:
      return version == GAUGE_HEADER_VERSION_700 ? sizeof(ELEMENT_STATIC_IMAGE_V700)
                                                 : sizeof(ELEMENT_STATIC_IMAGE);
    case ELEMENT_TYPE_NEEDLE:
      return sizeof(ELEMENT_NEEDLE);
    case ELEMENT_TYPE_SLIDER:
      return sizeof(ELEMENT_SLIDER);
    case ELEMENT_TYPE_ICON:
      return sizeof(ELEMENT_ICON);
    default:
      return 0;
  }
}

std::vector<BoundVariable> bound_variables(const Simulator& sim, const ElementState& e) {
  std::vector<BoundVariable> out;
  const auto add = [&](std::uint32_t token, bool x_axis) {
    // Token 0 means that nothing is bound, so a slider can give two entries, one or none, with x
    // before y.
    if (token != 0) out.push_back({token, x_axis});
  };
  switch (e.type) {
    case ELEMENT_TYPE_ICON:
      add(sim.read<ELEMENT_ICON>(e.address).source_var.token, false);
      break;
    case ELEMENT_TYPE_NEEDLE:
      add(sim.read<ELEMENT_NEEDLE>(e.address).source_var.token, false);
      break;
    case ELEMENT_TYPE_SLIDER: {
      const auto s = sim.read<ELEMENT_SLIDER>(e.address);
      add(s.source_var_x.token, true);
      add(s.source_var_y.token, false);
      break;
    }
    default:
      break;
  }
  return out;
}

VariableRange variable_range(const Simulator& sim, const ElementState& e,
                             const BoundVariable& bound, PIXPOINT background) {
  VariableRange r;
  switch (e.type) {
    case ELEMENT_TYPE_ICON:
      // Without a callback the variable picks the image; a callback may map any value.
      if (sim.read<ELEMENT_ICON>(e.address).element_callback == 0 && !e.images.empty()) {
        r.min = 0;
        // The variable is an index: three images give 0 to 2. The test for an empty list keeps
        // size() - 1 from wrapping.
        r.max = static_cast<double>(e.images.size() - 1);
      }
      break;
    case ELEMENT_TYPE_NEEDLE:
      // The first finite point sets both ends and later ones widen them: values 100, 0 and 50 give
      // 0 to 100. Without a finite point the range stays unset.
      for (const auto& n : e.calibration) {
        if (!std::isfinite(n.value)) continue;
        r.min = std::min(r.min.value_or(n.value), n.value);
        r.max = std::max(r.max.value_or(n.value), n.value);
      }
      break;
    case ELEMENT_TYPE_SLIDER: {
      // Full scale: the value that carries the image from its place to the background's edge.
      const auto s       = sim.read<ELEMENT_SLIDER>(e.address);
      const auto* image  = e.images.empty() ? nullptr : e.images.front();
      const double scale = bound.x_axis ? s.scale_x : s.scale_y;
      // Where the image's left or top edge lies when the value is 0.
      const int at       = bound.x_axis ? s.header.position.x - s.header.image_offset.x
                                        : s.header.position.y - s.header.image_offset.y;
      const int extent   = bound.x_axis ? background.x : background.y;
      const int size     = image ? (bound.x_axis ? image->width : image->height) : 0;
      if (scale != 0 && std::isfinite(scale) && image) {
        // A negative scale moves the image towards 0, so its room is the distance already before
        // it; a positive one has what is left behind it. With extent 200, at 20 and size 30, scale
        // 4 has 150 pixels and a maximum of 37, while scale -4 has 20 and a maximum of 5.
        const double travel = scale < 0 ? at : extent - (at + size);
        // An image with no room to move leaves the range unset.
        if (travel > 0) {
          r.min = 0;
          r.max = std::floor(travel / std::fabs(scale));
        }
      }
      break;
    }
    default:
      break;
  }
  return r;
}

CalibrationFault calibration_fault(const Module& m, const ELEMENT_NEEDLE& n) {
  // A null table means no calibration, whatever the count says.
  if (n.nonlinearity_table == 0) return CalibrationFault::none;
  // Tested before the count is multiplied into a byte size, so that the size stays bounded.
  if (n.nonlinearity_count > kMaxNonlinearity) return CalibrationFault::too_many_points;
  if (!m.contains(n.nonlinearity_table, n.nonlinearity_count * sizeof(NONLINEARITY)))
    return CalibrationFault::outside_image;
  return CalibrationFault::none;
}

// Reads each record from the module's memory and checks it before use. A ModuleError thrown
// partway leaves the elements loaded so far in the list.
void Simulator::Impl::install_tree(Gauge& g) {
  Module& m         = g.module();
  std::string gname = g.name();
  g.elements_.clear();
  auto load_element = [&](std::uint32_t address) {
    // Checked in two steps: the header must be readable before its type can tell the full size,
    // which is checked in turn before any field of that type is read.
    if (!m.contains(address, sizeof(ELEMENT_HEADER))) {
      throw ModuleError(fmt::format("gauge \"{}\": element {} lies outside the module image", gname,
                                    hex(address)));
    }
    auto h = self->read<ELEMENT_HEADER>(address);
    ElementState st;
    st.address             = address;
    st.type                = h.element_type;
    const std::size_t size = element_record_size(h.element_type, g.version());
    if (size == 0) {
      throw ModuleError(fmt::format("gauge \"{}\": element {} has type {}; expected 0, 1, 3 or 4",
                                    gname, hex(address), h.element_type));
    }
    if (!m.contains(address, size)) {
      throw ModuleError(fmt::format("gauge \"{}\": element {} runs out of the module image", gname,
                                    hex(address)));
    }
    if (h.element_type == ELEMENT_TYPE_NEEDLE) {
      auto n = self->read<ELEMENT_NEEDLE>(address);
      // The point count has to pass this test before read_array() uses it.
      if (calibration_fault(m, n) != CalibrationFault::none) {
        throw ModuleError(fmt::format(
            "gauge \"{}\": needle {} has a calibration table of {} points at {}; expected at "
            "most {} points inside the module image",
            gname, hex(address), n.nonlinearity_count, hex(n.nonlinearity_table),
            kMaxNonlinearity));
      }
      if (n.nonlinearity_table != 0)
        st.calibration = self->read_array<NONLINEARITY>(n.nonlinearity_table, n.nonlinearity_count);
    }
    std::uint32_t count = 1;
    if (h.element_type == ELEMENT_TYPE_ICON) {
      count = self->read<ELEMENT_ICON>(address).image_count;
      // Bounds the loop below and makes sure that an icon has at least one image.
      if (count == 0 || count > kMaxIconImages) {
        throw ModuleError(fmt::format("gauge \"{}\": icon {} has image_count {}; expected 1 to {}",
                                      gname, hex(address), count, kMaxIconImages));
      }
    }
    std::uint32_t id = h.resource_id;
    for (std::uint32_t k = 0; k < count; ++k) {
      if (k > 0) {
        // The record names only the first bitmap. Each further one is whatever the module gives as
        // next after the last, so the ids need not be consecutive.
        auto next = m.next_bitmap_id(id);
        if (!next) {
          throw ModuleError(
              fmt::format("gauge \"{}\": icon {} needs image {} after bitmap {:#x}, "
                          "but the module has no further bitmap",
                          gname, hex(address), k, id));
        }
        id = *next;
      }
      // Held by pointer, so the module's bitmaps must stay in place as long as the element list
      // does.
      st.images.push_back(&m.bitmap(id));
    }
    return std::pair{h, st};
  };

  std::uint32_t root             = g.root_address();
  auto [root_header, root_state] = load_element(root);
  // The child list and the image field used below are those of a static image.
  if (root_header.element_type != ELEMENT_TYPE_STATIC_IMAGE) {
    throw ModuleError(
        fmt::format("gauge \"{}\": root element has type {}; expected a static image (0)", gname,
                    root_header.element_type));
  }
  g.elements_.push_back(root_state);
  if (root_header.children) {
    // Walks 32-bit addresses up to a zero, so entry 2 is read 8 bytes in. Only this one level is
    // loaded: the children's own lists are not followed.
    for (std::size_t k = 0;; ++k) {
      // Stops the walk when the list has no terminator.
      if (k >= kMaxChildren) {
        throw ModuleError(fmt::format("gauge \"{}\": more than {} children without a null end",
                                      gname, kMaxChildren));
      }
      std::uint32_t at = root_header.children + 4 * static_cast<std::uint32_t>(k);
      if (!m.contains(at, 4)) {
        throw ModuleError(
            fmt::format("gauge \"{}\": children list runs out of the module image", gname));
      }
      auto child = self->read<std::uint32_t>(at);
      if (child == 0) break;
      g.elements_.push_back(load_element(child).second);
    }
  }
  // The background's image record: a tag, then the pixel size 4 bytes in, then the bitmap id.
  ElementState& bg = g.elements_.front();
  // Room for the four 32-bit words written below.
  if (bg.image_record == 0) bg.image_record = alloc(16);
  const Bitmap& b         = *bg.images.front();
  std::uint32_t record[4] = {kImageRecordTag, static_cast<std::uint32_t>(b.width),
                             static_cast<std::uint32_t>(b.height), b.id};
  self->write(bg.image_record, record, sizeof record);
  // Stored last, once the record it points to is complete.
  self->write<std::uint32_t>(root + offsetof(ELEMENT_STATIC_IMAGE, image), bg.image_record);
}

void Simulator::Impl::update_tree(Gauge& g) {
  Running running_gauge(*this, g);
  std::string gname = g.name();
  // The gauge stays on this stack while its callbacks run. The destructor of `done` takes it off
  // again even if a callback throws.
  updating.push_back(&g);
  struct Done {
    std::vector<const Gauge*>& updating;
    ~Done() { updating.pop_back(); }
  } done{updating};
  // Element 0 is the background, which shows no variable.
  for (std::size_t k = 1; k < g.elements_.size(); ++k) {
    ElementState& st = g.elements_[k];
    // Refreshes a binding from the store and runs its callback, if any.
    auto refresh = [&](std::uint32_t var_at) {
      auto v = self->read<MODULE_VAR>(var_at);
      if (v.token != 0) {
        // The previous value is kept before the new one replaces it: from 10 to 12, the callback
        // sees old_value 10 and value 12. An unbound variable is not touched.
        v.old_value = v.value;
        v.value     = self->var(v.token);
        self->write(var_at, v);
      }
      return v;
    };
    auto run_var_callback = [&](std::uint32_t cb, std::uint32_t var_at, const char* what) {
      // Without a callback the value is read again from memory, since the caller's copy of the
      // record dates from before the refresh.
      if (cb == 0) return self->read<double>(var_at + offsetof(MODULE_VAR, value));
      // The callback gets the address of the variable, and its double comes back in st0, where
      // 32-bit x86 code returns floating-point results.
      return call(cb, {var_at}, fmt::format("gauge \"{}\": {} {}", gname, what, hex(cb))).st0;
    };
    switch (st.type) {
      case ELEMENT_TYPE_ICON: {
        auto icon = self->read<ELEMENT_ICON>(st.address);
        refresh(st.address + offsetof(ELEMENT_ICON, source_var));
        if (icon.element_callback) {
          // Unlike the callbacks of needles and sliders, this one is passed the address of the
          // whole element.
          st.shown = call(icon.element_callback, {st.address},
                          fmt::format("gauge \"{}\": element callback {}", gname,
                                      hex(icon.element_callback)))
                         .st0;
        } else {
          st.shown = self->read<double>(st.address + offsetof(ELEMENT_ICON, source_var) +
                                        offsetof(MODULE_VAR, value));
        }
        break;
      }
      case ELEMENT_TYPE_SLIDER: {
        auto s             = self->read<ELEMENT_SLIDER>(st.address);
        std::uint32_t x_at = st.address + offsetof(ELEMENT_SLIDER, source_var_x);
        std::uint32_t y_at = st.address + offsetof(ELEMENT_SLIDER, source_var_y);
        // Cleared first, so that an axis without a variable shows no value instead of one from an
        // earlier update.
        st.shown_x.reset();
        st.shown.reset();
        if (s.source_var_x.token != 0) {
          refresh(x_at);
          st.shown_x = run_var_callback(s.update_x_callback, x_at, "slider x callback");
        }
        if (s.source_var_y.token != 0) {
          refresh(y_at);
          st.shown = run_var_callback(s.update_y_callback, y_at, "slider y callback");
        }
        break;
      }
      case ELEMENT_TYPE_NEEDLE: {
        auto n           = self->read<ELEMENT_NEEDLE>(st.address);
        std::uint32_t at = st.address + offsetof(ELEMENT_NEEDLE, source_var);
        refresh(at);
        // The value is stored as the variable or callback gave it; the calibration points are not
        // applied here.
        st.shown = run_var_callback(n.update_callback, at, "needle callback");
        break;
      }
      default:
        break;
    }
  }
}

void Simulator::Impl::kill_tree(Gauge& g) {
  // An empty list means that there is no installed tree whose image field needs clearing, so
  // killing a gauge twice writes nothing the second time.
  if (!g.elements_.empty()) {
    self->write<std::uint32_t>(g.root_address() + offsetof(ELEMENT_STATIC_IMAGE, image), 0);
  }
  g.elements_.clear();
}

}  // namespace host
