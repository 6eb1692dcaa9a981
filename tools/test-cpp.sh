#!/usr/bin/env bash
# Builds the C++ tests of the kernel and the exact engine (tests/cpp, from
# the one CMake description of the native code) twice, plainly and under
# AddressSanitizer with UndefinedBehaviorSanitizer, and runs both with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

for variant in plain sanitize; do
  build=build/cpp-$variant
  flag=OFF
  [ "$variant" = sanitize ] && flag=ON
  echo "== C++ tests ($variant)"
  cmake -S tests/cpp -B "$build" -DZARVO_SANITIZE=$flag >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
done
