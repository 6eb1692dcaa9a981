#!/usr/bin/env bash
# Every test of the package: installs what is missing, then runs the C++ tests
# (plain and sanitized), R CMD check on the built tarball, the fuzzing smoke
# runs of the kernel and the engine, and the memory checks (gctorture and
# valgrind). With four cores or more, R CMD check and the fuzzing smoke runs
# (three processes) run side by side; with eight or more the memory checks
# run beside them too, on the cores those leave; each stage's own
# parallelism follows the cores there are.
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

cores=$(nproc)
if [ "$cores" -ge 4 ]; then
  log=$(mktemp)
  memory_log=$(mktemp)
  trap 'rm -f "$log" "$memory_log"' EXIT
  bash tools/test-fuzz.sh >"$log" 2>&1 &
  fuzz=$!
  if [ "$cores" -ge 8 ]; then
    # R CMD check keeps a core or two busy and the fuzzers three, for the
    # first minute: the memory checks take the rest.
    ZARVO_MEMORY_JOBS=$((cores - 4)) bash tools/test-memory.sh >"$memory_log" 2>&1 &
    memory=$!
  fi
  r_status=0
  bash tools/test-r.sh || r_status=$?
  fuzz_status=0
  wait "$fuzz" || fuzz_status=$?
  cat "$log"
  memory_status=0
  if [ "$cores" -ge 8 ]; then
    wait "$memory" || memory_status=$?
    cat "$memory_log"
  fi
  [ "$r_status" -eq 0 ] && [ "$fuzz_status" -eq 0 ] && [ "$memory_status" -eq 0 ] || exit 1
  check_tarball
  [ "$cores" -ge 8 ] || bash tools/test-memory.sh
else
  bash tools/test-r.sh
  bash tools/test-fuzz.sh
  check_tarball
  bash tools/test-memory.sh
fi
echo "All tests passed in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s."
