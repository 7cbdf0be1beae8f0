// Records with one mistake each, chosen by MISTAKE; the build must stop and name the fault.
// Without MISTAKE every list is right and the file compiles.
#include "module.h"

namespace {

double GAUGE_CALL shown(MODULE_VAR* var) { return var->value; }
std::uint32_t GAUGE_CALL clicked(PIXPOINT*, std::uint32_t) { return 0; }

// Declared ahead because the records form a ring: needle and background point to header, while
// header's routines and element_list lead back to background.
extern GAUGEHDR header;

#ifndef MISTAKE
#define MISTAKE 0
#endif
// An undefined name counts as 0 in #if and would match the default MISTAKE of 0, so every name
// tested must have its own nonzero number.
#define MISTAKE_IS(name) (MISTAKE == name)
#define children_without_end 1
#define failures_without_end 2
#define calibration_descending 3
#define calibration_repeated 4
#define area_outside_background 5
#define area_without_function 6
#define mouse_list_without_end 7
#define unknown_bitmap 8
#define children_null_inside 9

// constinit demands a compile-time initializer, so a check that fails while building the list
// stops the build instead of waiting for run time.
constinit auto needle_failures = gauge::failures({
  {.key = 1, .action = 3},
#if !MISTAKE_IS(failures_without_end)
      {.key = 0},
#endif
});

// The right values rise 0, 50, 100. The middle one alone changes: -10 falls below the 0 before it,
// and 0 equals it.
constinit auto table = gauge::calibration({
  {.point = {2, 28}, .value = 0.0},
#if MISTAKE_IS(calibration_descending)
      {.point = {20, 2}, .value = -10.0},
#elif MISTAKE_IS(calibration_repeated)
      {.point = {20, 2}, .value = 0.0},
#else
      {.point = {20, 2}, .value = 50.0},
#endif
      {.point = {38, 28}, .value = 100.0},
});

constinit ELEMENT_NEEDLE needle = {
    .header             = {.element_type = ELEMENT_TYPE_NEEDLE,
                           .resource_id  = 0x2000,
                           .position     = {20, 15},
                           .gauge_header = &header,
                           .failure_list = needle_failures,
                           .image_flags  = 7},
    .source_var         = {.token = 1},
    .update_callback    = shown,
    .nonlinearity_table = table,
    .nonlinearity_count = table.count,
};

#if MISTAKE_IS(children_without_end)
constinit auto children = gauge::children({&needle.header});
#elif MISTAKE_IS(children_null_inside)
constinit auto children = gauge::children({nullptr, &needle.header, nullptr});
#else
constinit auto children = gauge::children({&needle.header, nullptr});
#endif

constinit ELEMENT_STATIC_IMAGE background = {
    .header = {.element_type = ELEMENT_TYPE_STATIC_IMAGE,
               .resource_id  = 0x1000,
               .gauge_header = &header,
               .children     = children,
               .image_flags  = 1},
};

#if MISTAKE_IS(unknown_bitmap)
// module_bitmaps lists 0x1000 and 0x2000, so the size lookup for 0x1001 finds no entry. background
// keeps its own 0x1000, which confines the mistake to the mouse list.
constexpr std::uint32_t background_id = 0x1001;
#else
constexpr std::uint32_t background_id = 0x1000;
#endif

// The right child box just fits the 40 x 30 background: 30 + 10 = 40 across and 0 + 30 = 30 down.
constinit auto mouse = gauge::mouse_list(gauge::bitmap_size(background_id), {
  {.rect_type = MOUSE_RECT_PARENT, .cursor = CURSOR_NONE}, {
    .rect_type = MOUSE_RECT_CHILD,
#if MISTAKE_IS(area_outside_background)
    .relative_box = {30, 0, 11, 30},  // one column past the 40-pixel width
#else
     .relative_box   = {30, 0, 10, 30},
#endif
        .cursor = CURSOR_HAND, .mouse_flags = MOUSE_LEFTSINGLE,
#if !MISTAKE_IS(area_without_function)
    .mouse_function = clicked,
#endif
  }
  ,
#if !MISTAKE_IS(mouse_list_without_end)
      {.rect_type = MOUSE_RECT_END, .cursor = CURSOR_NONE},
      {.rect_type = MOUSE_RECT_EOL, .cursor = CURSOR_NONE},
#endif
});

constinit ELEMENT_HEADER* element_list[] = {&background.header, nullptr};

using routines = gauge::routines<background>;

constinit GAUGEHDR header = {
    .version      = GAUGE_HEADER_VERSION_610,
    .name         = "checked",
    .element_list = element_list,
    GAUGE_ROUTINES(routines),
    .size_x_mm = 40,
};

}  // namespace

// Nothing else refers to mouse, which header does not name. Item 1 is the child area, so this
// returns 30.
std::uint32_t use_mouse_list() { return mouse.items[1].relative_box.x; }
