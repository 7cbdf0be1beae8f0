// The GDB remote protocol's socket and packet framing.
#include "gdb_connection.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace host {

// Listens on loopback for gdb, holds at most one client, and turns its byte stream into packet
// payloads and back. Received bytes collect in input_, from which receive() and interrupted() take
// what they recognise, leaving later bytes for the next call. A failed send or read closes the
// client and empties input_, while the listener stays open for another accept().
GdbConnection::GdbConnection(int port) {
  listener_     = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family      = AF_INET;
  address.sin_port        = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size          = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // Copied before close(), which may overwrite errno.
    const std::string why = std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error(
        fmt::format("--gdb {}: cannot listen on 127.0.0.1:{}: {}", port, port, why));
  }
  // Port 0 lets the system choose, so the number is read back from the bound socket.
  port_ = ntohs(address.sin_port);
}

GdbConnection::~GdbConnection() {
  close_client();
  ::close(listener_);
}

bool GdbConnection::accept(bool wait, const std::atomic<bool>* give_up) {
  if (client_ >= 0) return true;
  // A wait looks every fifth of a second whether it is given up (a stop signal met before it
  // began interrupts nothing).
  if (!wait || give_up) {
    pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
    // A timeout and an interrupted poll both enter the loop body: a waiting call polls again until
    // give_up is set, the other returns at once. A wait without give_up skips this and blocks in
    // accept4().
    while (::poll(&p, 1, wait ? 200 : 0) <= 0) {
      if (!wait || give_up->load()) return false;
    }
  }
  client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client_ < 0) return false;
  const int one = 1;
  ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  input_.clear();
  return true;
}

void GdbConnection::send(std::string_view payload) {
  std::string escaped;
  for (char c : payload) {
    // These bytes have a meaning in the framing; '*' would start a run-length repeat. A '}' (0x7d)
    // goes out as '}' and then 0x5d.
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      escaped += '}';
      escaped += static_cast<char>(c ^ 0x20);
    } else {
      escaped += c;
    }
  }
  // The checksum covers the escaped bytes, modulo 256: "OK" gives 0x4f + 0x4b = 0x9a, sent as
  // $OK#9a.
  unsigned sum = 0;
  for (char c : escaped) sum += static_cast<unsigned char>(c);
  const std::string packet = fmt::format("${}#{:02x}", escaped, sum & 0xff);
  for (std::size_t sent = 0; client_ >= 0 && sent < packet.size();) {
    // May take only part of the packet, hence the loop. MSG_NOSIGNAL makes a closed peer an error
    // return instead of a SIGPIPE.
    const ssize_t n = ::send(client_, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return close_client();
    sent += static_cast<std::size_t>(n);
  }
}

bool GdbConnection::fill() {
  char buffer[4096];
  const ssize_t n = client_ < 0 ? -1 : ::recv(client_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    close_client();
    return false;
  }
  input_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> GdbConnection::receive() {
  for (;;) {
    const auto start = input_.find('$');
    const auto hash  = start == std::string::npos ? start : input_.find('#', start);
    // The + 3 covers '#' and two checksum digits; until they arrive the packet stays in input_.
    if (hash != std::string::npos && input_.size() >= hash + 3) {
      std::string payload = input_.substr(start + 1, hash - start - 1);
      input_.erase(0, hash + 3);
      ::send(client_, "+", 1, MSG_NOSIGNAL);
      return payload;
    }
    if (client_ < 0 || !fill()) return std::nullopt;
  }
}

bool GdbConnection::interrupted() {
  pollfd p{.fd = client_, .events = POLLIN, .revents = 0};
  if (client_ < 0 || ::poll(&p, 1, 0) <= 0) return false;
  if (!fill()) return false;
  const auto at = input_.find('\x03');
  if (at == std::string::npos) return false;
  input_.erase(0, at + 1);
  return true;
}

void GdbConnection::close_client() {
  if (client_ >= 0) ::close(client_);
  client_ = -1;
  input_.clear();
}

}  // namespace host
