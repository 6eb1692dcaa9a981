# Sparse and on-disk counts: the same table as the dense route, read in
# blocks (a block size small enough here for many blocks of rows and of
# columns), and the rules of the counts named at the user's own row.

simulated_counts <- function(n = 400, seed = 11) {
  set.seed(seed)
  group <- rep(c("ctrl", "trt"), c(3, 4))
  mu <- rgamma(n, shape = 0.6, rate = 0.01)
  fc <- ifelse(seq_len(n) %% 9 == 0, 4, 1)
  depth <- c(1, 0.6, 1.4, 0.8, 1.2, 2, 0.7)
  x <- vapply(seq_along(group), function(j) {
    rnbinom(n, mu = mu * depth[j] * ifelse(group[j] == "trt", fc, 1),
            size = 5)
  }, numeric(n))
  x[7, ] <- 0
  x[12, 3] <- NA
  dimnames(x) <- list(paste0("gene", seq_len(n)), paste0("s", seq_along(group)))
  list(x = x, group = group)
}

# Everything of the table but the line of steps, which says how each route
# read the counts.
without_steps <- function(res) {
  info <- attr(res, "test")
  info$steps <- NULL
  attr(res, "test") <- info
  res
}

with_block_size <- function(bytes, code) {
  old <- DelayedArray::getAutoBlockSize()
  suppressMessages(DelayedArray::setAutoBlockSize(bytes))
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)))
  code
}

test_that("dense, sparse and HDF5-backed counts give the same table", {
  skip_if_not_installed("edgeR")
  skip_if_not_installed("DelayedArray")
  skip_if_not_installed("Matrix")
  skip_if_not_installed("HDF5Array")
  sim <- simulated_counts()
  sparse <- Matrix::Matrix(sim$x, sparse = TRUE)
  on_disk <- HDF5Array::writeHDF5Array(sim$x, tempfile(fileext = ".h5"),
                                       name = "counts",
                                       with.dimnames = TRUE)
  cases <- list(
    estimated = list(),
    given = list(dispersion = 0.08, normalize = "none", filter = FALSE),
    factors = list(size_factors = c(1, 0.7, 1.3, 0.9, 1.1, 2, 0.8),
                   dispersion = 0.1, log.p = TRUE)
  )
  for (name in names(cases)) {
    args <- c(list(group = sim$group), cases[[name]])
    dense <- suppressMessages(do.call(exact_test, c(list(sim$x), args)))
    expect_gt(sum(!is.na(dense$PValue)), 50)
    # 7 double columns: 2 rows per block of rows, 2 columns per block of
    # columns.
    with_block_size(8 * 7 * 2, {
      from_sparse <- suppressMessages(do.call(exact_test,
                                              c(list(sparse), args)))
      from_disk <- suppressMessages(do.call(exact_test, c(list(on_disk), args)))
    })
    expect_identical(without_steps(from_sparse), without_steps(dense),
                     label = paste("sparse,", name))
    expect_identical(without_steps(from_disk), without_steps(dense),
                     label = paste("HDF5,", name))
  }
  # At the default block size the whole table is one block, read once: made
  # dense as integers where the stored values allow (no NA), as doubles
  # where one is NA. Without an NA, the kept rows made dense for the
  # dispersion fit are integers too (here in blocks of 100 rows).
  whole <- sim$x[-12, ]
  storage.mode(whole) <- "integer"
  for (counts in list(sim$x, whole)) {
    expect_identical(
      without_steps(suppressMessages(exact_test(
        Matrix::Matrix(counts, sparse = TRUE), sim$group))),
      without_steps(suppressMessages(exact_test(counts, sim$group))))
  }
  expect_identical(
    with_block_size(8 * 7 * 100, without_steps(suppressMessages(exact_test(
      Matrix::Matrix(whole, sparse = TRUE), sim$group)))),
    without_steps(suppressMessages(exact_test(whole, sim$group))))
  # Without names, the features are known by their count alone; one
  # dispersion given is one per feature in the table's header all the same.
  unnamed <- unname(whole)
  expect_identical(
    with_block_size(8 * 7 * 30, suppressMessages(exact_test(
      Matrix::Matrix(unnamed, sparse = TRUE), sim$group, dispersion = 0.1,
      filter = FALSE, normalize = "none"))),
    suppressMessages(exact_test(unnamed, sim$group, dispersion = 0.1,
                                filter = FALSE, normalize = "none")))
  # TMM over all features, in blocks of two columns, is edgeR's, which
  # drops the rows that are zero everywhere first.
  complete <- sim$x[-12, ]
  lib <- colSums(complete)
  expect_identical(
    with_block_size(8 * 7 * 2,
                    tmm_by_columns(Matrix::Matrix(complete, sparse = TRUE),
                                   which(rowSums(complete) > 0), lib, FALSE)),
    unname(edgeR::calcNormFactors(complete, lib.size = lib)))
})

test_that("estimateDisp is given the dense route's kept rows, storage too", {
  skip_if_not_installed("edgeR")
  skip_if_not_installed("DelayedArray")
  skip_if_not_installed("Matrix")
  skip_if_not_installed("HDF5Array")
  # What edgeR's fit is handed on each route: the same values in another
  # storage are other work for it (integer counts take other paths in its
  # code), which made the sparse route's time differ from the dense one's.
  seen <- new.env()
  suppressMessages(trace(
    edgeR::estimateDisp, where = asNamespace("edgeR"), print = FALSE,
    tracer = bquote(if (is.list(y)) assign("counts", unname(y$counts),
                                           envir = .(seen)))))
  on.exit(suppressMessages(untrace(edgeR::estimateDisp,
                                   where = asNamespace("edgeR"))))
  counts_handed <- function(x, group) {
    seen$counts <- NULL
    suppressMessages(exact_test(x, group))
    expect_false(is.null(seen$counts))
    seen$counts
  }
  sim <- simulated_counts()
  integers <- sim$x[-12, ]
  storage.mode(integers) <- "integer"
  on_disk <- HDF5Array::writeHDF5Array(integers, tempfile(fileext = ".h5"),
                                       name = "counts")
  # A dgCMatrix holds doubles, as its dense copy does, with an NA or
  # without (a table read whole without one is made dense as integers for
  # the passes); an integer file reads as integers, on both routes. Read
  # whole and in blocks of 50 rows.
  for (bytes in c(1e8, 8 * 7 * 50)) {
    for (counts in list(sim$x, integers)) {
      sparse <- Matrix::Matrix(counts, sparse = TRUE)
      from_sparse <- with_block_size(bytes, counts_handed(sparse, sim$group))
      expect_identical(from_sparse,
                       counts_handed(as.matrix(sparse), sim$group),
                       label = paste("sparse at", bytes, "bytes"))
      expect_type(from_sparse, "double")
    }
    from_disk <- with_block_size(bytes, counts_handed(on_disk, sim$group))
    expect_identical(from_disk, counts_handed(as.matrix(on_disk), sim$group),
                     label = paste("HDF5 at", bytes, "bytes"))
    expect_type(from_disk, "integer")
  }
})

test_that("sparse counts are checked where the user's table has them", {
  skip_if_not_installed("DelayedArray")
  skip_if_not_installed("Matrix")
  sim <- simulated_counts(n = 60)
  bad <- Matrix::Matrix(sim$x, sparse = TRUE)
  bad[45, 6] <- -2
  with_block_size(8 * 7 * 4, {
    expect_error(exact_test(bad, sim$group, dispersion = 0.1),
                 "row 45 \\(\"gene45\"\\), column 6 \\(\"s6\"\\) is -2")
    estimated <- Matrix::Matrix(sim$x, sparse = TRUE)
    estimated[33, 2] <- 4.4
    expect_warning(res <- suppressMessages(
      exact_test(estimated, sim$group, dispersion = 0.1, filter = FALSE)),
      "1 count\\(s\\) that are not whole.*row 33 \\(\"gene33\"\\), column 2")
  })
  rounded <- sim$x
  rounded[33, 2] <- 4
  expect_identical(
    without_steps(res),
    without_steps(suppressMessages(exact_test(rounded, sim$group,
                                              dispersion = 0.1,
                                              filter = FALSE))))
  expect_error(exact_test(bad, sim$group, progress = NA),
               "`progress` must be NULL")
})

test_that("a dgCMatrix is cut into DelayedArray's blocks without it", {
  skip_if_not_installed("DelayedArray")
  skip_if_not_installed("Matrix")
  sim <- simulated_counts(n = 50)
  sparse <- Matrix::Matrix(sim$x, sparse = TRUE)
  # Sizes giving one row, a few rows with a shorter last block, a block
  # smaller than one line, and the whole table.
  for (bytes in c(8 * 7, 8 * 7 * 3, 20, 1e8)) {
    with_block_size(bytes, {
      expect_identical(
        lines_per_block(sparse, 1L),
        DelayedArray::dims(DelayedArray::rowAutoGrid(sparse))[, 1L],
        label = paste("rows at", bytes, "bytes"))
      expect_identical(
        lines_per_block(sparse, 2L),
        DelayedArray::dims(DelayedArray::colAutoGrid(sparse))[, 2L],
        label = paste("columns at", bytes, "bytes"))
    })
  }
  # In a fresh session, with the block size as an option, the sparse route
  # reads in blocks and never loads DelayedArray (seconds to load).
  skip_if_not_installed("edgeR")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "options(DelayedArray.auto.block.size = 8 * 7 * 3)",
    "set.seed(3)",
    "x <- Matrix::Matrix(matrix(rpois(700, 20), 100, 7), sparse = TRUE)",
    "res <- Zarvo::exact_test(x, rep(1:2, c(3, 4)), dispersion = 0.1)",
    "cat(length(Zarvo:::row_blocks(x)$start), sum(!is.na(res$PValue)),",
    "    isNamespaceLoaded('DelayedArray'), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                 stderr = FALSE)
  expect_identical(trimws(out[length(out)]), "34 100 FALSE")
})

test_that("the filter and TMM read in blocks are edgeR's at their edges", {
  skip_if_not_installed("edgeR")
  skip_if_not_installed("DelayedArray")
  skip_if_not_installed("Matrix")
  # Groups of 12 and 14: past filterByExpr's 10 samples, a row needs
  # 10 + 0.7 * 2 = 11.4 samples at its cutoff, so 11 fail and 12 pass. The
  # cutoff (10 counts at the median library size) falls on a whole count in
  # the median's columns and between two in the others; each row sits at or
  # one below its columns' thresholds in 11 or 12 samples.
  group <- rep(c("a", "b"), c(12, 14))
  m <- length(group)
  lib <- c(2e6, 1e6, 2e6, 1.5e6, 2e6, 3e6, 2e6, 1e6 + 1, 2e6, 2.5e6 - 3, 2e6,
           1e6 - 7, 2e6, 4e6, 2e6, 5e6, 2e6, 3.3e6, 2e6, 1.1e6, 2e6, 7e6, 2e6,
           9e5, 2e6, 2e6)
  cutoff <- 10 / stats::median(lib) * 1e6
  thresholds <- filter_thresholds(cutoff, lib)
  cpm_of <- function(count, j) edgeR::cpm(matrix(count), lib.size = lib[j])
  for (j in seq_len(m)) {
    expect_true(cpm_of(thresholds[j], j) >= cutoff)
    expect_true(thresholds[j] == 0 || cpm_of(thresholds[j] - 1, j) < cutoff)
  }
  rows <- list()
  for (n_at in c(11, 12)) for (below in c(0, 1)) {
    row <- rep(0, m)
    row[seq_len(n_at)] <- thresholds[seq_len(n_at)] - below
    rows[[length(rows) + 1L]] <- row
  }
  x <- do.call(rbind, rows)
  # Library sizes as given, not the table's column totals: the rule uses
  # what it is handed.
  scan <- list(complete = rep(TRUE, nrow(x)), totals = lib)
  blocks <- list(start = c(1L, 3L), end = c(2L, 4L))
  for (counts in list(x, Matrix::Matrix(x, sparse = TRUE))) {
    with_block_size(8 * m * 2, {
      kept <- filter_blocks(counts, blocks, scan, group, FALSE)
    })
    expected <- edgeR::filterByExpr(x, group = group, lib.size = lib)
    expect_identical(kept$keep, unname(expected))
    expect_true(any(kept$keep) && !all(kept$keep))
    expect_identical(kept$totals, colSums(x[expected, , drop = FALSE]))
  }

  # TMM where ranks tie (small counts), a sample equal to the reference
  # (every log ratio 0: its factor is 1 before scaling) and zeros that make
  # ratios infinite, against calcNormFactors on the dense table.
  set.seed(5)
  small <- matrix(rpois(300 * 6, 2), 300, 6)
  small[, 4] <- small[, 3]
  small[1:40, 2] <- 0
  storage.mode(small) <- "integer"
  small <- small[rowSums(small) > 0, ]
  lib <- colSums(small)
  for (counts in list(small, Matrix::Matrix(small, sparse = TRUE))) {
    expect_identical(
      with_block_size(4 * nrow(small) * 2,
                      tmm_by_columns(counts, seq_len(nrow(small)), lib,
                                     FALSE)),
      unname(edgeR::calcNormFactors(small, lib.size = lib)))
  }
})
