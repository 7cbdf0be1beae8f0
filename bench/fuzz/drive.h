// What the bench does with a module once it is loaded, for the module fuzz targets: lists and
// inspects every gauge, places it, runs a few frames, draws it by day and by night, clicks the
// middle of every click area, kills it, and unloads the module.
//
// A module may be refused or reported (host::ModuleError, bench::Failure); any other exception,
// a crash, a sanitizer report or a run past the time limit is a finding.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bench.h"
#include "draw.h"
#include "host.h"
#include "pe.h"

namespace fuzz {

// A runaway call costs about a millisecond with this limit, not a second.
inline constexpr std::uint64_t kFuzzInstructionLimit = 20'000;

// A refusal is one line naming what was refused; a message over several lines, or an empty
// one, is a finding too.
inline void check_message(const char* what) {
  std::string_view m = what;
  if (m.empty() || m.find('\n') != std::string_view::npos) std::abort();
}

template <class F>
bool refused(F&& f) {
  try {
    f();
    return false;
  } catch (const host::ModuleError& e) {
    check_message(e.what());
  } catch (const bench::Failure& e) {
    check_message(e.what());
  }
  return true;
}

inline void inspect_module(host::Module& m) {
  for (auto id : m.bitmap_ids()) refused([&] { m.bitmap(id); });
  try {
    for (const auto& r : host::parse_pe(m.file_bytes()).resources)
      if (r.type == 16) host::parse_version_info(r.data);
  } catch (const host::PeError& e) {
    check_message(e.what());
  }
}

inline void inspect_gauge(host::Gauge& g) {
  host::Simulator& sim = g.module().simulator();
  for (const auto& e : g.elements()) {
    auto h = sim.read<ELEMENT_HEADER>(e.address);
    if (h.failure_list) {
      for (std::size_t k = 0; k < host::kMaxFailureRecords; ++k) {
        std::uint32_t at = h.failure_list + static_cast<std::uint32_t>(k * sizeof(FAILURE_RECORD));
        if (!g.module().contains(at, sizeof(FAILURE_RECORD))) break;
        if (sim.read<FAILURE_RECORD>(at).key == 0) break;
      }
    }
  }
  for (auto list : g.mouse_lists()) g.read_mouse_list(list);
}

inline void drive_gauge(host::Gauge& g, bench::Canvas& canvas) {
  host::Simulator& sim = g.module().simulator();
  if (refused([&] {
        g.name();
        g.set_parameters("fuzz");
        g.place();
      }))
    return;
  refused([&] {
    inspect_gauge(g);
    for (int f = 0; f < 3; ++f) {
      sim.set_var(148, f * 5000.0);
      g.frame();
    }
    bench::draw_gauge(sim, g, false, canvas);
    bench::draw_gauge(sim, g, true, canvas);
  });
  refused([&] {
    for (auto list : g.mouse_lists()) {
      for (const auto& r : g.read_mouse_list(list)) {
        if (r.rect_type != MOUSE_RECT_CHILD) continue;
        const PIXBOX& b = r.relative_box;
        g.click(static_cast<int>(b.x + std::int64_t{b.size_x} / 2),
                static_cast<int>(b.y + std::int64_t{b.size_y} / 2));
      }
    }
  });
  refused([&] { g.kill(); });
}

inline void drive_module(host::Simulator& sim, host::Module& m) {
  inspect_module(m);
  bench::Canvas canvas;
  for (auto& g : m.gauges()) drive_gauge(g, canvas);
  refused([&] { sim.unload(m); });
}

}  // namespace fuzz
