// gaugebench check: everything wrong with modules, one line per finding; exit 1 on an error.
#include "check/check.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/bench.h"
#include "core/modules.h"
#include "core/options.h"
#include "host.h"
#include "measure/monkey.h"
#include "records/records.h"

namespace bench {

namespace {

struct CheckOptions {
  std::vector<std::string> targets;
  std::vector<std::string> modules;
  bool as_json     = false;
  long long frames = static_cast<long long>(kCheckFrames);  // the monkey's; 0: none
  MeasureOptions measure;
};

// The target's gauges driven together as the monkey drives them (seed 1): each finding is an
// error, with its backtrace. Their coverage is added to `covered`.
void drive(CheckReport& r, const std::string& target, const ModuleSearch& search,
           const CheckOptions& o, Coverage& covered) {
  MonkeyOptions m;
  m.search                  = search;
  m.frames                  = static_cast<std::uint64_t>(o.frames);
  m.measure                 = o.measure;
  m.shrink                  = false;
  m.gauges                  = monkey_target(target, search);
  const MonkeyResult result = run_monkey(m);
  add_coverage(covered, result.coverage);
  for (const MonkeyFinding& f : result.findings) {
    r.findings.push_back({Severity::error, "", "frames",
                          fmt::format("{}: {}; its script: gaugebench monkey {} --frames {}",
                                      f.kind, f.message, target, o.frames),
                          f.backtrace});
  }
}

// The report of one target: the module's, or for MODULE!GAUGE the module-wide findings and the
// gauge's own. Throws Failure for a module that cannot be found or a gauge it does not hold.
CheckReport check_target(const std::string& text, const ModuleSearch& search) {
  const Target t = parse_target(text);
  CheckReport r  = check_module(find_module(t.module, search));
  if (!t.gauge) return r;
  if (std::find(r.gauges.begin(), r.gauges.end(), *t.gauge) == r.gauges.end())
    throw Failure(host::no_gauge_named(r.module, *t.gauge, r.gauges));
  std::erase_if(r.findings,
                [&](const Finding& f) { return !f.gauge.empty() && f.gauge != *t.gauge; });
  r.gauges = {*t.gauge};
  return r;
}

json report_json(const CheckReport& r) {
  json findings = json::array();
  for (const auto& f : r.findings) {
    findings.push_back({{"severity", f.severity == Severity::error ? "error" : "warning"},
                        {"gauge", f.gauge},
                        {"record", f.record},
                        {"message", f.message},
                        {"backtrace", f.backtrace}});
  }
  return {{"module", r.module},
          {"gauges", r.gauges},
          {"errors", r.errors()},
          {"warnings", r.warnings()},
          {"findings", findings}};
}

void check(const CheckOptions& o) {
  // Coverage is of the frames driven: without them there is nothing to count.
  if (o.frames == 0 && !o.measure.coverage.empty())
    throw UsageError("--coverage: expected frames to cover; --frames 0 drives none");
  const ModuleSearch search = module_search(o.modules);
  std::size_t errors        = 0;
  std::size_t missing       = 0;  // targets that could not be had, each said on stderr
  json out                  = json::array();
  Coverage covered;  // every driven target's, in one tracefile
  for (const auto& target : o.targets) {
    CheckReport r;
    try {
      r = check_target(target, search);
    } catch (const Failure& e) {
      std::fprintf(stderr, "gaugebench: %s\n", e.what());
      ++missing;
      continue;
    }
    if (o.frames > 0 && r.errors() == 0) drive(r, target, search, o, covered);
    errors += r.errors();
    if (o.as_json) {
      out.push_back(report_json(r));
      continue;
    }
    for (const auto& f : r.findings) {
      std::printf("%s\n", format_finding(r.module, f).c_str());
      for (const auto& frame : f.backtrace) std::printf("  %s\n", frame.c_str());
    }
    auto count = [](std::size_t n, const char* what) {
      return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
    };
    std::printf("%s: %s, %s, %s\n", r.module.c_str(), count(r.gauges.size(), "gauge").c_str(),
                count(r.errors(), "error").c_str(), count(r.warnings(), "warning").c_str());
  }
  if (o.as_json) std::printf("%s\n", json_text(out).c_str());
  std::fflush(stdout);
  if (!o.measure.coverage.empty()) write_coverage(o.measure.coverage, covered);
  if (errors) throw Failure(fmt::format("{} error{} found", errors, errors == 1 ? "" : "s"));
  if (missing) throw Reported();
}

}  // namespace

void setup_check(CLI::App& cmd) {
  auto o = std::make_shared<CheckOptions>();
  cmd.add_option("modules", o->targets,
                 "Modules: a path, or a name looked up in the --modules folders; MODULE!GAUGE "
                 "for one gauge's findings")
      ->required();
  add_modules_option(cmd, o->modules);
  cmd.add_flag("--json", o->as_json, "Print the findings as JSON");
  cmd.add_option("--frames", o->frames,
                 fmt::format("Drive each target's gauges for N frames as gaugebench monkey does "
                             "(seed 1; default {}, 0 none): each fault, runaway, leak and x87 "
                             "invalid conversion is an error",
                             kCheckFrames))
      ->check(whole_number(0, 100'000'000));
  add_measure_options(cmd, o->measure, false);
  cmd.callback([o] { check(*o); });
}

}  // namespace bench
