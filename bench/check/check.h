// gaugebench check: everything wrong with a module file that the simulator would trip over,
// found by reading its records and by running its routines, callbacks and mouse functions.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace host {
class Module;
class Simulator;
}  // namespace host

namespace bench {

enum class Severity { error, warning };

// One finding: the gauge it concerns (empty for the module as a whole), the record and what
// was expected.
struct Finding {
  Severity severity = Severity::error;
  std::string gauge;
  std::string record;
  std::string message;
  std::vector<std::string> backtrace;  // a fault in module code: its frames, one line each
};

struct CheckReport {
  std::string module;  // the file name
  std::vector<std::string> gauges;
  std::vector<Finding> findings;
  std::size_t errors() const;
  std::size_t warnings() const;
};

CheckReport check_module(const std::filesystem::path& file);
// The same in the caller's host: the module, when it loads, stays loaded there with its gauges
// killed, and `loaded` (when given) points at it; null when it did not load.
CheckReport check_module(const std::filesystem::path& file, host::Simulator& sim,
                         host::Module** loaded = nullptr);

// "error: MODULE: gauge "NAME": RECORD: MESSAGE", one line.
std::string format_finding(const std::string& module, const Finding& f);

}  // namespace bench
