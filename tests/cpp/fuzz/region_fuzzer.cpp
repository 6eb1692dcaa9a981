// libFuzzer target for the double-tail and deviance regions: arbitrary
// counts and doubles for the moments, either region, mid-p and log p, built
// with AddressSanitizer and UndefinedBehaviorSanitizer.
//
// Input layout (little-endian, 41 bytes; shorter inputs are zero-padded):
//   uint32 k_a, k_b; double mu_a, var_a, mu_b, var_b; uint8 flags.
// flags: bit 0 mid-p, bit 1 log p, bit 2 the deviance region (else the
// double tail), bit 3 a total up to 2^20 (or with bit 4 up to 2^31 - 1)
// instead of one of at most 3000.
//
// Properties checked on every input:
//   - moments outside the exact model give status outside_model and a NaN
//     p (unless the total is 0, which is certain);
//   - otherwise status ok and a p in [0, 1] (a finite log p <= 0);
//   - on totals up to 3000, p equals a long-double brute force over every
//     split to 1e-9 relative (log p to 1e-9 of itself below 1e-300), the
//     tolerance widened by a few ulps of the largest |log P|, the rounding of
//     the densities themselves; inputs with a split within rounding of an
//     edge of the deviance tie band, or log densities past 1e6, are not
//     judged.

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brute_force.h"
#include "feature_pvalue.h"

namespace {

using zarvo::engine::Region;
using zarvo::engine::Status;
using zarvo::engine::TestOptions;
using zarvo::engine::TestResult;

constexpr std::uint32_t kMaxBruteTotal = 3000;
constexpr std::uint32_t kMaxLargeTotal = 1u << 20;
constexpr double kTolerance = 1e-9;
constexpr double kDensityUlps = 64;

struct Input {
  std::uint32_t k_a, k_b;
  double mu_a, var_a, mu_b, var_b;
  std::uint8_t flags;
};

Input decode(const std::uint8_t* data, std::size_t size) {
  std::uint8_t raw[41] = {0};
  std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
  Input in;
  std::memcpy(&in.k_a, raw + 0, 4);
  std::memcpy(&in.k_b, raw + 4, 4);
  std::memcpy(&in.mu_a, raw + 8, 8);
  std::memcpy(&in.var_a, raw + 16, 8);
  std::memcpy(&in.mu_b, raw + 24, 8);
  std::memcpy(&in.var_b, raw + 32, 8);
  in.flags = raw[40];
  return in;
}

void fail(const char* what, const Input& in, double got, double want) {
  std::fprintf(stderr,
               "property failed: %s\n  k_a=%u k_b=%u mu_a=%a var_a=%a "
               "mu_b=%a var_b=%a flags=%u\n  got %.17g, expected %.17g\n",
               what, in.k_a, in.k_b, in.mu_a, in.var_a, in.mu_b, in.var_b,
               in.flags, got, want);
  std::abort();
}

bool exact_model(double mu, double var) {
  if (!(std::isfinite(mu) && std::isfinite(var) && mu >= DBL_MIN &&
        var >= mu)) {
    return false;
  }
  return var == mu || mu / ((var - mu) / mu) >= DBL_MIN;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Input in = decode(data, size);
  std::uint32_t max_total = kMaxBruteTotal;
  if (in.flags & 8) max_total = (in.flags & 16) ? INT_MAX : kMaxLargeTotal;
  in.k_a %= max_total + 1;
  in.k_b %= max_total - in.k_a + 1;
  const std::int64_t k_sum = std::int64_t{in.k_a} + in.k_b;

  TestOptions options;
  options.mid_p = (in.flags & 1) != 0;
  options.log_p = (in.flags & 2) != 0;
  options.region = (in.flags & 4) ? Region::deviance : Region::doubletail;
  const TestResult got = zarvo::engine::test_feature(
      in.k_a, in.k_b, in.mu_a, in.var_a, in.mu_b, in.var_b, options);

  if (k_sum == 0) {
    if (got.status != Status::ok) fail("total 0 not ok", in, got.p, 1);
    return 0;
  }
  if (!(exact_model(in.mu_a, in.var_a) && exact_model(in.mu_b, in.var_b))) {
    if (got.status != Status::outside_model || !std::isnan(got.p)) {
      fail("moments outside the model not reported", in, got.p, NAN);
    }
    return 0;
  }
  if (got.status != Status::ok) {
    fail("valid moments without a p-value", in,
         static_cast<double>(got.status), 0);
  }
  if (options.log_p) {
    if (!(got.p <= 0.0 && std::isfinite(got.p))) {
      fail("log p above 0 or not finite", in, got.p, 0);
    }
  } else if (!(got.p >= 0.0 && got.p <= 1.0)) {
    fail("p outside [0, 1] or NaN", in, got.p, 0);
  }
  if (k_sum > kMaxBruteTotal) return 0;

  const zarvo_test::RegionBruteForce want = zarvo_test::brute_force_region(
      in.k_a, k_sum, in.mu_a, in.var_a, in.mu_b, in.var_b,
      static_cast<int>(options.region), options.mid_p);
  const double rounding = kDensityUlps * DBL_EPSILON * want.max_abs_log;
  if (want.n_near_edge > 0 || !(want.max_abs_log < 1e6) ||
      !std::isfinite(want.log_p)) {
    return 0;
  }
  const double slack = kTolerance + rounding;
  const double log_got = options.log_p ? got.p : std::log(got.p);
  if (want.log_p >= std::log(1e-300)) {
    if (!(std::fabs(log_got - want.log_p) <= slack)) {
      fail("p differs from the brute force", in, log_got, want.log_p);
    }
  } else if (options.log_p) {
    if (!(std::fabs(got.p - want.log_p) <= slack * std::fabs(want.log_p))) {
      fail("log p differs from the brute force", in, got.p, want.log_p);
    }
  } else if (!(got.p <= 1e-300)) {
    fail("p is not below 1e-300 as the brute force's is", in, got.p,
         want.log_p);
  }
  return 0;
}
