// The debugger: gdb's packets, answered from a table, and the program's stops.
#include "gdbstub.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "gdb_connection.h"
#include "gdb_target.h"
#include "impl.h"

namespace host {
namespace {

Debugger* g_debugger = nullptr;

constexpr const char* kProgramName = "gaugebench-host.exe";
constexpr int kSigInt              = 2;
constexpr int kSigTrap             = 5;
// While no gdb is connected, a pending connection is looked for once in this many instructions.
constexpr std::uint64_t kAcceptEvery = 0x400;

// A hardware watchpoint, as gdb sets it: Z2 (write), Z3 (read) or Z4 (access).
struct Watchpoint {
  int type;
  std::uint32_t address, length;
};

}  // namespace

struct Debugger::State {
  explicit State(int port) : connection(port) {}
  GdbConnection connection;
  std::filesystem::path program_folder;  // holds the program file gdb is given
  bool waited = false;                   // the command has waited for gdb once
  std::set<std::uint32_t> breakpoints;
  std::vector<Watchpoint> watchpoints;
  std::optional<Watchpoint> watch_hit;  // the watchpoint the last instruction touched
  std::uint32_t watch_address = 0;      // and where
  bool stepping               = false;
  bool resumed                = false;  // gdb waits for a stop reply
  bool killed                 = false;
  int signal                  = kSigTrap;
  std::uint64_t instructions  = 0;
  std::string libraries_told;                      // the module list gdb last read
  const Simulator::Impl* libraries_sim = nullptr;  // where the list was last looked at
  std::size_t libraries_count          = 0;        // and how many modules it had

  void forget_connection() {
    breakpoints.clear();
    watchpoints.clear();
    watch_hit.reset();
    stepping = resumed = false;
    libraries_told.clear();
  }
};

namespace {

using State = Debugger::State;

void send_registers(State& s, Simulator::Impl& sim, std::string_view) {
  std::string all;
  for (int n = 0; n < gdb_register_count(); ++n) {
    auto bytes = read_gdb_register(sim, n);
    all += to_hex(bytes.data(), bytes.size());
  }
  s.connection.send(all);
}

std::optional<int> register_number(std::string_view text) {
  char* end = nullptr;
  const std::string digits(text);
  const long n = std::strtol(digits.c_str(), &end, 16);
  if (end == digits.c_str() || n < 0 || n >= gdb_register_count()) return std::nullopt;
  return static_cast<int>(n);
}

void send_register(State& s, Simulator::Impl& sim, std::string_view args) {
  const auto n = register_number(args);
  if (!n) return s.connection.send("E01");
  auto bytes = read_gdb_register(sim, *n);
  s.connection.send(to_hex(bytes.data(), bytes.size()));
}

void set_register(State& s, Simulator::Impl& sim, std::string_view args) {
  const auto eq    = args.find('=');
  const auto n     = register_number(args.substr(0, eq));
  const auto bytes = eq == std::string_view::npos ? std::nullopt : from_hex(args.substr(eq + 1));
  if (!n || !bytes) return s.connection.send("E01");
  write_gdb_register(sim, *n, *bytes);
  s.connection.send("OK");
}

void read_memory(State& s, Simulator::Impl& sim, std::string_view args) {
  std::uint32_t address = 0, length = 0;
  if (!address_and_length(args, address, length)) return s.connection.send("E01");
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t k = 0; k < std::min<std::uint32_t>(length, 0x800); ++k) {
    std::uint8_t b = 0;
    if (uc_mem_read(sim.uc, address + k, &b, 1) != UC_ERR_OK) break;
    bytes.push_back(b);
  }
  s.connection.send(bytes.empty() && length ? "E14" : to_hex(bytes.data(), bytes.size()));
}

void write_memory(State& s, Simulator::Impl& sim, std::string_view args) {
  std::uint32_t address = 0, length = 0;
  std::string_view rest;
  const bool parsed = address_and_length(args, address, length, &rest);
  const auto bytes  = parsed && rest.starts_with(':') ? from_hex(rest.substr(1)) : std::nullopt;
  s.connection.send(bytes && bytes->size() == length &&
                            uc_mem_write(sim.uc, address, bytes->data(), bytes->size()) == UC_ERR_OK
                        ? "OK"
                        : "E14");
}

// Z and z: software breakpoints (0) and hardware watchpoints (2 write, 3 read, 4 access). A
// hardware breakpoint (1) is a software one here: the code is the emulator's.
void point(State& s, std::string_view args, bool insert) {
  std::uint32_t address = 0, length = 0;
  const int type = args.empty() ? -1 : args[0] - '0';
  if (args.size() < 2 || args[1] != ',' || type < 0 || type > 4 ||
      !address_and_length(args.substr(2), address, length)) {
    return s.connection.send("E01");
  }
  if (type <= 1) {
    if (insert)
      s.breakpoints.insert(address);
    else
      s.breakpoints.erase(address);
    return s.connection.send("OK");
  }
  auto& w = s.watchpoints;
  std::erase_if(w, [&](const Watchpoint& p) {
    return p.type == type && p.address == address && p.length == length;
  });
  if (insert) w.push_back({type, address, std::max<std::uint32_t>(length, 1)});
  s.connection.send("OK");
}

void insert_point(State& s, Simulator::Impl&, std::string_view args) { point(s, args, true); }
void remove_point(State& s, Simulator::Impl&, std::string_view args) { point(s, args, false); }

// c, s, C, S: continue or step, from an address if given; C and S carry a signal to deliver
// first, which module code has no handler for, so it goes.
void resume(State& s, Simulator::Impl& sim, std::string_view args, bool step, bool signal) {
  std::string_view at = args;
  if (signal) {
    const auto semicolon = args.find(';');
    at = semicolon == std::string_view::npos ? std::string_view{} : args.substr(semicolon + 1);
  }
  if (!at.empty()) {
    const auto to = static_cast<std::uint32_t>(std::strtoul(std::string(at).c_str(), nullptr, 16));
    uc_reg_write(sim.uc, UC_X86_REG_EIP, &to);
  }
  s.stepping = step;
  s.resumed  = true;
}

void detach(State& s, Simulator::Impl&, std::string_view) {
  s.connection.send("OK");
  s.connection.close_client();
  s.forget_connection();
}

// k and vKill: the program ends once gdb, which tidies up first, has closed the connection.
void kill(State& s, Simulator::Impl&, std::string_view) { s.killed = true; }
void kill_process(State& s, Simulator::Impl&, std::string_view) {
  s.killed = true;
  s.connection.send("OK");
}

void supported(State& s, Simulator::Impl&, std::string_view) {
  s.connection.send(
      "PacketSize=4000;qXfer:features:read+;qXfer:libraries:read+;qXfer:exec-file:read+");
}

void read_exec_file(State& s, Simulator::Impl&, std::string_view args) {
  // gdb reads the modules' symbols when it connects only if the program has a file: the host's
  // own, which ends every backtrace at the bench's call.
  const auto colon = args.find(':');
  s.connection.send(
      s.program_folder.empty() || colon == std::string_view::npos
          ? "E01"
          : xfer_part((s.program_folder / kProgramName).string(), args.substr(colon + 1)));
}

void read_features(State& s, Simulator::Impl&, std::string_view args) {
  s.connection.send(xfer_part(target_xml(), args));
}

void read_libraries(State& s, Simulator::Impl& sim, std::string_view args) {
  s.libraries_told = libraries_xml(sim);
  s.connection.send(xfer_part(s.libraries_told, args));
}

void stop_reason(State& s, Simulator::Impl&, std::string_view) {
  s.connection.send(fmt::format("T{:02x}thread:1;", s.signal));
}

template <const char* kReply>
void reply(State& s, Simulator::Impl&, std::string_view) {
  s.connection.send(kReply);
}
constexpr char kOk[] = "OK", kOne[] = "1", kThread[] = "QC1", kFirstThread[] = "m1",
               kLastThread[] = "l";

struct Packet {
  std::string_view prefix;  // matched in order; the rest of the packet goes to the handler
  void (*handler)(State&, Simulator::Impl&, std::string_view);
  bool whole = false;  // the packet is the prefix alone
};

constexpr Packet kPackets[] = {
    {"qSupported", supported},
    {"qXfer:exec-file:read:", read_exec_file},
    {"qXfer:features:read:target.xml:", read_features},
    {"qXfer:libraries:read::", read_libraries},
    {"qAttached", reply<kOne>, true},  // so that gdb detaches, not kills, when it quits
    {"qC", reply<kThread>, true},
    {"qfThreadInfo", reply<kFirstThread>, true},
    {"qsThreadInfo", reply<kLastThread>, true},
    {"qSymbol", reply<kOk>},
    {"H", reply<kOk>},
    {"T", reply<kOk>},
    {"?", stop_reason},
    {"g", send_registers},
    {"p", send_register},
    {"P", set_register},
    {"m", read_memory},
    {"M", write_memory},
    {"Z", insert_point},
    {"z", remove_point},
    {"c",
     [](State& s, Simulator::Impl& sim, std::string_view a) { resume(s, sim, a, false, false); }},
    {"s",
     [](State& s, Simulator::Impl& sim, std::string_view a) { resume(s, sim, a, true, false); }},
    {"C",
     [](State& s, Simulator::Impl& sim, std::string_view a) { resume(s, sim, a, false, true); }},
    {"S",
     [](State& s, Simulator::Impl& sim, std::string_view a) { resume(s, sim, a, true, true); }},
    {"D", detach},
    {"k", kill, true},
    {"vKill", kill_process},
};

bool in_code(const Simulator::Impl& sim, std::uint32_t address) {
  // The host's return addresses count: `finish` from a function the bench called stops there.
  return (address >= kReturnBase && address < kPanelsBase) || inside_module(sim, address);
}

}  // namespace

Debugger::Debugger(int port) : state_(std::make_unique<State>(port)) {
  std::string folder = (std::filesystem::temp_directory_path() / "gaugebench-gdb-XXXXXX").string();
  if (::mkdtemp(folder.data())) {
    state_->program_folder = folder;
    const auto image       = host_program_image();
    std::ofstream(state_->program_folder / kProgramName, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
  }
}

Debugger::~Debugger() {
  State& s = *state_;
  if (g_debugger == this) g_debugger = nullptr;
  if (s.connection.connected() && s.resumed) s.connection.send("W00");
  std::error_code ec;
  if (!s.program_folder.empty()) std::filesystem::remove_all(s.program_folder, ec);
}

int Debugger::port() const { return state_->connection.port(); }

void Debugger::before_instruction(Simulator::Impl& sim, std::uint32_t address) {
  State& s = *state_;
  if (!s.connection.connected()) {
    // The command waits for gdb before module code first runs; after a detach, gdb may attach
    // again whenever module code runs.
    if (!inside_module(sim, address)) return;
    const bool wait = !s.waited;
    if (!wait && (++s.instructions % kAcceptEvery) != 0) return;
    s.waited = true;
    if (!s.connection.accept(wait, give_up_)) return;
    s.forget_connection();
    attached_ = true;
    return stop(sim, kSigTrap);
  }
  if (s.watch_hit) {
    const Watchpoint w = *s.watch_hit;
    s.watch_hit.reset();
    static constexpr const char* kKinds[] = {"", "", "watch", "rwatch", "awatch"};
    return stop(sim, kSigTrap, fmt::format("{}:{:x};", kKinds[w.type], s.watch_address));
  }
  if (!in_code(sim, address)) return;
  if (&sim != s.libraries_sim || sim.modules.size() != s.libraries_count) announce_libraries(sim);
  if (s.stepping || s.breakpoints.count(address)) return stop(sim, kSigTrap);
  if ((++s.instructions & 0x3ff) == 0 && s.connection.interrupted()) stop(sim, kSigInt);
}

void Debugger::memory_access(std::uint32_t address, int size, bool write) {
  State& s = *state_;
  if (s.watchpoints.empty() || s.watch_hit) return;
  const std::uint64_t end = std::uint64_t{address} + static_cast<std::uint32_t>(size);
  for (const Watchpoint& w : s.watchpoints) {
    if (end <= w.address || address >= std::uint64_t{w.address} + w.length) continue;
    if ((w.type == 2 && !write) || (w.type == 3 && write)) continue;
    s.watch_hit     = w;
    s.watch_address = std::max(address, w.address);
    return;
  }
}

void Debugger::fault(Simulator::Impl& sim, int signal) {
  if (state_->connection.connected()) stop(sim, signal);
}

void Debugger::stop(Simulator::Impl& sim, int signal, const std::string& reason) {
  State& s = *state_;
  announce_libraries(sim);
  if (!s.connection.connected()) return;
  s.stepping = false;
  s.signal   = signal;
  holding_   = true;
  if (s.resumed) s.connection.send(fmt::format("T{:02x}{}thread:1;", s.signal, reason));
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
  s.connection.send(fmt::format("T{:02x}thread:1;library:;", kSigTrap));
  serve(sim);
  holding_ = false;
}

void Debugger::serve(Simulator::Impl& sim) {
  State& s  = *state_;
  s.resumed = false;
  while (!s.resumed && s.connection.connected()) {
    const auto packet = s.connection.receive();
    if (!packet) break;
    const std::string_view p = *packet;
    const Packet* match      = nullptr;
    for (const Packet& k : kPackets) {
      if (k.whole ? p == k.prefix : p.starts_with(k.prefix)) {
        match = &k;
        break;
      }
    }
    if (match) {
      match->handler(s, sim, p.substr(match->prefix.size()));
    } else {
      s.connection.send("");  // not supported: gdb does without
    }
  }
  attached_ = s.connection.connected();
  if (!attached_) s.forget_connection();
  if (s.killed) {
    s.connection.close_client();
    std::fflush(stdout);
    std::fputs("gdb: the debugger killed the program\n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

void set_debugger(Debugger* debugger) { g_debugger = debugger; }
Debugger* current_debugger() { return g_debugger; }

}  // namespace host
