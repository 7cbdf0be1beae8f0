// The panel configuration as panel designers write it. Plain C++ with no Windows or host
// headers, so that it can be fuzzed alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/values.h"

namespace bench {

// One `gaugeNN=MODULE!GAUGE, X, Y[, W[, H]][, PARAMETERS]` line of a window.
struct PanelGauge {
  std::string key;     // "gauge00"
  std::string module;  // as written: "lubegauge" or "lubegauge.gau"
  std::string gauge;   // the gauge's name inside the module
  int x = 0;
  int y = 0;
  std::optional<int> width;
  std::optional<int> height;
  std::optional<std::string> parameters;
  // The parameter text's first field when it reads as a number that is not a whole pixel size
  // ("122.5", "99999999999"): a slip in W or H for a gauge that takes no parameter text.
  std::optional<std::string> size_like_parameter;
  int line = 0;  // 1-based line in the configuration
};

// One `[WindowNN]` section.
struct PanelWindow {
  int number = 0;            // NN
  int line   = 0;            // line of the section header
  std::optional<int> width;  // size_mm
  std::optional<int> height;
  int size_line = 0;
  std::optional<std::string> background;  // file=
  int background_line = 0;
  std::vector<PanelGauge> gauges;
};

struct PanelConfig {
  std::vector<PanelWindow> windows;  // in file order

  // The window numbered `number`, or null.
  const PanelWindow* window(int number) const;
};

// Parses a panel configuration. Throws UsageError "FILE:LINE: what was expected" for a line
// that is not a section header, a comment, a blank or KEY=VALUE, and for a malformed size_mm,
// file or gauge line of a window. Sections other than [WindowNN] are skipped. A value ends at an
// inline comment, `;` or `//`.
PanelConfig parse_panel_config(std::string_view text, std::string_view file_name);

// Parses one gauge placement in the gauge-line form, `MODULE!GAUGE, X, Y[, W[, H]][, PARAMETERS]`,
// as scripts write it after "place". Errors throw UsageError "WHERE: what was expected".
PanelGauge parse_gauge_line(std::string_view value, std::string_view where);

// A KEY=VALUE line's value as the reader takes it, untrimmed: from after the first '=' up to an
// inline comment (`;` or `//`). Empty for a line without '='.
std::string_view line_value(std::string_view line);

// Whether the gauge's parameter text would be read as its H (or W and H), as when W and H are
// not both given and the text's first field is a whole number.
bool parameters_read_as_size(const PanelGauge& g);

// A gauge line's value, `MODULE!GAUGE, X, Y[, W[, H]][, PARAMETERS]`, with `comma` between the
// fields. W and H are written as given; when the parameter text would be read as a size that was
// not given, the `placed` size (width, height) is written before it.
std::string gauge_value(std::string_view module, const PanelGauge& g,
                        std::optional<std::pair<int, int>> placed = std::nullopt,
                        std::string_view comma                    = ", ");

// The placement as a bench script's place line, which parse_gauge_line reads back the same. W and
// H are written as given; when a parameter text whose first field is a whole number would be read
// as a size that was not given, the `placed` size (width, height) is written before it.
std::string place_line(std::string_view module, const PanelGauge& g,
                       std::optional<std::pair<int, int>> placed = std::nullopt);

}  // namespace bench
