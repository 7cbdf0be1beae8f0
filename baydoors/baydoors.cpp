// Bomb Bay Doors: a lamp that shows whether the bomb bay doors are open, and a face that opens
// or closes them when clicked.
#include "module.h"

namespace {

extern GAUGEHDR_V700 header;

constexpr std::uint32_t kBayDoorsOpen   = 326;      // variable: the doors stand open
constexpr std::uint32_t kToggleBayDoors = 0x10035;  // event: open or close the doors

std::uint32_t GAUGE_CALL toggle_doors(PIXPOINT*, std::uint32_t);

// The failures the lamp answers to, as the simulator numbers keys and actions.
constinit auto lamp_failures = gauge::failures({
    {.key = 20, .action = 2, .reserved = 0},
    {.key = 10, .action = 0, .reserved = 0},
    {.key = 0, .action = 0, .reserved = 0},
});

// Closed (0x1003) or open (0x1004), chosen by the doors variable.
constinit ELEMENT_ICON lamp = {
    .header      = {.element_type = ELEMENT_TYPE_ICON,
                    .resource_id  = 0x1003,
                    .position     = {0, 0},
                    .gauge_header = &header.head,
                    .failure_list = lamp_failures,
                    .image_flags  = IMAGE_USE_TRANSPARENCY | IMAGE_USE_ERASE},
    .source_var  = {.token = kBayDoorsOpen},
    .switch_mode = 3,
    .image_count = 2,
};

constinit auto background_children = gauge::children({&lamp.header, nullptr});

constinit ELEMENT_STATIC_IMAGE_V700 background = {
    .header = {.element_type = ELEMENT_TYPE_STATIC_IMAGE,
               .resource_id  = 0x1000,
               .position     = {0, 0},
               .gauge_header = &header.head,
               .children     = background_children,
               .image_flags  = IMAGE_USE_TRANSPARENCY},
};

// The whole 51 by 51 face is one click area.
constinit auto mouse_list = gauge::mouse_list(
    gauge::bitmap_size(0x1000),
    {
        {.rect_type = MOUSE_RECT_PARENT, .relative_box = {0, 0, 0, 0}, .cursor = CURSOR_NONE},
        {.rect_type      = MOUSE_RECT_CHILD,
         .relative_box   = {0, 0, 51, 51},
         .cursor         = CURSOR_HAND,
         .mouse_flags    = MOUSE_LEFTSINGLE,
         .mouse_function = toggle_doors},
        {.rect_type = MOUSE_RECT_END, .cursor = CURSOR_NONE},
        {.rect_type = MOUSE_RECT_EOL, .cursor = CURSOR_NONE},
    });

constinit ELEMENT_HEADER* element_list[] = {&background.header, nullptr};

using routines = gauge::routines<background>;

// The host lays out and registers `mouse_rect` itself, so the routines leave the list alone.
constinit GAUGEHDR_V700 header = {
    .head =
        {
            .version      = GAUGE_HEADER_VERSION_700,
            .name         = "Bomb Bay Doors",
            .element_list = element_list,
            GAUGE_ROUTINES(routines),
            .size_x_mm  = 100,
            .mouse_rect = mouse_list,
        },
};

std::uint32_t GAUGE_CALL toggle_doors(PIXPOINT*, std::uint32_t) {
  gauge::panels()->trigger_key_event(kToggleBayDoors, 0);
  return 1;
}

}  // namespace

extern "C" {
constinit GAUGESLINKAGE<1> Linkage = {
    .module_id     = GAUGE_MODULE_ID,
    .module_init   = gauge::empty_module_routine,
    .module_deinit = gauge::empty_module_routine,
    .gauge_headers = {&header.head, nullptr},
};
}
