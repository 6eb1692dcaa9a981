// The profile deviance of the blocked statistic: one block's own deviance
// where there is one block, the least summed deviance against a direct
// minimisation over the splits, and the region's bisection against a scan
// of every value of the statistic.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "group_moments.h"
#include "profile_deviance.h"
#include "split_deviance.h"

namespace {

using zarvo::engine::DevianceBlock;
using zarvo::engine::DevianceRegion;
using zarvo::engine::GroupMoments;
using zarvo::engine::ProfileDeviance;

GroupMoments group(double mu, double dispersion) {
  GroupMoments g;
  EXPECT_TRUE(zarvo::engine::group_from_moments(
      mu, mu * (1.0 + dispersion * mu), &g));
  return g;
}

DevianceBlock block(double mu_a, double mu_b, double dispersion,
                    std::int64_t total, std::int64_t weight) {
  return DevianceBlock{group(mu_a, dispersion), group(mu_b, dispersion),
                       total, weight};
}

// D_j at a real split, from the one-block deviance's halves.
double block_deviance(const DevianceBlock& b, double k) {
  return 2.0 * (zarvo::engine::group_half_deviance(b.a, k) +
                zarvo::engine::group_half_deviance(
                    b.b, static_cast<double>(b.total) - k));
}

// min over k1 of D_1(k1) + D_2((s - w1 k1) / w2) by golden-section search,
// which knows nothing of multipliers (both terms convex, so is their sum).
double two_block_minimum(const DevianceBlock& one, const DevianceBlock& two,
                         double s) {
  const double w1 = static_cast<double>(one.weight);
  const double w2 = static_cast<double>(two.weight);
  double lo = std::fmax(0.0, (s - w2 * static_cast<double>(two.total)) / w1);
  double hi = std::fmin(static_cast<double>(one.total), s / w1);
  auto f = [&](double k1) {
    return block_deviance(one, k1) +
           block_deviance(two, std::fmax(0.0, (s - w1 * k1) / w2));
  };
  const double ratio = 0.5 * (std::sqrt(5.0) - 1.0);
  double x1 = hi - ratio * (hi - lo);
  double x2 = lo + ratio * (hi - lo);
  double f1 = f(x1);
  double f2 = f(x2);
  for (int i = 0; i < 200 && hi - lo > 1e-14 * (1.0 + hi); ++i) {
    if (f1 <= f2) {
      hi = x2;
      x2 = x1;
      f2 = f1;
      x1 = hi - ratio * (hi - lo);
      f1 = f(x1);
    } else {
      lo = x1;
      x1 = x2;
      f1 = f2;
      x2 = lo + ratio * (hi - lo);
      f2 = f(x2);
    }
  }
  return std::fmin(std::fmin(f1, f2), std::fmin(f(lo), f(hi)));
}

TEST(ProfileDeviance, OneBlockIsItsSplitDeviance) {
  // Negative binomial groups, a Poisson one beside one, and both Poisson;
  // means that add up to the total and ones that do not.
  const DevianceBlock cases[] = {
      block(12.0, 30.0, 0.2, 42, 1), block(3.0, 40.0, 0.0, 37, 1),
      DevianceBlock{group(5.0, 0.5), group(9.0, 0.0), 25, 1},
      block(0.5, 2.0, 1.5, 9, 1)};
  for (const DevianceBlock& b : cases) {
    ProfileDeviance profile(&b, 1);
    for (std::int64_t k = 0; k <= b.total; ++k) {
      const double one = zarvo::engine::split_deviance(b.a, b.b, b.total, k);
      EXPECT_NEAR(profile.at(k), one, 1e-12 * one + 1e-14)
          << "k " << k << " of " << b.total;
    }
    for (std::int64_t k = 0; k <= b.total; ++k) {
      for (bool ties : {false, true}) {
        const DevianceRegion got =
            zarvo::engine::profile_deviance_region(&b, 1, k, ties);
        const DevianceRegion want =
            zarvo::engine::deviance_region(k, b.total, b.a, b.b, ties);
        EXPECT_EQ(got.last_left, want.last_left) << k;
        EXPECT_EQ(got.first_right, want.first_right) << k;
        EXPECT_EQ(got.everything, want.everything) << k;
        if (ties) {
          EXPECT_EQ(got.tie_left_from, want.tie_left_from) << k;
          EXPECT_EQ(got.tie_right_from, want.tie_right_from) << k;
          EXPECT_EQ(got.tie_right_to, want.tie_right_to) << k;
        }
      }
    }
  }
}

TEST(ProfileDeviance, TwoBlocksMatchADirectMinimisation) {
  struct Case {
    DevianceBlock one, two;
  };
  // Equal weights; unequal ones (the lattice of 3 k1 + 2 k2); a block far
  // from its neighbour's level; a large total beside a small one.
  const Case cases[] = {
      {block(10.0, 14.0, 0.1, 24, 1), block(40.0, 25.0, 0.1, 65, 1)},
      {block(10.0, 14.0, 0.1, 24, 3), block(40.0, 25.0, 0.1, 65, 2)},
      {block(1.5, 0.5, 0.8, 2, 8), block(300.0, 260.0, 0.05, 560, 1)},
      {block(2.0e5, 1.5e5, 0.01, 350000, 1), block(4.0, 9.0, 0.3, 13, 2)}};
  for (const Case& c : cases) {
    const DevianceBlock blocks[] = {c.one, c.two};
    ProfileDeviance profile(blocks, 2);
    const std::int64_t top = profile.top();
    ASSERT_EQ(top, c.one.weight * c.one.total + c.two.weight * c.two.total);
    // Every value on small supports, some 200 spread over large ones.
    const std::int64_t stride = top > 400 ? top / 200 : 1;
    for (std::int64_t s = 0; s <= top; s += (s + stride > top && s < top)
                                                  ? top - s
                                                  : stride) {
      const double want = two_block_minimum(c.one, c.two,
                                            static_cast<double>(s));
      EXPECT_NEAR(profile.at(s), want, 1e-10 * want + 1e-12)
          << "s " << s << " of " << top;
      if (s == top) break;
    }
  }
}

TEST(ProfileDeviance, RegionIsEveryValueAtLeastTheObserved) {
  // Three blocks on the lattice of 1, 2 and 5, one of them Poisson: the
  // bisection's region and ties against D* at every value.
  const DevianceBlock blocks[] = {
      block(6.0, 3.0, 0.3, 9, 2), DevianceBlock{group(14.0, 0.0),
                                                group(10.0, 0.0), 24, 1},
      block(1.2, 2.0, 0.6, 3, 5)};
  ProfileDeviance profile(blocks, 3);
  const std::int64_t top = profile.top();
  std::vector<double> d(static_cast<std::size_t>(top + 1));
  for (std::int64_t s = 0; s <= top; ++s) {
    d[static_cast<std::size_t>(s)] = profile.at(s);
  }
  for (std::int64_t obs = 0; obs <= top; ++obs) {
    const DevianceRegion r =
        zarvo::engine::profile_deviance_region(blocks, 3, obs, true);
    const double d_obs = d[static_cast<std::size_t>(obs)];
    for (std::int64_t s = 0; s <= top; ++s) {
      const double v = d[static_cast<std::size_t>(s)];
      const bool in =
          r.everything || s <= r.last_left || s >= r.first_right;
      const bool tied = (s >= r.tie_left_from && s <= r.last_left) ||
                        (s >= r.tie_right_from && s <= r.tie_right_to);
      // Values within a hair of the tie band's edges may fall either way.
      const double edge = 1e-10 * d_obs;
      if (std::fabs(v - (d_obs - edge)) > 1e-9 * d_obs + 1e-12) {
        EXPECT_EQ(in, v >= d_obs - edge) << "obs " << obs << " s " << s;
      }
      if (std::fabs(std::fabs(v - d_obs) - edge) > 1e-9 * d_obs + 1e-12) {
        EXPECT_EQ(tied, std::fabs(v - d_obs) <= edge)
            << "obs " << obs << " s " << s;
      }
    }
    EXPECT_TRUE(obs <= r.last_left || obs >= r.first_right || r.everything);
  }
}

TEST(ProfileDeviance, SymmetricBlocksTieWithTheirMirror) {
  // Every block's groups alike: D* is symmetric about half the top, and the
  // region's two tails mirror each other, ties included.
  const DevianceBlock blocks[] = {block(20.0, 20.0, 0.2, 40, 3),
                                  block(7.0, 7.0, 0.2, 14, 1),
                                  block(150.0, 150.0, 0.2, 300, 2)};
  const std::int64_t top = 3 * 40 + 14 + 2 * 300;
  for (std::int64_t obs : {std::int64_t{0}, std::int64_t{101},
                           std::int64_t{300}, std::int64_t{366}}) {
    const DevianceRegion r =
        zarvo::engine::profile_deviance_region(blocks, 3, obs, true);
    EXPECT_EQ(r.first_right, top - r.last_left) << obs;
    EXPECT_EQ(r.tie_right_to, top - r.tie_left_from) << obs;
    if (obs < top / 2) {
      EXPECT_EQ(r.last_left, obs);
      EXPECT_EQ(r.tie_left_from, obs);
    }
  }
}

TEST(ProfileDeviance, LargestTotalsStayInRange) {
  // Totals near 2^31 - 1 and the weight 8: values of the statistic up to
  // some 1.7e10, every search finite and the region ordered.
  const std::int64_t big = 2147483647;
  const DevianceBlock blocks[] = {block(1.0e9, 1.1e9, 0.01, big, 8),
                                  block(2.0e8, 1.0e8, 0.5, 300000000, 1),
                                  block(3.0, 1.0, 0.1, 4, 3)};
  ProfileDeviance profile(blocks, 3);
  const std::int64_t top = profile.top();
  for (std::int64_t obs : {std::int64_t{0}, std::int64_t{1}, top / 3,
                           top / 2, top - 1, top}) {
    const DevianceRegion r =
        zarvo::engine::profile_deviance_region(blocks, 3, obs, true);
    EXPECT_TRUE(obs <= r.last_left || obs >= r.first_right) << obs;
    EXPECT_LE(r.last_left, top);
    EXPECT_GE(r.first_right, 0);
    EXPECT_TRUE(std::isfinite(profile.at(obs)));
    // A value of the same deviance on the far side is in its region too.
    if (!r.everything && r.last_left >= 0 && r.first_right <= top) {
      const double edge = profile.at(r.first_right);
      const double inside = profile.at(r.last_left);
      const double d_obs = profile.at(obs);
      EXPECT_GE(edge, d_obs * (1.0 - 1e-10)) << obs;
      EXPECT_GE(inside, d_obs * (1.0 - 1e-10)) << obs;
    }
  }
}

}  // namespace
