// Least-significant-digit radix sorts of 64-bit keys (see the header).

#include "radix_order.h"

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace zarvo {
namespace engine {
namespace {

// Bytes: eight passes, but 256 destinations a pass stay in the cache and
// write buffers, which on 2M keys made the sort 1.3 times quicker than
// 16-bit digits (four passes) and 1.5 times quicker than 11-bit ones.
constexpr int kDigitBits = 8;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr int kDigits = (64 + kDigitBits - 1) / kDigitBits;

// Sorts keys[0, n), carrying payload[] along where it is not null, into
// ascending order, stably; the scratch arrays are as long. The sorted keys
// and payload end up in `keys` and `payload` again.
void radix_sort(std::uint64_t* keys, int* payload, std::ptrdiff_t n,
                std::uint64_t* key_scratch, int* payload_scratch) {
  std::vector<std::ptrdiff_t> counts(kBuckets * kDigits, 0);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    for (int d = 0; d < kDigits; ++d) {
      ++counts[d * kBuckets + ((keys[i] >> (d * kDigitBits)) & (kBuckets - 1))];
    }
  }
  std::uint64_t* from_keys = keys;
  std::uint64_t* to_keys = key_scratch;
  int* from_payload = payload;
  int* to_payload = payload_scratch;
  for (int d = 0; d < kDigits; ++d) {
    std::ptrdiff_t* count = counts.data() + d * kBuckets;
    // A digit every key shares moves nothing: skip its pass.
    const std::size_t first = (from_keys[0] >> (d * kDigitBits)) & (kBuckets - 1);
    if (count[first] == n) continue;
    std::ptrdiff_t start = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::ptrdiff_t c = count[b];
      count[b] = start;
      start += c;
    }
    const int shift = d * kDigitBits;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const std::ptrdiff_t to = count[(from_keys[i] >> shift) & (kBuckets - 1)]++;
      to_keys[to] = from_keys[i];
      if (payload) to_payload[to] = from_payload[i];
    }
    std::swap(from_keys, to_keys);
    std::swap(from_payload, to_payload);
  }
  if (from_keys != keys) {
    std::memcpy(keys, from_keys, static_cast<std::size_t>(n) * sizeof(*keys));
    if (payload) {
      std::memcpy(payload, from_payload,
                  static_cast<std::size_t>(n) * sizeof(*payload));
    }
  }
}

// A key whose ascending order is the doubles' descending order: the sign
// bit flipped for positive values and every bit for negative ones gives
// the ascending order of the doubles, and complementing that reverses it.
std::uint64_t descending_key(double x) {
  if (x == 0.0) x = 0.0;  // -0 sorts as 0
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const std::uint64_t ascending =
      (bits >> 63) ? ~bits : (bits | (std::uint64_t{1} << 63));
  return ~ascending;
}

}  // namespace

std::ptrdiff_t decreasing_order(const double* values, std::ptrdiff_t n,
                                int* order, const OrderScratch& scratch) {
  std::ptrdiff_t m = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (std::isnan(values[i])) continue;
    scratch.keys[m] = descending_key(values[i]);
    order[m] = static_cast<int>(i + 1);
    ++m;
  }
  if (m == 0) return 0;
  radix_sort(scratch.keys, order, m, scratch.key_copies,
             scratch.position_copies);
  return m;
}

std::ptrdiff_t decreasing_order(const double* values, std::ptrdiff_t n,
                                int* order) {
  std::ptrdiff_t m = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) m += std::isnan(values[i]) ? 0 : 1;
  if (m == 0) return 0;
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(m));
  std::vector<std::uint64_t> key_copies(static_cast<std::size_t>(m));
  std::vector<int> position_copies(static_cast<std::size_t>(m));
  // Only the m values that are not NaN reach the scratch.
  return decreasing_order(values, n, order,
                          OrderScratch{keys.data(), key_copies.data(),
                                       position_copies.data()});
}

bool any_equal_keys(const std::uint64_t* keys, std::ptrdiff_t n) {
  if (n < 2) return false;
  // Keys that lie close together, as the addresses of strings made one
  // after another do, are told apart by a bitmap of the range they span, a
  // slot per possible key once the low bits they all share are dropped:
  // one pass, its bitmap at most 8 bytes a key and mostly in the cache,
  // where the sort makes a pass per byte that differs.
  std::uint64_t lo = keys[0];
  std::uint64_t hi = keys[0];
  for (std::ptrdiff_t i = 1; i < n; ++i) {
    lo = keys[i] < lo ? keys[i] : lo;
    hi = keys[i] > hi ? keys[i] : hi;
  }
  if (lo == hi) return true;
  std::uint64_t differ = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) differ |= keys[i] - lo;
  int shift = 0;
  while (((differ >> shift) & 1u) == 0) ++shift;  // differ is not 0
  const std::uint64_t last_slot = (hi - lo) >> shift;
  if (last_slot < 64 * static_cast<std::uint64_t>(n)) {
    std::vector<std::uint64_t> seen(static_cast<std::size_t>(last_slot / 64 + 1),
                                    0);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const std::uint64_t slot = (keys[i] - lo) >> shift;
      const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
      std::uint64_t& word = seen[static_cast<std::size_t>(slot / 64)];
      if (word & bit) return true;
      word |= bit;
    }
    return false;
  }
  std::vector<std::uint64_t> sorted(keys, keys + n);
  std::vector<std::uint64_t> scratch(static_cast<std::size_t>(n));
  radix_sort(sorted.data(), nullptr, n, scratch.data(), nullptr);
  for (std::ptrdiff_t i = 1; i < n; ++i) {
    if (sorted[i] == sorted[i - 1]) return true;
  }
  return false;
}

}  // namespace engine
}  // namespace zarvo
