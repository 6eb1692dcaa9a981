# TMM normalisation factors read in blocks of whole columns. Each sample's
# factor compares its column with a reference column over the same rows, so
# two passes over the columns suffice: one for the upper quartiles that pick
# the reference, one for the factors. The arithmetic is edgeR's
# calcNormFactors (method "TMM", its default trims), step for step and in
# the same order, so the factors are the same doubles as its result on the
# dense table; a test holds the two together. The per-column work (the
# quartiles and the factors, with their trims) is the engine's, on each
# block as it was read (src/engine/column_quartiles.h, tmm_factor.h).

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
    # Each factor (the weighted mean of the log ratios left after trimming
    # 30% of them and 5% of the abundances from each end) by the engine, in
    # R's arithmetic: in R it made a dozen vectors per sample, which waited
    # for the collector beside the block.
    if (first_bad_count(block) > 0) block <- round(block)
    f[columns] <<- 2^.Call(C_nbinom_tmm_log_factors, block,
                           as.double(lib_size[columns]), reference$scaled,
                           reference$log, reference$variance)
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
