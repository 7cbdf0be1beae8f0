// The one window compositor (see compose.h).
#include "draw/compose.h"

#include <exception>

namespace bench {

std::size_t compose(Canvas& canvas, const host::Simulator& sim, std::vector<Placement>& placements,
                    bool night) {
  std::size_t faulted = 0;
  Canvas picture;
  for (Placement& p : placements) {
    if (p.live() && !p.gauge->elements().empty()) {
      try {
        draw_gauge(sim, *p.gauge, night, picture);
        blit_scaled(canvas, picture, p.line.x, p.line.y, p.size);
        continue;
      } catch (const std::exception& e) {
        set_fault(p, e.what());
        ++faulted;
      }
    }
    if (!p.fault.empty()) outline(canvas, p.line.x, p.line.y, p.size, kFaultColour);
  }
  return faulted;
}

}  // namespace bench
