// gaugebench run: runs a bench script (see bench/SCRIPTS.md).
#include <CLI/CLI.hpp>
#include <memory>

#include "core/options.h"
#include "script/script.h"

namespace bench {

// Binds the script name and module folders to a shared struct, which the callback keeps alive
// until parsing is done and then hands to run_script.
void setup_run(CLI::App& cmd) {
  struct Args {
    std::string file;
    std::vector<std::string> dirs;
  };
  auto args = std::make_shared<Args>();
  cmd.add_option("script", args->file, "The script file (- for standard input)")->required();
  add_modules_option(cmd, args->dirs);
  add_gdb_option(cmd);
  cmd.callback([args] { run_script(args->file, args->dirs); });
}

}  // namespace bench
