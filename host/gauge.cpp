// One gauge of a loaded module: its header, its seven routines and its click areas.
#include "impl.h"

namespace host {

// Drives one gauge through its life by calling the routines named in its header, and finds which
// click area a point hits. The header stays in the module's memory and is read anew on each use,
// so values the module changes are seen. Routine addresses are checked against the image and then
// run through call_as. The gauge's root address and mouse lists are entered in maps shared by the
// whole simulator, and kill() takes them out. place() comes first, then frame() as often as
// wanted, and kill() at the end.
Gauge::Gauge(Module& module, std::uint32_t header_address)
    : module_(&module), header_(header_address) {}

GAUGEHDR Gauge::header() const { return module_->simulator().read<GAUGEHDR>(header_); }
std::uint32_t Gauge::version() const { return header().version; }

std::string Gauge::name() const {
  auto h = header();
  // Just the first byte is checked against the image; read_string bounds the rest.
  if (!module_->contains(h.name, 1)) {
    throw ModuleError(fmt::format("{}: gauge header {} has its name at {}, outside the image",
                                  module_->file().filename().string(), hex(header_), hex(h.name)));
  }
  return module_->simulator().read_string(h.name);
}

// element_list points to a list, and the root is its first entry. That value is the gauge's key in
// gauges_by_root.
std::uint32_t Gauge::root_address() const {
  auto h = header();
  if (!module_->contains(h.element_list, 4)) {
    throw ModuleError(fmt::format("gauge \"{}\": element_list {} lies outside the module image",
                                  name(), hex(h.element_list)));
  }
  return module_->simulator().read<std::uint32_t>(h.element_list);
}

// The size is that of the first element's first image, so it is {0, 0} until the elements are
// installed.
PIXPOINT Gauge::background_size() const {
  if (elements_.empty()) return {0, 0};
  return {elements_.front().images.front()->width, elements_.front().images.front()->height};
}

// Headers of other versions have no parameters field, and writing it would overwrite whatever
// follows them; for those the call does nothing. No text stores a null pointer, while an empty
// text stores the address of a lone null byte.
void Gauge::set_parameters(std::optional<std::string> text) {
  if (version() != GAUGE_HEADER_VERSION_700) return;
  Simulator& sim   = module_->simulator();
  std::uint32_t at = 0;
  if (text) {
    // The extra byte is for the terminating null. The module is given an address in the host's
    // records, so the text must be copied there first.
    at = sim.impl_->alloc(static_cast<std::uint32_t>(text->size() + 1));
    sim.write(at, text->c_str(), text->size() + 1);
  }
  parameters_address_ = at;
  sim.write<std::uint32_t>(header_ + offsetof(GAUGEHDR_V700, parameters), at);
}

namespace {

// Checked before the call, so that a bad header entry is reported by gauge and routine name, not
// as a jump to a strange address.
std::uint32_t routine_address(const Gauge& g, std::uint32_t value, const char* which) {
  if (!g.module().contains(value, 1)) {
    throw ModuleError(fmt::format("gauge \"{}\": {} routine {} lies outside the module image",
                                  g.name(), which, hex(value)));
  }
  return value;
}

}  // namespace

void Gauge::query() {
  Simulator& sim                            = module_->simulator();
  // Entered before the routine runs, so the gauge can already be found by its root during the
  // call.
  sim.impl_->gauges_by_root[root_address()] = this;
  auto h                                    = header();
  sim.impl_->call_as(*this, routine_address(*this, h.query_routine, "query"), {},
                     fmt::format("gauge \"{}\": query routine", name()));
}

void Gauge::install() {
  Simulator& sim                      = module_->simulator();
  auto& impl                          = *sim.impl_;
  impl.gauges_by_root[root_address()] = this;
  // This copy is taken before the install routine runs, so the mouse_rect used below is the one
  // the header held at that time.
  auto h                              = header();
  impl.call_as(*this, routine_address(*this, h.install_routine, "install"), {module_->base()},
               fmt::format("gauge \"{}\": install routine", name()));
  // elements_ is not filled here: it has to be filled while the install routine runs, so finding
  // it empty afterwards means the routine did not do its work.
  if (elements_.empty()) {
    throw ModuleError(
        fmt::format("gauge \"{}\": its install routine did not install its elements", name()));
  }
  if (h.version == GAUGE_HEADER_VERSION_700 && h.mouse_rect != 0) {
    // Taken after the call, as the background's size is unknown until the elements are there.
    PIXPOINT size                  = background_size();
    impl.mouse_lists[h.mouse_rect] = {h.mouse_rect, header_, size, true};
  }
  installed_ = true;
}

void Gauge::initialize() {
  auto h = header();
  module_->simulator().impl_->call_as(*this,
                                      routine_address(*this, h.initialize_routine, "initialize"),
                                      {}, fmt::format("gauge \"{}\": initialize routine", name()));
}

void Gauge::update() {
  auto h = header();
  module_->simulator().impl_->call_as(*this, routine_address(*this, h.update_routine, "update"), {},
                                      fmt::format("gauge \"{}\": update routine", name()));
}

// The phase is the routine's sole argument, so the routine must pop 4 bytes or call() reports a
// stack mismatch.
void Gauge::generate(std::uint32_t phase) {
  auto h = header();
  module_->simulator().impl_->call_as(*this, routine_address(*this, h.generate_routine, "generate"),
                                      {phase},
                                      fmt::format("gauge \"{}\": generate routine", name()));
}

void Gauge::draw() {
  auto h = header();
  module_->simulator().impl_->call_as(*this, routine_address(*this, h.draw_routine, "draw"), {},
                                      fmt::format("gauge \"{}\": draw routine", name()));
}

void Gauge::kill() {
  auto& impl = *module_->simulator().impl_;
  auto h     = header();
  // The gauge is gone even when its kill routine faults: the simulator kills a gauge once.
  const auto gone = [&] {
    if (h.version == GAUGE_HEADER_VERSION_700 && h.mouse_rect != 0)
      impl.mouse_lists.erase(h.mouse_rect);
    // A list the gauge failed to unregister goes with it.
    std::erase_if(impl.mouse_lists, [&](const auto& e) { return e.second.header == header_; });
    impl.gauges_by_root.erase(root_address());
    installed_ = false;
  };
  try {
    impl.call_as(*this, routine_address(*this, h.kill_routine, "kill"), {},
                 fmt::format("gauge \"{}\": kill routine", name()));
  } catch (...) {
    gone();
    throw;
  }
  gone();
}

// The order matters: install() needs the module to be ready to supply its elements, and
// initialize() works on an installed gauge. A throw from one step skips the rest.
void Gauge::place() {
  query();
  install();
  initialize();
}

void Gauge::frame() {
  // Counted before the routines run, so log lines from the first frame carry the number 1. A frame
  // that faults is counted too.
  ++frames_;
  update();
  generate(0);
  draw();
}

std::vector<std::uint32_t> Gauge::mouse_lists() const {
  std::vector<std::uint32_t> lists;
  for (const auto& [address, list] : module_->simulator().impl_->mouse_lists) {
    if (list.header == header_) lists.push_back(address);
  }
  return lists;
}

// Returns the records with the end record included. Each is checked against the image before it is
// read, and the limit stops a list whose end record is missing.
std::vector<MOUSERECT> Gauge::read_mouse_list(std::uint32_t address) const {
  std::vector<MOUSERECT> out;
  for (std::size_t k = 0;; ++k) {
    if (k >= kMaxMouseRects) {
      throw ModuleError(
          fmt::format("gauge \"{}\": mouse-area list {} has no end record within {} entries",
                      name(), hex(address), kMaxMouseRects));
    }
    std::uint32_t at = address + static_cast<std::uint32_t>(k * sizeof(MOUSERECT));
    if (!module_->contains(at, sizeof(MOUSERECT))) {
      throw ModuleError(fmt::format("gauge \"{}\": mouse-area list {} runs out of the module image",
                                    name(), hex(address)));
    }
    out.push_back(module_->simulator().read<MOUSERECT>(at));
    if (out.back().rect_type == MOUSE_RECT_EOL) return out;
  }
}

// Lists that are not registered are included here, though click() passes over them.
std::vector<MOUSERECT> Gauge::click_areas() const {
  std::vector<MOUSERECT> out;
  for (auto list : mouse_lists()) {
    for (const MOUSERECT& r : read_mouse_list(list))
      if (r.rect_type == MOUSE_RECT_CHILD) out.push_back(r);
  }
  return out;
}

// The first area that contains the point and shares a flag bit with the click takes it, and later
// ones are not tried. The result is the mouse function's eax, or nullopt when nothing was hit or
// the area has no function.
std::optional<std::uint32_t> Gauge::click(int x, int y, std::uint32_t flags) {
  Simulator& sim = module_->simulator();
  auto& impl     = *sim.impl_;
  for (auto& [address, list] : impl.mouse_lists) {
    if (list.header != header_ || !list.registered) continue;
    for (const MOUSERECT& r : read_mouse_list(address)) {
      if (r.rect_type != MOUSE_RECT_CHILD || !(r.mouse_flags & flags)) continue;
      const PIXBOX& b = r.relative_box;
      // The right and bottom edges are outside: an area at x 10 with width 5 takes 10 to 14. The
      // sums are made in 64 bits, because the module's values could overflow an int.
      if (x < b.x || y < b.y || x >= static_cast<std::int64_t>(b.x) + b.size_x ||
          y >= static_cast<std::int64_t>(b.y) + b.size_y) {
        continue;
      }
      if (!r.mouse_function) return std::nullopt;
      if (!module_->contains(r.mouse_function, 1)) {
        throw ModuleError(
            fmt::format("gauge \"{}\": mouse function {} lies outside the module image", name(),
                        hex(r.mouse_function)));
      }
      std::uint32_t point = impl.alloc(sizeof(PIXPOINT));
      // The click point is not kept, whether the mouse function returns or faults.
      struct Release {
        Simulator::Impl& impl;
        std::uint32_t point;
        // Setting heap_next back also gives up whatever alloc() handed out after the point.
        ~Release() { impl.heap_next = point; }
      } release{impl, point};
      // The function gets the point relative to the area's corner: a click at (12, 20) in an area
      // at (10, 15) is passed as (2, 5).
      sim.write(point, PIXPOINT{x - b.x, y - b.y});
      // The loops end with this call, so a change it makes to mouse_lists cannot upset the
      // iteration.
      auto result = impl.call_as(
          *this, r.mouse_function, {point, flags},
          fmt::format("gauge \"{}\": mouse function {}", name(), hex(r.mouse_function)));
      return result.eax;
    }
  }
  return std::nullopt;
}

}  // namespace host
