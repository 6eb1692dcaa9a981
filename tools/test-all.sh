#!/usr/bin/env bash
# Every test of the package: installs what is missing, then runs the C++ tests
# (plain and sanitized), R CMD check on the built tarball, the fuzzing smoke
# runs of the kernel and the engine, and the memory checks (gctorture and
# valgrind). With four cores or more, R CMD check and the fuzzing smoke runs
# (two processes) run side by side; each stage's own parallelism follows the
# cores there are.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

bash tools/setup.sh
bash tools/test-cpp.sh

# The tarball holds sources only: no object or library of an in-place build.
check_tarball() {
  local products
  products=$(tar tzf build/r-check/Zarvo_*.tar.gz | grep -E '\.(o|so|dll)$' || true)
  if [ -n "$products" ]; then
    echo "the source tarball holds build products:" >&2
    echo "$products" >&2
    return 1
  fi
}

if [ "$(nproc)" -ge 4 ]; then
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  bash tools/test-fuzz.sh >"$log" 2>&1 &
  fuzz=$!
  r_status=0
  bash tools/test-r.sh || r_status=$?
  fuzz_status=0
  wait "$fuzz" || fuzz_status=$?
  cat "$log"
  [ "$r_status" -eq 0 ] && [ "$fuzz_status" -eq 0 ] || exit 1
else
  bash tools/test-r.sh
  bash tools/test-fuzz.sh
fi
check_tarball
bash tools/test-memory.sh
echo "All tests passed in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s."
