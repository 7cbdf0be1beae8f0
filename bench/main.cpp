// gaugebench: load, drive, click, render and inspect gauge modules without the simulator.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "bench.h"
#include "host.h"

namespace {

struct CommandDef {
  void (*add)(CLI::App&);
};

constexpr CommandDef kCommands[] = {
    {bench::add_render_command},  {bench::add_panel_command}, {bench::add_list_command},
    {bench::add_inspect_command}, {bench::add_click_command}, {bench::add_run_command},
    {bench::add_serve_command},   {bench::add_check_command}, {bench::add_new_command},
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"gaugebench: load, drive, click, render and inspect gauge modules"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("gaugebench ") + bench::kVersion);
  for (const auto& c : kCommands) c.add(app);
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
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gaugebench: %s\n", e.what());
    return 1;
  }
  return 0;
}
