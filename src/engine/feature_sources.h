// Where the worker threads read each feature's counts and moments from:
// six vectors of one value per feature, or two count tables whose moments
// are formed feature by feature (no vector per moment is ever stored). Free
// of R: the workers run these.

#ifndef ZARVO_ENGINE_FEATURE_SOURCES_H
#define ZARVO_ENGINE_FEATURE_SOURCES_H

#include <climits>
#include <cmath>
#include <cstddef>

#include "count_moments.h"

namespace zarvo {
namespace engine {

// Six vectors, and the features the caller found missing (only the thread
// that talks to R can tell R's NA from other NaNs).
struct MomentVectors {
  const double* k_a;
  const double* k_b;
  const double* mu_a;
  const double* var_a;
  const double* mu_b;
  const double* var_b;
  const char* missing;
};

inline bool load_from_vectors(const void* source, std::ptrdiff_t i,
                              FeatureInput* f) {
  const MomentVectors& v = *static_cast<const MomentVectors*>(source);
  if (v.missing[i]) return false;
  *f = FeatureInput{v.k_a[i], v.k_b[i], v.mu_a[i], v.var_a[i], v.mu_b[i],
                    v.var_b[i]};
  return true;
}

// Counts as doubles: R's missing integer is INT_MIN.
struct IntegerCount {
  double operator()(int c) const {
    return c == INT_MIN ? NAN : static_cast<double>(c);
  }
};

struct DoubleCount {
  double operator()(double c) const { return c; }
};

using IntegerCountMoments = CountMoments<int, IntegerCount>;
using DoubleCountMoments = CountMoments<double, DoubleCount>;

template <class Moments>
bool load_from_counts(const void* source, std::ptrdiff_t i, FeatureInput* f) {
  return static_cast<const Moments*>(source)->feature(i, f);
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_FEATURE_SOURCES_H
