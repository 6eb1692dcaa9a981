// One feature's test, by either method, free of R: the engine's .Call
// routine loops over features with it, and the C++ tests and the fuzzer call
// it directly.

#ifndef ZARVO_ENGINE_FEATURE_PVALUE_H
#define ZARVO_ENGINE_FEATURE_PVALUE_H

#include <atomic>

namespace zarvo {
namespace engine {

enum class Method { exact = 0, walk = 1 };

// Which splits count as at least as extreme as the observed one. The values
// are the R layer's codes.
enum class Region {
  smallp = 0,      // P(k) <= P(k_obs), ties within the tie tolerance
  doubletail = 1,  // twice the smaller of P(K <= k_obs) and P(K >= k_obs)
  deviance = 2,    // deviance at least the observed split's
};

// Why a p-value is missing. The values are the R layer's status codes.
enum class Status {
  ok = 0,
  missing = 1,        // a missing count (NaN), or an NA the caller found
  outside_model = 2,  // moments outside the method's model
  underflow = 3,      // the walk's sums fell below the normal doubles
  interrupted = 4,    // the caller raised `cancel` before the test ended
  precision = 5,      // the walk's size and prob have lost the digits its
                      // p-value needs (a variance a hair above the mean)
};

struct TestOptions {
  Method method = Method::exact;
  double eps = 0.0;    // the walk's stride-growth threshold; unused by exact
  bool log_p = false;  // report log(p)
  bool mid_p = false;  // exact only: ties count half
  Region region = Region::smallp;
  // Raised by another thread (the one that talks to R) to stop a long
  // feature early; the test then reports Status::interrupted. Null: never.
  const std::atomic<bool>* cancel = nullptr;
};

struct TestResult {
  double p;       // p-value, or log(p) with log_p; NaN unless status is ok
  Status status;
  double terms;   // split probabilities evaluated or stepped over
};

// k_a and k_b are counts (whole, >= 0, with k_a + k_b <= 2^31 - 1), or NaN
// for a missing count; the caller checks that. Moments that are not finite
// are outside the model.
TestResult test_feature(double k_a, double k_b, double mu_a, double var_a,
                        double mu_b, double var_b, const TestOptions& options);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_FEATURE_PVALUE_H
