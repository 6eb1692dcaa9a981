# Spreading the features over native threads or BiocParallel workers gives
# the serial result bit for bit, whatever the back end and the method, and
# fits the features back in order.

# Features of very different cost (totals from 0 to tens of thousands), with
# NA, a total of 0 and a feature at the Poisson limit mixed in, so the chunks
# are uneven and the status codes of every chunk come back in order.
parallel_case <- function() {
  set.seed(7)
  n <- 203L
  mu <- exp(runif(n, log(0.5), log(5e3)))
  k_a <- rnbinom(n, mu = 3 * mu, size = 5)
  k_b <- rnbinom(n, mu = 3 * mu, size = 5)
  k_a[c(5, 60)] <- NA
  k_a[9] <- 0
  k_b[9] <- 0
  var <- 3 * mu + 0.1 * mu^2
  var[17] <- 3 * mu[17]  # the Poisson limit: outside the walk's model
  list(k_a = stats::setNames(k_a, sprintf("f%d", seq_len(n))), k_b = k_b,
       mu_a = 3 * mu, var_a = var, mu_b = 3 * mu, var_b = var)
}

test_that("native threads give results identical to one thread", {
  case <- parallel_case()
  options <- list(list(), list(method = "walk", eps = 1e-4),
                  list(log.p = TRUE, mid.p = TRUE))
  for (o in options) {
    run <- function(threads) {
      suppressWarnings(do.call(nbinom_exact_test,
                               c(case, o, list(threads = threads))))
    }
    one <- run(1L)
    expect_gte(sum(is.na(one)), 2L)
    # 8 threads on 203 features, and more threads than features.
    for (threads in c(2, 8L, 500L)) {
      expect_identical(run(threads), one,
                       label = paste(deparse(o), "threads", threads))
    }
  }
  # The warnings come from the status of every thread's features.
  expect_warning(do.call(nbinom_exact_test,
                         c(case, list(method = "walk", threads = 8L))),
                 "1 feature\\(s\\) have moments outside the walk method's model")
  set.seed(11)
  counts_a <- matrix(rnbinom(300 * 3, mu = 80, size = 3), 300)
  counts_b <- matrix(rnbinom(300 * 3, mu = 120, size = 3), 300)
  expect_identical(nbinom_exact_test_counts(counts_a, counts_b, 0.3,
                                            threads = 8L),
                   nbinom_exact_test_counts(counts_a, counts_b, 0.3))
})

test_that("a test started on the threads ends with its caller, however it leaves", {
  set.seed(3)
  n <- 20000L
  counts <- matrix(rnbinom(n * 4, mu = 200, size = 4), n)
  storage.mode(counts) <- "integer"
  rownames(counts) <- sprintf("g%d", seq_len(n))
  group <- factor(c("a", "a", "b", "b"))
  run <- function(threads, ...) {
    exact_test(counts, group, dispersion = 0.2, size_factors = rep(1, 4),
               filter = FALSE, threads = threads, ...)
  }
  one <- run(1L)
  for (threads in c(2L, 8L)) expect_identical(run(threads), one)
  # The route that tests in chunks and makes the table after them.
  if (requireNamespace("BiocParallel", quietly = TRUE)) {
    expect_identical(run(2L, BPPARAM = BiocParallel::SerialParam()), one)
  }

  # An error between the start and the finish: the threads are stopped and
  # joined before exact_test() leaves, and the next call is whole.
  suppressMessages(trace(
    "between_start_and_finish", where = asNamespace("Zarvo"),
    tracer = quote(stop("forced between start and finish")), print = FALSE))
  expect_error(run(8L), "forced between start and finish")
  suppressMessages(untrace("between_start_and_finish",
                           where = asNamespace("Zarvo")))
  expect_identical(run(8L), one)

  # The routines by hand, the walk on a table it takes seconds over (a row
  # of total 1e8 first), so that the threads are still testing when the
  # handle is cancelled or dropped.
  slow <- counts
  slow[1, ] <- 25000000L
  counts <- counts[1:2000, ]
  start <- function(table) {
    .Call(Zarvo:::C_nbinom_test_counts_start, table, 0.2, c(1, 1), c(1, 1),
          1L, 0, TRUE, FALSE, 0L, 2L, 1:2, 3:4, c(1e6, 2e6, 1e6, 3e6), 0.1)
  }
  finish <- function(h) .Call(Zarvo:::C_nbinom_test_counts_finish, h)
  cancel <- function(h) .Call(Zarvo:::C_nbinom_test_counts_cancel, h)
  handle <- start(slow)
  expect_null(cancel(handle))
  expect_error(finish(handle), "finished or cancelled already")
  handle <- start(slow)
  rm(handle)
  invisible(gc())  # its finalizer stops and joins the threads
  handle <- start(counts)
  walked <- finish(handle)
  expect_identical(
    walked$p,
    unname(nbinom_exact_test_counts(counts[, 1:2], counts[, 3:4], 0.2,
                                    method = "walk", log.p = TRUE)))
  expect_identical(walked$log_cpm,
                   Zarvo:::ave_log_cpm(counts, c(1e6, 2e6, 1e6, 3e6), 0.1))
  expect_error(finish(handle), "finished or cancelled already")
  expect_null(cancel(handle))  # nothing left to stop
  expect_error(finish(walked), "what nbinom_test_counts_start\\(\\) returned")
  expect_error(start(counts[, 1:3]), "columns_b")
})

test_that("the started and the dealt test check each row on their threads", {
  skip_on_os("windows")  # the dealt test's columns need fork()'s mappings
  call <- function(name, ...) {
    .Call(get(paste0("C_", name), envir = asNamespace("Zarvo")), ...)
  }
  set.seed(9)
  n <- 3000L
  # Column 5 is in neither group: its values are checked, not summed.
  table <- matrix(rnbinom(n * 5, mu = 100, size = 4), n)
  storage.mode(table) <- "integer"
  table[10, 2] <- NA
  args <- function(counts) {
    list(counts, 0.2, c(1, 1), c(1, 1), 0L, 0, TRUE, FALSE, 0L, 4L, 1:2, 3:4,
         rep(1e6, 5), 0.1)
  }
  started <- function(counts) {
    call("nbinom_test_counts_finish",
         do.call(call, c("nbinom_test_counts_start", args(counts))))
  }
  columns <- list(p = double(), status = integer(), log_cpm = double())
  dealt <- function(counts) {
    shared <- call("nbinom_shared_columns", as.double(nrow(counts)), columns)
    on.exit(call("nbinom_shared_release", shared))
    expect_null(do.call(call, c("nbinom_test_counts_dealt", args(counts),
                                list(shared))))
    first <- call("nbinom_shared_read", shared)
    # Every row is taken: a second worker on the same columns finds none
    # left, and writes nothing (its counts of 0 would give other p-values).
    do.call(call, c("nbinom_test_counts_dealt", args(counts * 0L),
                    list(shared)))
    expect_identical(call("nbinom_shared_read", shared), first)
    stats::setNames(first, names(columns))
  }
  whole <- started(table)
  expect_identical(whole$p, unname(suppressWarnings(nbinom_exact_test_counts(
    table[, 1:2], table[, 3:4], 0.2, log.p = TRUE))))
  expect_true(is.na(whole$p[10]) && !anyNA(whole$p[-10]))
  expect_identical(dealt(table), whole)

  # Bad rows late in the table, where other threads meet them: the first
  # large total is the one named, and a bad value anywhere comes first, as
  # the scans before the threads had it.
  wide <- table
  wide[c(2000, 2900), 1] <- 2147483600L
  message_wide <- sprintf("the counts of row 2000 of both tables sum to %.0f",
                          sum(as.double(wide[2000, 1:4])))
  negative <- wide
  negative[2950, 5] <- -1L
  fractional <- table + 0
  fractional[2500, 3] <- 0.5
  not_na <- table + 0
  not_na[2500, 4] <- NaN
  refused <- list(list(wide, message_wide),
                  list(negative, "must hold whole numbers from 0 or NA"),
                  list(fractional, "must hold whole numbers from 0 or NA"),
                  list(not_na, "must hold whole numbers from 0 or NA"))
  for (case in refused) {
    expect_error(started(case[[1]]), case[[2]], fixed = TRUE)
    expect_error(dealt(case[[1]]), case[[2]], fixed = TRUE)
  }
  # Doubles with R's NA are counts.
  doubles <- table + 0
  expect_identical(started(doubles), whole)

  shared <- call("nbinom_shared_columns", as.double(n), columns[1:2])
  expect_error(do.call(call, c("nbinom_test_counts_dealt", args(table),
                               list(shared))),
               "must hold p (double), status (integer) and log_cpm", fixed = TRUE)
  call("nbinom_shared_release", shared)
})

test_that("the scan of a count table on threads answers as the checks' own passes", {
  scan <- function(x, threads) .Call(Zarvo:::C_nbinom_scan_counts, x, threads)
  # What the scan stands in for, asked of R itself.
  expected <- function(x) {
    totals <- rowSums(x, na.rm = TRUE)
    list(valid = Zarvo:::first_bad_count(x) == 0, missing = anyNA(x),
         large_row = c(which(totals > .Machine$integer.max), 0)[1],
         column_sums = if (is.integer(x)) unname(colSums(x)))
  }
  set.seed(21)
  n <- 20000L  # a few pieces of rows a block, on 1 and 7 threads
  plain <- matrix(rnbinom(n * 4, mu = 300, size = 2), n)
  storage.mode(plain) <- "integer"
  missing <- plain
  missing[c(3, 15000), c(2, 4)] <- NA
  large <- missing
  # Large only with the NA left out of the row's total, and late in the table.
  large[c(15000, 19000), 1] <- .Machine$integer.max - 5L
  negative <- plain
  negative[n, 3] <- -2L
  doubles <- large + 0
  doubles[7, 1] <- NA
  half <- doubles
  half[12, 2] <- 0.5
  not_na <- doubles
  not_na[12, 2] <- NaN
  cases <- list(plain = plain, missing = missing, large = large,
                negative = negative, doubles = doubles, half = half,
                not_na = not_na, empty = plain[0, , drop = FALSE])
  for (name in names(cases)) {
    x <- cases[[name]]
    for (threads in c(1L, 7L)) {
      found <- scan(x, threads)
      want <- expected(x)
      if (!want$valid) found$large_row <- want$large_row <- NULL
      expect_identical(found, want, label = paste(name, threads))
    }
  }
  expect_identical(scan(large, 2L)$large_row, 15000)
  expect_error(scan(c(1L, 2L), 1L), "integer or double matrix")
  expect_error(scan(plain, 0L), "`threads` must be a single integer from 1")
})

test_that("BPPARAM back ends give results identical to the serial run", {
  skip_if_not_installed("BiocParallel")
  case <- parallel_case()
  run <- function(BPPARAM, ...) {
    suppressWarnings(do.call(nbinom_exact_test,
                             c(case, list(..., BPPARAM = BPPARAM))))
  }
  # Each method and option is one engine call per chunk.
  options <- list(list(), list(method = "walk", eps = 1e-4),
                  list(log.p = TRUE, mid.p = TRUE))
  serial <- lapply(options, function(o) do.call(run, c(list(NULL), o)))
  expect_identical(sum(is.na(serial[[1]])), 2L)
  expect_identical(sum(is.na(serial[[2]])), 3L)

  # Socket workers are separate R processes: they must load the package to
  # find the engine. Two workers at most, the limit of a package check.
  backends <- list(BiocParallel::SerialParam(), BiocParallel::SnowParam(2))
  if (.Platform$OS.type != "windows") {
    backends <- c(backends, list(BiocParallel::MulticoreParam(2)))
  }
  for (bp in backends) {
    for (i in seq_along(options)) {
      expect_identical(do.call(run, c(list(bp), options[[i]])), serial[[i]],
                       label = paste(class(bp)[1], i))
    }
  }
  # Workers that each run threads.
  expect_identical(run(BiocParallel::SerialParam(), threads = 3L), serial[[1]])
})

test_that("forked workers read rows in place, started ones are sent them", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")
  set.seed(13)
  counts_a <- matrix(rnbinom(90 * 3, mu = 150, size = 4), 90)
  counts_b <- matrix(rnbinom(90 * 3, mu = 220, size = 4), 90)
  counts_a[4, 1] <- NA
  serial <- nbinom_exact_test_counts(counts_a, counts_b, 0.2)
  # Forked when the call starts: each job is only its rows' bounds, and the
  # input shared with the forks is gone once the call returns.
  forked <- BiocParallel::MulticoreParam(2)
  expect_true(Zarvo:::workers_are_forked(forked))
  expect_identical(nbinom_exact_test_counts(counts_a, counts_b, 0.2,
                                            BPPARAM = forked), serial)
  expect_identical(ls(Zarvo:::forked_inputs), character(0))
  # One worker is a serial run here.
  expect_identical(nbinom_exact_test_counts(
    counts_a, counts_b, 0.2, BPPARAM = BiocParallel::MulticoreParam(1)),
    serial)
  # Workers started before the call were forked before its input existed:
  # they are sent their slices.
  started <- BiocParallel::bpstart(BiocParallel::MulticoreParam(2))
  on.exit(BiocParallel::bpstop(started), add = TRUE)
  expect_false(Zarvo:::workers_are_forked(started))
  expect_identical(nbinom_exact_test_counts(counts_a, counts_b, 0.2,
                                            BPPARAM = started), serial)
})

# This R's library path with `pkg` taken out: a library that holds it is
# replaced by a folder of links to its other packages (R CMD check puts the
# package and its dependencies side by side in one such library).
library_path_without <- function(pkg) {
  path <- character(0)
  for (lib in normalizePath(.libPaths())) {
    if (!dir.exists(file.path(lib, pkg))) {
      path <- c(path, lib)
      next
    }
    others <- setdiff(list.files(lib), pkg)
    if (length(others) == 0L) next
    folder <- tempfile("lib")
    dir.create(folder)
    if (!all(file.symlink(file.path(lib, others), file.path(folder, others)))) {
      stop("could not link the packages of ", lib)
    }
    path <- c(path, folder)
  }
  path
}

test_that("socket workers load the package from where the caller loaded it", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")  # links to package folders
  # A fresh R whose library path holds every package of this one but Zarvo:
  # it loads Zarvo with lib.loc only, so its socket workers (which inherit
  # that path) cannot find it on their own.
  lib <- dirname(getNamespaceInfo("Zarvo", "path"))
  others <- library_path_without("Zarvo")
  on.exit(unlink(setdiff(others, normalizePath(.libPaths())), recursive = TRUE),
          add = TRUE)
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)), add = TRUE)
  writeLines(c(
    "args <- commandArgs(trailingOnly = TRUE)",
    "isolated <- !nzchar(system.file(package = 'Zarvo')) &&",
    "  requireNamespace('BiocParallel', quietly = TRUE)",
    "result <- list(isolated = isolated)",
    "if (isolated) {",
    "  library(Zarvo, lib.loc = args[1])",
    "  set.seed(5)",
    "  k <- rnbinom(60, mu = 100, size = 3)",
    "  result$serial <- nbinom_exact_test(k, rev(k), 100, 3000, 100, 3000)",
    "  result$snow <- nbinom_exact_test(k, rev(k), 100, 3000, 100, 3000,",
    "    BPPARAM = BiocParallel::SnowParam(2))",
    "}",
    "saveRDS(result, args[2])"
  ), script)
  output <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"),
    c("--vanilla", shQuote(script), shQuote(lib), shQuote(out)),
    env = c(paste0("R_LIBS=",
                   shQuote(paste(others, collapse = .Platform$path.sep))),
            "R_LIBS_USER="),
    stdout = TRUE, stderr = TRUE
  ))
  expect_null(attr(output, "status"), info = paste(output, collapse = "\n"))
  skip_if_not(file.exists(out), "the subprocess failed")
  result <- readRDS(out)
  skip_if_not(result$isolated, paste("this library path cannot hide Zarvo",
                                     "from workers that find BiocParallel"))
  expect_length(result$serial, 60)
  expect_identical(result$snow, result$serial)
})

test_that("nbinom_exact_test_counts passes BPPARAM through", {
  skip_if_not_installed("BiocParallel")
  skip_on_os("windows")
  set.seed(3)
  counts_a <- matrix(rnbinom(40 * 3, mu = 200, size = 4), 40)
  counts_b <- matrix(rnbinom(40 * 2, mu = 300, size = 4), 40)
  expect_identical(
    nbinom_exact_test_counts(counts_a, counts_b, 0.25,
                             BPPARAM = BiocParallel::MulticoreParam(2)),
    nbinom_exact_test_counts(counts_a, counts_b, 0.25))
})

test_that("exact_test's table on BPPARAM's workers is the serial table", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("edgeR")
  skip_on_os("windows")
  set.seed(11)
  n <- 400L
  mu <- exp(runif(n, log(0.5), log(1e4)))
  counts <- matrix(rnbinom(n * 6, mu = mu, size = 3), n,
                   dimnames = list(sprintf("g%d", seq_len(n)), NULL))
  storage.mode(counts) <- "integer"
  counts[7, 2] <- NA
  group <- rep(c("a", "b"), each = 3)
  workers <- BiocParallel::MulticoreParam(2)
  # Every row tested, the logCPM coming back with each chunk's p-values; and
  # rows set apart (an NA, then a filter), whose logCPM is worked out on its
  # own.
  for (filter in c(FALSE, TRUE)) {
    run <- function(BPPARAM) {
      suppressMessages(exact_test(counts[if (filter) TRUE else -7, ], group,
                                  dispersion = 0.2, filter = filter,
                                  BPPARAM = BPPARAM))
    }
    expect_identical(run(workers), run(NULL), label = paste("filter", filter))
  }
  # aveLogCPM in chunks of rows, serial or on the workers, is its value on
  # the whole table, row for row.
  lib <- colSums(counts, na.rm = TRUE)
  whole <- Zarvo:::ave_log_cpm(counts, lib, 0.1, chunk = n)
  expect_identical(Zarvo:::ave_log_cpm(counts, lib, 0.1, chunk = 7L), whole)
  expect_identical(Zarvo:::ave_log_cpm(counts, lib, 0.1, BPPARAM = workers,
                                       chunk = 7L), whole)
  expect_true(is.na(whole[7]) && !anyNA(whole[-7]))
})

test_that("shared result columns take only rows and types they were made for", {
  skip_on_os("windows")
  call <- function(name, ...) {
    .Call(get(paste0("C_", name), envir = asNamespace("Zarvo")), ...)
  }
  shared <- call("nbinom_shared_columns", 5, list(double(), integer()))
  call("nbinom_shared_write", shared, 2, list(c(0.5, 0.25), 7:8))
  # Rows no worker wrote stay NA.
  expect_identical(call("nbinom_shared_read", shared),
                   list(c(NA, 0.5, 0.25, NA, NA), c(NA, 7L, 8L, NA, NA)))
  refused <- list(
    list(list(c(1, 2), 1:2), 5, "past the 5 shared rows"),
    list(list(1, 1L), 6, "`from` must be a row"),
    list(list(1, 1L), 1.5, "`from` must be a row"),
    list(list(1, 1), 1, "column 2 must be an integer vector"),
    list(list(c(1, 2), 1L), 1, "of the first one's length"),
    list(list(1), 1, "a list of the 2 shared columns"))
  for (case in refused) {
    expect_error(call("nbinom_shared_write", shared, case[[2]], case[[1]]),
                 case[[3]], fixed = TRUE)
  }
  # A refused write leaves the columns as they were.
  expect_identical(call("nbinom_shared_read", shared)[[1]],
                   c(NA, 0.5, 0.25, NA, NA))
  call("nbinom_shared_release", shared)
  expect_error(call("nbinom_shared_read", shared), "released")
})

test_that("BPPARAM must be NULL or a BiocParallel back end", {
  skip_if_not_installed("BiocParallel")
  expect_error(nbinom_exact_test(1, 2, 3, 9, 3, 9, BPPARAM = "multicore"),
               "`BPPARAM` must be NULL or a BiocParallel back end")
  expect_error(nbinom_exact_test(1, 2, 3, 9, 3, 9, BPPARAM = 2L),
               "`BPPARAM`")
})
