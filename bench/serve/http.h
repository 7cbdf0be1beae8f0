// The HTTP/1.1 server behind `gaugebench serve`: exact paths, query parameters, bodies up to a
// bound, keep-alive, and streamed (chunked) answers for the pages' push streams. Plain TCP:
// the page is for this machine (or a network its user chose), and the bench loads no TLS.
//
// Each connection is served by a thread of a growing pool (push.h), so that open push streams,
// which hold their connection's thread for the page's life, never starve the API's requests.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

struct HttpRequest {
  std::string method;
  std::string path;  // without the query, percent-decoded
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

// Writes one piece of a streamed answer; false once the connection is gone.
using HttpWrite = std::function<bool(std::string_view)>;

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A streamed answer: `stream` is called until it returns false, writing through its argument;
  // `stream_end` runs once afterwards, whether the page, the stream or the server ended it.
  std::function<bool(const HttpWrite&)> stream;
  std::function<void()> stream_end;

  void set_header(std::string name, std::string value);
  void set_content(std::string content, std::string type);
  void set_stream(std::string type, std::function<bool(const HttpWrite&)> next,
                  std::function<void()> end);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

struct HttpLimits {
  std::size_t header_bytes    = 8 * 1024;   // the request line and headers together
  std::size_t body_bytes      = 64 * 1024;  // larger bodies get 413
  int keep_alive_seconds      = 2;          // an idle connection is closed after this
  int io_seconds              = 5;          // a request or an answer stalled this long ends
  std::size_t max_connections = 512;        // served at once; more wait their turn
};

class HttpServer {
 public:
  explicit HttpServer(HttpLimits limits) : limits_(limits) {}
  ~HttpServer();
  HttpServer(const HttpServer&)            = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void get(std::string path, HttpHandler handler);
  void post(std::string path, HttpHandler handler);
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

 private:
  struct Route {
    std::string method, path;
    HttpHandler handler;
  };
  void connection(int fd);
  void answer(HttpRequest& request, HttpResponse& response);
  void forget(int fd);

  const HttpLimits limits_;
  std::vector<Route> routes_;
  std::function<bool(const HttpRequest&, HttpResponse&)> before_;
  HttpHandler on_error_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex open_mutex_;
  std::set<int> open_;  // the connections being served, shut down on stop()
};

// Reads one request from what `buffer` holds and what the socket gives. 0 when `out` holds a
// request, -1 when the connection ended before one came, or the status that refuses it (400,
// 413, 501).
int read_http_request(int fd, std::string& buffer, const HttpLimits& limits, HttpRequest& out);

// Decodes %XX escapes, and '+' as a space when `plus_is_space`.
std::string percent_decoded(std::string_view text, bool plus_is_space);

}  // namespace bench
