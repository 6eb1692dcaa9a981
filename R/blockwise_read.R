# Reading a table that is not a plain matrix, a piece at a time. A dgCMatrix
# is read with Matrix alone: DelayedArray and the packages under it take
# seconds to load, which a sparse table in memory does not need, and its
# blocks are cut by DelayedArray's block-size option all the same, so both
# kinds of table honour DelayedArray::setAutoBlockSize(). Any other table
# (a DelayedMatrix) is read through DelayedArray.

is_sparse_table <- function(x) inherits(x, "dgCMatrix")

need_reader <- function(x) {
  if (is_sparse_table(x)) {
    if (!requireNamespace("Matrix", quietly = TRUE)) {
      stop("a dgCMatrix `x` is read with Matrix, which is not installed",
           call. = FALSE)
    }
  } else {
    need_delayed_array()
  }
  invisible(NULL)
}

# A matrix or a dgCMatrix, whose blocks are cut here.
in_memory <- function(x) is.matrix(x) || is_sparse_table(x)

counts_type <- function(x) {
  if (is.matrix(x)) return(typeof(x))
  if (is_sparse_table(x)) typeof(x@x) else DelayedArray::type(x)
}

# DelayedArray's block size in bytes (its option, which
# setAutoBlockSize() sets; 100 MB where it is not set).
auto_block_size <- function() {
  if (isNamespaceLoaded("DelayedArray")) {
    return(DelayedArray::getAutoBlockSize())
  }
  size <- getOption("DelayedArray.auto.block.size", 1e8)
  if (!is.numeric(size) || length(size) != 1L || is.na(size) || size < 1) {
    stop("option DelayedArray.auto.block.size must be a number >= 1",
         call. = FALSE)
  }
  size
}

# How many whole rows (or columns, `along = 2`) of `x` make one block, as
# DelayedArray's rowAutoGrid() and colAutoGrid() cut them.
lines_per_block <- function(x, along = 1L) {
  if (!in_memory(x)) {
    grid <- if (along == 1L) DelayedArray::rowAutoGrid(x) else
      DelayedArray::colAutoGrid(x)
    return(DelayedArray::dims(grid)[, along])
  }
  d <- dim(x)
  size <- c(double = 8, integer = 4, logical = 4)[[counts_type(x)]]
  n <- (auto_block_size() %/% size) %/% d[3L - along]
  n <- as.integer(max(1, min(d[along], n)))
  spans <- rep(n, d[along] %/% n)
  if (d[along] %% n > 0) spans <- c(spans, d[along] %% n)
  spans
}

# Cells of `x`, either contiguous `rows` with all columns or all rows with
# `columns`, as a dense matrix without dimnames.
read_cells <- function(x, rows = NULL, columns = NULL) {
  # A table already read whole (one_block()) is its own only block: handed
  # on as it is, not copied for each pass.
  # (`rows` is a contiguous range, so its length says it is all of them.)
  if (is.matrix(x) && is.null(dimnames(x)) && is.null(columns) &&
      length(rows) == nrow(x)) {
    return(x)
  }
  block <- if (in_memory(x)) {
    part <- if (is.null(rows)) x[, columns, drop = FALSE] else
      x[rows, , drop = FALSE]
    as.matrix(part)
  } else {
    DelayedArray::extract_array(x, list(rows, columns))
  }
  # Setting dimnames on a block that has none would copy it all the same.
  if (!is.null(dimnames(block))) dimnames(block) <- NULL
  block
}

# Between two blocks, the one just read and its temporaries are garbage
# (the caller drops its own reference to the block first); R would collect
# them only once its heap's trigger is reached, and that trigger grows with
# the heap, so the garbage of several blocks (over a hundred megabytes at
# 10 MB blocks) could pile up before it. A collection of the youngest
# objects, where the block's are, returns them at once. It costs a few
# milliseconds, or more where R's collector chooses to look at older
# objects too, so it is asked for only where the garbage, `n_cells` values
# of up to 8 bytes, is a fair share (a quarter) of a block and at least a
# megabyte: a small table read whole never pays for it, and neither do tiny
# blocks, whose garbage R's own collector keeps up with (at blocks of a few
# hundred bytes the collections had been nine tenths of the time).
min_released_bytes <- 2^20

release_block <- function(n_cells) {
  bytes <- as.double(n_cells) * 8
  if (bytes >= auto_block_size() / 4 && bytes >= min_released_bytes) {
    invisible(gc(full = FALSE))
  }
  invisible(NULL)
}

# Before a pass that reads the blocks again, a full collection: what the
# passes before it left (their blocks' last temporaries, which had grown
# old, and the per-feature vectors made between passes) is returned then,
# so the new pass's blocks are made in the space it frees rather than beside
# it. The process's memory does not shrink back once grown, so garbage that
# waits into a pass raises the call's peak for good (at 2.5 MB blocks of
# 200,000 x 100 counts, a third of the peak). A full collection costs a
# tenth of a second or more in a session with edgeR loaded, so it is made
# only where the table is read in several blocks: a table read whole, one
# block, has no blocks to make room for.
collect_before_blocks <- function(blocks) {
  if (length(blocks$start) > 1L) invisible(gc(full = TRUE))
  invisible(NULL)
}

# A dgCMatrix as a dense matrix of integers where `integer` is TRUE and its
# stored values are whole counts that fit one (half the size of Matrix's
# dense copy, which is always doubles), else of doubles. The stored values go
# to their places directly; no other dense matrix is made on the way.
dense_of_sparse <- function(x, integer = TRUE) {
  values <- x@x
  whole <- integer && (length(values) == 0L ||
    (first_bad_count(values) == 0 && !anyNA(values) &&
       max(values) <= .Machine$integer.max))
  n <- nrow(x)
  dense <- matrix(if (whole) 0L else 0, n, ncol(x))
  if (length(values) > 0L) {
    column <- rep.int(seq_len(ncol(x)) - 1, diff(x@p))
    dense[x@i + 1 + column * n] <- if (whole) as.integer(values) else values
  }
  dense
}
