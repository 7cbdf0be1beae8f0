// gaugebench serve: a live panel (live.h) in the browser, over HTTP on this machine.
#pragma once

#include <optional>
#include <string>

#include "live/live.h"

namespace bench {

struct ServeOptions {
  LiveOptions live;
  std::vector<std::string> sets;  // --set as given, parsed into live.sets
  bool night = false;             // the page opens in night lighting
  std::optional<int> frames;      // run before the panel is served; a --sweep's length
  double rate      = 18;
  int port         = 8018;
  std::string bind = "127.0.0.1";
};

// Serves until SIGINT or SIGTERM. Throws UsageError for a bad option, target or configuration,
// Failure for a port it cannot listen on or a gauge that cannot be had.
void serve(const ServeOptions& options);

}  // namespace bench
