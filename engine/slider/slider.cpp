// A single-slider gauge: a pointer that climbs the face as an engine reading rises from 0 to
// full scale. Built once per module; slider_values.h of the module's folder names the gauge and
// sets its scale.
#include <bit>
#include <cstdint>

#include "module.h"
#include "slider_values.h"

namespace {

// The reading the slider follows.
constexpr std::uint32_t reading_token = 148;

// The pointer travels 37 pixels up the face over the full scale.
constexpr double travel_px = 37.0;
constexpr double scale_y   = -travel_px / slider_values::full_scale;
static_assert(std::bit_cast<std::uint64_t>(scale_y) == slider_values::scale_y_bits);

double GAUGE_CALL clamp_reading(MODULE_VAR* reading);

extern GAUGEHDR header;

constinit ELEMENT_SLIDER slider = {
    .header            = {.element_type = ELEMENT_TYPE_SLIDER,
                          .resource_id  = 0x2000,
                          .position     = {9, 52},
                          .gauge_header = &header,
                          .image_flags  = 7},
    .source_var_x      = {.token = 0},
    .update_x_callback = nullptr,
    .scale_x           = 0.0,
    .source_var_y      = {.token = reading_token},
    .update_y_callback = clamp_reading,
    .scale_y           = scale_y,
};

constinit auto background_children = gauge::children({&slider.header, nullptr});

constinit ELEMENT_STATIC_IMAGE background = {
    .header = {.element_type = ELEMENT_TYPE_STATIC_IMAGE,
               .resource_id  = 0x1000,
               .gauge_header = &header,
               .children     = background_children,
               .image_flags  = 1},
};

// The host reads only the root; the list has no terminator.
constinit ELEMENT_HEADER* element_list[] = {&background.header};

using routines = gauge::routines<background>;

constinit GAUGEHDR header = {
    .version      = GAUGE_HEADER_VERSION_610,
    .name         = slider_values::name,
    .element_list = element_list,
    GAUGE_ROUTINES(routines),
    .size_x_mm = 100,
};

// Holds the reading within 0 to full scale, in the record itself, and shows it. NaN shows as 0;
// a negative zero is kept.
double GAUGE_CALL clamp_reading(MODULE_VAR* reading) {
  if (reading->value > slider_values::full_scale) reading->value = slider_values::full_scale;
  if (reading->value < 0.0 || reading->value != reading->value) reading->value = 0.0;
  return reading->value;
}

}  // namespace

extern "C" {
constinit GAUGESLINKAGE<1> Linkage = {
    .module_id     = GAUGE_MODULE_ID,
    .module_init   = gauge::empty_module_routine,
    .module_deinit = gauge::empty_module_routine,
    .gauge_headers = {&header, nullptr},
};
}
