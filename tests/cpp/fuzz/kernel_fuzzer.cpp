// libFuzzer target for the kernel: arbitrary int positions and totals,
// arbitrary doubles for p_obs, the moments and eps (NaN, infinities, zero,
// negative, subnormal), built with AddressSanitizer and
// UndefinedBehaviorSanitizer, so any out-of-bounds access, signed overflow or
// invalid conversion in the walk is reported.
//
// Input layout (little-endian, 60 bytes; shorter inputs are zero-padded):
//   int32 k_lo, k_hi, k_sum; double p_obs, mu_a, var_a, mu_b, var_b, eps.
//
// Ranges are bounded so that one input finishes in milliseconds: a walk over
// a density that changes fast everywhere evaluates every split, whatever eps.
//
// Properties checked on every input, beyond the sanitizers:
//   - both outputs are written, total first, and what is written is exactly
//     what the walk returns (the kernel never reads through the pointers);
//   - the walk evaluates only splits of the range, none twice, and none at
//     all for an empty range;
//   - neither sum is negative;
//   - with eps <= 0 or NaN, every split is evaluated, and the total and tail
//     equal a brute-force sum over the range up to the order of additions.

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nbinom_split.h"
#include "walk.h"
#include "zarvo.h"

namespace {

// A range spans at most kMaxSpan + 1 splits; brute-force sums and the aliased
// outputs are checked on the shorter ranges only, to keep inputs fast.
constexpr std::int64_t kMaxSpan = 1024;
constexpr std::int64_t kMaxBruteSpan = 256;
constexpr std::int64_t kMaxAliasSpan = 64;

struct Input {
  std::int32_t k_lo, k_hi, k_sum;
  double p_obs, mu_a, var_a, mu_b, var_b, eps;
};

Input decode(const std::uint8_t* data, std::size_t size) {
  std::uint8_t raw[60] = {0};
  std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
  Input in;
  std::memcpy(&in.k_lo, raw + 0, 4);
  std::memcpy(&in.k_hi, raw + 4, 4);
  std::memcpy(&in.k_sum, raw + 8, 4);
  std::memcpy(&in.p_obs, raw + 12, 8);
  std::memcpy(&in.mu_a, raw + 20, 8);
  std::memcpy(&in.var_a, raw + 28, 8);
  std::memcpy(&in.mu_b, raw + 36, 8);
  std::memcpy(&in.var_b, raw + 44, 8);
  std::memcpy(&in.eps, raw + 52, 8);
  return in;
}

// Keeps k_lo where it is (anywhere in the int range) and, if the range is
// longer than kMaxSpan, folds k_hi back to within kMaxSpan of it; near
// INT_MAX the range is moved down instead, so both ends stay ints.
void bound_range(Input& in) {
  const std::int64_t lo = in.k_lo, hi = in.k_hi;
  if (hi - lo <= kMaxSpan) return;
  const std::int64_t span = static_cast<std::uint32_t>(in.k_hi) %
                            static_cast<std::uint32_t>(kMaxSpan);
  if (lo + span <= INT_MAX) {
    in.k_hi = static_cast<std::int32_t>(lo + span);
  } else {
    in.k_hi = INT_MAX;
    in.k_lo = static_cast<std::int32_t>(INT_MAX - span);
  }
}

void fail(const char* what, const Input& in, double got, double want) {
  std::fprintf(stderr,
               "property failed: %s\n  k_lo=%d k_hi=%d k_sum=%d p_obs=%a "
               "mu_a=%a var_a=%a mu_b=%a var_b=%a eps=%a\n  got %.17g (%a), "
               "expected %.17g (%a)\n",
               what, in.k_lo, in.k_hi, in.k_sum, in.p_obs, in.mu_a, in.var_a,
               in.mu_b, in.var_b, in.eps, got, got, want, want);
  std::abort();
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, 8) == 0; }

// P(k) formed afresh from the moments, in the kernel's operation order, so
// each term is bit-identical to the kernel's and only the order of the
// additions differs.
double split_probability(const Input& in, std::int64_t k) {
  const double size_a = (in.mu_a * in.mu_a) / (in.var_a - in.mu_a);
  const double prob_a = in.mu_a / in.var_a;
  const double size_b = (in.mu_b * in.mu_b) / (in.var_b - in.mu_b);
  const double prob_b = in.mu_b / in.var_b;
  const double a = Rf_dnbinom(static_cast<double>(k), size_a, prob_a, 0);
  return a * Rf_dnbinom(static_cast<double>(in.k_sum - k), size_b, prob_b, 0);
}

// The kernel's sum against a plain left-to-right sum of the same terms:
// NaN exactly when a term is NaN, infinite and equal when a term is
// infinite, and otherwise within a rounding error per addition (all terms
// are non-negative, so the error is relative to the sum itself).
void expect_close(const char* what, const Input& in, double got, double want,
                  bool any_nan, std::int64_t terms) {
  if (any_nan) {
    if (!std::isnan(got)) fail(what, in, got, want);
    return;
  }
  if (std::isnan(got)) fail(what, in, got, want);
  if (std::isinf(want)) {
    if (got != want) fail(what, in, got, want);
    return;
  }
  const double tolerance =
      4.0 * static_cast<double>(terms) * DBL_EPSILON * want +
      static_cast<double>(terms) * DBL_TRUE_MIN;
  if (!(std::fabs(got - want) <= tolerance)) fail(what, in, got, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Input in = decode(data, size);
  bound_range(in);
  const std::int64_t span = static_cast<std::int64_t>(in.k_hi) - in.k_lo + 1;

  // The walk itself, with a density that records where it is evaluated.
  const zarvo::NbinomSplit split(in.k_sum, in.mu_a, in.var_a, in.mu_b,
                                 in.var_b);
  std::vector<bool> seen(span > 0 ? static_cast<std::size_t>(span) : 0);
  std::int64_t evaluations = 0;
  const zarvo::ProbSums walked = zarvo::walk_from_both_ends(
      in.k_lo, in.k_hi, in.p_obs, in.eps, [&](std::int64_t k) {
        if (k < in.k_lo || k > in.k_hi) {
          fail("evaluated outside the range", in, static_cast<double>(k), 0);
        }
        const std::size_t i = static_cast<std::size_t>(k - in.k_lo);
        if (seen[i]) fail("evaluated twice", in, static_cast<double>(k), 0);
        seen[i] = true;
        ++evaluations;
        return split(k);
      });
  if (span <= 0 && evaluations != 0) {
    fail("evaluated an empty range", in, static_cast<double>(evaluations), 0);
  }

  // The exported kernel: outputs start as sentinels that no sum can take
  // (a NaN with a payload), must be overwritten, and must carry exactly the
  // walk's result.
  const double sentinel = std::nan("0x5a5");
  double total = sentinel, tail = sentinel;
  add_from_both_sides(in.k_lo, in.k_hi, in.k_sum, in.p_obs, in.mu_a, in.var_a,
                      in.mu_b, in.var_b, in.eps, &total, &tail);
  if (!same_bits(total, walked.total)) {
    fail("total differs from the walk", in, total, walked.total);
  }
  if (!same_bits(tail, walked.tail)) {
    fail("tail differs from the walk", in, tail, walked.tail);
  }
  // One location for both outputs: the tail is written last, so it is what
  // remains.
  if (span <= kMaxAliasSpan) {
    double both = sentinel;
    add_from_both_sides(in.k_lo, in.k_hi, in.k_sum, in.p_obs, in.mu_a, in.var_a,
                        in.mu_b, in.var_b, in.eps, &both, &both);
    if (!same_bits(both, walked.tail)) {
      fail("tail not written last", in, both, walked.tail);
    }
  }

  if (total < 0) fail("negative total", in, total, 0);
  if (tail < 0) fail("negative tail", in, tail, 0);

  // With a stride that never grows, the sums are exact.
  if (!(in.eps > 0) && span <= kMaxBruteSpan) {
    if (evaluations != (span > 0 ? span : 0)) {
      fail("an exact walk skipped splits", in, static_cast<double>(evaluations),
           static_cast<double>(span));
    }
    double brute_total = 0, brute_tail = 0;
    bool total_nan = false;
    for (std::int64_t k = in.k_lo; k <= in.k_hi; ++k) {
      const double p = split_probability(in, k);
      brute_total += p;
      total_nan = total_nan || std::isnan(p);
      if (in.p_obs >= p) brute_tail += p;
    }
    const std::int64_t terms = span > 0 ? span : 0;
    expect_close("exact total", in, total, brute_total, total_nan, terms);
    // A NaN term never passes p_obs >= p, so the tail is never NaN here.
    expect_close("exact tail", in, tail, brute_tail, false, terms);
  }
  return 0;
}
