#!/usr/bin/env bash
# Installs what is missing, builds and installs Zarvo into the project-local
# library .Rlib, and runs the example comparisons.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
mkdir -p .Rlib
R CMD INSTALL --no-test-load -l .Rlib . >build-install.log 2>&1 ||
  { cat build-install.log; exit 1; }
rm -f build-install.log
R_LIBS=.Rlib Rscript tools/example.R
