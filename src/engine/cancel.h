// Stopping a long feature early. Another thread (the one that talks to R)
// raises a flag; the engine's long loops poll it every kPollEvery terms or
// so, a relaxed atomic load, and leave by throwing FeatureCancelled, which
// test_feature (feature_pvalue.cpp) catches and reports as
// Status::interrupted. The exception never leaves test_feature, so it
// never meets R's own jumps.

#ifndef ZARVO_ENGINE_CANCEL_H
#define ZARVO_ENGINE_CANCEL_H

#include <atomic>
#include <cstdint>

namespace zarvo {
namespace engine {

// Terms between two polls: at a few ns a term, a poll every few ms, and a
// load that costs nothing beside a million divisions.
constexpr std::int64_t kPollEvery = std::int64_t{1} << 20;

// The walk's terms are whole densities, each a log-gamma or two (some
// 100 ns, thirty times a recurrence step), so it polls that much more
// often to answer as soon.
constexpr std::int64_t kWalkPollEvery = std::int64_t{1} << 15;

struct FeatureCancelled {};

// Throws FeatureCancelled where `cancel` is raised; null never is.
inline void poll_cancel(const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
    throw FeatureCancelled{};
  }
}

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_CANCEL_H
