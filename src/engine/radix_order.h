// Sorting for the results table, free of R: the order of the p-values the
// Benjamini-Hochberg step walks, and whether any two of a table's feature
// names are one string. Both sort 64-bit keys by least significant digit
// first, a pass per byte that differs, which on millions of values is
// several times quicker than a comparison sort and, being stable, keeps
// tied values in their input order as R's order() does.

#ifndef ZARVO_ENGINE_RADIX_ORDER_H
#define ZARVO_ENGINE_RADIX_ORDER_H

#include <cstddef>
#include <cstdint>

namespace zarvo {
namespace engine {

// The positions (from 1) of the values that are not NaN, the largest value
// first and ties in input order: order(values, decreasing = TRUE,
// na.last = NA) in R, -0 and 0 being one value. `order` has room for n
// positions; returns how many it holds. Needs 20 bytes a value of scratch,
// which it allocates (std::bad_alloc where there is none).
std::ptrdiff_t decreasing_order(const double* values, std::ptrdiff_t n,
                                int* order);

// Room for the sort of up to n values, each array n long, lent by the
// caller (the results table lends columns it has yet to fill).
struct OrderScratch {
  std::uint64_t* keys;
  std::uint64_t* key_copies;
  int* position_copies;
};

// decreasing_order() in the caller's scratch: it allocates nothing.
std::ptrdiff_t decreasing_order(const double* values, std::ptrdiff_t n,
                                int* order, const OrderScratch& scratch);

// The same order on up to `threads` threads: the values are first dealt
// into buckets by their keys' top 16 bits, each thread its own rows in row
// order (so ties stay in input order), and the buckets are then sorted on
// the remaining bits, each by one thread. The result is decreasing_order()'s,
// value for value. Allocates only its buckets' counts (0.25 MB a thread),
// running on this thread alone where those or a thread cannot be had.
std::ptrdiff_t decreasing_order(const double* values, std::ptrdiff_t n,
                                int* order, const OrderScratch& scratch,
                                int threads) noexcept;

// Whether two of the n keys are equal.
bool any_equal_keys(const std::uint64_t* keys, std::ptrdiff_t n);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_RADIX_ORDER_H
