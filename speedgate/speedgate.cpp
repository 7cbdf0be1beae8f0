// Speed gates for the automatic slats: four invisible gauges, each watching the indicated
// airspeed and sending one key event on every update, one event while the airspeed is at or
// below its gate and another once it is above. The icon shows image 1 at or below the gate and
// image 0 above it. Three gates are fixed; the fourth looks its gate up in a simulator variable.
#include <bit>
#include <cstdint>

#include "module.h"

namespace {

// The airspeed variable every gate watches.
constexpr std::uint32_t airspeed_token = 61;

// The gates, in knots.
constexpr double gate_97kt  = 97.19;
constexpr double gate_239kt = 239.0;
static_assert(std::bit_cast<std::uint64_t>(gate_97kt) == 0x40584C28F5C28F5C);
static_assert(std::bit_cast<std::uint64_t>(gate_239kt) == 0x406DE00000000000);

// The events: "slow" is sent (value 1) at or below the gate, "fast" (value 0) above it.
constexpr std::uint32_t spoiler_slow = 0x10210;
constexpr std::uint32_t spoiler_fast = 0x10211;
constexpr std::uint32_t flap_slow    = 0x10043;
constexpr std::uint32_t flap_fast    = 0x1003B;

double GAUGE_CALL spoiler97_gate(ELEMENT_ICON* icon);
double GAUGE_CALL spoiler239_gate(ELEMENT_ICON* icon);
double GAUGE_CALL flap239_gate(ELEMENT_ICON* icon);
double GAUGE_CALL variable_gate(ELEMENT_ICON* icon);

// --- "97kt_Spoiler_AutoSlat" ------------------------------------------------------------------

extern GAUGEHDR_V700 spoiler97_header;

constinit ELEMENT_ICON spoiler97_icon = {
    .header           = {.element_type = ELEMENT_TYPE_ICON,
                         .resource_id  = 0x1003,
                         .gauge_header = &spoiler97_header.head,
                         .image_flags  = 3},
    .source_var       = {.token = airspeed_token},
    .switch_mode      = 3,
    .image_count      = 2,
    .element_callback = spoiler97_gate,
};

constinit ELEMENT_HEADER* spoiler97_children[] = {&spoiler97_icon.header, nullptr};

constinit ELEMENT_STATIC_IMAGE_V700 spoiler97_background = {
    .header = {.element_type = ELEMENT_TYPE_STATIC_IMAGE,
               .resource_id  = 0x1000,
               .gauge_header = &spoiler97_header.head,
               .children     = spoiler97_children,
               .image_flags  = 1},
};

constinit MOUSERECT spoiler97_mouse[] = {
    {.rect_type = MOUSE_RECT_PARENT, .cursor = CURSOR_NONE},
    {.rect_type = MOUSE_RECT_END, .cursor = CURSOR_NONE},
    {.rect_type = MOUSE_RECT_EOL, .cursor = CURSOR_NONE},
};

constinit ELEMENT_HEADER* spoiler97_list[] = {&spoiler97_background.header, nullptr};

using spoiler97_routines = gauge::routines<spoiler97_background>;

constinit GAUGEHDR_V700 spoiler97_header = {
    .head = {.version      = GAUGE_HEADER_VERSION_700,
             .name         = "97kt_Spoiler_AutoSlat",
             .element_list = spoiler97_list,
             GAUGE_ROUTINES(spoiler97_routines),
             .size_x_mm  = 20,
             .mouse_rect = spoiler97_mouse},
};

// --- "239kt_Spoiler_AutoSlat" -----------------------------------------------------------------

extern GAUGEHDR_V700 spoiler239_header;

constinit ELEMENT_ICON spoiler239_icon = {
    .header           = {.element_type = ELEMENT_TYPE_ICON,
                         .resource_id  = 0x1003,
                         .gauge_header = &spoiler239_header.head,
                         .image_flags  = 3},
    .source_var       = {.token = airspeed_token},
    .switch_mode      = 3,
    .image_count      = 2,
    .element_callback = spoiler239_gate,
};

constinit ELEMENT_HEADER* spoiler239_children[] = {&spoiler239_icon.header, nullptr};

constinit ELEMENT_STATIC_IMAGE_V700 spoiler239_background = {
    .header = {.element_type = ELEMENT_TYPE_STATIC_IMAGE,
               .resource_id  = 0x1000,
               .gauge_header = &spoiler239_header.head,
               .children     = spoiler239_children,
               .image_flags  = 1},
};

constinit MOUSERECT spoiler239_mouse[] = {
    {.rect_type = MOUSE_RECT_PARENT, .cursor = CURSOR_NONE},
    {.rect_type = MOUSE_RECT_END, .cursor = CURSOR_NONE},
    {.rect_type = MOUSE_RECT_EOL, .cursor = CURSOR_NONE},
};

constinit ELEMENT_HEADER* spoiler239_list[] = {&spoiler239_background.header, nullptr};

using spoiler239_routines = gauge::routines<spoiler239_background>;

constinit GAUGEHDR_V700 spoiler239_header = {
    .head = {.version      = GAUGE_HEADER_VERSION_700,
             .name         = "239kt_Spoiler_AutoSlat",
             .element_list = spoiler239_list,
             GAUGE_ROUTINES(spoiler239_routines),
             .size_x_mm  = 20,
             .mouse_rect = spoiler239_mouse},
};

// --- "239kt_Flap_AutoSlat" --------------------------------------------------------------------

extern GAUGEHDR_V700 flap239_header;

constinit ELEMENT_ICON flap239_icon = {
    .header           = {.element_type = ELEMENT_TYPE_ICON,
                         .resource_id  = 0x1003,
                         .gauge_header = &flap239_header.head,
                         .image_flags  = 3},
    .source_var       = {.token = airspeed_token},
    .switch_mode      = 3,
    .image_count      = 2,
    .element_callback = flap239_gate,
};

constinit ELEMENT_HEADER* flap239_children[] = {&flap239_icon.header, nullptr};

constinit ELEMENT_STATIC_IMAGE_V700 flap239_background = {
    .header = {.element_type = ELEMENT_TYPE_STATIC_IMAGE,
               .resource_id  = 0x1000,
               .gauge_header = &flap239_header.head,
               .children     = flap239_children,
               .image_flags  = 1},
};

constinit MOUSERECT flap239_mouse[] = {
    {.rect_type = MOUSE_RECT_PARENT, .cursor = CURSOR_NONE},
    {.rect_type = MOUSE_RECT_END, .cursor = CURSOR_NONE},
    {.rect_type = MOUSE_RECT_EOL, .cursor = CURSOR_NONE},
};

constinit ELEMENT_HEADER* flap239_list[] = {&flap239_background.header, nullptr};

using flap239_routines = gauge::routines<flap239_background>;

constinit GAUGEHDR_V700 flap239_header = {
    .head = {.version      = GAUGE_HEADER_VERSION_700,
             .name         = "239kt_Flap_AutoSlat",
             .element_list = flap239_list,
             GAUGE_ROUTINES(flap239_routines),
             .size_x_mm  = 20,
             .mouse_rect = flap239_mouse},
};

// --- "Variable_Spoiler_AutoSlat" --------------------------------------------------------------

extern GAUGEHDR_V700 variable_header;

constinit ELEMENT_ICON variable_icon = {
    .header           = {.element_type = ELEMENT_TYPE_ICON,
                         .resource_id  = 0x1003,
                         .gauge_header = &variable_header.head,
                         .image_flags  = 3},
    .source_var       = {.token = airspeed_token},
    .switch_mode      = 3,
    .image_count      = 2,
    .element_callback = variable_gate,
};

constinit ELEMENT_HEADER* variable_children[] = {&variable_icon.header, nullptr};

constinit ELEMENT_STATIC_IMAGE_V700 variable_background = {
    .header = {.element_type = ELEMENT_TYPE_STATIC_IMAGE,
               .resource_id  = 0x1000,
               .gauge_header = &variable_header.head,
               .children     = variable_children,
               .image_flags  = 1},
};

constinit MOUSERECT variable_mouse[] = {
    {.rect_type = MOUSE_RECT_PARENT, .cursor = CURSOR_NONE},
    {.rect_type = MOUSE_RECT_END, .cursor = CURSOR_NONE},
    {.rect_type = MOUSE_RECT_EOL, .cursor = CURSOR_NONE},
};

constinit ELEMENT_HEADER* variable_list[] = {&variable_background.header, nullptr};

using variable_routines = gauge::routines<variable_background>;

constinit GAUGEHDR_V700 variable_header = {
    .head = {.version      = GAUGE_HEADER_VERSION_700,
             .name         = "Variable_Spoiler_AutoSlat",
             .element_list = variable_list,
             GAUGE_ROUTINES(variable_routines),
             .size_x_mm  = 20,
             .mouse_rect = variable_mouse},
};

// --- Functions --------------------------------------------------------------------------------

// Sends the event for where the airspeed stands against the gate and answers the icon image.
// A NaN airspeed counts as at or below.
double gate(double airspeed, double limit, std::uint32_t slow_event, std::uint32_t fast_event) {
  if (airspeed > limit) {
    gauge::panels()->trigger_key_event(fast_event, 0);
    return 0.0;
  }
  gauge::panels()->trigger_key_event(slow_event, 1);
  return 1.0;
}

double GAUGE_CALL spoiler97_gate(ELEMENT_ICON* icon) {
  return gate(icon->source_var.value, gate_97kt, spoiler_slow, spoiler_fast);
}

double GAUGE_CALL spoiler239_gate(ELEMENT_ICON* icon) {
  return gate(icon->source_var.value, gate_239kt, spoiler_slow, spoiler_fast);
}

double GAUGE_CALL flap239_gate(ELEMENT_ICON* icon) {
  return gate(icon->source_var.value, gate_239kt, flap_slow, flap_fast);
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The number a gauge's parameter text starts with: leading white space, an optional sign, then
// decimal digits up to the first other character; 0 when there are none or there is no text.
// Too many digits wrap around in 32 bits.
std::int32_t parameter_number(const char* text) {
  if (text == nullptr) return 0;
  while (is_space(*text)) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  std::uint32_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10u + static_cast<std::uint32_t>(*text - '0');
  }
  return static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
}

// The variable that holds the gate for a given parameter. Every parameter uses variable 10 for
// now. Kept out of line and out of the optimiser's reach, so the parameter is read and handed
// over on every update as it will be once parameters choose a variable.
[[gnu::noipa]] std::uint32_t token_choice(double /*parameter*/) { return 10; }

double GAUGE_CALL variable_gate(ELEMENT_ICON* icon) {
  const auto* header = reinterpret_cast<const GAUGEHDR_V700*>(icon->header.gauge_header);
  MODULE_VAR limit   = {.token = token_choice(parameter_number(header->parameters))};
  gauge::panels()->lookup_var(&limit);
  return gate(icon->source_var.value, limit.value, flap_slow, flap_fast);
}

}  // namespace

extern "C" {
constinit GAUGESLINKAGE<4> Linkage = {
    .module_id     = GAUGE_MODULE_ID,
    .module_init   = gauge::empty_module_routine,
    .module_deinit = gauge::empty_module_routine,
    .gauge_headers = {&spoiler97_header.head, &spoiler239_header.head, &flap239_header.head,
                      &variable_header.head, nullptr},
};
}
