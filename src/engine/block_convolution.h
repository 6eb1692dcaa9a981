// Convolution of discrete distributions held in log space, with the
// truncation that keeps it affordable and an exact account of what the
// truncation leaves out.

#ifndef ZARVO_ENGINE_BLOCK_CONVOLUTION_H
#define ZARVO_ENGINE_BLOCK_CONVOLUTION_H

#include <atomic>
#include <cstdint>

#include "buffer.h"

namespace zarvo {
namespace engine {

// log P(first + i) for i in [0, log_p.size()).
struct LogWindow {
  std::int64_t first = 0;
  Buffer<double> log_p;
};

// Keeps the smallest interval that holds every value within `depth` (in log
// units) of the window's largest one, and returns the log of the mass it
// dropped (the exact log-sum of the dropped values; -Inf for none).
double trim_window(LogWindow* window, double depth);

// out = the distribution of the sum of independent draws from a and b.
// Within each output value the terms more than kNegligibleTerm below its
// largest term are left out: at most 2^31 of them, each below e^-60 of it,
// so the value's relative error from them is below 2e-17. Counts the terms
// formed in *terms. False, with out unspecified, where `cancel` was raised.
bool log_convolve(const LogWindow& a, const LogWindow& b, LogWindow* out,
                  const std::atomic<bool>* cancel, double* terms);

constexpr double kNegligibleTerm = 60.0;

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_BLOCK_CONVOLUTION_H
