// The walk's rules, each made visible by an injected density that records the
// positions it is asked for: the order of evaluations shows which end moved
// and by how much, and the sums are compared exactly with the additions the
// walk is meant to make, written out in its order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <ostream>
#include <vector>

#include "walk.h"

namespace {

using zarvo::ProbSums;
using zarvo::walk_from_both_ends;
using Positions = std::vector<std::int64_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Walked {
  ProbSums sums;
  Positions calls;  // every position the density was asked for, in order
};

Walked walk(std::int64_t k_lo, std::int64_t k_hi, double p_obs, double eps,
            const std::function<double(std::int64_t)>& density) {
  Walked w;
  w.sums = walk_from_both_ends(k_lo, k_hi, p_obs, eps, [&](std::int64_t k) {
    w.calls.push_back(k);
    return density(k);
  });
  return w;
}

// A density given by its values at 0, 1, 2, ...; asking outside them fails.
std::function<double(std::int64_t)> table(std::vector<double> values) {
  return [values](std::int64_t k) { return values.at(k); };
}

// Same-bits comparison, so that NaN expectations compare equal to NaN.
void expect_same(double expected, double actual) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else {
    EXPECT_EQ(expected, actual);
  }
}

// ---------------------------------------------------------------------------
// Which end moves. With eps = 0 the stride stays 1, so the walk adds the value
// of every evaluated position once, in evaluation order.

struct EndChoiceCase {
  const char* name;
  std::vector<double> values;  // density at 0 ... n - 1; the range is all of it
  double p_obs;
  Positions order;  // expected evaluations
};

const EndChoiceCase kEndChoice[] = {
    // All changes 0 and equal values: the high end wins every tie.
    {"ties_move_the_high_end", {1, 1, 1, 1, 1}, 1.0, {0, 4, 3, 2, 1}},
    // Small changes only (< 1%): the end with the larger value moves.
    {"larger_end_moves",
     {1.004, 1.001, 1.007, 1.009, 1.006, 1.003},
     1.005,
     {0, 5, 1, 4, 3, 2}},
    // 100 -> 101 is a change of exactly 1/100, which is not above 0.01, so
    // the high end keeps moving although it changed.
    {"change_of_exactly_one_percent_keeps_the_end",
     {50, 101, 101, 101, 100},
     100.0,
     {0, 4, 3, 2, 1}},
    // 100 -> 102 is above 0.01: from then on only the low end moves, even
    // where its value (60) is below the high end's (102).
    {"large_change_at_high_end_hands_over_for_good",
     {50, 60, 60, 102, 100},
     60.0,
     {0, 4, 3, 1, 2}},
    // 2 -> 1.5 at the low end hands the move to the high end although
    // cur_lo > cur_hi (rule 2 beats rule 3); the high end keeps moving
    // through small changes until its jump 1.004 -> 3 at 5; then the low end
    // takes over for good, even when its own change (1.5 -> 0.1) is large
    // as well (rule 1 beats rule 2).
    {"low_change_moves_high_end_until_high_change",
     {2, 1.5, 0.1, 0.1, 0.1, 3, 1.004, 1.003, 1.002, 1.001, 1},
     1.002,
     {0, 10, 1, 9, 8, 7, 6, 5, 2, 3, 4}},
};

void PrintTo(const EndChoiceCase& c, std::ostream* os) { *os << c.name; }

class EndChoice : public testing::TestWithParam<EndChoiceCase> {};

TEST_P(EndChoice, EvaluatesInRuleOrderAndCountsEachSplitOnce) {
  const EndChoiceCase& c = GetParam();
  const auto k_hi = static_cast<std::int64_t>(c.values.size()) - 1;
  const Walked w = walk(0, k_hi, c.p_obs, 0.0, table(c.values));
  EXPECT_EQ(w.calls, c.order);

  double total = 0.0, tail = 0.0;
  for (std::int64_t k : c.order) {
    const double p = c.values[k];
    total += p;
    if (c.p_obs >= p) tail += p;
  }
  EXPECT_EQ(w.sums.total, total);
  EXPECT_EQ(w.sums.tail, tail);
}

INSTANTIATE_TEST_SUITE_P(Walk, EndChoice, testing::ValuesIn(kEndChoice),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The stride.

TEST(Walk, StrideGrowsByHalfWhileTheDensityIsFlat) {
  // Constant density, every change 0 < eps: the high end wins every tie and
  // its steps are the strides themselves.
  const Walked w = walk(0, 10000, 1.0, 0.5, [](std::int64_t) { return 1.0; });
  Positions strides;
  for (std::size_t i = 2; i < w.calls.size(); ++i) {
    const std::int64_t from = i == 2 ? 10000 : w.calls[i - 1];
    strides.push_back(from - w.calls[i]);
  }
  const Positions expected = {1,   2,   3,   4,    6,    9,   13,
                              19,  28,  42,  63,   94,   141, 211,
                              316, 474, 711, 1066, 1599, 2398};
  EXPECT_EQ(strides, expected);
  // 1 + ... + 2398 = 7200: the last evaluation is at 2800; the next stride,
  // 3597, is clamped to 2800 and closes the range without an evaluation.
  EXPECT_EQ(w.calls.back(), 2800);
  EXPECT_EQ(w.sums.total, 10001.0);
  EXPECT_EQ(w.sums.tail, 10001.0);
}

TEST(Walk, StrideIsSharedByBothEndsAndNeverReset) {
  // f = 1 at 0 and at 81 ... 100, 0.995 at 1 ... 80; changes of 0.5% stay
  // below both eps = 0.5 and the hand-over threshold.
  auto f = [](std::int64_t k) { return k == 0 || k > 80 ? 1.0 : 0.995; };
  const Walked w = walk(0, 100, 1.0, 0.5, f);
  // High end: 99, 97, 94, 90, 84, 75 (strides 1 ... 9); at 75 it drops to
  // 0.995 < cur_lo = 1, so the low end moves with the grown stride 13; then
  // the high end (tie, 0.995 each) goes on with 19 and 28; 42 is clamped to
  // 28 - 13 = 15 and closes.
  EXPECT_EQ(w.calls, (Positions{0, 100, 99, 97, 94, 90, 84, 75, 13, 56, 28}));
  // Credits: 1 at 0, 100, 99 and over the moves 2, 3, 4, 6 (18 splits);
  // min(p, cur) = 0.995 over 9, 13, 19, 28 and the 14 splits between 28
  // and 13 (83 splits). 18 + 83 = 101 splits.
  EXPECT_EQ(
      w.sums.total,
      (((((((((((1.0 + 1.0) + 1.0) + 1.0 * 2) + 1.0 * 3) + 1.0 * 4) + 1.0 * 6) +
           0.995 * 9) +
          0.995 * 13) +
         0.995 * 19) +
        0.995 * 28) +
       0.995 * 14));
  // Everything is <= p_obs = 1, so the tail takes max(p, cur): 1 for the two
  // moves that leave a 1 (9 and 13 splits).
  EXPECT_EQ(
      w.sums.tail,
      (((((((((((1.0 + 1.0) + 1.0) + 1.0 * 2) + 1.0 * 3) + 1.0 * 4) + 1.0 * 6) +
           1.0 * 9) +
          1.0 * 13) +
         0.995 * 19) +
        0.995 * 28) +
       0.995 * 14));
}

// ---------------------------------------------------------------------------
// A long move from cur to p. Skeleton over 0 ... 7: f(0) = 0 keeps the low end
// still (0 > c is false, and its change 0/0 is NaN); the high end steps
// 7 -> 6 and 6 -> 4 over c (the stride grows to 2, then 3), then 4 -> 1 from
// c to p with step 3 (a step that is not a power of two, so the grouping of
// the interpolation shows in the last bits); the move after that is clamped
// to a single step and adds nothing.

// The sums up to 4, in walk order, when all of it is <= p_obs: 0 + c at the
// start, c for 7 -> 6, c * 2 for 6 -> 4. (The tail is 0 up to 4 otherwise.)
constexpr double before_long_move(double c) { return ((0.0 + c) + c) + c * 2; }

struct LongMoveCase {
  const char* name;
  double c, p, p_obs;
  double total, tail;
};

const LongMoveCase kLongMoves[] = {
    // Both below p_obs: the total takes min, the tail max, so the tail ends
    // above the total.
    {"falling_below_p_obs", 0.5, 0.25, 1.0,  //
     before_long_move(0.5) + 0.25 * 3, before_long_move(0.5) + 0.5 * 3},
    {"rising_below_p_obs", 0.25, 0.5, 1.0,  //
     before_long_move(0.25) + 0.25 * 3, before_long_move(0.25) + 0.5 * 3},
    {"flat_below_p_obs", 0.5, 0.5, 1.0,  //
     before_long_move(0.5) + 0.5 * 3, before_long_move(0.5) + 0.5 * 3},
    // cur > p_obs >= p: cur's share by linear interpolation, (step * cur)
    // first.
    {"crossing_p_obs_interpolates", 0.7, 0.1, 0.3,  //
     before_long_move(0.7) + 0.1 * 3,
     0.0 + (3.0 * 0.7) * std::fabs((0.3 - 0.1) / (0.7 - 0.1))},
    // p_obs == p: the interpolated share is 0.
    {"landing_on_p_obs_interpolates_to_zero", 0.5, 0.25, 0.25,  //
     before_long_move(0.5) + 0.25 * 3, 0.0 + (3.0 * 0.5) * 0.0},
    // p_obs == cur: counts as below, so max.
    {"leaving_p_obs", 0.5, 0.25, 0.5,  //
     before_long_move(0.5) + 0.25 * 3, before_long_move(0.5) + 0.5 * 3},
    // p > p_obs: nothing enters the tail, though cur lay below p_obs.
    {"landing_above_p_obs_adds_nothing", 0.25, 0.5, 0.3,  //
     before_long_move(0.25) + 0.25 * 3, before_long_move(0.25)},
    // NaN p: min takes cur; NaN never enters the tail.
    {"nan_p_credits_cur", 0.5, kNaN, 1.0,  //
     before_long_move(0.5) + 0.5 * 3, before_long_move(0.5)},
    // NaN p_obs: no comparison holds, the tail stays 0.
    {"nan_p_obs_leaves_tail_empty", 0.5, 0.25, kNaN,  //
     before_long_move(0.5) + 0.25 * 3, 0.0},
};

void PrintTo(const LongMoveCase& c, std::ostream* os) { *os << c.name; }

class LongMove : public testing::TestWithParam<LongMoveCase> {};

TEST_P(LongMove, CreditsMinToTotalAndMaxOrShareToTail) {
  const LongMoveCase& c = GetParam();
  const Walked w = walk(0, 7, c.p_obs, 0.5, [&](std::int64_t k) {
    return k == 0 ? 0.0 : k == 1 ? c.p : c.c;
  });
  EXPECT_EQ(w.calls, (Positions{0, 7, 6, 4, 1}));
  expect_same(c.total, w.sums.total);
  expect_same(c.tail, w.sums.tail);
}

INSTANTIATE_TEST_SUITE_P(Walk, LongMove, testing::ValuesIn(kLongMoves),
                         [](const auto& info) { return info.param.name; });

TEST(Walk, LongMoveFromNanTakesTheInterpolationBranch) {
  // f(0) = NaN, 2 at 1 ... 19, 1 at 20 ... 30, eps = 0.5, p_obs = 3. The low
  // end (NaN) stays put while the high end grows the stride over the 1s:
  // 29, 27, 24, 20, then 14 (1 -> 2, a change of 1: no growth, and the low
  // end takes over). Its move 0 -> 6 has cur = NaN and p = 2 <= p_obs; as
  // p_obs >= NaN is false, the tail gets (6 * NaN) * |...| = NaN.
  const Walked w = walk(0, 30, 3.0, 0.5, [](std::int64_t k) {
    return k == 0 ? kNaN : k < 20 ? 2.0 : 1.0;
  });
  EXPECT_EQ(w.calls, (Positions{0, 30, 29, 27, 24, 20, 14, 6, 12}));
  EXPECT_TRUE(std::isnan(w.sums.total));  // NaN from the start
  EXPECT_TRUE(std::isnan(w.sums.tail));
}

// ---------------------------------------------------------------------------
// The move that closes the range: it lands on the other end, whose split is
// counted already, so it credits only the step - 1 splits in between, with
// p = the other end's value and no evaluation.

struct ClosingCase {
  const char* name;
  std::int64_t k_hi;
  bool low_end_moves;  // which end holds the 1s (the other holds 0.5)
  double p_obs;
  Positions calls;
  double total, tail;
};

const ClosingCase kClosing[] = {
    // High end over 1s: 9, 7, 4 (steps 1, 2, 3); the step 4 lands on 0
    // exactly, crediting 3 splits with min(0.5, 1).
    {"lands_exactly",
     10,
     false,
     2.0,
     {0, 10, 9, 7, 4},  //
     ((((0.5 + 1.0) + 1.0) + 1.0 * 2) + 1.0 * 3) + 0.5 * 3,
     ((((0.5 + 1.0) + 1.0) + 1.0 * 2) + 1.0 * 3) + 1.0 * 3},
    // The same with p_obs between the two values: cur = 1 > p_obs >= 0.5.
    {"lands_exactly_interpolated",
     10,
     false,
     0.75,
     {0, 10, 9, 7, 4},  //
     ((((0.5 + 1.0) + 1.0) + 1.0 * 2) + 1.0 * 3) + 0.5 * 3,
     (0.0 + 0.5) + (3.0 * 1.0) * std::fabs((0.75 - 0.5) / (1.0 - 0.5))},
    // Mirrored: the low end moves 1, 3, 6 and its step 4 lands on 10.
    {"low_end_lands_exactly",
     10,
     true,
     2.0,
     {0, 10, 1, 3, 6},  //
     ((((1.0 + 0.5) + 1.0) + 1.0 * 2) + 1.0 * 3) + 0.5 * 3,
     ((((1.0 + 0.5) + 1.0) + 1.0 * 2) + 1.0 * 3) + 1.0 * 3},
    // 7, 5, 2; the step 4 is clamped to 2: one split in between.
    {"clamped",
     8,
     false,
     2.0,
     {0, 8, 7, 5, 2},  //
     ((((0.5 + 1.0) + 1.0) + 1.0 * 2) + 1.0 * 3) + 0.5 * 1,
     ((((0.5 + 1.0) + 1.0) + 1.0 * 2) + 1.0 * 3) + 1.0 * 1},
    // 6, 4, 1; the step 4 is clamped to 1: nothing in between, nothing added,
    // and the sums are exact (8 splits).
    {"clamped_to_one",
     7,
     false,
     2.0,
     {0, 7, 6, 4, 1},  //
     (((0.5 + 1.0) + 1.0) + 1.0 * 2) + 1.0 * 3,
     (((0.5 + 1.0) + 1.0) + 1.0 * 2) + 1.0 * 3},
    // Two splits: both ends evaluated, the single step closes.
    {"two_splits", 1, false, 2.0, {0, 1}, 0.5 + 1.0, 0.5 + 1.0},
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

class Closing : public testing::TestWithParam<ClosingCase> {};

TEST_P(Closing, CreditsOnlyTheSplitsInBetween) {
  const ClosingCase& c = GetParam();
  const std::int64_t half_at = c.low_end_moves ? c.k_hi : 0;
  const Walked w = walk(0, c.k_hi, c.p_obs, 0.5, [&](std::int64_t k) {
    return k == half_at ? 0.5 : 1.0;
  });
  EXPECT_EQ(w.calls, c.calls);
  EXPECT_EQ(w.sums.total, c.total);
  EXPECT_EQ(w.sums.tail, c.tail);
}

INSTANTIATE_TEST_SUITE_P(Walk, Closing, testing::ValuesIn(kClosing),
                         [](const auto& info) { return info.param.name; });

TEST(Walk, ConstantDensityCountsEverySplitOnce) {
  // With P = 1 every estimate is exact, so the total is the number of splits
  // whatever the stride did, and any double count or gap shows.
  const std::int64_t kBig = std::int64_t{3} << 31;  // past 32-bit positions
  const std::int64_t ranges[][2] = {
      {0, 0},        {0, 1},    {0, 2},       {0, 3},     {5, 9},
      {-3, 3},       {0, 100},  {1, 1000},    {0, 65535}, {7, 100003},
      {0, 10000000}, {0, kBig}, {-kBig, kBig}};
  const double epss[] = {0.5, 1e-3, 1e-12, 1e300, kInf, 0.0, -1.0, kNaN};
  for (const auto& r : ranges) {
    for (double eps : epss) {
      const bool stride_one = !(eps > 0);
      const std::int64_t n = r[1] - r[0] + 1;
      if (stride_one && n > 200000) continue;  // would evaluate every split
      SCOPED_TRACE(testing::Message()
                   << "range " << r[0] << " ... " << r[1] << ", eps " << eps);
      const Walked w =
          walk(r[0], r[1], 1.0, eps, [](std::int64_t) { return 1.0; });
      EXPECT_EQ(w.sums.total, static_cast<double>(n));
      EXPECT_EQ(w.sums.tail, static_cast<double>(n));
      Positions sorted = w.calls;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
          << "a split was evaluated twice";
      EXPECT_GE(sorted.front(), r[0]);
      EXPECT_LE(sorted.back(), r[1]);
      if (stride_one) {
        // No growth: every split evaluated once, the high end stepping down.
        EXPECT_EQ(static_cast<std::int64_t>(w.calls.size()), n);
      }
    }
  }
}

TEST(Walk, EmptyRangeEvaluatesNothing) {
  for (auto [k_lo, k_hi] :
       {std::pair<std::int64_t, std::int64_t>{1, 0},
        {10, 3},
        {std::int64_t{1} << 31, (std::int64_t{1} << 31) - 1}}) {
    const Walked w =
        walk(k_lo, k_hi, 1.0, 0.5, [](std::int64_t) { return 1.0; });
    EXPECT_TRUE(w.calls.empty());
    EXPECT_EQ(w.sums.total, 0.0);
    EXPECT_EQ(w.sums.tail, 0.0);
  }
}

TEST(Walk, SingleSplitIsEvaluatedOnce) {
  struct {
    double p, p_obs, total, tail;
  } const cases[] = {
      {0.25, 0.25, 0.25, 0.25},  // at p_obs: in the tail
      {0.25, 0.5, 0.25, 0.25},
      {0.25, 0.125, 0.25, 0.0},  // above p_obs
      {0.25, kNaN, 0.25, 0.0},
      {kNaN, 1.0, kNaN, 0.0},  // NaN: in the total, never in the tail
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "P " << c.p << ", p_obs " << c.p_obs);
    const Walked w =
        walk(7, 7, c.p_obs, 0.5, [&](std::int64_t) { return c.p; });
    EXPECT_EQ(w.calls, Positions{7});
    expect_same(c.total, w.sums.total);
    expect_same(c.tail, w.sums.tail);
  }
}

// ---------------------------------------------------------------------------
// Relative changes that divide by zero, and thresholds that are not numbers.

TEST(Walk, ZeroOverZeroNeitherHandsOverNorGrows) {
  // All zero: every change is 0/0 = NaN. If NaN counted as large, the low
  // end would take over after the first move; if it counted as small, the
  // stride would grow. Neither: the high end steps down one by one.
  const Walked w = walk(0, 20, 1.0, 0.5, [](std::int64_t) { return 0.0; });
  Positions expected = {0};
  for (std::int64_t k = 20; k >= 1; --k) expected.push_back(k);
  EXPECT_EQ(w.calls, expected);
  EXPECT_EQ(w.sums.total, 0.0);
  EXPECT_EQ(w.sums.tail, 0.0);
}

TEST(Walk, ChangeFromZeroHandsOverButDoesNotGrow) {
  // f = 1 at 5, else 0. The high end moves first (tie) 6 -> 5, a change of
  // 1/0 = +Inf: not below even a huge eps, so the stride stays 1, and above
  // 0.01, so the low end takes over for good, one split at a time.
  const Walked w =
      walk(0, 6, 1.0, 1e300, [](std::int64_t k) { return k == 5 ? 1.0 : 0.0; });
  EXPECT_EQ(w.calls, (Positions{0, 6, 5, 1, 2, 3, 4}));
  EXPECT_EQ(w.sums.total, ((((((0.0 + 0.0) + 1.0) + 0.0) + 0.0) + 0.0) + 0.0));
  EXPECT_EQ(w.sums.tail, w.sums.total);
}

TEST(Walk, NanDensityEntersTotalButNotTail) {
  // f(1) = NaN, else 1: the high end steps 3 -> 2 -> 1 (ties, then NaN
  // changes that do not hand over) and lands on 0.
  const Walked w =
      walk(0, 3, 1.0, 0.0, [](std::int64_t k) { return k == 1 ? kNaN : 1.0; });
  EXPECT_EQ(w.calls, (Positions{0, 3, 2, 1}));
  EXPECT_TRUE(std::isnan(w.sums.total));
  EXPECT_EQ(w.sums.tail, (1.0 + 1.0) + 1.0);
}

TEST(Walk, NanPObsLeavesTailEmpty) {
  const Walked w = walk(0, 1000, kNaN, 0.5, [](std::int64_t) { return 1.0; });
  EXPECT_EQ(w.sums.total, 1001.0);
  EXPECT_EQ(w.sums.tail, 0.0);
}

TEST(Walk, NoGrowthWithoutPositiveEps) {
  // A slowly falling density would let any positive eps grow the stride;
  // eps <= 0 or NaN evaluates each split once and adds them in walk order.
  auto f = [](std::int64_t k) { return 1.0 / (1.0 + 1e-4 * k); };
  for (double eps : {0.0, -0.0, -1.0, -kInf, kNaN}) {
    SCOPED_TRACE(testing::Message() << "eps " << eps);
    const Walked w = walk(0, 50, 0.9999, eps, f);
    Positions sorted = w.calls;
    std::sort(sorted.begin(), sorted.end());
    Positions all(51);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sorted, all);
    double total = 0.0, tail = 0.0;
    for (std::int64_t k : w.calls) {
      total += f(k);
      if (0.9999 >= f(k)) tail += f(k);
    }
    EXPECT_EQ(w.sums.total, total);
    EXPECT_EQ(w.sums.tail, tail);
  }
}

}  // namespace
