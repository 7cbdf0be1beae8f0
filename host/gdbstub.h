// A debugger for module code: a GDB remote protocol stub that gdb-multiarch attaches to over
// TCP. The bench opens one for the whole command; every Simulator created while it is open
// reports to it, and stops for gdb at breakpoints (also at the host's return addresses, where
// `finish` from a gauge's function ends), after single steps, on hardware watchpoints, on gdb's
// interrupt, and on faults (as the signal a Windows process gets: SIGSEGV, SIGFPE, SIGILL;
// SIGXCPU for a runaway). gdb is told which modules are loaded where, naming each one's .debug
// file, so it finds their symbols without offsets. gdb may detach and attach again any number
// of times: the command waits for it only before module code first runs.
//
// The packets are answered from a table (gdbstub.cpp); the socket and framing are in
// gdb_connection.*, the i386 target in gdb_target.*.
//
// Calls come one at a time, as calls into module code do; only holding() and attached() may be
// asked from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "host.h"

namespace host {

class Debugger {
 public:
  // Listens on 127.0.0.1:port (0: a free port). Throws std::runtime_error, one line, when the
  // port cannot be had. gdb is accepted when module code first runs, which waits for it.
  explicit Debugger(int port);
  // Tells an attached gdb that the program has exited, and closes.
  ~Debugger();
  Debugger(const Debugger&)            = delete;
  Debugger& operator=(const Debugger&) = delete;

  int port() const;
  // The wait for gdb ends, without it, once `flag` is set (a stop signal's flag).
  void give_up_waiting_when(const std::atomic<bool>& flag) { give_up_ = &flag; }
  // True while gdb holds module code stopped.
  bool holding() const { return holding_; }
  // True while gdb is connected.
  bool attached() const { return attached_; }

  // From the emulator: the instruction at `address` is about to run.
  void before_instruction(Simulator::Impl& sim, std::uint32_t address);
  // From the emulator: module code reads or writes `size` bytes at `address`.
  void memory_access(std::uint32_t address, int size, bool write);
  // From the emulator: a call into module code stopped on a fault, with gdb's number of the
  // signal it stands for; the processor state is still the faulting one.
  void fault(Simulator::Impl& sim, int signal);

  struct State;  // the connection, breakpoints, watchpoints and stepping

 private:
  // Reports a stop to gdb and holds the program until gdb resumes it or goes.
  void stop(Simulator::Impl& sim, int signal, const std::string& reason = {});
  // Tells gdb, in a stop of its own, when the loaded modules have changed since it last read them.
  void announce_libraries(Simulator::Impl& sim);
  // Answers gdb's packets until it resumes the program or goes.
  void serve(Simulator::Impl& sim);
  std::atomic<bool> holding_{false};
  std::atomic<bool> attached_{false};
  const std::atomic<bool>* give_up_ = nullptr;
  std::unique_ptr<State> state_;
};

// The debugger that Simulators created from now on report to (null: none). The bench's main
// owns the debugger, sets it for a command's whole run and clears it before the debugger ends.
void set_debugger(Debugger* debugger);
Debugger* current_debugger();

}  // namespace host
