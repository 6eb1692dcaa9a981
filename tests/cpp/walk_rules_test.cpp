#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "walk.h"

namespace {

using zarvo::ProbSums;
using zarvo::walk_from_both_ends;

TEST(Walk, ConstantDensityCountsEverySplitOnce) {
  std::vector<std::int64_t> visited;
  auto one = [&](std::int64_t k) {
    visited.push_back(k);
    return 1.0;
  };
  const ProbSums sums = walk_from_both_ends(0, 10000, 1.0, 0.5, one);
  EXPECT_EQ(sums.total, 10001.0);
  EXPECT_EQ(sums.tail, 10001.0);
}

}  // namespace
