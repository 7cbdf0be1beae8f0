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

// One gauge's records: header, background, icon and an empty click-area list. Every gauge
// names its own, so no record is shared between gauges.
template <const char* Name, ELEMENT_CALLBACK Gate>
struct slat_gauge {
  static GAUGEHDR_V700 header;

  static constinit inline ELEMENT_ICON icon = {
      .header           = {.element_type = ELEMENT_TYPE_ICON,
                           .resource_id  = 0x1003,
                           .gauge_header = &header.head,
                           .image_flags  = 3},
      .source_var       = {.token = airspeed_token},
      .switch_mode      = 3,
      .image_count      = 2,
      .element_callback = Gate,
  };

  static constinit inline auto children = gauge::children({&icon.header, nullptr});

  static constinit inline ELEMENT_STATIC_IMAGE_V700 background = {
      .header = {.element_type = ELEMENT_TYPE_STATIC_IMAGE,
                 .resource_id  = 0x1000,
                 .gauge_header = &header.head,
                 .children     = children,
                 .image_flags  = 1},
  };

  // A parent with no click area: a click on the gauge does nothing.
  static constinit inline auto mouse = gauge::mouse_list(
      gauge::bitmap_size(0x1000), {
                                      {.rect_type = MOUSE_RECT_PARENT, .cursor = CURSOR_NONE},
                                      {.rect_type = MOUSE_RECT_END, .cursor = CURSOR_NONE},
                                      {.rect_type = MOUSE_RECT_EOL, .cursor = CURSOR_NONE},
                                  });

  static constinit inline ELEMENT_HEADER* element_list[] = {&background.header, nullptr};

  using routines = gauge::routines<background>;
};

template <const char* Name, ELEMENT_CALLBACK Gate>
constinit GAUGEHDR_V700 slat_gauge<Name, Gate>::header = {
    .head = {.version      = GAUGE_HEADER_VERSION_700,
             .name         = Name,
             .element_list = element_list,
             GAUGE_ROUTINES(routines),
             .size_x_mm  = 20,
             .mouse_rect = mouse},
};

// The four gauges, in the order a panel finds them.
constexpr char spoiler97_name[]  = "97kt_Spoiler_AutoSlat";
constexpr char spoiler239_name[] = "239kt_Spoiler_AutoSlat";
constexpr char flap239_name[]    = "239kt_Flap_AutoSlat";
constexpr char variable_name[]   = "Variable_Spoiler_AutoSlat";

using spoiler97  = slat_gauge<spoiler97_name, spoiler97_gate>;
using spoiler239 = slat_gauge<spoiler239_name, spoiler239_gate>;
using flap239    = slat_gauge<flap239_name, flap239_gate>;
using variable   = slat_gauge<variable_name, variable_gate>;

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
    .gauge_headers = {&spoiler97::header.head, &spoiler239::header.head, &flap239::header.head,
                      &variable::header.head, nullptr},
};
}
