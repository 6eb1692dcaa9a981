# Pseudobulk: a cell-level count table summed over the cells of each sample
# within each cluster (cell type), so that each cluster becomes a small bulk
# table of samples, tested between two conditions with the one-call route.
# The samples, not the cells, are the replicates: the test then sees the
# variation between samples that cell-level tests leave out.

# Sums of the cells of each sample within each cluster, with the number of
# cells behind each sum. `x` is a cell-level table (features x cells): a
# SingleCellExperiment or other SummarizedExperiment, whose `sample`,
# `cluster` and `condition` name columns of its colData, or a matrix,
# dgCMatrix or DelayedMatrix beside one label per cell.
pseudobulk <- function(x, sample, cluster = NULL, condition = NULL,
                       assay = "counts", min_cells = 10) {
  cells <- cell_table(x, sample, cluster, condition, assay)
  check_whole_from_1(min_cells, "min_cells")
  aggregate_cells(cells, min_cells)
}

exact_test_pseudobulk <- function(x, sample, cluster, condition, pair = NULL,
                                  assay = "counts", min_cells = 10,
                                  min_samples = 2, progress = NULL, ...) {
  if (missing(condition)) {
    stop(paste0("`condition` is missing: give the condition of each cell ",
                "(or the colData column that holds it)"), call. = FALSE)
  }
  show <- check_progress(progress)
  check_whole_from_1(min_samples, "min_samples")
  bulk <- pseudobulk(x, sample, cluster, condition, assay, min_cells)
  announce_dropped(bulk, min_cells)
  clusters <- levels(bulk$samples$cluster)
  conditions <- levels(bulk$samples$condition)
  pair <- check_pair(if (is.null(pair)) conditions else pair, conditions)
  results <- list()
  skipped <- character(0)
  bar <- progress_start(show, length(clusters), "Testing clusters")
  for (cl in clusters) {
    columns <- which(bulk$samples$cluster == cl)
    condition_of <- droplevels(bulk$samples$condition[columns])
    n_each <- vapply(pair, function(p) sum(condition_of == p),
                     numeric(1))
    if (any(n_each < min_samples)) {
      skipped[cl] <- sprintf("%d and %d samples", n_each[1], n_each[2])
      progress_tick(bar)
      next
    }
    counts <- bulk$counts[, columns, drop = FALSE]
    results[[cl]] <- with_cluster_messages(cl, exact_test(
      counts, group = as.character(bulk$samples$condition[columns]),
      pair = pair, ...))
    progress_tick(bar)
  }
  progress_done(bar)
  if (length(skipped) > 0L) {
    message(sprintf(paste0("exact_test_pseudobulk: %d cluster(s) not tested, ",
                           "having fewer than %d samples in a condition: %s"),
                    length(skipped), min_samples,
                    paste(sprintf("%s (%s)", names(skipped), skipped),
                          collapse = ", ")))
  }
  if (length(results) == 0L) {
    stop(sprintf(paste0("no cluster has %d or more samples with at least %d ",
                        "cells in each condition; lower `min_cells` or ",
                        "`min_samples`"), min_samples, min_cells),
         call. = FALSE)
  }
  new_pseudobulk_results(results, bulk, skipped, min_cells)
}

# The per-cluster route's messages, each prefixed with its cluster.
with_cluster_messages <- function(cluster, code) {
  withCallingHandlers(code, message = function(m) {
    message(sprintf("cluster %s: %s", cluster,
                    sub("^exact_test: ", "", conditionMessage(m))),
            appendLF = FALSE)
    invokeRestart("muffleMessage")
  })
}

announce_dropped <- function(bulk, min_cells) {
  dropped <- bulk$dropped
  if (nrow(dropped) == 0L) return(invisible(NULL))
  shown <- utils::head(sprintf("%s in %s (%d)", dropped$sample,
                               dropped$cluster, dropped$n_cells), 5L)
  message(sprintf(paste0("exact_test_pseudobulk: %d of %d pseudobulk ",
                         "samples have fewer than %d cells and were left ",
                         "out: %s%s"),
                  nrow(dropped), nrow(dropped) + nrow(bulk$samples),
                  min_cells, paste(shown, collapse = ", "),
                  if (nrow(dropped) > 5L) ", ..." else ""))
}

check_whole_from_1 <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      value < 1 || value != trunc(value)) {
    stop(sprintf("`%s` must be a single whole number from 1", name),
         call. = FALSE)
  }
}

# The counts and the labels of each cell, checked.
cell_table <- function(x, sample, cluster, condition, assay) {
  if (methods::is(x, "SummarizedExperiment")) {
    counts <- summarized_assay(x, assay)
    col_data <- SummarizedExperiment::colData(x)
    label <- function(value, name) {
      if (is.null(value)) return(NULL)
      if (!is.character(value) || length(value) != 1L ||
          !value %in% names(col_data)) {
        stop(sprintf("`%s` must name a column of colData(x) (%s)", name,
                     paste(names(col_data), collapse = ", ")), call. = FALSE)
      }
      col_data[[value]]
    }
    sample <- label(sample, "sample")
    cluster <- label(cluster, "cluster")
    condition <- label(condition, "condition")
    x <- counts
  }
  if (!(is.matrix(x) || is_blockwise_table(x))) {
    stop(sprintf(paste0("`x` must be a SingleCellExperiment, a ",
                        "SummarizedExperiment, or a cell-level count matrix ",
                        "(matrix, dgCMatrix or DelayedMatrix), not %s"),
                 class(x)[1]), call. = FALSE)
  }
  check_cell_counts(x)
  n <- ncol(x)
  sample <- cell_labels(sample, n, "sample")
  cluster <- if (is.null(cluster)) factor(rep("all", n)) else
    cell_labels(cluster, n, "cluster")
  if (!is.null(condition)) {
    condition <- cell_labels(condition, n, "condition")
    per_sample <- tapply(as.integer(condition), sample,
                         function(v) length(unique(v)))
    mixed <- names(per_sample)[per_sample > 1L]
    if (length(mixed) > 0L) {
      stop(sprintf(paste0("each sample must have one condition; the cells ",
                          "of sample \"%s\" are in %s"), mixed[1],
                   paste(unique(as.character(condition[sample == mixed[1]])),
                         collapse = " and ")), call. = FALSE)
    }
  }
  list(x = x, sample = sample, cluster = cluster, condition = condition)
}

cell_labels <- function(value, n, name) {
  if (is.null(value) || length(value) != n) {
    stop(sprintf("`%s` must give one label per cell (%d), not %d", name, n,
                 length(value)), call. = FALSE)
  }
  if (anyNA(value)) {
    stop(sprintf(paste0("`%s` must not be NA (cell %d is); drop the cells ",
                        "that have none"), name, which(is.na(value))[1]),
         call. = FALSE)
  }
  droplevels(as.factor(value))
}

# Cell counts are whole numbers at or above 0; the values of a sparse table
# are its stored ones, of an on-disk one each pseudobulk sum (below).
check_cell_counts <- function(x) {
  values <- if (methods::is(x, "dgCMatrix")) x@x else if (is.matrix(x)) x
  if (is.null(values) || !(is.double(values) || is.integer(values))) {
    return(invisible(NULL))
  }
  # Scanned in place, without a copy of the values.
  bad <- first_bad_count(values)
  if (bad > 0) {
    stop(sprintf(paste0("`x` must hold cell counts, whole numbers at or ",
                        "above 0 (or NA); it holds %s"),
                 format_number(as.double(values[[bad]]))), call. = FALSE)
  }
  invisible(NULL)
}

# The sums per sample within cluster, by a sparse product for a sparse
# table and by DelayedArray's block-wise column sums for an on-disk one; the
# sums of whole numbers are exact in any order.
aggregate_cells <- function(cells, min_cells) {
  key <- interaction(cells$sample, cells$cluster, drop = TRUE, sep = "\r",
                     lex.order = FALSE)
  key <- factor(key, levels = sort_keys(levels(key), cells))
  x <- cells$x
  sums <- if (methods::is(x, "dgCMatrix")) {
    indicator <- Matrix::sparseMatrix(i = seq_len(ncol(x)),
                                      j = as.integer(key), x = 1,
                                      dims = c(ncol(x), nlevels(key)))
    as.matrix(x %*% indicator)
  } else if (is.matrix(x)) {
    t(rowsum(t(x), key, reorder = TRUE))
  } else {
    need_delayed_array()
    DelayedArray::colsum(x, key)
  }
  sums <- unname(as.matrix(sums))
  storage.mode(sums) <- "double"
  parts <- strsplit(levels(key), "\r", fixed = TRUE)
  n_cells <- as.vector(table(key))
  samples <- data.frame(
    sample = factor(vapply(parts, `[`, "", 1L), levels(cells$sample)),
    cluster = factor(vapply(parts, `[`, "", 2L), levels(cells$cluster)),
    n_cells = n_cells, stringsAsFactors = FALSE)
  if (!is.null(cells$condition)) {
    samples$condition <- cells$condition[match(samples$sample, cells$sample)]
  }
  dimnames(sums) <- list(rownames(x), paste(samples$cluster, samples$sample,
                                            sep = "."))
  rownames(samples) <- colnames(sums)
  kept <- n_cells >= min_cells
  structure(list(counts = sums[, kept, drop = FALSE],
                 samples = samples[kept, , drop = FALSE],
                 dropped = samples[!kept, , drop = FALSE],
                 min_cells = min_cells),
            class = "pseudobulk")
}

# Pseudobulk columns by cluster, then by sample, in the labels' own orders.
sort_keys <- function(keys, cells) {
  parts <- strsplit(keys, "\r", fixed = TRUE)
  s <- match(vapply(parts, `[`, "", 1L), levels(cells$sample))
  cl <- match(vapply(parts, `[`, "", 2L), levels(cells$cluster))
  keys[order(cl, s)]
}

print.pseudobulk <- function(x, ...) {
  cat(sprintf(paste0("Pseudobulk counts: %d features x %d samples in %d ",
                     "cluster(s), from samples of at least %d cells",
                     "%s\n"),
              nrow(x$counts), ncol(x$counts),
              length(unique(x$samples$cluster)), x$min_cells,
              if (nrow(x$dropped) > 0L)
                sprintf(" (%d left out)", nrow(x$dropped)) else ""))
  invisible(x)
}
