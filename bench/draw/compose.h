// The one window compositor, behind panel, run and serve: a region of the window drawn as the
// background (dimmed at night), then each placed gauge at its place and placed size in order,
// and a red frame where a gauge is faulty.
#pragma once

#include <cstdint>
#include <vector>

#include "core/placements.h"
#include "draw/draw.h"

namespace bench {

// The colour of the frame around a faulty gauge.
inline constexpr Rgba kFaultColour{255, 0, 0, 255};

// A placement's last picture at its background size, kept so that a gauge is drawn again only
// when what it shows has changed. The caller moves `version` when it does.
struct KeptPicture {
  std::uint64_t version = 0;
  Canvas picture;
  std::uint64_t drawn_version = 0;
  bool drawn_night            = false;
};

// The window's background at the window's size: its file= bitmap scaled to it, else
// transparent. Throws UsageError naming a bitmap that cannot be read.
Canvas window_background(const WindowPlan& plan);

// Draws `region` of the window into `out` (reusing its storage): the region of `background`,
// dimmed at night as the simulator dims what has no bright flag; then each placement that
// overlaps it, drawn at `night`, scaled to its placed size. A gauge that cannot be drawn gets its
// fault set, and is framed. `kept`, when given, holds one entry per placement: a gauge whose
// entry is current is not drawn again. The region is cut to the window. Returns the number of
// gauges that faulted while drawn.
std::size_t compose(Canvas& out, const Canvas& background, Region region,
                    const host::Simulator& sim, std::vector<Placement>& placements, bool night,
                    std::vector<KeptPicture>* kept = nullptr);

}  // namespace bench
