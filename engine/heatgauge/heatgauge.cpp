// A single-needle gauge: a needle that sweeps a calibrated arc as an engine reading rises from
// 0 to 11700.
#include <cstdint>

#include "module.h"

namespace {

// The reading the needle follows, and the top of its scale.
constexpr std::uint32_t reading_token = 147;
constexpr double full_scale           = 11700.0;

double GAUGE_CALL clamp_reading(MODULE_VAR* reading);

constinit auto needle_failures = gauge::failures({
    {.key = 1, .action = 3, .reserved = 0},
    {.key = 0, .action = 0, .reserved = 0},
});

// Where the needle tip points for each reading; the host fills in the degrees.
constinit auto calibration = gauge::calibration({
    {.point = {22, 50}, .value = 0.0, .degrees = 0.0},
    {.point = {8, 31}, .value = 2340.0, .degrees = 0.0},
    {.point = {20, 11}, .value = 4680.0, .degrees = 0.0},
    {.point = {43, 12}, .value = 7020.0, .degrees = 0.0},
    {.point = {51, 32}, .value = 9360.0, .degrees = 0.0},
    {.point = {38, 50}, .value = full_scale, .degrees = 0.0},
});

extern GAUGEHDR header;

constinit ELEMENT_NEEDLE needle = {
    .header               = {.element_type = ELEMENT_TYPE_NEEDLE,
                             .resource_id  = 0x2000,
                             .position     = {30, 30},
                             .image_offset = {0, 0},
                             .gauge_header = &header,
                             .failure_list = needle_failures,
                             .image_flags  = 7},
    .source_var           = {.token = reading_token},
    .update_callback      = clamp_reading,
    .nonlinearity_table   = calibration,
    .nonlinearity_count   = calibration.count,
    .max_degrees_per_tick = 360,
};

constinit auto background_children = gauge::children({&needle.header, nullptr});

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
    .name         = "heatgauge",
    .element_list = element_list,
    GAUGE_ROUTINES(routines),
    .size_x_mm = 100,
};

// Shows the reading held within 0 to full scale, leaving the record as the host filled it. NaN
// shows as 0; a negative zero is kept.
double GAUGE_CALL clamp_reading(MODULE_VAR* reading) {
  double shown = reading->value;
  if (shown > full_scale) shown = full_scale;
  if (shown < 0.0 || shown != shown) shown = 0.0;
  return shown;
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
