// gaugebench serve: a live panel in the browser (serve.h); the server itself is in server.h.
#include "serve/serve.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "core/bench.h"
#include "gdbstub.h"
#include "serve/server.h"

namespace bench {

namespace {

extern "C" void on_stop_signal(int) { g_stop = true; }

// A port free on `bind` now, for --port 0; 0 when none can be had (the server says why).
int free_port(const std::string& bind) {
  addrinfo hints{};
  hints.ai_flags    = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found   = nullptr;
  if (getaddrinfo(bind.c_str(), "0", &hints, &found) != 0) return 0;
  int port     = 0;
  const int fd = socket(found->ai_family, SOCK_STREAM, 0);
  sockaddr_storage at{};
  socklen_t size = sizeof at;
  if (fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
    port = ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
  }
  if (fd >= 0) close(fd);
  freeaddrinfo(found);
  return port;
}

}  // namespace

void serve(const ServeOptions& given) {
  ServeOptions o = given;
  if (!(o.rate >= 1 && o.rate <= 1000))
    throw UsageError(fmt::format("--rate {}: expected frames per second from 1 to 1000", o.rate));
  if (!loopback_address(o.bind)) {
    std::fprintf(stderr,
                 "gaugebench: warning: serving on %s: anyone who can reach that address can "
                 "drive this panel\n",
                 o.bind.c_str());
  }
  // Under gdb the panel is built once gdb attaches; its page is said at once, beside gdb's line.
  if (host::current_debugger()) {
    if (o.port == 0) o.port = free_port(o.bind);
    if (o.port != 0) {
      const bool v6 = o.bind.find(':') != std::string::npos;
      std::fprintf(stderr,
                   "gaugebench: the page: http://%s%s%s:%d/ (it answers once gdb attaches)\n",
                   v6 ? "[" : "", o.bind.c_str(), v6 ? "]" : "", o.port);
      std::fflush(stderr);
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A stop while the panel waits for gdb ends the wait: the panel is built without it, and stops.
  if (host::Debugger* debugger = host::current_debugger()) debugger->give_up_waiting_when(g_stop);
  {
    Server server(o);
    server.run();
  }
  std::fprintf(stderr, "gaugebench: stopped; every gauge killed and every module unloaded\n");
}

}  // namespace bench
