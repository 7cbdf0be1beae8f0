// The bitmap sizes gauge_module() would write for a module with a 40 x 30 background.
#pragma once

namespace gauge {
inline constexpr bitmap_entry module_bitmaps[] = {
    {0x1000, {40, 30}},
    {0x2000, {5, 5}},
};
}  // namespace gauge
