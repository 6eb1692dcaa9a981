# On-disk counts on BiocParallel's cluster back ends: batchtools (its local
# multicore back end stands in for a scheduler) and Snow workers. Each job
# reads its own rows from the file, the table is the serial one, and jobs
# that cannot read stop the call with the rows they leave out.

on_disk_fixture <- function(dir = tempfile("counts")) {
  set.seed(21)
  n <- 240
  group <- rep(c("A", "B"), each = 3)
  mu <- rgamma(n, 0.8, 0.02)
  x <- matrix(rnbinom(n * 6, mu = mu, size = 4), n, 6,
              dimnames = list(paste0("g", seq_len(n)), paste0("s", 1:6)))
  dir.create(dir, showWarnings = FALSE)
  path <- file.path(dir, "counts.h5")
  h5 <- HDF5Array::writeHDF5Array(x, path, name = "counts",
                                  with.dimnames = TRUE)
  list(x = x, h5 = h5, group = group, dir = dir, path = path)
}

# Four blocks of 60 rows (6 double columns).
block_bytes <- 8 * 6 * 60

# batchtools on this machine, polling its jobs every quarter second rather
# than from 5 s up, as it would a scheduler's queue.
local_batchtools <- function(...) {
  conf <- tempfile(fileext = ".R")
  writeLines("sleep <- 0.25", conf)
  BiocParallel::BatchtoolsParam(
    workers = 2, cluster = "multicore",
    registryargs = BiocParallel::batchtoolsRegistryargs(conf.file = conf,
                                                        ...))
}

test_that("batchtools and Snow jobs give the serial table", {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  skip_if_not_installed("edgeR")
  skip_on_os("windows")
  fx <- on_disk_fixture()
  old <- DelayedArray::getAutoBlockSize()
  suppressMessages(DelayedArray::setAutoBlockSize(block_bytes))
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)))
  serial <- suppressMessages(exact_test(fx$h5, fx$group, dispersion = 0.1))
  batch <- local_batchtools()
  expect_identical(suppressMessages(exact_test(fx$h5, fx$group,
                                               dispersion = 0.1,
                                               BPPARAM = batch)),
                   serial)
  snow <- BiocParallel::SnowParam(workers = 2)
  expect_identical(suppressMessages(exact_test(fx$h5, fx$group,
                                               dispersion = 0.1,
                                               BPPARAM = snow)),
                   serial)
})

test_that("jobs that cannot read the file name the rows they leave out", {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("batchtools")
  skip_if_not_installed("edgeR")
  skip_on_os("windows")
  fx <- on_disk_fixture()
  old <- DelayedArray::getAutoBlockSize()
  suppressMessages(DelayedArray::setAutoBlockSize(block_bytes))
  old_dir <- setwd(fx$dir)
  on.exit({
    setwd(old_dir)
    suppressMessages(DelayedArray::setAutoBlockSize(old))
  })
  # The file by a path relative to this process's folder, as a file on a
  # disk that the scheduler's nodes do not see: the jobs run elsewhere.
  seed <- DelayedArray::seed(fx$h5)
  seed@filepath <- "counts.h5"
  relative <- DelayedArray::DelayedArray(seed)
  job_dir <- tempfile("jobs")
  dir.create(job_dir)
  batch <- local_batchtools(work.dir = job_dir)
  failure <- tryCatch(
    suppressMessages(exact_test(relative, fx$group, dispersion = 0.1,
                                BPPARAM = batch)),
    error = identity)
  expect_s3_class(failure, "zarvo_jobs_failed")
  expect_match(conditionMessage(failure),
               paste0("4 of 4 jobs failed twice, so the features in rows ",
                      "1-60, 61-120, 121-180, 181-240 of `x` were not ",
                      "tested and no table is returned.*counts.h5"))
  # Mended (the file where the jobs run), only the missing jobs run again.
  file.copy(fx$path, job_dir)
  redone <- suppressMessages(exact_test(relative, fx$group, dispersion = 0.1,
                                        BPPARAM = batch, BPREDO = failure))
  expect_identical(redone, suppressMessages(exact_test(fx$h5, fx$group,
                                                       dispersion = 0.1)))
  expect_error(suppressMessages(exact_test(relative, fx$group,
                                           dispersion = 0.2, BPPARAM = batch,
                                           BPREDO = failure)),
               "`BPREDO` is the error of another call")
})

# A table whose reads of one range of rows fail at given times, counted in a
# file (so that forked or serial workers count alike): a worker that loses
# one job's read while the others succeed.
flaky_table <- function(x, bad_rows, fail_at, dir = tempfile("reads")) {
  dir.create(dir, showWarnings = FALSE)
  where <- environment()
  methods::setClass("FlakySeed", where = where,
                    slots = c(counts = "matrix", dir = "character",
                              bad_rows = "integer", fail_at = "integer"))
  methods::setMethod("dim", "FlakySeed", function(x) dim(x@counts),
                     where = where)
  methods::setMethod("dimnames", "FlakySeed",
                     function(x) dimnames(x@counts), where = where)
  methods::setMethod(DelayedArray::extract_array, "FlakySeed",
                     function(x, index) {
    rows <- index[[1]] %||% seq_len(nrow(x@counts))
    columns <- index[[2]] %||% seq_len(ncol(x@counts))
    if (length(rows) == 0L) return(x@counts[rows, columns, drop = FALSE])
    counter <- file.path(x@dir, sprintf("%d-%d", min(rows), max(rows)))
    n <- if (file.exists(counter)) as.integer(readLines(counter)) else 0L
    writeLines(as.character(n + 1L), counter)
    if (identical(range(rows), range(x@bad_rows)) && (n + 1L) %in% x@fail_at) {
      stop("the node reading rows ", min(rows), "-", max(rows), " was lost")
    }
    x@counts[rows, columns, drop = FALSE]
  }, where = where)
  seed <- methods::new("FlakySeed", counts = x, dir = dir,
                       bad_rows = as.integer(bad_rows),
                       fail_at = as.integer(fail_at))
  list(x = DelayedArray::DelayedArray(seed),
       reads = function(rows) {
         as.integer(readLines(file.path(dir, rows)))
       })
}

`%||%` <- function(a, b) if (is.null(a)) b else a

test_that("a lost job is named; BPREDO runs it alone to the serial table", {
  skip_if_not_installed("DelayedArray")
  skip_if_not_installed("BiocParallel")
  set.seed(5)
  x <- matrix(rnbinom(240 * 6, mu = 30, size = 4), 240, 6)
  group <- rep(c("A", "B"), each = 3)
  old <- DelayedArray::getAutoBlockSize()
  suppressMessages(DelayedArray::setAutoBlockSize(8 * 6 * 60))
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)))
  # With no filter, no TMM and a dispersion given, each block is read once
  # by the first pass (the 1st read) and once by its job: the job of rows
  # 61-120 fails on its run and on its rerun (the 2nd and 3rd reads).
  flaky <- flaky_table(x, 61:120, fail_at = 2:3)
  serial_param <- BiocParallel::SerialParam(stop.on.error = FALSE)
  run <- function(table, ...) {
    suppressMessages(exact_test(table, group, dispersion = 0.1,
                                normalize = "none", filter = FALSE, ...))
  }
  failure <- tryCatch(run(flaky$x, BPPARAM = serial_param),
                      error = identity)
  expect_s3_class(failure, "zarvo_jobs_failed")
  expect_match(conditionMessage(failure),
               paste0("^1 of 4 jobs failed twice, so the features in rows ",
                      "61-120 of `x` were not tested and no table is ",
                      "returned; the first error was: .*the node reading ",
                      "rows 61-120 was lost"))
  redone <- run(flaky$x, BPPARAM = serial_param, BPREDO = failure)
  expect_identical(redone, run(flaky_table(x, 0L, 0L)$x))
  # The rerun read every block once for its first pass, and in jobs only
  # the rows that were missing: rows 1-60 three times (two first passes,
  # one job), rows 61-120 five (the first pass, the job and its rerun that
  # failed, then the second first pass and the job run again).
  expect_identical(flaky$reads("1-60"), 3L)
  expect_identical(flaky$reads("61-120"), 5L)
})
