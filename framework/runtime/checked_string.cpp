// The C library's memory and string functions for a sanitized module, in place of string.cpp in
// the sanitized runtime. Each tells the bench (sanitizer.h) of the whole range it reads and the
// whole range it writes before it writes anything, as AddressSanitizer's interceptors check
// them: the bench looks the range up in its shadow and reports the first byte that is not
// addressable, as an access of the range's size at the caller's line. memcpy and the string
// copies first tell it when their source and destination overlap (memmove may, and memcpy onto
// itself does no harm), which the bench reports as AddressSanitizer's param-overlap. The work
// itself is
// string.cpp's, compiled here under other names (so that memmove's memcpy and strcat's strcpy,
// say, are not told twice).
#include "runtime.h"
#include "sanitizer.h"

#define memcpy __gauge_memcpy
#define memmove __gauge_memmove
#define memset __gauge_memset
#define memcmp __gauge_memcmp
#define memchr __gauge_memchr
#define strlen __gauge_strlen
#define strnlen __gauge_strnlen
#define strncmp __gauge_strncmp
#define strcmp __gauge_strcmp
#define strcpy __gauge_strcpy
#define strncpy __gauge_strncpy
#define strcat __gauge_strcat
#define strncat __gauge_strncat
#define strchr __gauge_strchr
#define strrchr __gauge_strrchr
#define strstr __gauge_strstr
#include "string.cpp"
#undef memcpy
#undef memmove
#undef memset
#undef memcmp
#undef memchr
#undef strlen
#undef strnlen
#undef strncmp
#undef strcmp
#undef strcpy
#undef strncpy
#undef strcat
#undef strncat
#undef strchr
#undef strrchr
#undef strstr

namespace {

using namespace gauge::sanitizer;
using std::size_t;

size_t least(size_t a, size_t b) { return a < b ? a : b; }

// `copy`'s destination of `to_n` bytes and source of `from_n` told, if they share a byte. (A
// size past 2 GiB is the range checks' negative-size-param.)
void overlap(Copy copy, const void* to, size_t to_n, const void* from, size_t from_n) {
  const std::uint64_t t = reinterpret_cast<std::uintptr_t>(to),
                      f = reinterpret_cast<std::uintptr_t>(from);
  if (to_n - 1 >= 0x7fffffff || from_n - 1 >= 0x7fffffff) return;
  if (t >= f + from_n || f >= t + to_n) return;
  const std::uint32_t ranges[4] = {static_cast<std::uint32_t>(t), to_n,
                                   static_cast<std::uint32_t>(f), from_n};
  __gauge_sanitizer_note(kOverlap, copy, reinterpret_cast<std::uintptr_t>(ranges), 0);
}

// How many characters strcmp or strncmp (at most n) reads of each string: up to the first that
// differs or ends both.
size_t compared(const char* a, const char* b, size_t n) {
  size_t k = 0;
  while (k < n && a[k] == b[k] && a[k]) ++k;
  return least(k + 1, n);
}

}  // namespace

extern "C" {

void* memcpy(void* to, const void* from, size_t n) {
  if (to != from) overlap(kMemcpy, to, n, from, n);
  reads(from, n);
  writes(to, n);
  return __gauge_memcpy(to, from, n);
}

void* memmove(void* to, const void* from, size_t n) {
  reads(from, n);
  writes(to, n);
  return __gauge_memmove(to, from, n);
}

void* memset(void* to, int c, size_t n) {
  writes(to, n);
  return __gauge_memset(to, c, n);
}

int memcmp(const void* a, const void* b, size_t n) {
  reads(a, n);
  reads(b, n);
  return __gauge_memcmp(a, b, n);
}

void* memchr(const void* p, int c, size_t n) {
  void* found = __gauge_memchr(p, c, n);
  reads(p,
        found
            ? static_cast<size_t>(static_cast<const char*>(found) - static_cast<const char*>(p)) + 1
            : n);
  return found;
}

size_t strlen(const char* s) {
  const size_t n = __gauge_strlen(s);
  reads(s, n + 1);
  return n;
}

size_t strnlen(const char* s, size_t max) {
  const size_t n = __gauge_strnlen(s, max);
  reads(s, least(n + 1, max));
  return n;
}

int strncmp(const char* a, const char* b, size_t n) {
  const size_t k = compared(a, b, n);
  reads(a, k);
  reads(b, k);
  return __gauge_strncmp(a, b, n);
}

int strcmp(const char* a, const char* b) {
  const size_t k = compared(a, b, static_cast<size_t>(-1));
  reads(a, k);
  reads(b, k);
  return __gauge_strcmp(a, b);
}

char* strcpy(char* to, const char* from) {
  const size_t n = __gauge_strlen(from) + 1;
  overlap(kStrcpy, to, n, from, n);
  reads(from, n);
  writes(to, n);
  return __gauge_strcpy(to, from);
}

char* strncpy(char* to, const char* from, size_t n) {
  const size_t read = least(__gauge_strnlen(from, n) + 1, n);
  overlap(kStrncpy, to, n, from, read);
  reads(from, read);
  writes(to, n);
  return __gauge_strncpy(to, from, n);
}

char* strcat(char* to, const char* from) {
  const size_t had = __gauge_strlen(to), added = __gauge_strlen(from) + 1;
  overlap(kStrcat, to, had + added, from, added);
  reads(to, had + 1);
  reads(from, added);
  writes(to + had, added);
  return __gauge_strcat(to, from);
}

char* strncat(char* to, const char* from, size_t n) {
  const size_t had = __gauge_strlen(to), added = __gauge_strnlen(from, n);
  overlap(kStrncat, to, had + added + 1, from, least(added + 1, n));
  reads(to, had + 1);
  reads(from, least(added + 1, n));
  writes(to + had, added + 1);
  return __gauge_strncat(to, from, n);
}

char* strchr(const char* s, int c) {
  char* found = __gauge_strchr(s, c);
  reads(s, found ? static_cast<size_t>(found - s) + 1 : __gauge_strlen(s) + 1);
  return found;
}

char* strrchr(const char* s, int c) {
  reads(s, __gauge_strlen(s) + 1);
  return __gauge_strrchr(s, c);
}

char* strstr(const char* hay, const char* needle) {
  char* found       = __gauge_strstr(hay, needle);
  const size_t want = __gauge_strlen(needle);
  reads(hay, found ? static_cast<size_t>(found - hay) + want : __gauge_strlen(hay) + 1);
  reads(needle, want + 1);
  return found;
}

}  // extern "C"
