// The one way the bench writes JSON as text, for list, inspect, check and serve's page.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace bench {

// The JSON as text, indented by `indent` spaces (-1: one line). A module's names and strings
// may hold any byte: bytes that are not UTF-8 show as U+FFFD, and the command goes on.
inline std::string json_text(const nlohmann::json& value, int indent = 2) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace bench
