// The C library's qsort and bsearch.
#include <cstddef>

namespace {

using compare = int (*)(const void*, const void*);

void swap_bytes(unsigned char* a, unsigned char* b, std::size_t size) {
  for (std::size_t k = 0; k < size; ++k) {
    const unsigned char t = a[k];
    a[k]                  = b[k];
    b[k]                  = t;
  }
}

// Moves element `root` down the heap of `count` elements until neither child is greater.
void sift_down(unsigned char* base, std::size_t root, std::size_t count, std::size_t size,
               compare order) {
  for (;;) {
    std::size_t child = 2 * root + 1;
    if (child >= count) return;
    if (child + 1 < count && order(base + child * size, base + (child + 1) * size) < 0) ++child;
    if (order(base + root * size, base + child * size) >= 0) return;
    swap_bytes(base + root * size, base + child * size, size);
    root = child;
  }
}

}  // namespace

extern "C" {

// A heap sort: n log n comparisons at most, no recursion and no memory of its own.
void qsort(void* base, std::size_t count, std::size_t size, compare order) {
  auto* bytes = static_cast<unsigned char*>(base);
  if (count < 2 || size == 0) return;
  for (std::size_t k = count / 2; k-- > 0;) sift_down(bytes, k, count, size, order);
  for (std::size_t end = count - 1; end > 0; --end) {
    swap_bytes(bytes, bytes + end * size, size);
    sift_down(bytes, 0, end, size, order);
  }
}

void* bsearch(const void* key, const void* base, std::size_t count, std::size_t size,
              compare order) {
  const auto* bytes = static_cast<const unsigned char*>(base);
  while (count > 0) {
    const std::size_t half   = count / 2;
    const unsigned char* mid = bytes + half * size;
    const int c              = order(key, mid);
    if (c == 0) return const_cast<unsigned char*>(mid);
    if (c > 0) {
      bytes = mid + size;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return nullptr;
}

}  // extern "C"
