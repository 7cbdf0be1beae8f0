// The values that make slider.cpp the "tankgauge" module.
#pragma once

#include <cstdint>

namespace slider_values {

inline constexpr char name[] = "tankgauge";
// The reading at the top of the scale.
inline constexpr double full_scale = 80432.0;
// The bit pattern the slider's vertical scale must have.
inline constexpr std::uint64_t scale_y_bits = 0xBF3E25C94E79B5F4;

}  // namespace slider_values
