#!/usr/bin/env bash
# Builds and runs the kernel's micro-benchmark (Google Benchmark) and prints
# its results as a Markdown table: per kernel call, the splits in the range,
# the density evaluations and the time.
#
#   bash bench/run-kernel-bench.sh [eps[,eps...]]     (default 0,1e-4)
#
# eps = 0 is the R functions' default (exact sums); exact walks are run up to
# a total of 1e7 only, since they evaluate every split.
set -euo pipefail
cd "$(dirname "$0")/.."
eps=${1:-0,1e-4}
build=build/bench-cpp

cmake -S bench/cpp -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# Three repetitions of at least half a second each; the median is reported.
"$build/kernel_bench" --eps="$eps" --benchmark_min_time=0.5 \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$build/kernel_bench.csv" --benchmark_out_format=csv

echo
echo "Kernel calls (median of 3 repetitions):"
echo
awk -F, '
  $1 == "name" { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i }; next }
  $1 ~ /_median"$/ {
    name = $1; gsub(/"/, "", name)
    n = split(name, f, "/")
    e = f[2]; sub("eps:", "", e)
    total = f[3]; sub("total:", "", total)
    half = f[4]; sub("half:", "", half); sub("_median", "", half)
    range = (half == 0) ? "0 ... k_mid" : "k_mid + 1 ... k_sum"
    split($col["label"], words, /[" =]+/)  # "", splits, n, evaluations, n, ...
    splits = words[3]; evals = words[5]
    rows[++nrows] = sprintf("| %s | %s | %s | %s | %s | %.0f | %.0f |",
      e, total, range, splits, evals, $col["real_time"],
      $col["real_time"] / evals)
  }
  END {
    print "| eps | total | range | splits | evaluations | ns per call | ns per evaluation |"
    print "|----:|------:|:------|-------:|------------:|------------:|------------------:|"
    for (i = 1; i <= nrows; i++) print rows[i]
  }' "$build/kernel_bench.csv"
