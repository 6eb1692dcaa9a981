#!/usr/bin/env bash
# Installs what building and testing Zarvo needs, from Debian's packages,
# skipping whatever is already there. Run as root or with sudo available.
set -euo pipefail

packages=(
  r-base-dev r-cran-testthat            # R, its headers, the R test runner
  r-bioc-edger r-bioc-biocparallel      # optional comparisons and back ends
  r-cran-knitr r-cran-rmarkdown         # the vignette
  r-bioc-summarizedexperiment           # exact_test() on a SummarizedExperiment
  r-bioc-delayedarray r-bioc-hdf5array r-cran-matrix  # sparse, on-disk counts
  r-bioc-singlecellexperiment           # pseudobulk from single-cell objects
  r-cran-seuratobject                   # pbmc_small, the vignette's cells
  r-cran-batchtools                     # the scheduler back end, tested locally
  r-cran-cli                            # progress bars
  r-bioc-scuttle                        # the atlas benchmark's comparison
  r-mathlib                             # the density outside R, for C++ tests
  cmake googletest libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev              # libFuzzer and the sanitizers
  valgrind tidy qpdf pandoc             # memory checks; R CMD check's tools
)

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq \
  --no-install-recommends "${missing[@]}" >/dev/null
