// The serve command's HTTP/1.1 server (http.h).
#include "serve/http.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "serve/push.h"

namespace bench {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

template <class Pairs>
const std::string* find_value(const Pairs& pairs, std::string_view name, bool any_case) {
  for (const auto& [key, value] : pairs) {
    if (any_case ? same_name(key, name) : key == name) return &value;
  }
  return nullptr;
}

// More bytes from the socket onto `buffer`; false when the connection ended or stalled.
bool read_more(int fd, std::string& buffer) {
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::size_t> whole_number(std::string_view text, int base) {
  std::size_t v = 0;
  text          = trimmed(text);
  const auto r  = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size()) return {};
  return v;
}

// The body of a chunked request, from `buffer` at `at`, into `out`. 0, -1 (ended) or a status.
int read_chunked(int fd, std::string& buffer, std::size_t at, const HttpLimits& limits,
                 std::string& out) {
  for (;;) {
    std::size_t eol;
    while ((eol = buffer.find("\r\n", at)) == std::string::npos) {
      if (buffer.size() - at > 64) return 400;
      if (!read_more(fd, buffer)) return -1;
    }
    std::string_view size_text(buffer.data() + at, eol - at);
    size_text       = size_text.substr(0, size_text.find(';'));  // chunk extensions
    const auto size = whole_number(size_text, 16);
    if (!size) return 400;
    if (out.size() + *size > limits.body_bytes) return 413;
    at = eol + 2;
    while (buffer.size() < at + *size + 2) {
      if (!read_more(fd, buffer)) return -1;
    }
    if (buffer.compare(at + *size, 2, "\r\n") != 0) return 400;
    out.append(buffer, at, *size);
    at += *size + 2;
    if (*size == 0) {
      buffer.erase(0, at);  // trailers are not taken
      return 0;
    }
  }
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "";
  }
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
void HttpResponse::set_stream(std::string type, std::function<bool(const HttpWrite&)> next,
                              std::function<void()> end) {
  set_header("Content-Type", std::move(type));
  stream     = std::move(next);
  stream_end = std::move(end);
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

int read_http_request(int fd, std::string& buffer, const HttpLimits& limits, HttpRequest& out) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > limits.header_bytes) return 400;
    if (!read_more(fd, buffer)) return buffer.empty() ? -1 : 400;
  }
  if (end + 4 > limits.header_bytes) return 400;
  const std::string_view head(buffer.data(), end);
  // The request line: METHOD TARGET HTTP/1.x
  const std::size_t line_end  = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1 || s1 == 0) return 400;
  out.method  = std::string(line.substr(0, s1));
  out.version = std::string(line.substr(s2 + 1));
  if (out.version != "HTTP/1.1" && out.version != "HTTP/1.0") return 400;
  const std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  if (target.empty() || target.front() != '/' || target.find(' ') != std::string_view::npos)
    return 400;
  const std::size_t q = target.find('?');
  out.path            = percent_decoded(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      const std::string_view pair = query.substr(0, query.find('&'));
      query.remove_prefix(std::min(query.size(), pair.size() + 1));
      if (pair.empty()) continue;
      const std::size_t eq = pair.find('=');
      out.params.emplace_back(percent_decoded(pair.substr(0, eq), true),
                              eq == std::string_view::npos
                                  ? std::string()
                                  : percent_decoded(pair.substr(eq + 1), true));
    }
  }
  // The headers.
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t eol        = rest.find("\r\n");
    const std::string_view field = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0 || field.front() == ' ') return 400;
    out.headers.emplace_back(std::string(field.substr(0, colon)),
                             std::string(trimmed(field.substr(colon + 1))));
  }
  const std::size_t body_at = end + 4;
  // The body: by its length, or in chunks.
  if (out.has_header("Transfer-Encoding")) {
    if (!same_name(out.header("Transfer-Encoding"), "chunked")) return 501;
    return read_chunked(fd, buffer, body_at, limits, out.body);
  }
  std::size_t length = 0;
  if (out.has_header("Content-Length")) {
    const auto n = whole_number(out.header("Content-Length"), 10);
    if (!n) return 400;
    if (*n > limits.body_bytes) return 413;
    length = *n;
  }
  while (buffer.size() < body_at + length) {
    if (!read_more(fd, buffer)) return -1;
  }
  out.body.assign(buffer, body_at, length);
  buffer.erase(0, body_at + length);
  return 0;
}

// --- the server ----------------------------------------------------------------------------------

HttpServer::~HttpServer() {
  if (listener_ >= 0) ::close(listener_);
}

void HttpServer::get(std::string path, HttpHandler handler) {
  routes_.push_back({"GET", std::move(path), std::move(handler)});
}
void HttpServer::post(std::string path, HttpHandler handler) {
  routes_.push_back({"POST", std::move(path), std::move(handler)});
}
void HttpServer::before(std::function<bool(const HttpRequest&, HttpResponse&)> check) {
  before_ = std::move(check);
}
void HttpServer::on_error(HttpHandler handler) { on_error_ = std::move(handler); }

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
  int error = EADDRNOTAVAIL;
  for (addrinfo* a = found; a && listener_ < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // SO_REUSEADDR alone: a port that another program listens on must fail here.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      listener_ = fd;
    } else {
      error = errno;
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (listener_ < 0) {
    errno = error;
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &size);
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void HttpServer::serve() {
  GrowingPool pool(limits_.max_connections);
  while (!stopping_ && listener_ >= 0) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(open_mutex_);
      if (stopping_) {
        ::close(fd);
        break;
      }
      open_.insert(fd);
    }
    pool.enqueue([this, fd] { connection(fd); });
  }
  // Every connection ends: stop() shut them down, and the pool waits for their threads.
  pool.shutdown();
}

void HttpServer::stop() {
  std::lock_guard lock(open_mutex_);
  stopping_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void HttpServer::forget(int fd) {
  std::lock_guard lock(open_mutex_);
  open_.erase(fd);
  ::close(fd);
}

void HttpServer::answer(HttpRequest& request, HttpResponse& response) {
  if (before_ && before_(request, response)) return;
  for (const Route& r : routes_) {
    if (r.method == request.method && r.path == request.path) {
      r.handler(request, response);
      return;
    }
  }
  response.status = 404;
}

void HttpServer::connection(int fd) {
  const timeval io{limits_.io_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io, sizeof io);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io, sizeof io);
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  std::string buffer;
  for (bool first = true; !stopping_; first = false) {
    if (!first && buffer.empty()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, limits_.keep_alive_seconds * 1000) <= 0) break;
    }
    HttpRequest request;
    HttpResponse response;
    const int refused = read_http_request(fd, buffer, limits_, request);
    if (refused < 0) break;
    bool keep = refused == 0;
    if (refused) {
      response.status = refused;
    } else {
      const std::string wanted = request.header("Connection");
      keep                     = request.version == "HTTP/1.1" ? !same_name(wanted, "close")
                                                               : same_name(wanted, "keep-alive");
      answer(request, response);
    }
    if (response.status >= 400 && response.body.empty() && !response.stream && on_error_)
      on_error_(request, response);
    if (response.stream) keep = false;  // a stream holds its connection to the end
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
    for (const auto& [name, value] : response.headers)
      head += fmt::format("{}: {}\r\n", name, value);
    head += response.stream ? "Transfer-Encoding: chunked\r\n"
                            : fmt::format("Content-Length: {}\r\n", response.body.size());
    head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    bool written =
        response.stream ? write_all(fd, head) : write_all(fd, head) && write_all(fd, response.body);
    if (response.stream) {
      const HttpWrite piece = [fd](std::string_view data) {
        if (data.empty()) return true;  // an empty chunk would end the answer
        return write_all(fd, fmt::format("{:x}\r\n", data.size())) && write_all(fd, data) &&
               write_all(fd, "\r\n");
      };
      while (written && !stopping_ && response.stream(piece)) {
      }
      if (written) write_all(fd, "0\r\n\r\n");
      if (response.stream_end) response.stream_end();
    }
    if (!written || !keep) break;
  }
  forget(fd);
}

}  // namespace bench
