// The HTTP/1.1 server behind `gaugebench serve`: exact paths, query parameters, bodies up to a
// bound, keep-alive, and streamed (chunked) answers for the pages' push streams. Plain TCP:
// the page is for this machine (or a network its user chose), and the bench loads no TLS.
//
// Requests are read and answers written by Boost.Beast over Boost.Asio, every connection on one
// I/O thread without a thread of its own; the handlers run on a small growing pool (push.h), so
// that a handler that waits (a long poll, the panel's lock) holds no other connection up. A
// route may also have a quick handler, which the I/O thread runs itself and which answers only
// when it can without waiting: most requests then cost no hand-off between threads at all. A
// push stream is written as its messages come, and holds no thread between them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

struct HttpRequest {
  std::string method;  // a HEAD is routed as a GET, and answered without the body
  std::string path;    // without the query, percent-decoded
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::vector<std::pair<std::string, std::string>> params;   // the query's, decoded
  std::string body;

  // Header names are compared without regard to case.
  bool has_header(std::string_view name) const;
  std::string header(std::string_view name) const;  // "" when absent
  bool has_param(std::string_view name) const;
  std::string param(std::string_view name) const;  // "" when absent
};

// A streamed answer's next piece: an empty optional while there is none, a null piece at the end.
using HttpPiece = std::optional<std::shared_ptr<const std::string>>;

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A streamed answer (set_stream).
  std::function<HttpPiece()> stream;
  std::function<void(std::function<void()>)> stream_watch;
  std::function<void()> stream_end;
  std::string stream_idle;

  void set_header(std::string name, std::string value);
  void set_content(std::string content, std::string type);
  // A streamed answer, written as it comes without holding a thread: `next` gives the next piece
  // and must not wait; `watch` is handed, once, the function to call (from any thread) whenever
  // `next` may have a new piece; `idle` is written when nothing was for a while; `end` runs once
  // afterwards, whether the page, the stream or the server ended it.
  void set_stream(std::string type, std::function<HttpPiece()> next,
                  std::function<void(std::function<void()> wake)> watch, std::function<void()> end,
                  std::string idle);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;
// Run on the I/O thread: answers and returns true, or returns false, having answered nothing,
// when answering would mean waiting (a lock held elsewhere). It must never wait itself.
using QuickHandler = std::function<bool(const HttpRequest&, HttpResponse&)>;

struct HttpLimits {
  std::size_t header_bytes    = 8 * 1024;   // the request line and headers together
  std::size_t body_bytes      = 64 * 1024;  // larger bodies get 413
  int keep_alive_ms           = 2000;       // an idle connection is closed after this
  int request_ms              = 10'000;     // a whole request, its headers and its body
  int write_ms                = 10'000;     // a write that makes no progress this long ends
  int stream_idle_ms          = 1000;       // a stream with nothing new writes its idle text
  std::size_t max_connections = 400;        // open at once (fewer when file descriptors are)
  std::size_t handler_threads = 64;         // handlers running at once; more wait their turn
};

class HttpServer {
 public:
  explicit HttpServer(HttpLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&)            = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void get(std::string path, HttpHandler handler);
  void post(std::string path, HttpHandler handler);
  // A route tried first on the I/O thread by `quick`, and answered by `handler` on a handler
  // thread when `quick` declines; without `handler`, `quick` must always answer.
  void get(std::string path, QuickHandler quick, HttpHandler handler);
  // Runs before routing, and answers the request itself by returning true.
  void before(std::function<bool(const HttpRequest&, HttpResponse&)> check);
  // Given an error answer (status 400 and up) that has no body yet, to write one.
  void on_error(HttpHandler handler);

  // Binds to ADDRESS:PORT and listens; PORT 0 takes any free port. The port, or -1 with errno
  // set.
  int bind(const std::string& address, int port);
  // Serves until stop(); returns once every connection has ended.
  void serve();
  // Stops serving, from any thread, before or while serve() runs.
  void stop();

  // Serves one connection whose peer sends `bytes` and then ends its side, and returns all that
  // was written back: the HTTP layer and the routes without a listening socket (for the tests
  // and the fuzz target). Not while serve() runs.
  std::string exchange(std::string_view bytes);

 private:
  struct Impl;
  class Connection;
  std::unique_ptr<Impl> impl_;
};

// Decodes %XX escapes, and '+' as a space when `plus_is_space`.
std::string percent_decoded(std::string_view text, bool plus_is_space);

}  // namespace bench
