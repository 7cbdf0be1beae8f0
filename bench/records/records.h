// What a module holds, as the simulator sees it: the records behind list and inspect, as JSON
// (the module's own fields apart from the host's) and as text.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/json_text.h"
#include "host.h"

namespace bench {

using json = nlohmann::ordered_json;

// One gauge's summary, under inspect's field names where they name the same thing: `variables`
// are the tokens its elements bind, `looked_up_variables` those it asked for through lookup_var.
json gauge_summary(host::Gauge& gauge);

// Every record of the module, and of each gauge (or only the one named), each gauge placed.
json module_json(host::Module& module, const std::optional<std::string>& only);

// The text form, written to `out`: one "key: value" a line, nested records indented, lists of
// plain values on one line.
void print_text(std::FILE* out, const json& value, int indent = 0);

}  // namespace bench
