// What the runtime's pieces share. Gauge code never includes this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gauge::runtime {

using function = void (*)();

// Stops the gauge with a message: the host's fault report shows it. The instruction is ud2, an
// invalid-opcode fault on any x86, followed by the tag "GAUGE" that the host looks for; eax
// holds the message. Needs no debug information and no service call.
[[noreturn]] void fail(const char* message);

// A stop's message, built in one buffer (a stop ends the call, so one is enough); a message too
// long for it is cut short.
class Message {
 public:
  explicit Message(const char* text);
  Message& put(const char* text);
  Message& put_decimal(std::uint32_t value);
  Message& put_hex(std::uint32_t value);  // 0x and eight digits
  const char* text();

 private:
  std::size_t length_ = 0;
};

}  // namespace gauge::runtime
