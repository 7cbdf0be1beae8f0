// What a module built with -fsanitize=address or -fsanitize=undefined and the bench share. The
// kit links its sanitizer runtime (framework/runtime/asan.cpp, ubsan.cpp) into such a module; the
// runtime keeps one record of each sanitizer in the module's data, which the bench finds by its
// tag, and tells the bench what happens through one function, `note`, whose first instruction
// the bench watches: the heap's blocks, the globals, and each finding, which the bench reports
// with its backtrace and stops the gauge. The bench keeps the shadow memory that GCC's
// instrumentation reads at (address >> 3) + kShadowOffset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gauge::sanitizer {

inline constexpr char kTag[]                 = "GAUGE SANITIZERS";
inline constexpr std::uint32_t kTagSize      = 16;
inline constexpr std::uint32_t kShadowOffset = 0x20000000;  // GCC's for 32-bit x86

enum Kind : std::uint32_t { kAddress = 1, kUndefined = 2 };

struct Record {
  char tag[kTagSize];  // kTag, without its null
  std::uint32_t kind;  // Kind
  void (*note)(std::uint32_t what, std::uint32_t a, std::uint32_t b, std::uint32_t c);
};
inline constexpr std::uint32_t kRecordSize = kTagSize + 8;
static_assert(sizeof kTag == kTagSize + 1);
#if defined(__i386__)
static_assert(sizeof(Record) == kRecordSize);
#endif

// What `note` tells, with its arguments a, b, c.
enum Note : std::uint32_t {
  kHeap = 1,                   // a heap from a to b, none of it given yet
  kAllocated,                  // a block of b bytes at a, usable to c
  kFreed,                      // the block at a is freed (and held back from reuse)
  kGlobals,                    // b of GCC's global descriptions at a
  kAccess,                     // a bad access: address a, b bytes, c 1 for a write
  kRange,                      // the C library reads (c 0) or writes (c 1) b bytes at a
  kOverlap,                    // copy a (kCopies) given ranges that overlap: at b, 4 words:
                               // destination, its size, source, its size
  kUndefinedBehavior = 0x100,  // + the handler (ubsan.cpp's list): its data a, values b and c
};

// The shadow's values as AddressSanitizer writes them.
inline constexpr std::uint8_t kHeapRedzone = 0xfa, kHeapFreed = 0xfd, kStackLeft = 0xf1,
                              kStackMid = 0xf2, kStackRight = 0xf3, kStackAfterReturn = 0xf5,
                              kStackUseAfterScope = 0xf8, kGlobalRedzone = 0xf9;

// The copies whose source and destination must not overlap, in the order of kOverlap's a.
enum Copy : std::uint32_t { kMemcpy, kStrcpy, kStrncpy, kStrcat, kStrncat };
inline constexpr const char* kCopies[] = {"memcpy", "strcpy", "strncpy", "strcat", "strncat"};

// The undefined-behaviour handlers, in the order of their notes.
inline constexpr const char* kHandlers[] = {
    "add_overflow",     "sub_overflow",           "mul_overflow",       "negate_overflow",
    "divrem_overflow",  "shift_out_of_bounds",    "out_of_bounds",      "type_mismatch_v1",
    "pointer_overflow", "float_cast_overflow",    "load_invalid_value", "builtin_unreachable",
    "missing_return",   "vla_bound_not_positive", "nonnull_arg",        "nonnull_return_v1",
    "invalid_builtin",
};
inline constexpr std::uint32_t kHandlerCount = sizeof kHandlers / sizeof kHandlers[0];

}  // namespace gauge::sanitizer

// The runtime's note (framework/runtime/note.cpp): an empty function the bench watches.
extern "C" void __gauge_sanitizer_note(std::uint32_t what, std::uint32_t a, std::uint32_t b,
                                       std::uint32_t c);

namespace gauge::sanitizer {
// The runtime's record of one sanitizer.
constexpr Record record(Kind kind) {
  return {.tag  = {'G', 'A', 'U', 'G', 'E', ' ', 'S', 'A', 'N', 'I', 'T', 'I', 'Z', 'E', 'R', 'S'},
          .kind = kind,
          .note = __gauge_sanitizer_note};
}

// What the sanitized runtime's C library functions tell of each range they read and write
// (kRange), before they write.
inline void reads(const void* p, std::size_t n) {
  __gauge_sanitizer_note(kRange, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)),
                         static_cast<std::uint32_t>(n), 0);
}
inline void writes(const void* p, std::size_t n) {
  __gauge_sanitizer_note(kRange, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)),
                         static_cast<std::uint32_t>(n), 1);
}
}  // namespace gauge::sanitizer
