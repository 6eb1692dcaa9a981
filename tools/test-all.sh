#!/usr/bin/env bash
# Every test of the package: installs what is missing, then runs the C++ tests
# (plain and sanitized), R CMD check on the built tarball, a fuzzing smoke run
# of the kernel, and the memory checks (gctorture and valgrind).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
bash tools/test-cpp.sh
bash tools/test-r.sh
bash tools/test-fuzz.sh
bash tools/test-memory.sh
echo "All tests passed."
