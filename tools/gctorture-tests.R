# Runs the routines' testthat files (calc_pvals and the engine's library)
# with every .Call under gctorture(TRUE): the tests' own expectations then
# check the results of calls during which R collects garbage at every
# allocation. Only the calls are tortured, not testthat's machinery, which
# would take hours: the arguments are evaluated first, and an error from the
# routine is caught before testthat's handlers see it, once torture is off
# again.
#
#   R_LIBS=<library with Zarvo> Rscript tools/gctorture-tests.R [filter]

filter <- commandArgs(trailingOnly = TRUE)
if (length(filter) == 0) filter <- "calc-pvals|engine-library"

env <- new.env(parent = asNamespace("Zarvo"))
tortured <- 0L
env$.Call <- function(.NAME, ...) {
  tortured <<- tortured + 1L
  list(...)
  result <- tryCatch({
    gctorture(TRUE)
    base::.Call(.NAME, ...)
  }, error = function(e) e, finally = gctorture(FALSE))
  if (inherits(result, "error")) stop(result)
  result
}
testthat::test_dir("tests/testthat", filter = filter, env = env,
                   package = "Zarvo", load_package = "installed",
                   stop_on_failure = TRUE, reporter = "summary")
if (tortured == 0L) stop("no .Call ran under gctorture")
cat(sprintf("gctorture: %d routine calls of the tests ran under gctorture(TRUE)\n",
            tortured))
