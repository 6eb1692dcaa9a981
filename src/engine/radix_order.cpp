// Least-significant-digit radix sorts of 64-bit keys (see the header).

#include "radix_order.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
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

// The parallel sort's buckets: the keys' top 16 bits (the sign, the
// exponent and four bits of the mantissa), so that p-values spread over a
// few binades still fall into many buckets.
constexpr int kBucketBits = 16;
constexpr std::size_t kTopBuckets = std::size_t{1} << kBucketBits;
constexpr int kBucketShift = 64 - kBucketBits;

// Below this many values a sort on one thread is as quick.
constexpr std::ptrdiff_t kParallelOrderMin = 200000;

// Sorts keys[0, n) with their positions stably, as radix_sort does; small
// runs by insertion, where the radix sort's counts would cost more than the
// moves.
void sort_bucket(std::uint64_t* keys, int* positions, std::ptrdiff_t n,
                 std::uint64_t* key_scratch, int* position_scratch) {
  if (n < 2) return;
  if (n <= 64) {
    for (std::ptrdiff_t i = 1; i < n; ++i) {
      const std::uint64_t key = keys[i];
      const int position = positions[i];
      std::ptrdiff_t j = i;
      for (; j > 0 && keys[j - 1] > key; --j) {
        keys[j] = keys[j - 1];
        positions[j] = positions[j - 1];
      }
      keys[j] = key;
      positions[j] = position;
    }
    return;
  }
  radix_sort(keys, positions, n, key_scratch, position_scratch);
}

// Calls body(t) for t in [0, parts), each on a thread of its own where one
// can be started and on this thread otherwise. body must not throw.
template <class Body>
void on_threads(int parts, Body body) noexcept {
  std::vector<std::thread> workers;
  int started = 1;  // part 0 is this thread's
  try {
    workers.reserve(static_cast<std::size_t>(parts));
    for (; started < parts; ++started) {
      workers.emplace_back([&body, started] { body(started); });
    }
  } catch (...) {
    // Out of threads: the parts not started run here.
  }
  body(0);
  for (int t = started; t < parts; ++t) body(t);
  for (std::thread& worker : workers) worker.join();
}

}  // namespace

std::ptrdiff_t decreasing_order(const double* values, std::ptrdiff_t n,
                                int* order, const OrderScratch& scratch,
                                int threads) noexcept {
  const int parts = static_cast<int>(std::clamp<std::ptrdiff_t>(
      n / (kParallelOrderMin / 2), 1, std::max(threads, 1)));
  std::vector<std::uint32_t> counts;
  if (parts > 1 && n >= kParallelOrderMin && n <= INT32_MAX) {
    try {
      counts.assign(kTopBuckets * static_cast<std::size_t>(parts), 0);
    } catch (...) {
      counts.clear();
    }
  }
  if (counts.empty()) {
    try {
      return decreasing_order(values, n, order, scratch);
    } catch (...) {
      return -1;  // (the sort in the caller's scratch allocates 16 KB)
    }
  }
  const auto bound = [n, parts](int t) {
    return n * static_cast<std::ptrdiff_t>(t) / parts;
  };
  // Each part counts its own rows' buckets...
  on_threads(parts, [&](int t) {
    std::uint32_t* count = counts.data() + kTopBuckets * t;
    for (std::ptrdiff_t i = bound(t); i < bound(t + 1); ++i) {
      if (std::isnan(values[i])) continue;
      ++count[descending_key(values[i]) >> kBucketShift];
    }
  });
  // ...which tells where each part's share of each bucket begins: the
  // buckets in key order, and within one the parts in row order.
  std::vector<std::ptrdiff_t> bucket_start;
  try {
    bucket_start.resize(kTopBuckets + 1);
  } catch (...) {
    return decreasing_order(values, n, order, scratch, 1);
  }
  std::ptrdiff_t m = 0;
  for (std::size_t b = 0; b < kTopBuckets; ++b) {
    bucket_start[b] = m;
    for (int t = 0; t < parts; ++t) {
      const std::uint32_t c = counts[kTopBuckets * t + b];
      counts[kTopBuckets * t + b] = static_cast<std::uint32_t>(m);
      m += c;
    }
  }
  bucket_start[kTopBuckets] = m;
  if (m == 0) return 0;
  // Each part deals its rows, in row order, into its shares of the
  // buckets (m <= n <= INT_MAX, so every start fits the counts' type)...
  on_threads(parts, [&](int t) {
    std::uint32_t* next = counts.data() + kTopBuckets * t;
    for (std::ptrdiff_t i = bound(t); i < bound(t + 1); ++i) {
      if (std::isnan(values[i])) continue;
      const std::uint64_t key = descending_key(values[i]);
      const std::uint32_t to = next[key >> kBucketShift]++;
      scratch.keys[to] = key;
      order[to] = static_cast<int>(i + 1);
    }
  });
  // ...and the buckets of more than one value are sorted on the bits
  // below, stably, a thread taking one at a time: the large buckets lie
  // side by side (the p-values near 1, say), and handed out in runs they
  // would fall to one thread.
  std::vector<std::uint32_t> to_sort;
  try {
    to_sort.reserve(kTopBuckets);
  } catch (...) {
    // No room for the list: every bucket is sorted on this thread below.
  }
  for (std::size_t b = 0; b < kTopBuckets; ++b) {
    if (bucket_start[b + 1] - bucket_start[b] < 2) continue;
    if (to_sort.capacity() > to_sort.size()) {
      to_sort.push_back(static_cast<std::uint32_t>(b));
    }
  }
  std::atomic<std::size_t> next_bucket{0};
  const auto sort_one = [&](std::size_t b) {
    const std::ptrdiff_t begin = bucket_start[b];
    const std::ptrdiff_t length = bucket_start[b + 1] - begin;
    try {
      sort_bucket(scratch.keys + begin, order + begin, length,
                  scratch.key_copies + begin, scratch.position_copies + begin);
    } catch (...) {
      // radix_sort's 16 KB of counts could not be had: the standard
      // stable sort, which works without memory of its own (slowly),
      // sorts the bucket's positions by their keys instead.
      std::stable_sort(order + begin, order + begin + length,
                       [&values](int x, int y) {
                         return descending_key(values[x - 1]) <
                                descending_key(values[y - 1]);
                       });
    }
  };
  if (to_sort.capacity() == 0) {
    for (std::size_t b = 0; b < kTopBuckets; ++b) sort_one(b);
    return m;
  }
  on_threads(parts, [&](int) {
    for (;;) {
      const std::size_t i = next_bucket.fetch_add(1, std::memory_order_relaxed);
      if (i >= to_sort.size()) break;
      sort_one(to_sort[i]);
    }
  });
  return m;
}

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
