# exact_test() for count tables that need not fit in memory as one dense
# matrix: a sparse dgCMatrix, or any DelayedMatrix (an HDF5-backed one reads
# from its file). The route is the plain table's (filterByExpr, TMM,
# estimateDisp, the test, the table), but every pass over the counts reads
# one block of rows at a time, the blocks sized by DelayedArray's block size
# (DelayedArray::setAutoBlockSize()), so memory grows with the block, not
# the table (a dgCMatrix is read with Matrix alone: see blockwise_read.R).
# Each feature's numbers depend on its own row and on column
# totals, and the counts are whole numbers, whose sums are exact in any
# order: the results are those of the dense route, bit for bit.
#
# Only edgeR's dispersion fit pools the features in a way that cannot be cut
# into rows; without `dispersion`, the kept features are made dense for it
# (a note in the message says so).

exact_test.dgCMatrix <- function(x, group, pair = NULL, dispersion = NULL,
                                 size_factors = NULL,
                                 normalize = c("TMM", "none"), filter = TRUE,
                                 annotation = NULL,
                                 method = c("exact", "walk"), eps = 0,
                                 log.p = FALSE, mid.p = FALSE,
                                 rejection.region = c("smallp", "doubletail",
                                                      "deviance"),
                                 threads = 1L, BPPARAM = NULL,
                                 progress = NULL, BPREDO = NULL, ...) {
  check_dots_empty(...)
  if (missing(group)) {
    stop("`group` is missing: give the group of each column of `x`",
         call. = FALSE)
  }
  need_reader(x)
  options <- check_test_options(method, eps, log.p, mid.p, rejection.region,
                                threads, BPPARAM)
  normalize <- check_choice(normalize, c("TMM", "none"), "normalize")
  check_flag(filter, "filter")
  show <- check_progress(progress)
  redo <- check_bpredo(BPREDO, BPPARAM)
  if (!counts_type(x) %in% c("double", "integer", "logical")) {
    stop(sprintf("`x` must hold numeric counts, not %s", counts_type(x)),
         call. = FALSE)
  }
  feature_names <- unique_feature_names(rownames(x))
  sample_names <- colnames(x)
  groups <- choose_pair(group, pair, ncol(x))
  if (!is.null(size_factors)) {
    size_factors <- check_sample_size_factors(size_factors, ncol(x),
                                              colnames(x))
  }
  if (!is.null(dispersion)) {
    dispersion <- check_dispersion_front(dispersion, feature_names, nrow(x))
  }
  n_features <- nrow(x)
  # The storage the dense route would give edgeR's dispersion fit for the
  # same counts (integer stays integer, anything else is double), taken
  # before a table read whole is made dense in the storage that suits the
  # passes.
  fit_storage <- if (counts_type(x) == "integer") "integer" else "double"
  blocks <- row_blocks(x)
  if (length(blocks$start) == 1L &&
      !(!is.null(BPPARAM) && is_reference(x))) {
    # The whole table is one block: read it once for all the passes, which
    # is all the memory the block size allows anyway. (A file's reference
    # stays one where the jobs on BPPARAM's workers read from it.)
    x <- one_block(x)
  }
  scan <- scan_counts(x, blocks, groups, feature_names, sample_names, show)
  steps <- blockwise_workflow(x, blocks, scan, groups$group, size_factors,
                              dispersion, normalize, filter, show,
                              fit_storage)
  if (steps$automatic) announce_steps(steps$steps)
  status <- feature_status(steps$keep, scan$complete)
  # Of the scan, only each group's sums are wanted from here on.
  scan <- list(k_a = scan$k_a, k_b = scan$k_b)
  source <- if (is.null(dispersion)) {
    "tagwise (estimated by edgeR::estimateDisp)"
  } else {
    "given"
  }
  s <- rescale_size_factors(steps$size_factors)
  # One dispersion given stays one number through the tests (each block
  # takes its rows' share); the table's header has one per feature, made
  # once the tests are done.
  collect_before_blocks(blocks)
  tested <- blockwise_tests(x, blocks, steps, s, groups, options, show, redo)
  x <- NULL
  d <- steps$dispersion
  if (length(d) == 1L) d <- rep(d, n_features)
  # The table takes each group's summed counts per feature as the scan kept
  # them (integer vectors), so nothing of the counts is read again for it.
  k_a <- scan$k_a
  k_b <- scan$k_b
  scan <- NULL
  a <- groups$columns_a
  b <- groups$columns_b
  new_exact_test_results(
    k_a, k_b, s[a], s[b], tested$log_p, log_cpm = tested$log_cpm,
    comparison = groups$pair, log.p = options$log_p, status = status,
    annotation = annotation, row_names = feature_names,
    info = list(dispersion = d, dispersion_source = source,
                method = options$method, eps = options$eps,
                mid.p = options$mid_p, rejection.region = options$region,
                steps = steps$steps))
}

exact_test.DelayedMatrix <- exact_test.dgCMatrix

need_delayed_array <- function() {
  if (!requireNamespace("DelayedArray", quietly = TRUE)) {
    stop(paste0("on-disk counts (a DelayedMatrix) are read block by block ",
                "with DelayedArray, which is not installed; install it or ",
                "pass `as.matrix(x)`"), call. = FALSE)
  }
}

# Row blocks of `x` as first and last rows: whole rows, as many as
# DelayedArray's block size allows for x's type.
row_blocks <- function(x) {
  if (nrow(x) == 0L) return(list(start = integer(0), end = integer(0)))
  ends <- as.integer(cumsum(lines_per_block(x, 1L)))
  list(start = c(1L, ends[-length(ends)] + 1L), end = ends)
}

# Rows `rows` (a contiguous range) of `x` as a dense matrix without
# dimnames, in the type the table holds (integer counts are not copied to
# doubles), with values that are not whole numbers rounded as in the dense
# route (the scan has already warned about them).
read_rows <- function(x, rows) {
  block <- unrounded_rows(x, rows)
  if (first_bad_count(block) > 0) {
    storage.mode(block) <- "double"
    block <- round(block)
  }
  block
}

# The first pass: the counts' rules (negative, NaN and infinite values are
# errors that name the user's row and column; values that are not whole are
# rounded, with one warning), the rows without an NA, the column totals of
# those rows, the rows that are zero in every sample, and each group's sum
# per feature. A block whose counts are all valid, the usual case, is
# scanned in place once; only a block with a bad value is looked at cell by
# cell.
scan_counts <- function(x, blocks, groups, feature_names, sample_names,
                        show) {
  n <- nrow(x)
  complete <- logical(n)
  all_zero <- logical(n)
  # Integer, as the table keeps them: every pair's total is checked below to
  # fit one, so each group's does too.
  k_a <- k_b <- integer(n)
  totals <- numeric(ncol(x))
  rounded <- list(n = 0, change = 0, where = "")
  pair <- c(groups$columns_a, groups$columns_b)
  bar <- progress_start(show, length(blocks$start), "Reading counts")
  for (k in seq_along(blocks$start)) {
    rows <- blocks$start[k]:blocks$end[k]
    block <- unrounded_rows(x, rows)
    if (first_bad_count(block) > 0) {
      checked <- check_count_block(block, rows, feature_names, sample_names)
      block <- checked$block
      rounded$n <- rounded$n + checked$n
      if (checked$change > rounded$change) {
        rounded$change <- checked$change
        rounded$where <- checked$where
      }
    }
    ok <- stats::complete.cases(block)
    complete[rows] <- ok
    all_zero[rows] <- ok & rowSums(block) == 0
    every <- all(ok)
    totals <- totals + if (every) colSums(block) else
      colSums(block[ok, , drop = FALSE])
    # Each group's sums straight from the block's columns, without a copy
    # of them (NA where a count is).
    sum_a <- .Call(C_nbinom_group_sums, block, groups$columns_a)
    sum_b <- .Call(C_nbinom_group_sums, block, groups$columns_b)
    pair_total <- if (every) as.double(sum_a) + as.double(sum_b) else
      rowSums(block[, pair, drop = FALSE], na.rm = TRUE)
    too_big <- which(pair_total > .Machine$integer.max)
    if (length(too_big) > 0L) {
      i <- rows[too_big[1]]
      stop_large_total(i, feature_names[i], pair_total[too_big[1]])
    }
    k_a[rows] <- sum_a
    k_b[rows] <- sum_b
    block <- sum_a <- sum_b <- pair_total <- NULL
    release_block(as.double(length(rows)) * ncol(x))
    progress_tick(bar)
  }
  progress_done(bar)
  if (rounded$n > 0) {
    warning(sprintf(paste0("`x` holds %d count(s) that are not whole ",
                           "numbers (estimated counts?); they were rounded ",
                           "to the nearest whole number, the largest change ",
                           "being %s at %s"),
                    rounded$n, format(rounded$change, digits = 3),
                    rounded$where), call. = FALSE)
  }
  list(complete = complete, all_zero = all_zero, totals = totals,
       k_a = k_a, k_b = k_b)
}

# A block with a value that is not a whole count: an error where it is
# negative, NaN or infinite, else the block rounded and what changed.
check_count_block <- function(block, rows, feature_names, sample_names) {
  storage.mode(block) <- "double"
  missing <- is.na(block) & !is.nan(block)
  bad <- which(!missing & !(is.finite(block) & block >= 0))
  if (length(bad) > 0L) {
    stop(sprintf(paste0("`x` must hold counts, finite numbers at or above ",
                        "0, or NA; %s is %s"),
                 describe_cell(block, bad[1], rows, feature_names,
                               sample_names),
                 format_number(block[bad[1]])), call. = FALSE)
  }
  change <- abs(round(block) - block)
  changed <- which(change > 0)
  worst <- changed[which.max(change[changed])]
  list(block = round(block), n = length(changed), change = change[worst],
       where = describe_cell(block, worst, rows, feature_names,
                             sample_names))
}

# The whole table as one dense block without dimnames (the caller keeps the
# names), which the passes then read without copying it again.
one_block <- function(x) {
  if (is_sparse_table(x)) return(dense_of_sparse(x))
  unrounded_rows(x, seq_len(nrow(x)))
}

unrounded_rows <- function(x, rows) {
  block <- read_cells(x, rows = rows)
  if (is.logical(block)) storage.mode(block) <- "integer"
  block
}
