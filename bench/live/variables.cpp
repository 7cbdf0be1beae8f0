// The variables of a live panel and their ranges (variables.h).
#include "live/variables.h"

#include <algorithm>
#include <cmath>

#include "host.h"

namespace bench {

namespace {

// The range one bound token takes on an element, where its records give one.
void element_range(const host::Simulator& sim, const host::ElementState& e,
                   const host::BoundVariable& bound, PIXPOINT background,
                   std::optional<double>& min, std::optional<double>& max) {
  switch (e.type) {
    case ELEMENT_TYPE_ICON:
      // Without a callback the variable picks the image; a callback may map any value.
      if (sim.read<ELEMENT_ICON>(e.address).element_callback == 0 && !e.images.empty()) {
        min = 0;
        max = static_cast<double>(e.images.size() - 1);
      }
      break;
    case ELEMENT_TYPE_NEEDLE: {
      for (const auto& n : e.calibration) {
        if (!std::isfinite(n.value)) continue;
        min = std::min(min.value_or(n.value), n.value);
        max = std::max(max.value_or(n.value), n.value);
      }
      break;
    }
    case ELEMENT_TYPE_SLIDER: {
      // Full scale: the value that carries the image from its place to the background's edge.
      const auto s       = sim.read<ELEMENT_SLIDER>(e.address);
      const auto* image  = e.images.empty() ? nullptr : e.images.front();
      const double scale = bound.x_axis ? s.scale_x : s.scale_y;
      const int at       = bound.x_axis ? s.header.position.x - s.header.image_offset.x
                                        : s.header.position.y - s.header.image_offset.y;
      const int extent   = bound.x_axis ? background.x : background.y;
      const int size     = image ? (bound.x_axis ? image->width : image->height) : 0;
      if (scale != 0 && std::isfinite(scale) && image) {
        const double travel = scale < 0 ? at : extent - (at + size);
        if (travel > 0) {
          min = 0;
          max = std::floor(travel / std::fabs(scale));
        }
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

void VariableList::add_elements(const host::Gauge& gauge, const std::string& name) {
  struct Use {
    std::uint32_t token;
    std::optional<double> min, max;
  };
  for (const auto& e : gauge.elements()) {
    std::vector<Use> uses;
    try {
      for (const host::BoundVariable& bound : host::bound_variables(sim_, e)) {
        Use& use = uses.emplace_back(Use{bound.token, {}, {}});
        element_range(sim_, e, bound, gauge.background_size(), use.min, use.max);
      }
    } catch (const host::ModuleError&) {
      continue;  // records the host cannot read offer no variable; the gauge's fault says why
    }
    for (const Use& u : uses) add(u.token, name, u.min, u.max);
  }
}

void VariableList::add(std::uint32_t token, const std::string& gauge, std::optional<double> min,
                       std::optional<double> max) {
  auto& v = vars_[token];
  v.token = token;
  if (std::find(v.gauges.begin(), v.gauges.end(), gauge) == v.gauges.end())
    v.gauges.push_back(gauge);
  if (min) v.min = std::min(v.min.value_or(*min), *min);
  if (max) v.max = std::max(v.max.value_or(*max), *max);
}

std::vector<LiveVariable> VariableList::list() const {
  std::vector<LiveVariable> out;
  for (const auto& [token, v] : vars_) {
    out.push_back(v);
    out.back().value = sim_.var(token);
  }
  return out;
}

}  // namespace bench
