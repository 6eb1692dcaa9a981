#!/usr/bin/env bash
# Builds the kernel's libFuzzer target (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs a smoke run: a fixed number of inputs,
# at most a minute, starting from the corpus in tests/cpp/fuzz/corpus. The run
# works on a copy of the corpus, so the repository is never written to.
#
#   bash tools/test-fuzz.sh                 smoke run
#   bash tools/test-fuzz.sh -max_total_time=3600 -jobs=8 -workers=8
#                                           any libFuzzer flags: a longer run
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz
mkdir -p "$build"
r_include=$(R RHOME)/include
[ -f "$r_include/Rmath.h" ] || r_include=/usr/share/R/include

echo "== fuzz: building the kernel fuzzer"
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=all -fno-omit-frame-pointer -Wall -Wextra \
  -Isrc -I"$r_include" \
  tests/cpp/fuzz/kernel_fuzzer.cpp src/kernel.cpp tests/cpp/rmath_bridge.cpp \
  -lRmath -o "$build/kernel_fuzzer"

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp tests/cpp/fuzz/corpus/* "$corpus/"

args=("$@")
[ ${#args[@]} -eq 0 ] && args=(-runs=200000 -max_total_time=60)
echo "== fuzz: kernel_fuzzer ${args[*]}"
# Crash files go to the build directory, not the working tree; the density's
# own messages on stdout are dropped.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/kernel_fuzzer" -artifact_prefix="$build/" -close_fd_mask=1 \
  -max_len=64 -print_final_stats=1 "${args[@]}" "$corpus"
