// The values a variable takes on the element that binds it, as the element's records give them:
// for the live panel's sliders and the monkey's hostile values alike.
#pragma once

#include <optional>

#include "host.h"

namespace host {

// The values a bound variable takes on its element, where the element's records give them: an
// icon without a callback picks its image by the value (0 to its last image), a needle's
// calibration table spans its values, a slider's full scale carries its image from its place to
// the background's edge (`background`: the gauge's background size). Either end may be unknown.
struct VariableRange {
  std::optional<double> min, max;
};
VariableRange variable_range(const Simulator& sim, const ElementState& element,
                             const BoundVariable& bound, PIXPOINT background);

}  // namespace host
