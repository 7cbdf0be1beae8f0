// Small helpers shared by the module tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host.h"

namespace gauge_testing {

using Event = std::pair<std::uint32_t, std::uint32_t>;

// The key events sent so far, as (id, value) pairs.
inline std::vector<Event> events(const host::Simulator& sim) {
  std::vector<Event> out;
  for (const auto& e : sim.events()) out.emplace_back(e.id, e.value);
  return out;
}

// The services called so far, by name, while tracing.
inline std::vector<std::string> services(const host::Simulator& sim) {
  std::vector<std::string> out;
  for (const auto& call : sim.trace()) out.push_back(call.service);
  return out;
}

// Whether the module file carries `text` as a UTF-16 string, as its version resource stores it.
inline bool has_resource_text(const host::Module& module, const std::string& text) {
  std::vector<std::uint8_t> wide;
  for (char c : text) {
    wide.push_back(static_cast<std::uint8_t>(c));
    wide.push_back(0);
  }
  const auto& bytes = module.file_bytes();
  return std::search(bytes.begin(), bytes.end(), wide.begin(), wide.end()) != bytes.end();
}

}  // namespace gauge_testing
