#!/usr/bin/env bash
# Memory checks through R. Installs the package into a temporary library;
# runs the routine calls of tools/memory-check.R normally and under
# gctorture(TRUE); then, in parallel (one R process each, at most one per
# core):
#   - the routines' testthat files (calc_pvals and the engine's library)
#     with every .Call under gctorture(TRUE) (tools/gctorture-tests.R);
#   - tools/memory-check.R and every testthat file under valgrind's memcheck,
#     which fails the run on any invalid read or write or use of
#     uninitialised memory (--error-exitcode=1).
#
# The parallel runs take at most ZARVO_MEMORY_JOBS cores (all of them by
# default), so that they can share the machine with the other stages.
#
#   bash tools/test-memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib=$work/lib
mkdir -p "$lib"
echo "== memory: installing Zarvo into a temporary library"
# From a copy of the sources, so that the build's objects are not written
# into the tree that R CMD build may be packing at the same time.
mkdir -p "$work/Zarvo"
tar -cf - --exclude=./.git --exclude=./build --exclude=./.Rlib \
  --exclude='*.o' --exclude='*.so' . | tar -xf - -C "$work/Zarvo"
R CMD INSTALL --no-test-load -l "$lib" "$work/Zarvo" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
export R_LIBS=$lib

echo "== memory: routine calls with and without gctorture(TRUE)"
Rscript --vanilla tools/memory-check.R

cat >"$work/one-file.R" <<'RSCRIPT'
file <- commandArgs(trailingOnly = TRUE)[[1]]
testthat::test_file(file, package = "Zarvo", load_package = "installed",
                    stop_on_failure = TRUE, reporter = "summary")
RSCRIPT
valgrind_r=(R -d "valgrind --error-exitcode=1 -q" --vanilla --no-echo)

# One job per line: a label, a tab, the command.
jobs_file=$work/jobs
{
  # The longest runs under valgrind first (those that load the
  # Bioconductor containers take minutes there), so that the last to finish
  # is not one started late; then the rest, and the short routine-level
  # runs last.
  slow_first=(pseudobulk workflow exact-test progress blockwise parallel blocks)
  files=()
  for topic in "${slow_first[@]}"; do
    [ -f "tests/testthat/test-$topic.R" ] && files+=("tests/testthat/test-$topic.R")
  done
  for file in tests/testthat/test-*.R; do
    [[ " ${files[*]} " == *" $file "* ]] || files+=("$file")
  done
  for file in "${files[@]}"; do
    # Its work runs in batchtools' and Snow's worker processes, which
    # valgrind does not follow, and it holds their tables identical to the
    # main process's: under valgrind, which computes long double in double
    # precision, the main process's last digits differ from the workers'.
    [ "$file" = tests/testthat/test-blockwise-jobs.R ] && continue
    printf 'valgrind: %s\t%s -f %s --args %s\n' "$file" "${valgrind_r[*]@Q}" \
      "$work/one-file.R" "$file"
  done
  for topic in calc-pvals engine-library; do
    printf 'gctorture: %s\tRscript --vanilla tools/gctorture-tests.R %s\n' \
      "tests/testthat/test-$topic.R" "$topic"
  done
  printf 'valgrind: %s\t%s -f tools/memory-check.R --args --no-gctorture\n' \
    tools/memory-check.R "${valgrind_r[*]@Q}"
} >"$jobs_file"

max_jobs=${ZARVO_MEMORY_JOBS:-$(nproc)}
echo "== memory: gctorture and valgrind runs, $max_jobs at a time"
n=0
while IFS=$'\t' read -r label command; do
  n=$((n + 1))
  (
    if eval "$command" >"$work/job$n.log" 2>&1; then
      echo "  ok: $label"
    else
      echo "  FAILED: $label (the end of its output follows)"
      tail -n 80 "$work/job$n.log"
      touch "$work/failed"
    fi
  ) &
  # At most one R per core it may take.
  while [ "$(jobs -rp | wc -l)" -ge "$max_jobs" ]; do wait -n || true; done
done <"$jobs_file"

wait
if [ -e "$work/failed" ]; then
  echo "memory checks failed" >&2
  exit 1
fi
