# Helpers shared by the bench scripts, which run from the repository root.

if (!file.exists(file.path("src", "walk.h"))) {
  stop("run the bench scripts from the repository root")
}

# Installs the package from this working tree into a new temporary library
# and returns its path, so a benchmark measures the code it sits beside.
install_working_tree <- function() {
  lib <- tempfile("zarvo-lib")
  dir.create(lib)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib),
                      "."), stdout = FALSE, stderr = FALSE)
  if (status != 0L) stop("R CMD INSTALL of the working tree failed")
  lib
}

# The counting library: the package's own walk and split probability with a
# counter around the split probability (bench/count_evaluations.cpp), built
# with R CMD SHLIB and loaded. The package itself registers one routine only,
# so the counts come from this bench-only copy of the same code.
build_counter <- function() {
  dir <- tempfile("count_evaluations")
  dir.create(dir)
  file.copy(file.path("bench", "count_evaluations.cpp"), dir)
  writeLines(c("CXX_STD = CXX17",
               sprintf("PKG_CPPFLAGS = -I%s", normalizePath("src"))),
             file.path(dir, "Makevars"))
  old <- setwd(dir)
  on.exit(setwd(old))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "count_evaluations.cpp"),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0L) stop("building bench/count_evaluations.cpp failed")
  dyn.load(file.path(dir, paste0("count_evaluations", .Platform$dynlib.ext)))
}
