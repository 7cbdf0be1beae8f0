// gaugebench serve: a live panel (live.h) in the browser, over HTTP on this machine.
#pragma once

#include <string>

#include "live/live.h"
#include "measure/measure.h"

namespace bench {

struct ServeOptions {
  LiveOptions live;
  std::vector<std::string> sets;  // --set as given, parsed into live.sets
  double rate      = 18;
  int port         = 8018;
  std::string bind = "127.0.0.1";
  MeasureOptions measure;  // --coverage: written when the server stops
};

// Serves until SIGINT or SIGTERM, then writes the coverage asked for. Throws UsageError for a bad
// option, target or configuration, Failure for a port it cannot listen on or a gauge that cannot be
// had.
void serve(const ServeOptions& options);

}  // namespace bench
