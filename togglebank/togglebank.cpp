// togglebank: a row of four switches (pitot heat, navigation lights, landing lights and cabin
// lights), each showing its variable and sending its toggle event when clicked.
#include "module.h"

namespace {

// Declared ahead because the references form a circle: each element points to the header, and the
// header points back to the elements through element_list and its routines.
extern GAUGEHDR header;

// Each switch's event, sent with value 0 when its area is clicked.
constexpr std::uint32_t kTogglePitotHeat     = 0x10142;
constexpr std::uint32_t kToggleNavLights     = 0x100D6;
constexpr std::uint32_t kToggleLandingLights = 0x100D7;
constexpr std::uint32_t kToggleCabinLights   = 0x10018;

// Declared here because mouse_list takes the address of each instantiation before the definition
// at the end. The callback's parameters don't say which switch was clicked, so the event is a
// template argument.
template <std::uint32_t Event>
std::uint32_t GAUGE_CALL toggle(PIXPOINT*, std::uint32_t);

// A switch: lever down (0x2000) or up (0x2003), chosen by its variable.
consteval ELEMENT_ICON switch_icon(PIXPOINT position, std::uint32_t token) {
  // Only the first bitmap, 0x2000, is named here, with the count of two. A variable at 0 shows the
  // first image and at 1 the second. Being consteval, the function leaves no code to run at load,
  // and its result can initialize constinit objects.
  return {
      .header      = {.element_type = ELEMENT_TYPE_ICON,
                      .resource_id  = 0x2000,
                      .position     = position,
                      .gauge_header = &header,
                      .image_flags  = IMAGE_USE_TRANSPARENCY | IMAGE_USE_ERASE},
      .source_var  = {.token = token},
      .switch_mode = 0,
      .image_count = 2,
  };
}

// clang-format off
//                                                       position  token
constinit ELEMENT_ICON switch_pitot_heat     = switch_icon({0, 37},   13);
// The position is repeated as the corner of this switch's box in mouse_list, so moving a switch
// means changing both. The first switch is the exception: its picture starts at x 0, its click
// area at 1.
constinit ELEMENT_ICON switch_nav_lights     = switch_icon({153, 37}, 10);
// The token decides only what the switch shows. What it sends is set apart from it, in mouse_list,
// and nothing in the code ties the two together, so each pair has to be kept matched by hand.
constinit ELEMENT_ICON switch_landing_lights = switch_icon({306, 37}, 14);
constinit ELEMENT_ICON switch_cabin_lights   = switch_icon({460, 37}, 11);
// clang-format on

constinit auto background_children =
    gauge::children({&switch_pitot_heat.header, &switch_nav_lights.header,
                     &switch_landing_lights.header, &switch_cabin_lights.header, nullptr});

// The root of the element tree. Its children follow it in the order of background_children, which
// the gauge's test relies on when it finds switch i at element i + 1.
constinit ELEMENT_STATIC_IMAGE background = {
    .header = {.element_type = ELEMENT_TYPE_STATIC_IMAGE,
               .resource_id  = 0x1000,
               .position     = {0, 0},
               .gauge_header = &header,
               .children     = background_children,
               .image_flags  = IMAGE_USE_TRANSPARENCY | IMAGE_USE_ERASE},
};

// One click area per switch, below the labels.
constinit auto mouse_list = gauge::mouse_list(
    gauge::bitmap_size(0x1000),
    {
        {.rect_type = MOUSE_RECT_PARENT, .relative_box = {0, 0, 0, 0}, .cursor = CURSOR_NONE},
        {.rect_type      = MOUSE_RECT_CHILD,
         .relative_box   = {1, 37, 67, 97},
         .cursor         = CURSOR_HAND,
         .mouse_flags    = MOUSE_LEFTSINGLE,
         .mouse_function = toggle<kTogglePitotHeat>},
        {.rect_type      = MOUSE_RECT_CHILD,
         .relative_box   = {153, 37, 67, 97},
         .cursor         = CURSOR_HAND,
         .mouse_flags    = MOUSE_LEFTSINGLE,
         .mouse_function = toggle<kToggleNavLights>},
        {.rect_type      = MOUSE_RECT_CHILD,
         .relative_box   = {306, 37, 67, 97},
         .cursor         = CURSOR_HAND,
         .mouse_flags    = MOUSE_LEFTSINGLE,
         .mouse_function = toggle<kToggleLandingLights>},
        {.rect_type      = MOUSE_RECT_CHILD,
         .relative_box   = {460, 37, 67, 97},
         .cursor         = CURSOR_HAND,
         .mouse_flags    = MOUSE_LEFTSINGLE,
         .mouse_function = toggle<kToggleCabinLights>},
        {.rect_type = MOUSE_RECT_END, .cursor = CURSOR_NONE},
        {.rect_type = MOUSE_RECT_EOL, .cursor = CURSOR_NONE},
    });

// Only the root is listed, since the switches are reached through its children; the null pointer
// ends the list.
constinit ELEMENT_HEADER* element_list[] = {&background.header, nullptr};

using routines = gauge::routines_with_mouse_list<background, header, mouse_list>;

constinit GAUGEHDR header = {
    .version      = GAUGE_HEADER_VERSION_610,
    .name         = "togglebank",
    .element_list = element_list,
    GAUGE_ROUTINES(routines),
    .size_x_mm = 989,
};

// Each area has its own function, sending its switch's event.
template <std::uint32_t Event>
std::uint32_t GAUGE_CALL toggle(PIXPOINT*, std::uint32_t) {
  // Only the event is sent; the icon is not touched. The lever moves when the variable behind its
  // token changes, not because of the click itself.
  gauge::panels()->trigger_key_event(Event, 0);
  return 0;
}

}  // namespace

extern "C" {
// The two empty routines are distinct functions, so the init and deinit addresses differ, as the
// row for this module in module_linkage_test expects. The null entry after the one header ends the
// list.
constinit GAUGESLINKAGE<1> Linkage = {
    .module_id     = GAUGE_MODULE_ID,
    .module_init   = gauge::empty_module_routine,
    .module_deinit = gauge::empty_module_routine_2,
    .gauge_headers = {&header, nullptr},
};
}
