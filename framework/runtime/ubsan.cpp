// UndefinedBehaviorSanitizer's runtime for a gauge module: each handler GCC's instrumentation
// calls tells the bench (sanitizer.h), which reads the handler's data (the source place, the
// types) and values, reports "runtime error: ..." and stops the gauge.
#include "sanitizer.h"

using namespace gauge::sanitizer;
using std::uint32_t;

extern "C" {

[[gnu::used]] constinit Record __gauge_undefined_sanitizer = record(kUndefined);

// Each handler, and its _abort twin (-fno-sanitize-recover), by its place in kHandlers.
#define GAUGE_UBSAN(name, n)                                                                      \
  void __ubsan_handle_##name(void* data, uint32_t a, uint32_t b) {                                \
    __gauge_sanitizer_note(kUndefinedBehavior + n, reinterpret_cast<std::uintptr_t>(data), a, b); \
  }                                                                                               \
  void __ubsan_handle_##name##_abort(void* data, uint32_t a, uint32_t b) {                        \
    __gauge_sanitizer_note(kUndefinedBehavior + n, reinterpret_cast<std::uintptr_t>(data), a, b); \
  }
GAUGE_UBSAN(add_overflow, 0)
GAUGE_UBSAN(sub_overflow, 1)
GAUGE_UBSAN(mul_overflow, 2)
GAUGE_UBSAN(negate_overflow, 3)
GAUGE_UBSAN(divrem_overflow, 4)
GAUGE_UBSAN(shift_out_of_bounds, 5)
GAUGE_UBSAN(out_of_bounds, 6)
GAUGE_UBSAN(type_mismatch_v1, 7)
GAUGE_UBSAN(pointer_overflow, 8)
GAUGE_UBSAN(float_cast_overflow, 9)
GAUGE_UBSAN(load_invalid_value, 10)
GAUGE_UBSAN(builtin_unreachable, 11)
GAUGE_UBSAN(missing_return, 12)
GAUGE_UBSAN(vla_bound_not_positive, 13)
GAUGE_UBSAN(nonnull_arg, 14)
GAUGE_UBSAN(nonnull_return_v1, 15)
GAUGE_UBSAN(invalid_builtin, 16)
#undef GAUGE_UBSAN

}  // extern "C"
