// The GDB remote protocol over one TCP connection: packets, the i386 target description with the
// x87 registers, memory, software breakpoints, single steps, continue, interrupt, the list of
// loaded modules, detach and kill.
#include "gdbstub.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "impl.h"
#include "symbols.h"

namespace host {
namespace {

Debugger* g_debugger = nullptr;

constexpr int kSigInt  = 2;
constexpr int kSigTrap = 5;

// gdb's i386 registers, in its numbering: the core feature with the x87 unit.
struct Register {
  const char* name;
  int bits;
  const char* type;
  int uc;  // the emulator's register; -1 for st0..st7, which follow the x87 stack top
};
constexpr Register kRegisters[] = {
    {"eax", 32, "int32", UC_X86_REG_EAX},
    {"ecx", 32, "int32", UC_X86_REG_ECX},
    {"edx", 32, "int32", UC_X86_REG_EDX},
    {"ebx", 32, "int32", UC_X86_REG_EBX},
    {"esp", 32, "data_ptr", UC_X86_REG_ESP},
    {"ebp", 32, "data_ptr", UC_X86_REG_EBP},
    {"esi", 32, "int32", UC_X86_REG_ESI},
    {"edi", 32, "int32", UC_X86_REG_EDI},
    {"eip", 32, "code_ptr", UC_X86_REG_EIP},
    {"eflags", 32, "int32", UC_X86_REG_EFLAGS},
    {"cs", 32, "int32", UC_X86_REG_CS},
    {"ss", 32, "int32", UC_X86_REG_SS},
    {"ds", 32, "int32", UC_X86_REG_DS},
    {"es", 32, "int32", UC_X86_REG_ES},
    {"fs", 32, "int32", UC_X86_REG_FS},
    {"gs", 32, "int32", UC_X86_REG_GS},
    {"st0", 80, "i387_ext", -1},
    {"st1", 80, "i387_ext", -1},
    {"st2", 80, "i387_ext", -1},
    {"st3", 80, "i387_ext", -1},
    {"st4", 80, "i387_ext", -1},
    {"st5", 80, "i387_ext", -1},
    {"st6", 80, "i387_ext", -1},
    {"st7", 80, "i387_ext", -1},
    {"fctrl", 32, "int", UC_X86_REG_FPCW},
    {"fstat", 32, "int", UC_X86_REG_FPSW},
    {"ftag", 32, "int", UC_X86_REG_FPTAG},
    {"fiseg", 32, "int", UC_X86_REG_FCS},
    {"fioff", 32, "int", UC_X86_REG_FIP},
    {"foseg", 32, "int", UC_X86_REG_FDS},
    {"fooff", 32, "int", UC_X86_REG_FDP},
    {"fop", 32, "int", UC_X86_REG_FOP},
};
constexpr int kFirstSt = 16;

std::string target_xml() {
  std::string xml =
      "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
      "<target><architecture>i386</architecture><osabi>none</osabi>"
      "<feature name=\"org.gnu.gdb.i386.core\">";
  int number = 0;
  for (const Register& r : kRegisters) {
    xml +=
        fmt::format("<reg name=\"{}\" bitsize=\"{}\" type=\"{}\" regnum=\"{}\"{}/>", r.name, r.bits,
                    r.type, number++, r.type == std::string_view("int") ? " group=\"float\"" : "");
  }
  return xml + "</feature></target>";
}

// The x87 register that st`k` names now.
int st_register(Simulator::Impl& sim, int k) {
  const std::uint32_t fpsw = sim.reg(UC_X86_REG_FPSW) & 0xffff;
  return UC_X86_REG_FP0 + static_cast<int>(((fpsw >> 11) + static_cast<std::uint32_t>(k)) & 7);
}

std::vector<std::uint8_t> read_register(Simulator::Impl& sim, int n) {
  const Register& r    = kRegisters[n];
  std::uint8_t raw[16] = {};
  uc_reg_read(sim.uc, r.uc >= 0 ? r.uc : st_register(sim, n - kFirstSt), raw);
  return {raw, raw + r.bits / 8};
}

void write_register(Simulator::Impl& sim, int n, const std::vector<std::uint8_t>& bytes) {
  const Register& r    = kRegisters[n];
  std::uint8_t raw[16] = {};
  std::memcpy(raw, bytes.data(), std::min<std::size_t>(bytes.size(), sizeof raw));
  uc_reg_write(sim.uc, r.uc >= 0 ? r.uc : st_register(sim, n - kFirstSt), raw);
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  for (std::size_t k = 0; k < size; ++k) out += fmt::format("{:02x}", bytes[k]);
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t k = 0; k < text.size(); k += 2) {
    unsigned v = 0;
    if (std::sscanf(std::string(text.substr(k, 2)).c_str(), "%2x", &v) != 1) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// "ADDR,LEN" in hex; anything after LEN is left in `rest`.
bool address_and_length(std::string_view text, std::uint32_t& address, std::uint32_t& length,
                        std::string_view* rest = nullptr) {
  unsigned long a = 0, l = 0;
  int used = 0;
  if (std::sscanf(std::string(text).c_str(), "%lx,%lx%n", &a, &l, &used) != 2) return false;
  address = static_cast<std::uint32_t>(a);
  length  = static_cast<std::uint32_t>(l);
  if (rest) *rest = text.substr(static_cast<std::size_t>(used));
  return true;
}

std::string path_text(const std::filesystem::path& file) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(file, ec);
  return (ec ? file : absolute).string();
}

// The loaded modules, each named by its .debug file where it has one, placed where its first
// section lies.
std::string libraries_xml(const Simulator::Impl& sim) {
  std::string xml = "<library-list>";
  for (const auto& m : sim.modules) {
    const Symbols* symbols = m->symbols();
    std::string name;
    for (char c : path_text(symbols ? symbols->file() : m->file())) {
      if (c == '&')
        name += "&amp;";
      else if (c == '<')
        name += "&lt;";
      else if (c == '"')
        name += "&quot;";
      else
        name += c;
    }
    xml += fmt::format("<library name=\"{}\"><segment address=\"{:#x}\"/></library>", name,
                       m->base() + (symbols ? symbols->first_section_rva() : 0x1000));
  }
  return xml + "</library-list>";
}

// A part of an object that gdb reads in pieces (qXfer): "m" and more to come, or "l" and the last.
std::string xfer_part(const std::string& object, std::string_view offset_length) {
  std::uint32_t offset = 0, length = 0;
  if (!address_and_length(offset_length, offset, length)) return "E01";
  if (offset >= object.size()) return "l";
  const std::string part = object.substr(offset, length);
  return (offset + part.size() < object.size() ? "m" : "l") + part;
}

bool inside_module(const Simulator::Impl& sim, std::uint32_t address) {
  for (const auto& m : sim.modules) {
    if (m->contains(address, 1)) return true;
  }
  return false;
}

}  // namespace

struct Debugger::State {
  int listener = -1;
  int client   = -1;
  std::set<std::uint32_t> breakpoints;
  bool stepping              = false;
  bool detached              = false;
  bool resumed               = false;  // gdb waits for a stop reply
  int signal                 = kSigTrap;
  std::uint64_t instructions = 0;
  std::string libraries_told;                      // the module list gdb last read
  const Simulator::Impl* libraries_sim = nullptr;  // where the list was last looked at
  std::size_t libraries_count          = 0;        // and how many modules it had
  std::string input;                               // bytes received and not yet taken

  // Sends a packet; gdb's acknowledgement is skipped when packets are read.
  void send(std::string_view payload) {
    std::string escaped;
    for (char c : payload) {
      if (c == '$' || c == '#' || c == '}' || c == '*') {
        escaped += '}';
        escaped += static_cast<char>(c ^ 0x20);
      } else {
        escaped += c;
      }
    }
    unsigned sum = 0;
    for (char c : escaped) sum += static_cast<unsigned char>(c);
    const std::string packet = fmt::format("${}#{:02x}", escaped, sum & 0xff);
    for (std::size_t sent = 0; client >= 0 && sent < packet.size();) {
      const ssize_t n = ::send(client, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return close_client();
      sent += static_cast<std::size_t>(n);
    }
  }

  bool fill() {
    char buffer[4096];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) {
      close_client();
      return false;
    }
    input.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // The next packet's payload; nullopt when gdb has gone. A lone interrupt byte is dropped: the
  // program is stopped already.
  std::optional<std::string> receive() {
    for (;;) {
      const auto start = input.find('$');
      const auto hash  = start == std::string::npos ? start : input.find('#', start);
      if (hash != std::string::npos && input.size() >= hash + 3) {
        std::string payload = input.substr(start + 1, hash - start - 1);
        input.erase(0, hash + 3);
        ::send(client, "+", 1, MSG_NOSIGNAL);
        return payload;
      }
      if (client < 0 || !fill()) return std::nullopt;
    }
  }

  // True when gdb has sent its interrupt byte while the program runs.
  bool interrupted() {
    pollfd p{.fd = client, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (!fill()) return false;
    const auto at = input.find('\x03');
    if (at == std::string::npos) return false;
    input.erase(0, at + 1);
    return true;
  }

  void close_client() {
    if (client >= 0) ::close(client);
    client   = -1;
    detached = true;
  }
};

Debugger::Debugger(int port) : state_(std::make_unique<State>()) {
  State& s      = *state_;
  s.listener    = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family      = AF_INET;
  address.sin_port        = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size          = sizeof address;
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(s.listener, 1) != 0 ||
      ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const std::string why = std::strerror(errno);
    if (s.listener >= 0) ::close(s.listener);
    throw std::runtime_error(
        fmt::format("--gdb {}: cannot listen on 127.0.0.1:{}: {}", port, port, why));
  }
  port_ = ntohs(address.sin_port);
}

Debugger::~Debugger() {
  State& s = *state_;
  if (g_debugger == this) g_debugger = nullptr;
  if (s.client >= 0 && s.resumed) s.send("W00");
  s.close_client();
  ::close(s.listener);
}

void Debugger::before_instruction(Simulator::Impl& sim, std::uint32_t address) {
  State& s = *state_;
  if (s.detached || !inside_module(sim, address)) return;
  if (s.client < 0) {
    s.client = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s.client < 0) {
      s.detached = true;
      return;
    }
    const int one = 1;
    ::setsockopt(s.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return stop(sim, kSigTrap);
  }
  if (&sim != s.libraries_sim || sim.modules.size() != s.libraries_count) announce_libraries(sim);
  if (s.stepping || s.breakpoints.count(address)) return stop(sim, kSigTrap);
  if ((++s.instructions & 0x3ff) == 0 && s.interrupted()) stop(sim, kSigInt);
}

void Debugger::fault(Simulator::Impl& sim, int signal) {
  if (state_->client >= 0 && !state_->detached) stop(sim, signal);
}

void Debugger::stop(Simulator::Impl& sim, int signal) {
  State& s = *state_;
  announce_libraries(sim);
  s.stepping = false;
  s.signal   = signal;
  holding_   = true;
  if (s.resumed) s.send(fmt::format("T{:02x}thread:1;", s.signal));
  serve(sim);
  holding_ = false;
}

void Debugger::announce_libraries(Simulator::Impl& sim) {
  State& s          = *state_;
  s.libraries_sim   = &sim;
  s.libraries_count = sim.modules.size();
  if (!s.resumed || libraries_xml(sim) == s.libraries_told) return;
  // A stop of its own: gdb reads the list, loads the symbols, sets pending breakpoints and
  // resumes.
  s.libraries_told = libraries_xml(sim);
  holding_         = true;
  s.send(fmt::format("T{:02x}thread:1;library:;", kSigTrap));
  serve(sim);
  holding_ = false;
}

void Debugger::serve(Simulator::Impl& sim) {
  State& s    = *state_;
  s.resumed   = false;
  bool killed = false;
  while (!s.resumed && !s.detached) {
    const auto packet = s.receive();
    if (!packet) break;
    const std::string_view p    = *packet;
    const char command          = p.empty() ? 0 : p[0];
    const std::string_view args = p.empty() ? p : p.substr(1);
    std::uint32_t address = 0, length = 0;
    if (p.starts_with("qSupported")) {
      s.send("PacketSize=4000;qXfer:features:read+;qXfer:libraries:read+;qXfer:exec-file:read+");
    } else if (p.starts_with("qXfer:exec-file:read:")) {
      // gdb reads the modules' symbols when it connects only if the program has a file; the
      // first module, stripped, stands for it.
      const auto colon = p.find(':', 21);
      s.send(sim.modules.empty() || colon == std::string_view::npos
                 ? "E01"
                 : xfer_part(path_text(sim.modules.front()->file()), p.substr(colon + 1)));
    } else if (p.starts_with("qXfer:features:read:target.xml:")) {
      s.send(xfer_part(target_xml(), p.substr(31)));
    } else if (p.starts_with("qXfer:libraries:read::")) {
      s.libraries_told = libraries_xml(sim);
      s.send(xfer_part(s.libraries_told, p.substr(22)));
    } else if (p == "qAttached") {
      s.send("1");  // so that gdb detaches, not kills, when it quits
    } else if (p == "qC") {
      s.send("QC1");
    } else if (p == "qfThreadInfo") {
      s.send("m1");
    } else if (p == "qsThreadInfo") {
      s.send("l");
    } else if (p.starts_with("qSymbol")) {
      s.send("OK");
    } else if (command == 'H' || command == 'T') {
      s.send("OK");
    } else if (command == '?') {
      s.send(fmt::format("T{:02x}thread:1;", s.signal));
    } else if (command == 'g') {
      std::string all;
      for (int n = 0; n < static_cast<int>(std::size(kRegisters)); ++n) {
        auto bytes = read_register(sim, n);
        all += to_hex(bytes.data(), bytes.size());
      }
      s.send(all);
    } else if (command == 'p') {
      const int n = static_cast<int>(std::strtol(std::string(args).c_str(), nullptr, 16));
      if (n < 0 || n >= static_cast<int>(std::size(kRegisters))) {
        s.send("E01");
      } else {
        auto bytes = read_register(sim, n);
        s.send(to_hex(bytes.data(), bytes.size()));
      }
    } else if (command == 'P') {
      const auto eq = args.find('=');
      const int n   = static_cast<int>(std::strtol(std::string(args).c_str(), nullptr, 16));
      const auto bytes =
          eq == std::string_view::npos ? std::nullopt : from_hex(args.substr(eq + 1));
      if (!bytes || n < 0 || n >= static_cast<int>(std::size(kRegisters))) {
        s.send("E01");
      } else {
        write_register(sim, n, *bytes);
        s.send("OK");
      }
    } else if (command == 'm' && address_and_length(args, address, length)) {
      std::vector<std::uint8_t> bytes;
      for (std::uint32_t k = 0; k < std::min<std::uint32_t>(length, 0x800); ++k) {
        std::uint8_t b = 0;
        if (uc_mem_read(sim.uc, address + k, &b, 1) != UC_ERR_OK) break;
        bytes.push_back(b);
      }
      s.send(bytes.empty() && length ? "E14" : to_hex(bytes.data(), bytes.size()));
    } else if (command == 'M') {
      std::string_view rest;
      const bool parsed = address_and_length(args, address, length, &rest);
      const auto bytes  = parsed && rest.starts_with(':') ? from_hex(rest.substr(1)) : std::nullopt;
      s.send(bytes && bytes->size() == length &&
                     uc_mem_write(sim.uc, address, bytes->data(), bytes->size()) == UC_ERR_OK
                 ? "OK"
                 : "E14");
    } else if ((command == 'Z' || command == 'z') && args.starts_with("0,") &&
               address_and_length(args.substr(2), address, length)) {
      if (command == 'Z') {
        s.breakpoints.insert(address);
      } else {
        s.breakpoints.erase(address);
      }
      s.send("OK");
    } else if (command == 'c' || command == 's' || command == 'C' || command == 'S') {
      // C and S carry a signal to deliver first; module code has no handlers, so it goes.
      std::string_view at = args;
      if (command == 'C' || command == 'S') {
        const auto semicolon = args.find(';');
        at = semicolon == std::string_view::npos ? std::string_view{} : args.substr(semicolon + 1);
      }
      if (!at.empty()) {
        const auto to =
            static_cast<std::uint32_t>(std::strtoul(std::string(at).c_str(), nullptr, 16));
        uc_reg_write(sim.uc, UC_X86_REG_EIP, &to);
      }
      s.stepping = command == 's' || command == 'S';
      s.resumed  = true;
    } else if (command == 'D') {
      s.send("OK");
      s.breakpoints.clear();
      s.close_client();
    } else if (command == 'k' || p.starts_with("vKill")) {
      // The program ends once gdb, which tidies up first, has closed the connection.
      killed = true;
      if (command == 'v') s.send("OK");
    } else {
      s.send("");  // not supported: gdb does without
    }
  }
  if (killed) {
    s.close_client();
    std::fflush(stdout);
    std::fputs("gdb: the debugger killed the program\n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

void set_debugger(Debugger* debugger) { g_debugger = debugger; }
Debugger* current_debugger() { return g_debugger; }

}  // namespace host
