#!/usr/bin/env bash
# Installs what is missing, builds and installs Zarvo into the project-local
# library .Rlib, and runs the main job: exact_test() on a generated count
# table, printing the table's top rows and writing the MA plot to
# build/example-ma-plot.png.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
mkdir -p .Rlib build
R CMD INSTALL --no-test-load -l .Rlib . >build/example-install.log 2>&1 ||
  { cat build/example-install.log; exit 1; }
rm -f build/example-install.log src/*.o src/*.so src/engine/*.o
R_LIBS=.Rlib Rscript tools/example.R build/example-ma-plot.png
