// The module's entry point when it has global constructors or atexit functions (gauge.ld picks
// it over DllMain whenever this file is linked): at DLL attach the constructors run, lowest
// priority number first, then DllMain; at detach DllMain, then the atexit functions (static
// objects' destructors among them) in reverse order of registration, then the destructor table.
#include "runtime.h"

extern "C" {
// Laid out by gauge.ld around the linked .ctors and .dtors sections.
extern gauge::runtime::function __gauge_ctors_begin[], __gauge_ctors_end[];
extern gauge::runtime::function __gauge_dtors_begin[], __gauge_dtors_end[];
int __stdcall DllMain(void* module, std::uint32_t reason, void* reserved);
}

namespace {

constexpr std::uint32_t kProcessDetach = 0, kProcessAttach = 1;
constexpr std::size_t kMaxExitFunctions = 64;

gauge::runtime::function exit_functions[kMaxExitFunctions];
std::size_t exit_count = 0;

std::size_t count(const gauge::runtime::function* begin, const gauge::runtime::function* end) {
  return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(end) -
                                  reinterpret_cast<std::uintptr_t>(begin)) /
         sizeof(gauge::runtime::function);
}

}  // namespace

extern "C" int atexit(void (*fn)()) {
  if (exit_count == kMaxExitFunctions) {
    gauge::runtime::fail("atexit: more than 64 functions and static objects with destructors");
  }
  exit_functions[exit_count++] = fn;
  return 0;
}

extern "C" int __stdcall __gauge_start(void* module, std::uint32_t reason, void* reserved) {
  if (reason == kProcessAttach) {
    // The table runs backwards: gauge.ld puts the default priority first and the numbered
    // sections after it in ascending name, that is descending priority.
    for (std::size_t k = count(__gauge_ctors_begin, __gauge_ctors_end); k > 0; --k) {
      __gauge_ctors_begin[k - 1]();
    }
  }
  int result = DllMain(module, reason, reserved);
  if (reason == kProcessDetach) {
    while (exit_count > 0) exit_functions[--exit_count]();
    for (std::size_t k = 0, n = count(__gauge_dtors_begin, __gauge_dtors_end); k < n; ++k) {
      __gauge_dtors_begin[k]();
    }
  }
  return result;
}
