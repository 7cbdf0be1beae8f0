// AddressSanitizer's runtime for a gauge module: what GCC's instrumentation calls. The bench
// keeps the shadow memory and reports each finding (sanitizer.h); here each call is only told.
// A bad access stops the gauge: the bench reports it, as AddressSanitizer does by default.
#include "sanitizer.h"

using namespace gauge::sanitizer;
using std::uint32_t;

extern "C" {

[[gnu::used]] constinit Record __gauge_address_sanitizer = record(kAddress);

// Detecting a use after return needs a second stack; the bench does without.
int __asan_option_detect_stack_use_after_return = 0;

void __asan_init() {}
void __asan_version_mismatch_check_v8() {}
void __asan_handle_no_return() {}
void* __asan_stack_malloc_0(uint32_t) { return nullptr; }
void* __asan_stack_malloc_1(uint32_t) { return nullptr; }
void* __asan_stack_malloc_2(uint32_t) { return nullptr; }
void* __asan_stack_malloc_3(uint32_t) { return nullptr; }
void* __asan_stack_malloc_4(uint32_t) { return nullptr; }
void* __asan_stack_malloc_5(uint32_t) { return nullptr; }
void* __asan_stack_malloc_6(uint32_t) { return nullptr; }
void* __asan_stack_malloc_7(uint32_t) { return nullptr; }
void* __asan_stack_malloc_8(uint32_t) { return nullptr; }
void* __asan_stack_malloc_9(uint32_t) { return nullptr; }
void* __asan_stack_malloc_10(uint32_t) { return nullptr; }
void __asan_before_dynamic_init(const char*) {}
void __asan_after_dynamic_init() {}
void __asan_alloca_poison(uint32_t, uint32_t) {}
void __asan_allocas_unpoison(uint32_t, uint32_t) {}

void __asan_register_globals(void* globals, uint32_t count) {
  __gauge_sanitizer_note(kGlobals, reinterpret_cast<std::uintptr_t>(globals), count, 0);
}
void __asan_unregister_globals(void*, uint32_t) {}

#define GAUGE_ASAN_REPORT(access, write, size)                    \
  void __asan_report_##access##size(uint32_t address) {           \
    __gauge_sanitizer_note(kAccess, address, size, write);        \
  }                                                               \
  void __asan_report_##access##size##_noabort(uint32_t address) { \
    __gauge_sanitizer_note(kAccess, address, size, write);        \
  }
GAUGE_ASAN_REPORT(load, 0, 1)
GAUGE_ASAN_REPORT(load, 0, 2)
GAUGE_ASAN_REPORT(load, 0, 4)
GAUGE_ASAN_REPORT(load, 0, 8)
GAUGE_ASAN_REPORT(load, 0, 16)
GAUGE_ASAN_REPORT(store, 1, 1)
GAUGE_ASAN_REPORT(store, 1, 2)
GAUGE_ASAN_REPORT(store, 1, 4)
GAUGE_ASAN_REPORT(store, 1, 8)
GAUGE_ASAN_REPORT(store, 1, 16)
#undef GAUGE_ASAN_REPORT

void __asan_report_load_n(uint32_t address, uint32_t size) {
  __gauge_sanitizer_note(kAccess, address, size, 0);
}
void __asan_report_store_n(uint32_t address, uint32_t size) {
  __gauge_sanitizer_note(kAccess, address, size, 1);
}
void __asan_report_load_n_noabort(uint32_t address, uint32_t size) {
  __gauge_sanitizer_note(kAccess, address, size, 0);
}
void __asan_report_store_n_noabort(uint32_t address, uint32_t size) {
  __gauge_sanitizer_note(kAccess, address, size, 1);
}

}  // extern "C"
