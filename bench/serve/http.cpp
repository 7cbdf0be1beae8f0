// The serve command's HTTP/1.1 server (http.h), on Boost.Beast and Boost.Asio.
#include "serve/http.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "serve/push.h"

namespace bench {

namespace asio  = boost::asio;
namespace beast = boost::beast;
namespace http  = boost::beast::http;
using Socket    = asio::generic::stream_protocol::socket;
using Acceptor  = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
using ErrorCode = boost::system::error_code;
using Parser    = http::request_parser<http::string_body>;
using Answer    = http::response<http::string_body>;

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

template <class Pairs>
const std::string* find_value(const Pairs& pairs, std::string_view name, bool any_case) {
  for (const auto& [key, value] : pairs) {
    if (any_case ? same_name(key, name) : key == name) return &value;
  }
  return nullptr;
}

// The status that refuses a request the parser would not take; 0 when the connection just ends
// (it closed, or stopped partway).
int refusing_status(const ErrorCode& ec) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec.category() != http::make_error_code(http::error::bad_method).category())
    return 0;
  return 400;
}

// The status that refuses a request whose head the parser took, or 0 to take it: the rules
// that keep one request from being read as two, or two as one.
int refusing_status(const Parser& parser) {
  const auto& head = parser.get();
  if (head.version() != 10 && head.version() != 11) return 400;
  if (head.target().empty() || head.target().front() != '/') return 400;
  const auto hosts = head.count(http::field::host);
  if (hosts > 1 || (head.version() == 11 && hosts == 0)) return 400;
  const auto codings = head.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return 0;
  // A length beside a coding, or a coding on HTTP/1.0: the body's end is not known for sure.
  if (head.version() == 10 || head.count(http::field::content_length) > 0) return 400;
  if (std::next(codings.first) != codings.second ||
      !same_name(std::string_view(codings.first->value().data(), codings.first->value().size()),
                 "chunked"))
    return 501;
  return 0;
}

// Whether the head in `bytes` (up to its blank line) continues a field on a further line, which
// the parser would join to the field.
bool folded(std::string_view head) {
  return head.find("\r\n ") != std::string_view::npos ||
         head.find("\r\n\t") != std::string_view::npos;
}

void parse_target(std::string_view target, HttpRequest& out) {
  const std::size_t q = target.find('?');
  out.path            = percent_decoded(target.substr(0, q), false);
  if (q == std::string_view::npos) return;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    out.params.emplace_back(
        percent_decoded(pair.substr(0, eq), true),
        eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1), true));
  }
}

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// Connections open at once: the limit asked for, within what the file descriptors allow with
// room left for the panel's own files.
std::size_t connection_cap(std::size_t wanted) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return wanted;
  const std::size_t fds     = r.rlim_cur;
  const std::size_t spare   = std::min<std::size_t>(64, fds / 2);
  const std::size_t allowed = fds > spare + 8 ? fds - spare : 8;
  return std::min(wanted, allowed);
}

}  // namespace

// --- requests and answers ------------------------------------------------------------------------

bool HttpRequest::has_header(std::string_view name) const {
  return find_value(headers, name, true) != nullptr;
}
std::string HttpRequest::header(std::string_view name) const {
  const std::string* v = find_value(headers, name, true);
  return v ? *v : std::string();
}
bool HttpRequest::has_param(std::string_view name) const {
  return find_value(params, name, false) != nullptr;
}
std::string HttpRequest::param(std::string_view name) const {
  const std::string* v = find_value(params, name, false);
  return v ? *v : std::string();
}

void HttpResponse::set_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}
void HttpResponse::set_content(std::string content, std::string type) {
  body = std::move(content);
  set_header("Content-Type", std::move(type));
}
void HttpResponse::set_stream(std::string type, std::function<HttpPiece()> next,
                              std::function<void(std::function<void()> wake)> watch,
                              std::function<void()> end, std::string idle) {
  set_header("Content-Type", std::move(type));
  stream       = std::move(next);
  stream_watch = std::move(watch);
  stream_end   = std::move(end);
  stream_idle  = std::move(idle);
}

std::string percent_decoded(std::string_view text, bool plus_is_space) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '%' && k + 2 < text.size() && digit(text[k + 1]) >= 0 && digit(text[k + 2]) >= 0) {
      out += static_cast<char>(digit(text[k + 1]) * 16 + digit(text[k + 2]));
      k += 2;
      continue;
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

// --- the server ----------------------------------------------------------------------------------

struct HttpServer::Impl {
  struct Route {
    std::string method, path;
    HttpHandler handler;
    QuickHandler quick;
  };

  explicit Impl(HttpLimits l)
      : limits(l), cap(connection_cap(l.max_connections)), pool(l.handler_threads) {}

  const HttpLimits limits;
  const std::size_t cap;
  std::vector<Route> routes;
  std::function<bool(const HttpRequest&, HttpResponse&)> before;
  HttpHandler on_error;
  // On the I/O thread: every open connection, and those reading a request (or waiting for
  // one), oldest first, which a new connection may take the place of. (Before the I/O context,
  // which ends the connections it still holds when it goes.)
  std::set<Connection*> open;
  std::list<Connection*> reading;
  bool stopping = false;
  asio::io_context io{1};
  Acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  GrowingPool pool;

  void accept();
  void adopt(Socket socket);
  void shut_down();
  // The answer to a request, its handler's exceptions each a 500. On the I/O thread
  // (`quickly`) only a quick handler runs: false when the route has none or it declined, and
  // the request then goes to the route's handler on the pool, with an answer of its own.
  bool answer(const HttpRequest& request, HttpResponse& response, bool quickly) const;
  const Route* route(const HttpRequest& request) const;
  void error_text(const HttpRequest& request, HttpResponse& response) const;
};

class HttpServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, Socket socket)
      : server_(server), socket_(std::move(socket)), deadline_(server.io), idle_(server.io) {
    server_.open.insert(this);
  }
  ~Connection() {
    close();
    server_.open.erase(this);
    if (stream_.stream_end) stream_.stream_end();
  }

  void start() { wait_for_request(true); }
  bool answering() const { return answering_; }

  // Ends the connection: every operation on it stops, and it goes once the last one has.
  void close() {
    stop_reading();
    ErrorCode ignored;
    deadline_.cancel();
    idle_.cancel();
    socket_.close(ignored);
  }

 private:
  Impl& server_;
  Socket socket_;
  asio::steady_timer deadline_;  // the request's, or the write's
  asio::steady_timer idle_;      // a stream's idle text
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::chrono::steady_clock::time_point request_due_;
  std::optional<std::list<Connection*>::iterator> reading_;
  // The answer being written.
  std::optional<Answer> answer_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  bool head_only_ = false, keep_ = false;
  HttpResponse stream_;  // a streamed answer's functions
  bool writing_ = false;
  // Between a whole request and its answer written: the handler's thread has the connection.
  bool answering_ = false;

  template <class F>
  auto bound(F f) {
    return [self = shared_from_this(), f = std::move(f)](auto&&... args) mutable {
      f(*self, std::forward<decltype(args)>(args)...);
    };
  }

  // The connection ends unless something happens by then.
  void arm(int ms) { arm_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)); }
  void arm_until(std::chrono::steady_clock::time_point due) {
    deadline_.expires_at(due);
    deadline_.async_wait([weak = weak_from_this()](ErrorCode ec) {
      if (auto self = weak.lock(); self && !ec) self->close();
    });
  }

  void start_reading() {
    if (!reading_) reading_ = server_.reading.insert(server_.reading.end(), this);
  }
  void stop_reading() {
    if (reading_) server_.reading.erase(*reading_);
    reading_.reset();
  }

  // --- reading a request

  // A new connection has the whole request time for its first request; a kept one waits idle
  // for the keep-alive time, then has the request time from the first byte.
  void wait_for_request(bool first) {
    start_reading();
    if (first || buffer_.size() > 0) return read_request();
    arm(server_.limits.keep_alive_ms);
    socket_.async_wait(Socket::wait_read, bound([](Connection& c, ErrorCode ec) {
                         if (!ec) c.read_request();
                       }));
  }

  void read_request() {
    request_due_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(server_.limits.request_ms);
    arm_until(request_due_);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.header_bytes));
    parser_->body_limit(server_.limits.body_bytes);
    read_head();
  }

  void read_more(void (Connection::*then)()) {
    const std::size_t room = server_.limits.header_bytes + server_.limits.body_bytes;
    if (buffer_.size() > room) return refuse(400);
    socket_.async_read_some(buffer_.prepare(16 * 1024),
                            bound([then](Connection& c, ErrorCode ec, std::size_t n) {
                              c.buffer_.commit(n);
                              if (ec) return c.close();
                              (c.*then)();
                            }));
  }

  // The head is given to the parser only once it is whole, and only without folded fields.
  void read_head() {
    const std::string_view got(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (got.size() > server_.limits.header_bytes) return refuse(400);
      return read_more(&Connection::read_head);
    }
    if (folded(got.substr(0, end + 2))) return refuse(400);
    ErrorCode ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more || (!ec && !parser_->is_header_done() && used == 0))
      return read_more(&Connection::read_head);
    if (ec) return refuse(refusing_status(ec) ? refusing_status(ec) : 400);
    if (!parser_->is_header_done()) return read_head();
    if (const int status = refusing_status(*parser_)) return refuse(status);
    const auto expect = parser_->get()[http::field::expect];
    if (!parser_->is_done() && same_name(view(expect), "100-continue")) {
      static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      return send(asio::buffer(go_on), [](Connection& c) { c.read_body(); });
    }
    read_body();
  }

  void read_body() {
    if (parser_->is_done()) return run_handler();
    arm_until(request_due_);
    http::async_read(socket_, buffer_, *parser_,
                     bound([](Connection& c, ErrorCode ec, std::size_t) {
                       if (!ec) return c.run_handler();
                       if (const int status = refusing_status(ec)) return c.refuse(status);
                       c.close();
                     }));
  }

  // --- answering

  void run_handler() {
    answering_ = true;
    stop_reading();
    deadline_.cancel();
    auto message = parser_->release();
    parser_.reset();
    HttpRequest request;
    request.method = std::string(view(message.method_string()));
    head_only_     = message.method() == http::verb::head;
    if (head_only_) request.method = "GET";
    request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    parse_target(view(message.target()), request);
    for (const auto& field : message)
      request.headers.emplace_back(view(field.name_string()), view(field.value()));
    request.body = std::move(message.body());
    keep_        = message.keep_alive();
    // Answered here when that needs no waiting: no hand-off to a handler thread and back.
    if (HttpResponse response; server_.answer(request, response, true))
      return write_answer(std::move(response));
    // Otherwise the handler runs on the pool, and its thread starts writing the answer: nothing
    // else touches the connection meanwhile, and the write's first bytes go out without waiting for
    // the I/O thread. The rest of the write completes on the I/O thread.
    auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        server_.io.get_executor());
    server_.pool.enqueue([self = shared_from_this(), request = std::move(request), work] {
      HttpResponse response;
      self->server_.answer(request, response, false);
      self->write_answer(std::move(response));
    });
  }

  // A request refused before it reached a handler: the answer, and the connection closed.
  void refuse(int status) {
    stop_reading();
    parser_.reset();
    HttpResponse response;
    response.status = status;
    server_.error_text(HttpRequest{}, response);
    keep_      = false;
    head_only_ = false;
    write_answer(std::move(response));
  }

  void write_answer(HttpResponse response) {
    if (response.stream && head_only_) {  // a HEAD of a stream: its head alone
      if (response.stream_end) response.stream_end();
      response.stream = nullptr;
    }
    answer_.emplace(static_cast<http::status>(response.status), 11);
    for (auto& [name, value] : response.headers) answer_->insert(name, value);
    if (response.stream) {
      keep_   = false;  // a stream holds its connection to the end
      stream_ = std::move(response);
      answer_->chunked(true);
      head_only_ = true;
    } else {
      answer_->body() = std::move(response.body);
      answer_->prepare_payload();
    }
    answer_->keep_alive(keep_);
    serializer_.emplace(*answer_);
    serializer_->split(head_only_);
    write_some();
  }

  void write_some() {
    arm(server_.limits.write_ms);
    http::async_write_some(
        socket_, *serializer_, bound([](Connection& c, ErrorCode ec, std::size_t) {
          if (ec) return c.close();
          const bool done =
              c.head_only_ ? c.serializer_->is_header_done() : c.serializer_->is_done();
          if (!done) return c.write_some();
          c.answered();
        }));
  }

  void answered() {
    answering_ = false;
    if (server_.stopping) return close();
    deadline_.cancel();
    serializer_.reset();
    answer_.reset();
    if (stream_.stream) return start_stream();
    if (keep_) return wait_for_request(false);
    finish();
  }

  // Closes after what was written is read: the sending side ends, and what the peer still sends
  // is read and dropped for a moment, so that the answer is not lost to a reset.
  void finish() {
    ErrorCode ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    arm(1000);
    drain();
  }
  void drain() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(16 * 1024),
                            bound([](Connection& c, ErrorCode ec, std::size_t) {
                              if (ec) return c.close();
                              c.drain();
                            }));
  }

  // Writes all of `buffers`, each write given the write time to make progress; then `then`.
  template <class Buffers, class Then>
  void send(const Buffers& buffers, Then then) {
    auto rest = std::make_shared<beast::buffers_suffix<Buffers>>(buffers);
    send_rest(rest, std::move(then));
  }
  template <class Rest, class Then>
  void send_rest(std::shared_ptr<Rest> rest, Then then) {
    if (beast::buffer_bytes(*rest) == 0) {
      deadline_.cancel();
      return then(*this);
    }
    arm(server_.limits.write_ms);
    socket_.async_write_some(*rest, bound([rest, then](Connection& c, ErrorCode ec, std::size_t n) {
      if (ec) return c.close();
      rest->consume(n);
      c.send_rest(rest, then);
    }));
  }

  // --- a streamed answer

  void start_stream() {
    if (stream_.stream_watch) {
      // Called from any thread, while the connection is open or after.
      stream_.stream_watch([weak = weak_from_this(), &io = server_.io] {
        asio::post(io, [weak] {
          if (auto self = weak.lock()) self->pump();
        });
      });
    }
    pump();
  }

  void pump() {
    if (writing_ || !socket_.is_open()) return;
    HttpPiece piece;
    try {
      piece = stream_.stream();
    } catch (const std::exception&) {
      piece = std::shared_ptr<const std::string>();
    }
    if (!piece) {
      idle_.expires_after(std::chrono::milliseconds(server_.limits.stream_idle_ms));
      // The wait holds the connection between pieces; a wake or a close cancels it.
      idle_.async_wait(bound([](Connection& c, ErrorCode ec) {
        if (!ec) c.write_piece(c.stream_.stream_idle);
      }));
      return;
    }
    if (!*piece) {
      writing_ = true;
      return send(http::make_chunk_last(), [](Connection& c) { c.finish(); });
    }
    write_piece(**piece, *piece);
  }

  void write_piece(const std::string& text, std::shared_ptr<const std::string> keep = {}) {
    if (writing_ || text.empty()) return;
    writing_ = true;
    idle_.cancel();
    send(http::make_chunk(asio::buffer(text)), [keep](Connection& c) {
      c.writing_ = false;
      c.pump();
    });
  }
};

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](ErrorCode ec, Socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      // Out of file descriptors: accept again a little later, not at once and again.
      accept_pause.expires_after(std::chrono::milliseconds(100));
      accept_pause.async_wait([this](ErrorCode e) {
        if (!e) accept();
      });
      return;
    }
    if (!ec) {
      const int yes = 1;
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      adopt(std::move(socket));
    }
    accept();
  });
}

void HttpServer::Impl::adopt(Socket socket) {
  // At the cap, the oldest connection still without a whole request gives up its place; when
  // every one is answering or streaming, the new one is closed at once.
  if (open.size() >= cap) {
    if (reading.empty()) return;
    reading.front()->close();
  }
  std::make_shared<Connection>(*this, std::move(socket))->start();
}

void HttpServer::Impl::shut_down() {
  stopping = true;
  ErrorCode ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  // A connection whose handler's thread is writing its answer closes once that is written.
  for (Connection* c : std::vector<Connection*>(open.begin(), open.end())) {
    if (!c->answering()) c->close();
  }
}

const HttpServer::Impl::Route* HttpServer::Impl::route(const HttpRequest& request) const {
  const Route* found = nullptr;
  for (const Route& r : routes) {
    if (r.method == request.method && r.path == request.path) found = &r;
  }
  return found;
}

bool HttpServer::Impl::answer(const HttpRequest& request, HttpResponse& response,
                              bool quickly) const {
  try {
    if (!before || !before(request, response)) {
      const Route* found = route(request);
      if (!found) {
        response.status = 404;
      } else if (!quickly) {
        found->handler(request, response);  // a route without one never declines
      } else if (!found->quick || !found->quick(request, response)) {
        if (found->quick && !found->handler)
          throw std::logic_error("a quick handler declined with no other");
        return false;
      }
    }
  } catch (...) {
    response        = HttpResponse();
    response.status = 500;
  }
  error_text(request, response);
  return true;
}

void HttpServer::Impl::error_text(const HttpRequest& request, HttpResponse& response) const {
  if (response.status < 400 || !response.body.empty() || response.stream || !on_error) return;
  try {
    on_error(request, response);
  } catch (...) {
    response.body.clear();
  }
}

HttpServer::HttpServer(HttpLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

HttpServer::~HttpServer() {
  Impl& s = *impl_;
  s.pool.shutdown();
  s.io.restart();
  asio::post(s.io, [&s] { s.shut_down(); });
  s.io.run();
}

void HttpServer::get(std::string path, HttpHandler handler) {
  impl_->routes.push_back({"GET", std::move(path), std::move(handler), {}});
}
void HttpServer::post(std::string path, HttpHandler handler) {
  impl_->routes.push_back({"POST", std::move(path), std::move(handler), {}});
}
void HttpServer::get(std::string path, QuickHandler quick, HttpHandler handler) {
  impl_->routes.push_back({"GET", std::move(path), std::move(handler), std::move(quick)});
}
void HttpServer::before(std::function<bool(const HttpRequest&, HttpResponse&)> check) {
  impl_->before = std::move(check);
}
void HttpServer::on_error(HttpHandler handler) { impl_->on_error = std::move(handler); }

int HttpServer::bind(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family           = AF_UNSPEC;
  hints.ai_socktype         = SOCK_STREAM;
  hints.ai_flags            = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found           = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  Acceptor& acceptor = impl_->acceptor;
  ErrorCode ec(EADDRNOTAVAIL, boost::system::system_category());
  for (addrinfo* a = found; a && !acceptor.is_open(); a = a->ai_next) {
    const asio::generic::stream_protocol::endpoint at(a->ai_addr, a->ai_addrlen, a->ai_protocol);
    ErrorCode ignored;
    // SO_REUSEADDR alone: a port that another program listens on must fail here.
    if (acceptor.open(at.protocol(), ec) ||
        acceptor.set_option(Acceptor::reuse_address(true), ec) || acceptor.bind(at, ec) ||
        acceptor.listen(128, ec))
      acceptor.close(ignored);
  }
  ::freeaddrinfo(found);
  if (!acceptor.is_open()) {
    errno = ec.value();
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&bound), &size);
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void HttpServer::serve() {
  Impl& s = *impl_;
  asio::post(s.io, [&s] {
    if (!s.stopping) s.accept();
  });
  // Until stop(), and then until the handlers still running have ended, and their connections.
  s.io.run();
}

void HttpServer::stop() {
  Impl& s = *impl_;
  asio::post(s.io, [&s] { s.shut_down(); });
}

std::string HttpServer::exchange(std::string_view bytes) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  std::string out;
  std::thread writer([&] {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(ends[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(ends[1], SHUT_WR);
  });
  std::thread reader([&] {
    char chunk[16 * 1024];
    ssize_t n;
    while ((n = ::recv(ends[1], chunk, sizeof chunk, 0)) > 0)
      out.append(chunk, static_cast<std::size_t>(n));
  });
  Impl& s = *impl_;
  s.io.restart();
  Socket socket(s.io, asio::generic::stream_protocol(AF_UNIX, 0), ends[0]);
  asio::post(s.io, [&s, &socket] { s.adopt(std::move(socket)); });
  s.io.run();
  writer.join();
  ::shutdown(ends[1], SHUT_RDWR);
  reader.join();
  ::close(ends[1]);
  return out;
}

}  // namespace bench
