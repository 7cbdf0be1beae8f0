// gaugebench serve: a live panel in the browser (serve.h); the server itself is in server.h.
#include "serve/serve.h"

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>

#include "core/bench.h"
#include "serve/server.h"

namespace bench {

namespace {

extern "C" void on_stop_signal(int) { g_stop = true; }

}  // namespace

void serve(const ServeOptions& o) {
  if (!(o.rate >= 1 && o.rate <= 1000))
    throw UsageError(fmt::format("--rate {}: expected frames per second from 1 to 1000", o.rate));
  if (!loopback_address(o.bind)) {
    std::fprintf(stderr,
                 "gaugebench: warning: serving on %s: anyone who can reach that address can "
                 "drive this panel\n",
                 o.bind.c_str());
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  {
    Server server(o);
    server.run();
  }
  std::fprintf(stderr, "gaugebench: stopped; every gauge killed and every module unloaded\n");
}

}  // namespace bench
