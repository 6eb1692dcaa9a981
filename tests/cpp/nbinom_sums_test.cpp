#include <gtest/gtest.h>

#include "zarvo.h"

namespace {

TEST(AddFromBothSides, WritesBothSums) {
  double total = -1, tail = -1;
  add_from_both_sides(0, 10, 10, 1.0, 5, 10, 5, 10, 0.0, &total, &tail);
  EXPECT_GT(total, 0.0);
  EXPECT_EQ(total, tail);
}

}  // namespace
