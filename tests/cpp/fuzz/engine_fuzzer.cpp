// libFuzzer target for the exact engine's one-feature test: arbitrary counts
// and doubles for the moments (NaN, infinities, zero, negative, subnormal,
// huge), either method, mid-p and log p, built with AddressSanitizer and
// UndefinedBehaviorSanitizer.
//
// Input layout (little-endian, 49 bytes; shorter inputs are zero-padded):
//   uint32 k_a, k_b; double mu_a, var_a, mu_b, var_b, eps; uint8 flags.
// flags: bit 0 mid-p, bit 1 log p, bit 2 the walk method, bit 3 a large
// total (up to 2^20, or with bit 4 up to 2^31 - 1) instead of one of at most
// 2000 (or with bit 5 at most 20000). The walk evaluates up to every split,
// so it keeps to 2^16.
//
// Properties checked on every input:
//   - moments outside the model (judged here from the moments alone; a NaN
//     moment is one: only the caller tells R's NA apart) give status
//     outside_model and a NaN p, unless the total is 0, whose one split is
//     certain whatever the moments;
//   - otherwise the exact method gives status ok and a p in [0, 1] (a log p
//     in [-Inf, 0], finite for the exact method), never NaN;
//   - on totals up to 20000, the exact p equals a long-double brute force
//     over every split to 1e-9 relative (log p to 1e-9 absolute below
//     1e-300), where splits within rounding of an edge of the tie band may
//     count on either side; where the log densities are huge (|log P| of
//     1e6 and more, a total far from the means), the tolerance grows by a
//     few ulps of them, the rounding of the densities themselves (and past
//     some 7e7, or where one is infinite, the brute force is not used);
//   - the walk's p is the kernel's, bit for bit, unless it reports that
//     its prob lost its digits (then theta is near 0 in a group).

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brute_force.h"
#include "feature_pvalue.h"
#include "nbinom_split.h"
#include "split_point.h"
#include "zarvo.h"

namespace {

using zarvo::engine::Method;
using zarvo::engine::Status;
using zarvo::engine::TestOptions;
using zarvo::engine::TestResult;

constexpr std::uint32_t kMaxSmallTotal = 2000;
// Wide enough for single peaks whose tails the engine sums by formula.
constexpr std::uint32_t kMaxBruteTotal = 20000;
constexpr std::uint32_t kMaxLargeTotal = 1u << 20;
constexpr std::uint32_t kMaxWalkTotal = 1u << 16;
constexpr double kTolerance = 1e-9;
// The ulps of the largest |log P| by which the engine, which anchors its
// sums on the log densities, and the brute force may differ beyond that.
constexpr double kDensityUlps = 64;

struct Input {
  std::uint32_t k_a, k_b;
  double mu_a, var_a, mu_b, var_b, eps;
  std::uint8_t flags;
};

Input decode(const std::uint8_t* data, std::size_t size) {
  std::uint8_t raw[49] = {0};
  std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
  Input in;
  std::memcpy(&in.k_a, raw + 0, 4);
  std::memcpy(&in.k_b, raw + 4, 4);
  std::memcpy(&in.mu_a, raw + 8, 8);
  std::memcpy(&in.var_a, raw + 16, 8);
  std::memcpy(&in.mu_b, raw + 24, 8);
  std::memcpy(&in.var_b, raw + 32, 8);
  std::memcpy(&in.eps, raw + 40, 8);
  in.flags = raw[48];
  return in;
}

// Folds the counts so that k_a + k_b stays within the input's total bound.
void bound_counts(Input& in, std::uint32_t max_total) {
  in.k_a %= max_total + 1;
  in.k_b %= max_total - in.k_a + 1;
}

void fail(const char* what, const Input& in, double got, double want) {
  std::fprintf(stderr,
               "property failed: %s\n  k_a=%u k_b=%u mu_a=%a var_a=%a "
               "mu_b=%a var_b=%a eps=%a flags=%u\n  got %.17g (%a), "
               "expected %.17g (%a)\n",
               what, in.k_a, in.k_b, in.mu_a, in.var_a, in.mu_b, in.var_b,
               in.eps, in.flags, got, got, want, want);
  std::abort();
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, 8) == 0; }

// The exact method's model, from the moments alone: a finite mean of at
// least the smallest normal double, a finite variance at or above it, and a
// size mu / theta (theta = (var - mu) / mu) that is not below the normal
// doubles either.
bool exact_model(double mu, double var) {
  if (!(std::isfinite(mu) && std::isfinite(var) && mu >= DBL_MIN &&
        var >= mu)) {
    return false;
  }
  return var == mu || mu / ((var - mu) / mu) >= DBL_MIN;
}

// The walk's: variance above the mean, and a mean whose square is finite.
bool walk_model(double mu, double var) {
  return std::isfinite(mu) && std::isfinite(var) && mu > 0 && var > mu &&
         std::isfinite(mu * mu);
}

// The kernel's p-value for the walk: the observed split's probability
// widened by the tie tolerance, the two ranges at the split point.
double kernel_p(const Input& in, double eps, bool* underflow) {
  const std::int64_t k_sum = std::int64_t{in.k_a} + in.k_b;
  const zarvo::NbinomSplit split(k_sum, in.mu_a, in.var_a, in.mu_b, in.var_b);
  const double threshold = split(in.k_a) * (1 + 1e-7);
  std::int64_t k_mid = 0;
  if (!zarvo::split_point(k_sum, in.mu_a, in.mu_b, &k_mid)) {
    fail("no split point for moments inside the walk's model", in, 0, 0);
  }
  double total_lo, tail_lo, total_hi, tail_hi;
  add_from_both_sides(0, static_cast<int>(k_mid), static_cast<int>(k_sum),
                      threshold, in.mu_a, in.var_a, in.mu_b, in.var_b, eps,
                      &total_lo, &tail_lo);
  add_from_both_sides(static_cast<int>(k_mid + 1), static_cast<int>(k_sum),
                      static_cast<int>(k_sum), threshold, in.mu_a, in.var_a,
                      in.mu_b, in.var_b, eps, &total_hi, &tail_hi);
  const double total = total_lo + total_hi;
  const double tail = tail_lo + tail_hi;
  *underflow = !(total >= DBL_MIN && tail >= DBL_MIN);
  return std::fmin(1.0, tail / total);
}

void check_against_brute_force(const Input& in, const TestOptions& options,
                               double got) {
  const std::int64_t k_sum = std::int64_t{in.k_a} + in.k_b;
  // First at the tolerance alone, then, for the rounding of the log
  // densities themselves, widened by a few ulps of the largest of them.
  zarvo_test::BruteForce want =
      zarvo_test::brute_force(in.k_a, k_sum, in.mu_a, in.var_a, in.mu_b,
                              in.var_b, options.mid_p, kTolerance);
  const double rounding = kDensityUlps * DBL_EPSILON * want.max_abs_log;
  // Where a log density is infinite (R's density fails for some subnormal
  // sizes) or so large that its rounding is ten times the tie band, the
  // brute force cannot judge the engine.
  if (!(rounding < 1e-6)) return;
  const double slack = kTolerance + rounding;
  if (rounding > 0.1 * kTolerance) {
    want = zarvo_test::brute_force(in.k_a, k_sum, in.mu_a, in.var_a, in.mu_b,
                                   in.var_b, options.mid_p, slack);
  }
  if (options.log_p) {
    if (!(got >= want.log_p_low - slack && got <= want.log_p_high + slack)) {
      fail("log p differs from the brute force", in, got, want.log_p);
    }
    return;
  }
  // Below 1e-300 (and into the subnormals, where exp rounds coarsely) p
  // is only held to being that small.
  if (want.log_p_high >= std::log(1e-300)) {
    const double low = std::exp(want.log_p_low);
    const double high = std::exp(want.log_p_high);
    if (!(got >= low * (1 - slack) && got <= high * (1 + slack))) {
      fail("p differs from the brute force", in, got, want.log_p);
    }
  } else if (!(got <= 1e-300)) {
    fail("p is not below 1e-300 as the brute force's is", in, got,
         want.log_p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Input in = decode(data, size);
  const bool walk = (in.flags & 4) != 0;
  const bool large = (in.flags & 8) != 0;
  std::uint32_t max_total = (in.flags & 32) ? kMaxBruteTotal : kMaxSmallTotal;
  if (large) {
    max_total = walk ? kMaxWalkTotal
                     : (in.flags & 16) ? INT_MAX : kMaxLargeTotal;
  }
  bound_counts(in, max_total);
  const std::int64_t k_sum = std::int64_t{in.k_a} + in.k_b;

  TestOptions options;
  options.method = walk ? Method::walk : Method::exact;
  options.eps = in.eps;
  options.mid_p = !walk && (in.flags & 1) != 0;
  options.log_p = (in.flags & 2) != 0;
  const TestResult got =
      zarvo::engine::test_feature(in.k_a, in.k_b, in.mu_a, in.var_a, in.mu_b,
                                  in.var_b, options);

  if (k_sum == 0) {
    // One split only: it is the observed one, whatever the moments.
    if (got.status != Status::ok) fail("total 0 not ok", in, got.p, 1);
    if (!options.mid_p && got.p != (options.log_p ? 0.0 : 1.0)) {
      fail("total 0 not certain", in, got.p, 1);
    }
    return 0;
  }
  const bool valid = walk ? walk_model(in.mu_a, in.var_a) &&
                                walk_model(in.mu_b, in.var_b)
                          : exact_model(in.mu_a, in.var_a) &&
                                exact_model(in.mu_b, in.var_b);
  if (!valid) {
    if (got.status != Status::outside_model || !std::isnan(got.p)) {
      fail("moments outside the model not reported", in, got.p, NAN);
    }
    return 0;
  }
  if (walk && got.status == Status::precision) {
    // Only near the Poisson limit does prob = mu / var round away the
    // digits of 1 - prob: the walk's bound of 1e-8 over at most 2^16 splits
    // needs 2^-53 / theta above some 1e-13, theta below 2e-3.
    const double theta = std::fmin((in.var_a - in.mu_a) / in.mu_a,
                                   (in.var_b - in.mu_b) / in.mu_b);
    if (!(theta < 2e-3)) fail("precision lost far from the Poisson limit", in,
                              got.p, theta);
    return 0;
  }
  if (walk && got.status == Status::underflow) {
    bool underflow = false;
    kernel_p(in, in.eps, &underflow);
    if (!underflow) fail("underflow reported for normal sums", in, got.p, 0);
    return 0;
  }
  if (got.status != Status::ok) {
    fail("valid moments without a p-value", in, static_cast<double>(got.status),
         0);
  }
  if (options.log_p) {
    if (!(got.p <= 0.0)) fail("log p above 0 or NaN", in, got.p, 0);
    if (!walk && !std::isfinite(got.p)) fail("log p not finite", in, got.p, 0);
  } else if (!(got.p >= 0.0 && got.p <= 1.0)) {
    fail("p outside [0, 1] or NaN", in, got.p, 0);
  }

  if (walk) {
    bool underflow = false;
    const double want = kernel_p(in, in.eps, &underflow);
    if (underflow) fail("the kernel's sums underflow", in, got.p, want);
    if (!same_bits(got.p, options.log_p ? std::log(want) : want)) {
      fail("walk differs from the kernel", in, got.p, want);
    }
  } else if (k_sum <= kMaxBruteTotal) {
    check_against_brute_force(in, options, got.p);
  }
  return 0;
}
