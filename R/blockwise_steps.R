# The edgeR workflow's steps on a table read in blocks: the same steps, in
# the same order and with the same numbers, as run_workflow() on a dense
# table. filterByExpr is a rule per row given the column totals, so it runs
# on each block of rows with the totals of the whole table; TMM compares
# whole columns, so it reads blocks of columns (see blockwise_tmm.R); the
# dispersion fit smooths over all features and gets them as one dense table.

blockwise_workflow <- function(x, blocks, scan, group, size_factors,
                               dispersion, normalize, filter, show,
                               fit_storage = "double") {
  need_edger_for(NULL, size_factors, dispersion, normalize, filter)
  automatic <- automatic_steps(filter, dispersion, size_factors, normalize)
  keep <- scan$complete
  totals <- scan$totals
  steps <- character(0)
  if (filter) {
    kept <- filter_blocks(x, blocks, scan, group, show)
    keep <- kept$keep
    totals <- kept$totals
    if (!any(keep)) stop_nothing_passes_filter(nrow(x))
    steps <- c(steps, sprintf("%s of %s features kept by edgeR::filterByExpr",
                              format_count(sum(keep)), format_count(nrow(x))))
  }
  if (is.null(size_factors)) {
    empty <- which(totals <= 0)
    if (length(empty) > 0L) stop_empty_library(empty[1], sum(keep))
    lib_size <- totals
    norm_factors <- rep(1, ncol(x))
    if (normalize == "TMM") {
      norm_factors <- tmm_by_columns(x, which(keep & !scan$all_zero),
                                     lib_size, show)
      steps <- c(paste0("TMM normalisation (edgeR::calcNormFactors' ",
                        "arithmetic, read in blocks of columns)"), steps)
    } else {
      steps <- c("library sizes the column totals (no normalisation)", steps)
    }
  } else {
    scale <- mean(totals)
    if (!(scale > 0)) scale <- 1  # no counts at all: any scale will do
    lib_size <- rescale_size_factors(size_factors, scale)
    norm_factors <- rep(1, ncol(x))
    steps <- c("the given size factors", steps)
  }
  # aveLogCPM's common dispersion: the estimated one, or the one given.
  common <- if (length(dispersion) == 1L) dispersion else NULL
  if (is.null(dispersion)) {
    fit <- dense_dispersions(x, keep, group, lib_size, norm_factors,
                             fit_storage)
    dispersion <- rep(NA_real_, nrow(x))
    dispersion[keep] <- fit$tagwise.dispersion
    common <- fit$common.dispersion
    steps <- c(steps, sprintf(paste0("tagwise dispersions by ",
                                     "edgeR::estimateDisp (the %s kept ",
                                     "features made dense for it)"),
                              format_count(sum(keep))))
  }
  list(keep = keep, size_factors = lib_size * norm_factors,
       dispersion = dispersion,
       common_dispersion = common, steps = steps, automatic = automatic)
}

# filterByExpr on each block of complete rows, with the library sizes of all
# complete rows (its default on the dense table), and the column totals of
# the rows it keeps. Its rule, with its defaults, is per row: enough samples
# at or above a counts-per-million cutoff, and enough counts in all. Both are
# checked by the engine on the block as it was read: the cutoff becomes a
# whole count per column (filter_thresholds()), so the block's counts per
# million as doubles and the matrix of comparisons, each as large as the
# block or twice it, are never made.
filter_blocks <- function(x, blocks, scan, group, show) {
  keep <- logical(nrow(x))
  totals <- numeric(ncol(x))
  # Made where a block first has a complete row: with none at all, the
  # library sizes are all 0 and nothing passes, as on the dense table.
  rule <- NULL
  bar <- progress_start(show, length(blocks$start), "Filtering features")
  for (k in seq_along(blocks$start)) {
    rows <- blocks$start[k]:blocks$end[k]
    use <- scan$complete[rows]
    if (any(use)) {
      if (is.null(rule)) rule <- filter_rule(group, scan$totals)
      block <- read_rows(x, rows)
      kept <- .Call(C_nbinom_filter_rows, block, use, rule$thresholds,
                    rule$min_samples, rule$min_total)
      block <- NULL
      keep[rows] <- kept$keep
      totals <- totals + kept$totals
      kept <- NULL
    }
    release_block(as.double(length(rows)) * ncol(x))
    progress_tick(bar)
  }
  progress_done(bar)
  list(keep = keep, totals = totals)
}

# filterByExpr's defaults, as its code reads in edgeR 3.40 (the tests hold
# the rule to filterByExpr itself, so another edgeR that changed them would
# show): 10 counts at the median library size, in as many samples as the
# smallest group (past 10 samples, 10 plus 70% of the rest), and 15 counts
# in all, each less a tolerance of 1e-14.
filter_min_count <- 10
filter_min_total_count <- 15
filter_large_n <- 10
filter_min_prop <- 0.7
filter_tolerance <- 1e-14

filter_rule <- function(group, lib_size) {
  n <- tabulate(as.factor(group))
  min_samples <- min(n[n > 0L])
  if (min_samples > filter_large_n) {
    min_samples <- filter_large_n +
      (min_samples - filter_large_n) * filter_min_prop
  }
  cutoff <- filter_min_count / stats::median(lib_size) * 1e6
  list(thresholds = filter_thresholds(cutoff, lib_size),
       min_samples = as.double(min_samples - filter_tolerance),
       min_total = filter_min_total_count - filter_tolerance)
}

# Per column, the smallest whole count whose counts per million, as
# edgeR::cpm computes them with that column's library size, reach `cutoff`.
# Counts per million grow with the count in floating point too (each
# operation rounds a larger exact value to a value no smaller), so a whole
# count reaches the cutoff exactly where it is at or above this threshold.
# The candidates' counts per million come from edgeR::cpm itself, so its
# rounding decides, not a formula of ours; cpm's own error on library sizes
# that are not positive is the dense route's.
filter_thresholds <- function(cutoff, lib_size) {
  guess <- floor(cutoff * lib_size / 1e6)
  offsets <- -2:3
  candidates <- outer(offsets, guess, `+`)
  candidates[candidates < 0] <- 0
  above <- edgeR::cpm(candidates, lib.size = lib_size) >= cutoff
  vapply(seq_along(lib_size), function(j) {
    first <- match(TRUE, above[, j])
    # The guess is within one of the threshold unless the library size is
    # so large that a count's counts per million lose whole units; search
    # from where it stands then.
    if (!is.na(first) && (first > 1L || candidates[1L, j] == 0)) {
      return(candidates[first, j])
    }
    search_threshold(cutoff, lib_size[j], candidates[1L, j])
  }, numeric(1))
}

# The threshold by bisection between a count below it and one above (the
# cutoff's count per library size doubled until it is reached).
search_threshold <- function(cutoff, lib_size, start) {
  reaches <- function(count) {
    edgeR::cpm(matrix(count), lib.size = lib_size) >= cutoff
  }
  low <- 0
  high <- max(1, start)
  while (!reaches(high)) {
    if (high > 2^60) {
      stop("no whole count reaches filterByExpr's cutoff of ", cutoff,
           " counts per million", call. = FALSE)
    }
    low <- high
    high <- high * 2
  }
  while (high - low > 1) {
    middle <- floor((low + high) / 2)
    if (reaches(middle)) high <- middle else low <- middle
  }
  if (reaches(low)) low else high
}

# estimateDisp pools every feature (a common value, a trend along the
# abundance, and each feature's likelihood shrunk towards the trend), so it
# is given the kept features as one dense table, in `storage`: the dense
# route's for the same counts, so that the fit, nearly all of a call's time
# where it runs, is the same work on both routes (given the same values as
# integers on one route and doubles on the other, it had been other work).
dense_dispersions <- function(x, keep, group, lib_size, norm_factors,
                              storage = "double") {
  kept <- if (any(keep)) {
    read_kept_rows(x, which(keep))
  } else {
    matrix(0, 0L, ncol(x))
  }
  if (storage.mode(kept) != storage) storage.mode(kept) <- storage
  if (first_bad_count(kept) > 0) kept <- round(kept)
  y <- edgeR::DGEList(kept, group = group, lib.size = lib_size,
                      norm.factors = norm_factors)
  quiet_estimate_disp(y)
}

# What the dense and the blockwise workflows share: whether edgeR chose a
# step for the user (said in a message only then), and the two errors that
# end the steps.
automatic_steps <- function(filter, dispersion, size_factors, normalize) {
  filter || is.null(dispersion) ||
    (is.null(size_factors) && normalize == "TMM")
}

stop_nothing_passes_filter <- function(n_features) {
  stop(sprintf(paste0("no feature of the %d passes edgeR::filterByExpr ",
                      "(too few counts in the smallest group); pass ",
                      "`filter = FALSE` to test them all"),
               n_features), call. = FALSE)
}

stop_empty_library <- function(column, n_tested) {
  stop(sprintf(paste0("column %d of `x` has no counts in the %d ",
                      "feature(s) tested, so its library size is 0; ",
                      "drop it or give `size_factors`"),
               column, n_tested), call. = FALSE)
}

# The rows `rows` of `x` as one dense matrix without dimnames, made once:
# integer counts stay integers, and a dgCMatrix, whose values are doubles,
# is made dense as doubles from its kept rows only (the storage the fit
# takes from it, made at once rather than as integers first).
read_kept_rows <- function(x, rows) {
  part <- x[rows, , drop = FALSE]
  kept <- if (is_sparse_table(part)) {
    dense_of_sparse(part, integer = FALSE)
  } else {
    as.matrix(part)
  }
  part <- NULL
  if (!is.null(dimnames(kept))) dimnames(kept) <- NULL
  if (is.logical(kept)) storage.mode(kept) <- "integer"
  kept
}
