# TMM normalisation factors read in blocks of whole columns. Each sample's
# factor compares its column with a reference column over the same rows, so
# two passes over the columns suffice: one for the upper quartiles that pick
# the reference, one for the factors. The arithmetic is edgeR's
# calcNormFactors (method "TMM", its default trims), step for step and in
# the same order, so the factors are the same doubles as its result on the
# dense table; a test holds the two together.

tmm_logratio_trim <- 0.3
tmm_sum_trim <- 0.05
tmm_a_cutoff <- -1e10

# `rows` are the features that enter TMM: the kept ones without the rows
# that are zero in every sample, which calcNormFactors drops first.
tmm_by_columns <- function(x, rows, lib_size, show) {
  n_samples <- ncol(x)
  if (length(rows) == 0L || n_samples == 1L) return(rep(1, n_samples))
  sub <- x[rows, , drop = FALSE]
  ends <- as.integer(cumsum(lines_per_block(sub, 2L)))
  blocks <- Map(seq.int, c(1L, ends[-length(ends)] + 1L), ends)
  bar <- progress_start(show, 2L * length(blocks), "TMM normalisation")
  upper <- numeric(n_samples)
  root_sums <- numeric(n_samples)
  for_column_blocks(sub, blocks, bar, function(block, columns) {
    # Both numbers per column from the block as it was read: no column is
    # copied to doubles in R, so nothing but the block waits for R's
    # collector (the engine sorts a scratch copy of one column at a time).
    if (first_bad_count(block) > 0) block <- round(block)
    summaries <- .Call(C_nbinom_column_summaries, block)
    upper[columns] <<- summaries[1L, ]
    root_sums[columns] <<- summaries[2L, ]
  })
  upper <- upper / lib_size
  ref <- if (stats::median(upper) < 1e-20) {
    which.max(root_sums)
  } else {
    which.min(abs(upper - mean(upper)))
  }
  reference <- tmm_reference(read_column(sub, ref), lib_size[ref])
  f <- numeric(n_samples)
  for_column_blocks(sub, blocks, bar, function(block, columns) {
    for (j in seq_along(columns)) {
      f[columns[j]] <<- tmm_factor(column_of(block, j), reference,
                                   lib_size[columns[j]])
      # Each factor makes a dozen vectors as long as the column.
      release_block(12 * as.double(nrow(block)))
    }
  })
  progress_done(bar)
  f / exp(mean(log(f)))
}

for_column_blocks <- function(x, blocks, bar, fun) {
  for (columns in blocks) {
    fun(read_cells(x, columns = columns), columns)
    release_block(as.double(nrow(x)) * length(columns))
    progress_tick(bar)
  }
}

read_column <- function(x, j) column_of(read_cells(x, columns = j), 1L)

# Column j of a block, as doubles, rounded where a count is not whole (the
# first pass has warned about it). A block is converted a column at a time:
# an integer block made doubles at once would be twice its size.
column_of <- function(block, j) {
  column <- as.double(block[, j])
  if (first_bad_count(column) > 0) column <- round(column)
  column
}

# The reference sample's terms of every factor, made once: the same doubles
# as each factor's own would be, three vectors fewer per sample.
tmm_reference <- function(ref, lib_ref) {
  scaled <- ref / lib_ref
  list(scaled = scaled, log = log2(scaled),
       variance = (lib_ref - ref) / lib_ref / ref)
}

# One sample's factor against the reference: the weighted mean of the log
# ratios left after trimming 30% of them and 5% of the abundances from each
# end, as edgeR's TMM.
tmm_factor <- function(obs, reference, lib_obs) {
  scaled <- obs / lib_obs
  log_r <- log2(scaled / reference$scaled)
  abs_e <- (log2(scaled) + reference$log) / 2
  scaled <- NULL
  v <- (lib_obs - obs) / lib_obs / obs + reference$variance
  finite <- is.finite(log_r) & is.finite(abs_e) & (abs_e > tmm_a_cutoff)
  log_r <- log_r[finite]
  abs_e <- abs_e[finite]
  v <- v[finite]
  if (length(log_r) == 0L || max(abs(log_r)) < 1e-06) return(1)
  n <- length(log_r)
  lo_l <- floor(n * tmm_logratio_trim) + 1
  hi_l <- n + 1 - lo_l
  lo_s <- floor(n * tmm_sum_trim) + 1
  hi_s <- n + 1 - lo_s
  rank_r <- rank(log_r)
  rank_e <- rank(abs_e)
  keep <- (rank_r >= lo_l & rank_r <= hi_l) & (rank_e >= lo_s & rank_e <= hi_s)
  f <- sum(log_r[keep] / v[keep], na.rm = TRUE) /
    sum(1 / v[keep], na.rm = TRUE)
  if (is.na(f)) f <- 0
  2^f
}
