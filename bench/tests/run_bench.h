// Runs gaugebench as a subprocess for the tests: a command to its end, or serve until it has
// printed its address (then stopped), each with its exit code, stdout and stderr.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace bench_test {

struct Result {
  int code = -1;  // the exit code; -1 when killed by a signal
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A running gaugebench, its output in files in `dir`.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::filesystem::path& dir)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    std::vector<std::string> argv{GAUGEBENCH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, GAUGEBENCH, &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() { stop(); }
  Process(const Process&)            = delete;
  Process& operator=(const Process&) = delete;

  // Waits up to `seconds` for the program to end or to print `marker` on stdout. True when the
  // marker came (the program still runs).
  bool wait_for(const std::string& marker, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (!marker.empty() && slurp(out_).find(marker) != std::string::npos) return true;
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_  = -1;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Stops it (SIGTERM) if it runs, and returns what it did.
  Result stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_  = -1;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return {code_, slurp(out_), slurp(err_)};
  }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int code_  = -1;
};

// Runs a command to its end (at most two minutes).
inline Result run(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  Process p(args, dir);
  p.wait_for("", 120);
  return p.stop();
}

// The address serve prints once it listens ("http://127.0.0.1:PORT/"), from its stdout.
inline std::string served_address(const std::string& out) {
  const auto at = out.find("http://");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

}  // namespace bench_test
