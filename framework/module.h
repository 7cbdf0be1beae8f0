// What every gauge module shares: the services slot, the standard gauge routines and the empty
// module routines. Included by module sources only.
#pragma once

#include "gauges.h"

#ifndef GAUGES_MODULE_SIDE
#error "module.h is for gauge modules, built for 32-bit Windows"
#endif

extern "C" GAUGESIMPORT ImportTable;

namespace gauge {

// The services table, loaded afresh on every call: the host may store it at any time before
// the first routine runs.
inline PANELS* panels() { return ImportTable.panels; }

// The root element of a gauge: the first entry of its header's element list.
template <auto& Background>
inline ELEMENT_HEADER* root() {
  return &Background.header;
}

// The seven standard routines of one gauge, each bound to that gauge's background.
template <auto& Background>
struct routines {
  static void GAUGE_CALL query() { panels()->element_list_query(root<Background>()); }
  static void GAUGE_CALL install(std::uint32_t handle) {
    panels()->element_list_install(root<Background>(), handle);
  }
  static void GAUGE_CALL initialize() { panels()->element_list_initialize(root<Background>()); }
  static void GAUGE_CALL update() { panels()->element_list_update(root<Background>()); }
  static void GAUGE_CALL generate(std::uint32_t phase) {
    panels()->element_list_generate(root<Background>(), phase);
  }
  static void GAUGE_CALL draw() { panels()->element_list_plot(root<Background>()); }
  static void GAUGE_CALL kill() { panels()->element_list_kill(root<Background>()); }
};

// A version-610 gauge that keeps its click areas outside the header: install lays the list out
// against the background's size as the element install loaded it; kill removes the list first.
template <auto& Background, auto& Header, auto& MouseList>
struct routines_with_mouse_list : routines<Background> {
  static void GAUGE_CALL install(std::uint32_t handle) {
    panels()->element_list_install(root<Background>(), handle);
    auto* image = static_cast<unsigned char*>(Background.image);
    panels()->mouse_list_install(MouseList, &Header, reinterpret_cast<PIXPOINT*>(image + 4));
    panels()->mouse_list_register(MouseList, &Header);
  }
  static void GAUGE_CALL kill() {
    panels()->mouse_list_unregister(MouseList, &Header);
    panels()->element_list_kill(root<Background>());
  }
};

void GAUGE_CALL empty_module_routine();
void GAUGE_CALL empty_module_routine_2();

}  // namespace gauge

// Fills a header's seven routine fields from a routines struct.
#define GAUGE_ROUTINES(R)                                                                        \
  .query_routine = R::query, .install_routine = R::install, .initialize_routine = R::initialize, \
  .update_routine = R::update, .generate_routine = R::generate, .draw_routine = R::draw,         \
  .kill_routine = R::kill
