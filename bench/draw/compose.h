// The one window compositor, behind panel, run and serve: the background, then each placed
// gauge at its place and placed size in order, and a red frame where a gauge is faulty.
#pragma once

#include <vector>

#include "core/placements.h"
#include "draw/draw.h"

namespace bench {

// The colour of the frame around a faulty gauge.
inline constexpr Rgba kFaultColour{255, 0, 0, 255};

// Draws the placements over `canvas` (the window's background). A gauge that cannot be drawn
// gets its fault set, and is framed. Returns the number of gauges that faulted while drawn.
std::size_t compose(Canvas& canvas, const host::Simulator& sim, std::vector<Placement>& placements,
                    bool night);

}  // namespace bench
