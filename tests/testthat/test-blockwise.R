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
