// gaugebench serve: a live panel (live.h) in the browser, over HTTP on this machine.
#pragma once

#include <optional>
#include <string>

#include "core/options.h"
#include "live/live.h"
#include "measure/measure.h"

namespace bench {

struct ServeOptions {
  LiveOptions live;
  // --set, --sweep and --frames as given, read into live; --night opens the page and the
  // picture by night; --frames are run before the panel is served.
  RunOptions run;
  double rate      = 18;
  int port         = 8018;
  std::string bind = "127.0.0.1";
  MeasureOptions measure;  // --coverage: written when the server stops
  bool edit = false;       // --edit: the page opens in edit mode
};

// Serves until SIGINT or SIGTERM, then writes the coverage asked for. Throws UsageError for a bad
// option, target or configuration, Failure for a port it cannot listen on or a gauge that cannot be
// had.
void serve(const ServeOptions& options);

}  // namespace bench
