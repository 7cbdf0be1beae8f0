// gaugebench: load, drive, click, render, check and serve gauge modules without the simulator.
// The command table: each command's name, summary and the function that declares its options
// and what it runs (in cmd/NAME.cpp). A command is added here and in its own file.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string_view>

#include "core/bench.h"
#include "core/options.h"
#include "core/text.h"
#include "gdbstub.h"

namespace bench {
void setup_render(CLI::App& cmd);
void setup_panel(CLI::App& cmd);
void setup_list(CLI::App& cmd);
void setup_inspect(CLI::App& cmd);
void setup_click(CLI::App& cmd);
void setup_run(CLI::App& cmd);
void setup_serve(CLI::App& cmd);
void setup_check(CLI::App& cmd);
void setup_new(CLI::App& cmd);
void setup_monkey(CLI::App& cmd);
}  // namespace bench

namespace {

struct Command {
  const char* name;
  const char* summary;
  void (*setup)(CLI::App& cmd);
  const char* doc = nullptr;  // the document the summary cites, as kit_doc finds it
};

constexpr Command kCommands[] = {
    {"render", "Place one gauge, run its frames and draw it to a PNG (or a GIF of every frame)",
     bench::setup_render},
    {"panel", "Draw one window of a panel configuration to a PNG (or a GIF of every frame)",
     bench::setup_panel},
    {"list",
     "List a module's gauges: version, size, elements, variables bound and looked up, click "
     "areas",
     bench::setup_list},
    {"inspect", "Show every record of a module as the simulator sees it", bench::setup_inspect},
    {"click", "Place a gauge, click a point and print the events sent", bench::setup_click},
    {"run", "Run a bench script", bench::setup_run, "SCRIPTS.md"},
    {"serve", "Run a panel (or one gauge) continuously and show it live in a web page",
     bench::setup_serve},
    {"check", "Report everything wrong with modules: one line per finding; exit 1 on an error",
     bench::setup_check},
    {"monkey",
     "Drive gauges with every value and click until a fault, a runaway, a leak or an x87 "
     "invalid operation; write the shortest script that shows it",
     bench::setup_monkey},
    {"new", "Write a starting gauge project into a new folder", bench::setup_new},
};

}  // namespace

int main(int argc, char** argv) {
  // The debugger of --gdb, for the command's whole run; cleared before it ends, whichever way
  // the command ends.
  std::unique_ptr<host::Debugger> debugger;
  bench::own_debugger_in(&debugger);
  struct ClearDebugger {
    std::unique_ptr<host::Debugger>& debugger;
    ~ClearDebugger() {
      host::set_debugger(nullptr);
      debugger.reset();
    }
  } clear_debugger{debugger};
  CLI::App app{"gaugebench: load, drive, click, render, check and serve gauge modules"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("gaugebench ") + bench::kVersion);
  // Only the command asked for declares its options: the others are named, for the help and
  // for errors, and cost nothing at start. When the first word is not a command, all declare.
  const auto asked = [&](const Command& c) {
    if (argc < 2) return true;
    for (const auto& other : kCommands) {
      if (std::string_view(argv[1]) == other.name) return &c == &other;
    }
    return true;
  };
  for (const auto& c : kCommands) {
    const std::string summary =
        c.doc ? fmt::format("{} (see {})", c.summary, bench::kit_doc(c.doc)) : c.summary;
    CLI::App* cmd = app.add_subcommand(c.name, summary);
    if (asked(c)) c.setup(*cmd);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "gaugebench: %s\n", e.what());
    return 2;
  } catch (const bench::UsageError& e) {
    std::fprintf(stderr, "gaugebench: %s\n", e.what());
    return 2;
  } catch (const bench::Reported&) {
    return 1;  // its lines are out already
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gaugebench: %s\n", e.what());
    // A fault in module code: its backtrace under the line, each frame indented.
    if (const auto* fault = dynamic_cast<const host::ModuleFault*>(&e)) {
      for (const auto& frame : fault->backtrace()) std::fprintf(stderr, "  %s\n", frame.c_str());
    }
    return 1;
  }
  return 0;
}
