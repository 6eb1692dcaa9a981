// The convolution of many discrete distributions at once through the fast
// Fourier transform, with a proven bound on its error, for the blocked test
// where the blocks' distributions are too wide for a direct convolution
// (whose cost grows with the product of their widths).
//
// A transform's error is relative to the whole vector, not to each value:
// every output is off by at most the same absolute amount, so only outputs
// well above it are known to many digits. Exponential tilting (each input
// multiplied by e^(lambda k) and renormalised) moves that accuracy to
// whichever part of the sum's distribution the caller needs: the tilted
// outputs near the chosen point are the large ones.

#ifndef ZARVO_ENGINE_SPECTRAL_CONVOLUTION_H
#define ZARVO_ENGINE_SPECTRAL_CONVOLUTION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffer.h"

namespace zarvo {
namespace engine {

// One tilted convolution. With s counted from the sum of the windows'
// first values, the exact convolution z of the (truncated) inputs is
//   z(s) = value[s] * exp(log_scale - lambda s)
// up to an error of at most
//   error * exp(log_scale - lambda s)
// at every s together: the tilted outputs' error vector has 2-norm at most
// `error`, so every single one is within it, and a sum over a set S of
// them is within error * sqrt(sum over S of exp(2 (log_scale - lambda s))).
struct TiltedSum {
  double lambda = 0.0;
  double log_scale = 0.0;
  double error = 0.0;
  Buffer<double> value;  // size: the sum's support, sum of sizes - n + 1
  // The size of the wrapped transform that formed it, or 0 where the
  // transform held the whole support.
  std::size_t wrap = 0;
  // The size of the transform taken, wrapped or not.
  std::size_t size = 0;
};

// Windows of log probabilities (any of them -Inf) one after another: window
// i is log_p[offset[i] .. offset[i + 1]), its k-th value the probability of
// k * step[i] (a weighted block's count on its weight's lattice), the first
// of them at 0 (the caller adds the windows' first values to the sum's).
// Held compactly, a window on a coarse lattice costs its own values only:
// its transform is a smaller one's, read at a stride (tilted_convolution).
struct WindowSet {
  Buffer<double> log_p;
  Buffer<std::size_t> offset;  // n + 1 values, from 0
  Buffer<std::int64_t> step;   // n values >= 1, or empty for all 1
  // Optional, for the untilted convolution: exp(log_p - the window's
  // largest log_p), laid out as log_p (empty where not formed), and each
  // window's largest log_p (n values, where linear is formed).
  Buffer<double> linear;
  Buffer<double> linear_top;
  std::size_t count() const { return offset.size() - 1; }
  const double* window(std::size_t i) const { return log_p.data() + offset[i]; }
  std::size_t size(std::size_t i) const { return offset[i + 1] - offset[i]; }
  std::size_t lattice(std::size_t i) const {
    return step.size() == 0 ? 1 : static_cast<std::size_t>(step[i]);
  }
  // The values the window covers on the sum's lattice, from its first.
  std::size_t span(std::size_t i) const {
    return (size(i) - 1) * lattice(i) + 1;
  }
};

// The convolution of the windows of `set`, each tilted by `lambda` (on the
// sum's lattice: value k of window i by e^(lambda k step[i])).
// `transform_size` is a size any_transform_size_for gives (a power of two
// or three times one) at least the sum's support, the sum of the spans less
// n - 1: the largest transform it takes. Where the tilted
// sum's mass lies in a narrower window, as it does for many blocks (its
// spread grows with the root of their number, its support with their
// number), a smaller transform wraps the support around itself, and the
// mass it folds over, bounded from the windows' moment generating
// functions, joins the error bound; values outside the window are 0 within
// that bound. Adds the work done (n log2 n per transform) to *terms; false
// where `cancel` was raised.
// `tables`, where given, are transform tables of a multiple of the size
// taken, and are rebuilt here where they are not: a feature's tilts share
// them, since forming them costs about a fifth of a convolution.
// `shared`, where given and holding the size taken, serves instead.
struct TransformTables;
class SharedTables;
bool tilted_convolution(const WindowSet& set, double lambda,
                        std::size_t transform_size, TiltedSum* out,
                        const std::atomic<bool>* cancel, double* terms,
                        TransformTables* tables = nullptr,
                        const SharedTables* shared = nullptr);

// The twiddle factors of the transforms of a size (a power of two, or
// three times one from 192 on): its roots of unity e^(-2 pi i k / size),
// k < size / 2, and the radix-2 levels' factors, of the largest power of
// two dividing the size, in the order the transform reads them.
struct TransformTables {
  std::size_t size = 0;
  Buffer<double> root_re;
  Buffer<double> root_im;
  Buffer<double> level_re;
  Buffer<double> level_im;
  // Three times a power of two only: the radix-3 stage's factors, the roots
  // at k and 2k, k < size / 3, in the order the stage reads them.
  Buffer<double> third_re;  // k, then 2k: 2 size / 3 values
  Buffer<double> third_im;
};
void transform_tables(std::size_t size, TransformTables* tables);

// The tables of every transform size from 64 to `largest` (powers of two
// and three times one, as any_transform_size_for gives them), formed once
// and then only read: one set serves every feature of a call on every
// thread, where each feature's own would cost it some twentieth of its
// transforms' time. The same numbers as a feature's own tables of the size.
class SharedTables {
 public:
  explicit SharedTables(std::size_t largest);
  // The tables of exactly `size`, or null where it holds none.
  const TransformTables* find(std::size_t size) const;

 private:
  std::vector<TransformTables> tables_;  // by size, ascending
};

// The smallest power of two at least `n` (n >= 1).
std::size_t transform_size_for(std::size_t n);

// The smallest transform size at least `n` (n >= 1): a power of two, or
// three times one from 192 on, where that is smaller. A power of two pads
// a sum's window by some 1.4 times on average, these sizes by some 1.2.
std::size_t any_transform_size_for(std::size_t n);

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_SPECTRAL_CONVOLUTION_H
