#!/usr/bin/env bash
# Memory checks through R: installs the package into a temporary library,
# runs the routine-level calls of tools/memory-check.R normally and under
# gctorture(TRUE), then runs them and every testthat file under valgrind's
# memcheck, which fails the run on any invalid read or write or any use of
# uninitialised memory (--error-exitcode=1). The testthat files run in
# parallel, one R process each, since valgrind slows R down some fifty times.
#
#   bash tools/test-memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib=$work/lib
mkdir -p "$lib"
echo "== memory: installing Zarvo into a temporary library"
R CMD INSTALL --no-test-load -l "$lib" . >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
export R_LIBS=$lib

echo "== memory: routine calls with and without gctorture(TRUE)"
Rscript --vanilla tools/memory-check.R

valgrind_r=(R -d "valgrind --error-exitcode=1 -q" --vanilla --no-echo)
echo "== memory: routine calls under valgrind"
"${valgrind_r[@]}" -f tools/memory-check.R --args --no-gctorture

echo "== memory: testthat files under valgrind"
cat >"$work/one-file.R" <<'RSCRIPT'
file <- commandArgs(trailingOnly = TRUE)[[1]]
testthat::test_file(file, package = "Zarvo", load_package = "installed",
                    stop_on_failure = TRUE, reporter = "summary")
RSCRIPT
pids=()
files=()
jobs=$(nproc)
for file in tests/testthat/test-*.R; do
  # At most one R per core: wait for the oldest run before starting more.
  if [ ${#pids[@]} -ge "$jobs" ]; then
    if ! wait "${pids[0]}"; then
      echo "  FAILED under valgrind: ${files[0]}"
      cat "$work/$(basename "${files[0]}").log"
      exit 1
    fi
    echo "  ok: ${files[0]}"
    pids=("${pids[@]:1}")
    files=("${files[@]:1}")
  fi
  "${valgrind_r[@]}" -f "$work/one-file.R" --args "$file" \
    >"$work/$(basename "$file").log" 2>&1 &
  pids+=($!)
  files+=("$file")
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "  ok: ${files[$i]}"
  else
    echo "  FAILED under valgrind: ${files[$i]}"
    cat "$work/$(basename "${files[$i]}").log"
    status=1
  fi
done
exit $status
