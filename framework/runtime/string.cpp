// The C library's memory and string functions. The compiler also calls memcpy and memset for
// large copies and clearings. (The runtime is built so that these loops stay loops.)
#include "runtime.h"

extern "C" {

// Copies in ascending order, which memmove relies on when the destination starts below the source.
void* memcpy(void* to, const void* from, std::size_t n) {
  auto* d       = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  while (n--) *d++ = *s++;
  return to;
}

void* memmove(void* to, const void* from, std::size_t n) {
  auto* d       = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  // With the destination below the source, the ascending copy reads each overlapping byte before
  // overwriting it. Otherwise the copy must run from the last byte down: for to = from + 1 and n =
  // 3, byte 2 moves first, then 1, then 0.
  if (d < s) return memcpy(to, from, n);
  while (n--) d[n] = s[n];
  return to;
}

void* memset(void* to, int c, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  while (n--) *d++ = static_cast<unsigned char>(c);
  return to;
}

// Bytes compare as unsigned, so 0x80 ranks above 0x7f even where char is signed.
int memcmp(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (; n--; ++x, ++y) {
    if (*x != *y) return *x - *y;
  }
  return 0;
}

void* memchr(const void* p, int c, std::size_t n) {
  const auto* s = static_cast<const unsigned char*>(p);
  for (; n--; ++s) {
    if (*s == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(s);
  }
  return nullptr;
}

std::size_t strlen(const char* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The bound is tested before the byte is read, so s[max] is never touched.
std::size_t strnlen(const char* s, std::size_t max) {
  std::size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

int strncmp(const char* a, const char* b, std::size_t n) {
  for (; n--; ++a, ++b) {
    const auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    // Equal characters that are both zero end the comparison with 0, so nothing after the
    // terminators is read.
    if (x != y || x == 0) return x - y;
  }
  return 0;
}

int strcmp(const char* a, const char* b) { return strncmp(a, b, static_cast<std::size_t>(-1)); }

char* strcpy(char* to, const char* from) {
  char* d = to;
  while ((*d++ = *from++)) {
  }
  return to;
}

// Pads with zeros up to n, but writes no terminator when `from` has n or more characters.
char* strncpy(char* to, const char* from, std::size_t n) {
  std::size_t k = 0;
  for (; k < n && from[k]; ++k) to[k] = from[k];
  for (; k < n; ++k) to[k] = 0;
  return to;
}

char* strcat(char* to, const char* from) {
  strcpy(to + strlen(to), from);
  return to;
}

// Appends at most n characters and then a terminator, so `to` needs room for up to n + 1 bytes
// past its own text.
char* strncat(char* to, const char* from, std::size_t n) {
  char* d = to + strlen(to);
  while (n-- && *from) *d++ = *from++;
  *d = 0;
  return to;
}

char* strchr(const char* s, int c) {
  for (;; ++s) {
    // The match is tested before the end, so searching for 0 finds the terminator.
    if (*s == static_cast<char>(c)) return const_cast<char*>(s);
    if (*s == 0) return nullptr;
  }
}

char* strrchr(const char* s, int c) {
  const char* found = nullptr;
  for (;; ++s) {
    if (*s == static_cast<char>(c)) found = s;
    if (*s == 0) return const_cast<char*>(found);
  }
}

char* strstr(const char* hay, const char* needle) {
  const std::size_t n = strlen(needle);
  for (; *hay; ++hay) {
    if (strncmp(hay, needle, n) == 0) return const_cast<char*>(hay);
  }
  // An empty needle matches at once in a non-empty hay; with an empty hay the loop never runs, and
  // this returns its start.
  return n == 0 ? const_cast<char*>(hay) : nullptr;
}

}  // extern "C"
