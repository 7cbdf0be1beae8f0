// The variables of a live panel and their ranges (variables.h).
#include "live/variables.h"

#include <algorithm>

#include "host.h"
#include "variable_range.h"

namespace bench {

// Gathers the variables that gauges use into one entry per token, merging gauge names and ranges
// as they come in through add, which add_elements calls for each variable an element binds. Values
// are not kept up to date here: list reads them from the simulator when it is called.
void VariableList::add_elements(const host::Gauge& gauge, const std::string& name) {
  struct Use {
    std::uint32_t token;
    std::optional<double> min, max;
  };
  for (const auto& e : gauge.elements()) {
    // Collected first and added after the try block, so an element whose records fail halfway adds
    // none of its variables.
    std::vector<Use> uses;
    try {
      for (const host::BoundVariable& bound : host::bound_variables(sim_, e)) {
        const auto range = host::variable_range(sim_, e, bound, gauge.background_size());
        uses.push_back({bound.token, range.min, range.max});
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
  // Ranges only widen: 0 to 100 followed by -10 to 50 gives -10 to 100.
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
