// std::hash of strings and of other byte runs: the library's <bits/hash_bytes.h> leaves the
// hash to its binary. FNV-1a, 32 bits, from the seed.
#include <functional>

namespace std {

size_t _Hash_bytes(const void* bytes, size_t length, size_t seed) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  size_t h      = seed ^ 2166136261u;
  for (size_t k = 0; k < length; ++k) h = (h ^ p[k]) * 16777619u;
  return h;
}

size_t _Fnv_hash_bytes(const void* bytes, size_t length, size_t seed) {
  return _Hash_bytes(bytes, length, seed);
}

}  // namespace std
