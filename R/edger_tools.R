# The results table in edgeR's own form, so that its tools (topTags,
# decideTests, plotMD, plotSmear) read it as they read exactTest's result.

as.DGEExact <- function(x, ...) UseMethod("as.DGEExact")

# exactTest's DGEExact holds the tested features only, with natural-scale
# p-values: rows without a p-value (filtered, or with an NA count) are left
# out, and log p-values are turned back into p.
as.DGEExact.exact_test_results <- function(x, ...) {
  check_dots_empty(...)
  if (!requireNamespace("edgeR", quietly = TRUE)) {
    stop("as.DGEExact() needs edgeR, which is not installed", call. = FALSE)
  }
  if (!is_full_results(x)) {
    stop("`x` must keep the logFC, logCPM, PValue and FDR columns",
         call. = FALSE)
  }
  p <- if (isTRUE(attr(x, "log.p"))) exp(x$PValue) else x$PValue
  tested <- !is.na(p)
  table <- data.frame(logFC = x$logFC, logCPM = x$logCPM, PValue = p,
                      row.names = rownames(x))[tested, , drop = FALSE]
  genes <- annotation_columns(x)
  genes <- if (length(genes) > 0L) {
    as.data.frame(x)[tested, genes, drop = FALSE]
  } else {
    NULL
  }
  comparison <- attr(x, "comparison")
  if (is.null(comparison)) comparison <- c(A = "A", B = "B")
  methods::new(methods::getClass("DGEExact", where = asNamespace("edgeR")),
               list(table = table, comparison = unname(comparison),
                    genes = genes))
}

# The user's columns: all but the statistics, the counts and the status.
annotation_columns <- function(x) {
  own <- c(stat_columns, "status")
  names(x)[!(names(x) %in% own | grepl("^count_[AB]_", names(x)))]
}

# limma's plotMD generic, registered for the table when limma is loaded:
# edgeR's MD plot of the converted result, the same as for exactTest's.
plotMD.exact_test_results <- function(object, ...) {
  if (!requireNamespace("edgeR", quietly = TRUE)) {
    stop(paste0("plotMD() on this table needs edgeR (not installed); ",
                "plot(res) draws the same MD plot"), call. = FALSE)
  }
  limma::plotMD(as.DGEExact(object), ...)
}
