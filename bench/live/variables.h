// The variables a live panel's gauges use, gathered from the tokens their elements bind and
// look up, each with the range a slider can offer where the gauges' records give one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host {
class Gauge;
class Simulator;
}  // namespace host

namespace bench {

// A variable the placed gauges use, with a range for a slider.
struct LiveVariable {
  std::uint32_t token = 0;
  std::vector<std::string> gauges;  // the gauges that use it, in placing order
  std::optional<double> min, max;   // from the gauges' records, where they give one
  double value = 0;
};

class VariableList {
 public:
  explicit VariableList(const host::Simulator& sim) : sim_(sim) {}
  // The tokens the gauge's elements bind, under the gauge's name. Elements whose records the
  // host cannot read offer none; the gauge's fault says why.
  void add_elements(const host::Gauge& gauge, const std::string& name);
  // A token the gauge uses without a range (one it looked up).
  void add(std::uint32_t token, const std::string& gauge, std::optional<double> min = std::nullopt,
           std::optional<double> max = std::nullopt);
  // The variables in token order, with their values now.
  std::vector<LiveVariable> list() const;

 private:
  const host::Simulator& sim_;
  std::map<std::uint32_t, LiveVariable> vars_;
};

}  // namespace bench
