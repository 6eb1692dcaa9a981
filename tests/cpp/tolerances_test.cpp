// The R references' tie tolerance (tests/testthat/helper-tolerances.R) is
// the engine's: read from the file, not copied.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tolerances.h"

namespace {

TEST(Tolerances, TheRReferencesTieToleranceIsTheEngines) {
  std::ifstream file(ZARVO_REPOSITORY "/tests/testthat/helper-tolerances.R");
  ASSERT_TRUE(file.good());
  std::stringstream text;
  text << file.rdbuf();
  const std::string source = text.str();
  std::smatch match;
  const std::regex assignment(R"(\ntie_tolerance <- ([0-9.eE+-]+)\n)");
  ASSERT_TRUE(std::regex_search(source, match, assignment));
  EXPECT_EQ(std::stod(match[1].str()), zarvo::engine::kTieTolerance);
}

TEST(Tolerances, TheLogTieToleranceIsTheLogOfTheTieRule) {
  // To the bit, so that the constant moves no tie.
  EXPECT_EQ(zarvo::engine::kLogTieTolerance,
            std::log1p(zarvo::engine::kTieTolerance));
}

}  // namespace
