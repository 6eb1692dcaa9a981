#!/usr/bin/env bash
# Every test of the package: installs what is missing, then runs the C++ tests
# (plain and sanitized) and R CMD check on the built tarball.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
bash tools/test-cpp.sh
bash tools/test-r.sh
echo "All tests passed."
