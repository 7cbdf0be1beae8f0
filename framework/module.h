// What every gauge module shares: the services slot, the standard gauge routines and the empty
// module routines. Included by module sources only.
#pragma once

#include "gauge_log.h"
#include "gauges.h"

#ifndef GAUGES_MODULE_SIDE
#error "module.h is for gauge modules, built for 32-bit Windows"
#endif

extern "C" GAUGESIMPORT ImportTable;

// The kit's own code, which a module built with the sanitizers leaves uninstrumented: the checks
// are for the author's code, and these run on every call.
#define GAUGE_KIT_CODE __attribute__((no_sanitize("address", "undefined")))

namespace gauge {

// The services table, loaded afresh on every call: the host may store it at any time before
// the first routine runs.
GAUGE_KIT_CODE inline PANELS* panels() { return ImportTable.panels; }

// The root element of a gauge: the first entry of its header's element list.
template <auto& Background>
GAUGE_KIT_CODE inline ELEMENT_HEADER* root() {
  return &Background.header;
}

// The seven standard routines of one gauge, each bound to that gauge's background.
template <auto& Background>
struct routines {
  GAUGE_KIT_CODE static void GAUGE_CALL query() {
    panels()->element_list_query(root<Background>());
  }
  GAUGE_KIT_CODE static void GAUGE_CALL install(std::uint32_t handle) {
    panels()->element_list_install(root<Background>(), handle);
  }
  GAUGE_KIT_CODE static void GAUGE_CALL initialize() {
    panels()->element_list_initialize(root<Background>());
  }
  GAUGE_KIT_CODE static void GAUGE_CALL update() {
    panels()->element_list_update(root<Background>());
  }
  GAUGE_KIT_CODE static void GAUGE_CALL generate(std::uint32_t phase) {
    panels()->element_list_generate(root<Background>(), phase);
  }
  GAUGE_KIT_CODE static void GAUGE_CALL draw() { panels()->element_list_plot(root<Background>()); }
  GAUGE_KIT_CODE static void GAUGE_CALL kill() { panels()->element_list_kill(root<Background>()); }
};

// A version-610 gauge that keeps its click areas outside the header: install lays the list out
// against the background's size as the element install loaded it; kill removes the list first.
template <auto& Background, auto& Header, auto& MouseList>
struct routines_with_mouse_list : routines<Background> {
  GAUGE_KIT_CODE static void GAUGE_CALL install(std::uint32_t handle) {
    panels()->element_list_install(root<Background>(), handle);
    auto* image = static_cast<unsigned char*>(Background.image);
    panels()->mouse_list_install(MouseList, &Header, reinterpret_cast<PIXPOINT*>(image + 4));
    panels()->mouse_list_register(MouseList, &Header);
  }
  GAUGE_KIT_CODE static void GAUGE_CALL kill() {
    panels()->mouse_list_unregister(MouseList, &Header);
    panels()->element_list_kill(root<Background>());
  }
};

// --- Checked lists -----------------------------------------------------------------------------
//
// The lists a gauge's records point to are made through the functions below, which run at
// compile time: a list that lacks its end record, a calibration table whose values do not
// ascend or a click area outside the background stops the build. The error names one of the
// functions in `gauge::fault`, which says what to fix.

// A fixed list of records, laid out exactly as an array of them.
template <class T, std::size_t N>
struct list {
  T items[N];
  static constexpr std::uint32_t count = N;
  constexpr operator T*() { return items; }
};

namespace fault {
// Declared and never defined: reaching one at compile time fails the build with its name.
void children_list_must_end_with_nullptr();
void children_list_has_nullptr_before_its_end();
void failure_list_must_end_with_a_record_whose_key_is_0();
void failure_list_has_key_0_before_its_end();
void calibration_table_needs_at_least_two_points();
void calibration_values_must_ascend();
void mouse_list_must_start_with_a_parent_record();
void mouse_list_must_end_with_an_end_of_parent_then_an_end_of_list_record();
void mouse_list_may_hold_only_click_areas_between_parent_and_end();
void click_area_needs_a_mouse_function();
void click_area_must_have_a_positive_size();
void click_area_lies_outside_the_background();
void bitmap_is_not_in_this_module();
}  // namespace fault

// An element's children: the child elements, then nullptr.
template <std::size_t N>
consteval list<ELEMENT_HEADER*, N> children(ELEMENT_HEADER* const (&entries)[N]) {
  if (entries[N - 1] != nullptr) fault::children_list_must_end_with_nullptr();
  for (std::size_t k = 0; k + 1 < N; ++k) {
    if (entries[k] == nullptr) fault::children_list_has_nullptr_before_its_end();
  }
  list<ELEMENT_HEADER*, N> out{};
  for (std::size_t k = 0; k < N; ++k) out.items[k] = entries[k];
  return out;
}

// An element's failure list: the records, then one whose key is 0.
template <std::size_t N>
consteval list<FAILURE_RECORD, N> failures(const FAILURE_RECORD (&records)[N]) {
  if (records[N - 1].key != 0) fault::failure_list_must_end_with_a_record_whose_key_is_0();
  for (std::size_t k = 0; k + 1 < N; ++k) {
    if (records[k].key == 0) fault::failure_list_has_key_0_before_its_end();
  }
  list<FAILURE_RECORD, N> out{};
  for (std::size_t k = 0; k < N; ++k) out.items[k] = records[k];
  return out;
}

// A needle's calibration table: points in strictly ascending value.
template <std::size_t N>
consteval list<NONLINEARITY, N> calibration(const NONLINEARITY (&points)[N]) {
  if (N < 2) fault::calibration_table_needs_at_least_two_points();
  for (std::size_t k = 1; k < N; ++k) {
    if (!(points[k - 1].value < points[k].value)) fault::calibration_values_must_ascend();
  }
  list<NONLINEARITY, N> out{};
  for (std::size_t k = 0; k < N; ++k) out.items[k] = points[k];
  return out;
}

// A click-area list: a parent, its click areas, an end of parent, an end of list. Each click
// area has a mouse function and lies inside the background of the given size.
template <std::size_t N>
consteval list<MOUSERECT, N> mouse_list(PIXPOINT background, const MOUSERECT (&rects)[N]) {
  if (rects[0].rect_type != MOUSE_RECT_PARENT) fault::mouse_list_must_start_with_a_parent_record();
  if (N < 3 || rects[N - 2].rect_type != MOUSE_RECT_END ||
      rects[N - 1].rect_type != MOUSE_RECT_EOL) {
    fault::mouse_list_must_end_with_an_end_of_parent_then_an_end_of_list_record();
  }
  for (std::size_t k = 1; k + 2 < N; ++k) {
    const MOUSERECT& r = rects[k];
    if (r.rect_type != MOUSE_RECT_CHILD)
      fault::mouse_list_may_hold_only_click_areas_between_parent_and_end();
    if (r.mouse_function == nullptr) fault::click_area_needs_a_mouse_function();
    const PIXBOX& b = r.relative_box;
    if (b.size_x <= 0 || b.size_y <= 0) fault::click_area_must_have_a_positive_size();
    if (b.x < 0 || b.y < 0 || b.x + b.size_x > background.x || b.y + b.size_y > background.y) {
      fault::click_area_lies_outside_the_background();
    }
  }
  list<MOUSERECT, N> out{};
  for (std::size_t k = 0; k < N; ++k) out.items[k] = rects[k];
  return out;
}

// The size of one of this module's bitmaps, as the build read it from the bitmap file.
struct bitmap_entry {
  std::uint32_t id;
  PIXPOINT size;
};

}  // namespace gauge

// gauge_module() writes gauge_bitmaps.h with gauge::module_bitmaps, one entry per bitmap.
#if __has_include("gauge_bitmaps.h")
#include "gauge_bitmaps.h"
#else
namespace gauge {
inline constexpr bitmap_entry module_bitmaps[] = {{0, {0, 0}}};
}
#endif

namespace gauge {

consteval PIXPOINT bitmap_size(std::uint32_t id) {
  for (const bitmap_entry& b : module_bitmaps) {
    if (b.id == id && id != 0) return b.size;
  }
  fault::bitmap_is_not_in_this_module();
  return {0, 0};
}

void GAUGE_CALL empty_module_routine();
void GAUGE_CALL empty_module_routine_2();

}  // namespace gauge

// Fills a header's seven routine fields from a routines struct.
#define GAUGE_ROUTINES(R)                                                                        \
  .query_routine = R::query, .install_routine = R::install, .initialize_routine = R::initialize, \
  .update_routine = R::update, .generate_routine = R::generate, .draw_routine = R::draw,         \
  .kill_routine = R::kill
