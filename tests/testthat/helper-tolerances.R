# The engine's tie tolerance, for the references: splits whose probability
# exceeds the observed one by at most this relative amount are ties. It is
# kTieTolerance in src/engine/tolerances.h, and a C++ test
# (tests/cpp/tolerances_test.cpp) holds the two equal.
tie_tolerance <- 1e-7
