// Small helpers shared by the module tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "host.h"

namespace gauge_testing {

// The line of tests/fixtures/FIXTURE that ends with the comment "// MARK", as the fixtures mark
// the lines a report must name; 0, and a test failure, when none does.
inline int marked_line(const std::string& fixture, const std::string& mark) {
  std::ifstream in(std::filesystem::path(SOURCE_DIR) / "tests/fixtures" / fixture);
  std::string text;
  for (int n = 1; std::getline(in, text); ++n) {
    if (text.ends_with("// " + mark)) return n;
  }
  ADD_FAILURE() << fixture << " marks no line \"" << mark << "\"";
  return 0;
}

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

// One failure record: key, action, reserved.
using Failure = std::array<std::uint32_t, 3>;

// An element's failure list up to its end record (key 0), which is left out.
inline std::vector<Failure> failures(const host::Simulator& sim,
                                     const host::ElementState& element) {
  std::vector<Failure> out;
  std::uint32_t at = sim.read<ELEMENT_HEADER>(element.address).failure_list;
  for (; at != 0 && out.size() < host::kMaxFailureRecords; at += sizeof(FAILURE_RECORD)) {
    const auto r = sim.read<FAILURE_RECORD>(at);
    if (r.key == 0) break;
    out.push_back({r.key, r.action, r.reserved});
  }
  return out;
}

}  // namespace gauge_testing
