#!/usr/bin/env bash
# Counts the kernel's instructions with callgrind and prints the share spent
# inside the negative binomial density: the inclusive cost of dnbinom (R's
# standalone math library) over the inclusive cost of add_from_both_sides,
# collected only while the kernel runs. Instruction counts do not depend on
# the machine's load, so the figures repeat exactly.
#
#   bash bench/callgrind-share.sh [eps ...]      (default 0 1e-4)
#
# Exact walks (eps <= 0) evaluate every split and run only up to a total of
# 1e5 here, since code runs many times slower under callgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
eps_values=("$@")
[ ${#eps_values[@]} -eq 0 ] && eps_values=(0 1e-4)
build=build/bench-cpp
out=$build/callgrind
mkdir -p "$out"

cmake -S bench/cpp -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target callgrind_driver >/dev/null

# Inclusive instruction count of the first function whose name matches.
inclusive() {
  grep -E "$2" "$1" | head -n 1 | awk '{ gsub(/,/, "", $1); print $1 }'
}

echo "| eps | workload | kernel instructions | in the density | share |"
echo "|----:|:---------|--------------------:|---------------:|------:|"
for eps in "${eps_values[@]}"; do
  totals=(10 1000 100000 10000000 2147483647 all)
  awk -v e="$eps" 'BEGIN { exit !(e > 0) }' || totals=(10 1000 100000)
  for total in "${totals[@]}"; do
    arg=$total
    [ "$total" = all ] && arg=-1
    file=$out/callgrind.$eps.$total
    valgrind --tool=callgrind --callgrind-out-file="$file" \
      --toggle-collect=add_from_both_sides \
      "$build/callgrind_driver" 1 "$eps" "$arg" >/dev/null 2>&1
    callgrind_annotate --inclusive=yes --threshold=100 --auto=no "$file" \
      >"$file.txt" 2>/dev/null
    kernel=$(inclusive "$file.txt" ':add_from_both_sides ')
    density=$(inclusive "$file.txt" ':dnbinom ')
    label="total $total, both ranges"
    [ "$total" = all ] && label="all five totals"
    awk -v e="$eps" -v l="$label" -v k="$kernel" -v d="$density" \
      'BEGIN { printf "| %s | %s | %d | %d | %.1f%% |\n", e, l, k, d, 100 * d / k }'
  done
done
