// The one window compositor (see compose.h).
#include "draw/compose.h"

#include <algorithm>
#include <exception>

#include "draw/files.h"

namespace bench {

namespace {

// Strict comparisons: boxes that only touch along an edge share no pixel and do not overlap.
bool overlaps(const Placement& p, const Region& r) {
  return p.line.x < r.x + r.width && p.line.y < r.y + r.height && p.line.x + p.size.x > r.x &&
         p.line.y + p.size.y > r.y;
}

// The gauge's picture: the kept one when it is current, else drawn (and kept).
const Canvas& picture_of(const host::Simulator& sim, const Placement& p, bool night,
                         KeptPicture* kept, Canvas& scratch) {
  if (kept == nullptr) {
    draw_gauge(sim, *p.gauge, night, scratch);
    return scratch;
  }
  // A kept picture is reused only if it is not empty and both its version and its lighting match.
  if (kept->picture.pixels.empty() || kept->drawn_version != kept->version ||
      kept->drawn_night != night) {
    kept->picture.pixels.clear();
    draw_gauge(sim, *p.gauge, night, kept->picture);
    // Recorded only after drawing returns, so a drawing that throws is not marked as current.
    kept->drawn_version = kept->version;
    kept->drawn_night   = night;
  }
  return kept->picture;
}

}  // namespace

// Without a background file the canvas stays fully transparent.
Canvas window_background(const WindowPlan& plan) {
  Canvas background(plan.width, plan.height);
  if (plan.background_file) {
    const Canvas bitmap = read_bmp(*plan.background_file);
    blit_scaled(background, bitmap, 0, 0, {plan.width, plan.height});
  }
  return background;
}

std::size_t compose(Canvas& out, const Canvas& background, Region region,
                    const host::Simulator& sim, std::vector<Placement>& placements, bool night,
                    std::vector<KeptPicture>* kept) {
  // The corner is held first and the size then fitted to what remains: x 80 and width 50 on a
  // background 100 wide leaves width 20.
  region.x      = std::clamp(region.x, 0, background.width);
  region.y      = std::clamp(region.y, 0, background.height);
  region.width  = std::clamp(region.width, 0, background.width - region.x);
  region.height = std::clamp(region.height, 0, background.height - region.y);
  out.width     = region.width;
  out.height    = region.height;
  out.pixels.resize(static_cast<std::size_t>(region.width) * region.height);
  for (int row = 0; row < region.height; ++row) {
    const Rgba* from = &background.at(region.x, region.y + row);
    std::copy(from, from + region.width, &out.at(0, row));
  }
  // Only the background is dimmed here. Gauges apply night lighting as they are drawn, so dimming
  // later would darken them twice.
  if (night) dim(out);

  std::size_t faulted = 0;
  Canvas scratch;
  for (std::size_t k = 0; k < placements.size(); ++k) {
    Placement& p = placements[k];
    if (!overlaps(p, region)) continue;
    // `kept` runs parallel to `placements` by index and must be at least as long, or at() throws
    // out of compose.
    KeptPicture* keep = kept ? &kept->at(k) : nullptr;
    if (p.live() && !p.gauge->elements().empty()) {
      try {
        const Canvas& picture = picture_of(sim, p, night, keep, scratch);
        blit_scaled(out, picture, p.line.x - region.x, p.line.y - region.y, p.size);
        continue;
      } catch (const std::exception& e) {
        // Drops a half-drawn picture so it cannot be reused. One gauge's failure does not stop the
        // others.
        if (keep) keep->picture.pixels.clear();
        set_fault(p, e);
        ++faulted;
      }
    }
    // Reached by gauges that failed just now and by those that already carried a fault.
    if (!p.fault.empty())
      outline(out, p.line.x - region.x, p.line.y - region.y, p.size, kFaultColour);
  }
  return faulted;
}

}  // namespace bench
