#!/usr/bin/env bash
# Builds the libFuzzer targets of the kernel and of the exact engine from the
# native code's one CMake description (tests/cpp, with clang and ZARVO_FUZZ:
# AddressSanitizer and UndefinedBehaviorSanitizer throughout) and gives each
# a smoke run: a fixed number of inputs, at most 45 seconds, starting from
# its corpus in tests/cpp/fuzz/corpus/<target>, with a fixed seed (1, or
# ZARVO_FUZZ_SEED), so that a CI run is repeatable and does not fail by
# chance on whatever a random seed happens to reach; a fault a run finds is
# a fault of the engine, mended there and its input kept as a test. Other
# seeds and longer runs explore further. The runs work on copies of
# the corpora, so the repository is never written to; with two cores or more
# they run side by side.
#
#   bash tools/test-fuzz.sh                 smoke runs
#   ZARVO_FUZZ_SEED=7 bash tools/test-fuzz.sh   smoke runs from another seed
#   bash tools/test-fuzz.sh -max_total_time=3600 -jobs=8 -workers=8
#                                           any libFuzzer flags, for both
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz
targets=(kernel_fuzzer engine_fuzzer region_fuzzer)
echo "== fuzz: building ${targets[*]}"
cmake -S tests/cpp -B "$build" -DZARVO_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

args=("$@")
[ ${#args[@]} -eq 0 ] &&
  args=(-runs=300000 -max_total_time=45 "-seed=${ZARVO_FUZZ_SEED:-1}")

run() {
  local target=$1 name=${1%_fuzzer}
  mkdir -p "$work/$name"
  cp tests/cpp/fuzz/corpus/"$name"/* "$work/$name/"
  # Crash files go to the build directory, not the working tree; the
  # density's own messages on stdout are dropped.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/$target" -artifact_prefix="$build/$name-" -close_fd_mask=1 \
    -max_len=64 -print_final_stats=1 "${args[@]}" "$work/$name" \
    >"$work/$name.log" 2>&1
}

report() {
  local target=$1 status=$2 name=${1%_fuzzer}
  echo "== fuzz: $target ${args[*]}"
  if [ "$status" -eq 0 ]; then
    # The summary: runs, speed, coverage and the corpus at the end.
    grep -E '^(Done|stat::|#[0-9]+ +DONE)' "$work/$name.log" || true
  else
    tail -n 60 "$work/$name.log"
    echo "fuzz: $target failed (exit $status)" >&2
  fi
}

failed=0
if [ "$(nproc)" -ge 2 ]; then
  pids=()
  for target in "${targets[@]}"; do
    run "$target" &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    report "${targets[$i]}" "$status"
    [ "$status" -eq 0 ] || failed=1
  done
else
  for target in "${targets[@]}"; do
    status=0
    run "$target" || status=$?
    report "$target" "$status"
    [ "$status" -eq 0 ] || failed=1
  done
fi
exit "$failed"
