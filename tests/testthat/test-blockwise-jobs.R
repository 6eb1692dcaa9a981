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
