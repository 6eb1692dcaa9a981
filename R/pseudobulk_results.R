# The pseudobulk results: one table of every cluster's features, with the
# cluster's own FDR (over its features, as if it were the only test) and a
# global FDR over the features of all clusters together, which is the one to
# read when the clusters are searched as one family of tests. Each cluster's
# own results table is kept for print, summary and its MA plot.

new_pseudobulk_results <- function(results, bulk, skipped, min_cells) {
  log_p_scale <- isTRUE(attr(results[[1]], "log.p"))
  tables <- lapply(names(results), function(cl) {
    table <- as.data.frame(results[[cl]])
    class(table) <- "data.frame"
    cbind(data.frame(cluster = cl, feature = rownames(table),
                     stringsAsFactors = FALSE), table)
  })
  table <- do.call(rbind, tables)
  table$cluster <- factor(table$cluster, names(results))
  rownames(table) <- paste(table$cluster, table$feature, sep = ":")
  table$FDR_global <- if (log_p_scale) {
    log_p_adjust_bh(table$logPValue)
  } else {
    stats::p.adjust(table$PValue, "BH")
  }
  columns <- c("cluster", "feature", "logFC", "logCPM", "PValue",
               "logPValue", "FDR", "FDR_global")
  table <- table[, c(columns, setdiff(names(table), columns))]
  samples <- bulk$samples
  structure(table, class = c("pseudobulk_results", "data.frame"),
            clusters = results, samples = samples, dropped = bulk$dropped,
            skipped = skipped, min_cells = min_cells,
            comparison = attr(results[[1]], "comparison"),
            log.p = log_p_scale)
}

# Up, down or not significant per feature, at FDR `fdr` on the cluster's
# own FDR or the global one.
pseudobulk_calls <- function(x, fdr, which) {
  check_fdr(fdr)
  column <- switch(which, cluster = "FDR", global = "FDR_global")
  cut <- if (isTRUE(attr(x, "log.p"))) log(fdr) else fdr
  calls <- ifelse(x[[column]] < cut, ifelse(x$logFC > 0, "Up", "Down"),
                  "NotSig")
  calls[is.na(x[[column]])] <- NA_character_
  calls
}

# Whether the table is still whole; a subset of rows or columns is printed
# as the data.frame it has become.
is_full_pseudobulk <- function(x) {
  all(c("cluster", "logFC", "FDR", "FDR_global", "logPValue", "PValue") %in%
        names(x)) && !is.null(attr(x, "clusters"))
}

check_fdr_kind <- function(which) {
  check_choice(which, c("cluster", "global"), "fdr_type")
}

print.pseudobulk_results <- function(x, n = 10, fdr = 0.05, ...) {
  if (!is_full_pseudobulk(x)) return(NextMethod())
  n <- check_n(n)
  local <- pseudobulk_calls(x, fdr, "cluster")
  global <- pseudobulk_calls(x, fdr, "global")
  comparison <- attr(x, "comparison")
  cat(sprintf("Pseudobulk exact tests: %s (B) vs %s (A), %d cluster(s)\n",
              comparison[["B"]], comparison[["A"]], nlevels(x$cluster)))
  samples <- attr(x, "samples")
  per_cluster <- lapply(levels(x$cluster), function(cl) {
    in_cluster <- x$cluster == cl
    conditions <- samples$condition[samples$cluster == cl]
    data.frame(
      cluster = cl,
      samples_A = sum(conditions == comparison[["A"]]),
      samples_B = sum(conditions == comparison[["B"]]),
      tested = sum(!is.na(x$PValue[in_cluster])),
      up = sum(local[in_cluster] == "Up", na.rm = TRUE),
      down = sum(local[in_cluster] == "Down", na.rm = TRUE),
      global = sum(global[in_cluster] != "NotSig", na.rm = TRUE),
      stringsAsFactors = FALSE)
  })
  overview <- do.call(rbind, per_cluster)
  names(overview)[5:7] <- c(sprintf("up (FDR < %s)", format(fdr)),
                            "down", "global FDR")
  print(overview, row.names = FALSE)
  skipped <- attr(x, "skipped")
  if (length(skipped) > 0L) {
    cat(sprintf("Not tested (too few samples): %s\n",
                paste(names(skipped), collapse = ", ")))
  }
  dropped <- attr(x, "dropped")
  if (nrow(dropped) > 0L) {
    cat(sprintf("%d pseudobulk sample(s) with fewer than %d cells left out\n",
                nrow(dropped), attr(x, "min_cells")))
  }
  if (isTRUE(attr(x, "log.p"))) {
    cat("PValue, FDR and FDR_global are natural logarithms\n")
  }
  shown <- min(nrow(x), n)
  if (shown > 0L) {
    cat(sprintf("Top %d by PValue over all clusters:\n", shown))
    top <- order(x$logPValue)[seq_len(shown)]
    table <- as.data.frame(x)[top, , drop = FALSE]
    class(table) <- "data.frame"
    print(table, ...)
  }
  invisible(x)
}

summary.pseudobulk_results <- function(object, fdr = 0.05,
                                       fdr_type = c("cluster", "global"),
                                       ...) {
  which <- check_fdr_kind(fdr_type)
  calls <- pseudobulk_calls(object, fdr, which)
  levels <- c("Down", "NotSig", "Up")
  if (anyNA(calls)) {
    levels <- c(levels, "NA")
    calls[is.na(calls)] <- "NA"
  }
  table(factor(calls, levels = levels), object$cluster,
        dnn = c(sprintf("%s-%s", attr(object, "comparison")[["B"]],
                        attr(object, "comparison")[["A"]]), "cluster"))
}

# One MA plot per cluster, side by side, on a common scale, each coloured by
# the cluster's own FDR or the global one.
plot.pseudobulk_results <- function(x, fdr = 0.05,
                                    fdr_type = c("cluster", "global"),
                                    ncol = NULL, legend = FALSE, ...) {
  which <- check_fdr_kind(fdr_type)
  if (!is_full_pseudobulk(x)) {
    stop("`x` must be a whole table from exact_test_pseudobulk()",
         call. = FALSE)
  }
  clusters <- attr(x, "clusters")
  k <- length(clusters)
  if (is.null(ncol)) ncol <- ceiling(sqrt(k))
  old <- graphics::par(mfrow = c(ceiling(k / ncol), ncol),
                       mar = c(4, 4, 2, 1))
  on.exit(graphics::par(old))
  finite <- is.finite(x$logFC)
  ylim <- range(x$logFC[finite], 0)
  xlim <- range(x$logCPM[is.finite(x$logCPM)])
  for (cl in names(clusters)) {
    res <- clusters[[cl]]
    if (which == "global") res$FDR <- x$FDR_global[x$cluster == cl]
    plot.exact_test_results(res, fdr = fdr, main = cl, legend = legend,
                            xlim = xlim, ylim = ylim, ...)
  }
  invisible(x)
}
