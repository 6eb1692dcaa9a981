#!/usr/bin/env bash
# Builds the source tarball, vignette included, and runs R CMD check on it;
# fails on any ERROR or WARNING.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/r-check
rm -rf "$out" && mkdir -p "$out"
echo "== R CMD build"
(cd "$out" && R CMD build "$OLDPWD" >build.log 2>&1) ||
  { cat "$out/build.log"; exit 1; }
tarball=$(ls "$out"/Zarvo_*.tar.gz)

echo "== R CMD check --as-cran $(basename "$tarball")"
# The machine has no network: skip the checks that would ask a server.
export _R_CHECK_CRAN_INCOMING_REMOTE_=FALSE
export _R_CHECK_FUTURE_FILE_TIMESTAMPS_=FALSE
export _R_CHECK_SYSTEM_CLOCK_=FALSE
status=0
(cd "$out" && R CMD check --as-cran --no-manual "$(basename "$tarball")") || status=$?
log="$out/Zarvo.Rcheck/00check.log"
if [ $status -ne 0 ] || grep -qE '^\* .*\.\.\. (ERROR|WARNING)' "$log"; then
  [ -f "$out/Zarvo.Rcheck/tests/testthat.Rout.fail" ] &&
    cat "$out/Zarvo.Rcheck/tests/testthat.Rout.fail"
  echo "R CMD check reported an ERROR or WARNING" >&2
  exit 1
fi
