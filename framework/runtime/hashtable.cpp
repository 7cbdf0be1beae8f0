// The bucket counts of std::unordered_map, unordered_set and their multi forms, which the
// library's <bits/hashtable_policy.h> leaves to its binary: a prime at least the number asked,
// and the element count at which the table grows next.
#include <unordered_map>

namespace std::__detail {
namespace {

constexpr std::size_t kLargestPrime = 4294967291u;  // below 2^32

bool prime(std::size_t n) {
  if (n < 4) return n >= 2;
  if (n % 2 == 0) return false;
  for (std::size_t d = 3; d <= n / d; d += 2) {
    if (n % d == 0) return false;
  }
  return true;
}

std::size_t times_load(std::size_t buckets, float load) {
  const double elements = static_cast<double>(buckets) * static_cast<double>(load);
  return elements >= 4294967295.0 ? static_cast<std::size_t>(-1)
                                  : static_cast<std::size_t>(elements);
}

}  // namespace

std::size_t _Prime_rehash_policy::_M_next_bkt(std::size_t n) const {
  if (n == 0) return 1;  // the library's own answer for an empty table
  std::size_t buckets = kLargestPrime;
  if (n < kLargestPrime) {
    buckets = n;
    while (!prime(buckets)) ++buckets;
  }
  _M_next_resize = buckets == kLargestPrime ? static_cast<std::size_t>(-1)
                                            : times_load(buckets, _M_max_load_factor);
  return buckets;
}

std::pair<bool, std::size_t> _Prime_rehash_policy::_M_need_rehash(std::size_t buckets,
                                                                  std::size_t elements,
                                                                  std::size_t inserted) const {
  const std::size_t wanted = elements + inserted;
  if (wanted <= _M_next_resize) return {false, 0};
  // A table that has never grown starts with 11 buckets' room.
  const std::size_t floor_count = _M_next_resize == 0 && wanted < 11 ? 11 : wanted;
  const double least = static_cast<double>(floor_count) / static_cast<double>(_M_max_load_factor);
  if (least >= static_cast<double>(buckets)) {
    const std::size_t grown = buckets * _S_growth_factor;
    const std::size_t asked =
        least >= 4294967294.0 ? kLargestPrime : static_cast<std::size_t>(least) + 1;
    return {true, _M_next_bkt(asked > grown ? asked : grown)};
  }
  _M_next_resize = times_load(buckets, _M_max_load_factor);
  return {false, 0};
}

}  // namespace std::__detail
