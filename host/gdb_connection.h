// The GDB remote protocol's transport: a listening socket on loopback, one connection at a
// time, and packet framing ($payload#checksum, escapes, acknowledgements, the interrupt byte).
// It knows nothing of the target.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace host {

class GdbConnection {
 public:
  // Listens on 127.0.0.1:port (0: a free port). Throws std::runtime_error, one line, when the
  // port cannot be had.
  explicit GdbConnection(int port);
  ~GdbConnection();
  GdbConnection(const GdbConnection&)            = delete;
  GdbConnection& operator=(const GdbConnection&) = delete;

  int port() const { return port_; }
  bool connected() const { return client_ >= 0; }
  // Takes gdb's connection: waiting for it when `wait`, else only one that is already pending.
  // True when connected.
  bool accept(bool wait, const std::atomic<bool>* give_up = nullptr);
  // Sends a packet; gdb's acknowledgement is skipped when packets are read.
  void send(std::string_view payload);
  // The next packet's payload; nullopt when gdb has gone. A lone interrupt byte is dropped: the
  // program is stopped already.
  std::optional<std::string> receive();
  // True when gdb has sent its interrupt byte while the program runs.
  bool interrupted();
  // Ends the connection; the socket keeps listening for the next one.
  void close_client();

 private:
  bool fill();
  int listener_ = -1;
  int client_   = -1;
  int port_     = 0;
  std::string input_;  // bytes received and not yet taken
};

}  // namespace host
