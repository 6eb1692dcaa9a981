# The results table of exact_test(): a data.frame with edgeR's topTags
# column names, one row per feature in input order, and the print, summary
# and plot methods people reach for first.

# Prior count for the fold change: 0.125 per sample, as edgeR's exactTest,
# scaled in proportion to the sample's size factor.
prior_count_fc <- 0.125

# The table's own columns, beside the user's annotation and the two groups'
# summed counts.
stat_columns <- c("logFC", "logCPM", "PValue", "logPValue", "FDR")

# Why each feature is or is not tested: a factor with these levels, the same
# in every table whichever route made it, so that tables of one experiment
# bind and compare as they are.
status_levels <- c("tested", "filtered by filterByExpr", "NA count")

# The status column from the codes (positions in status_levels) of the rows.
status_factor <- function(codes) {
  structure(codes, levels = status_levels, class = "factor")
}

# `counts_a` and `counts_b` are each group's counts (a matrix, one row per
# feature) or already their sums per feature (a plain vector, the row names
# then given as `row_names`). `status` is a factor as feature_status() gives
# it (or its labels); NULL means every feature is tested. The p-values'
# columns come first: on millions of features the table is larger than the
# counts, and the BH step's scratch then meets fewer of its columns.
#
# The per-feature columns are worked out natively, each written straight
# into its vector: R's vector arithmetic would hold a temporary vector per
# operation, and on millions of features a few of those are more memory
# than the rest of the call. The summed counts are integer wherever they fit
# an R integer, which the totals' rule makes every tested row's do, whatever
# the type of the counts: so the column has one type on every route (a
# dense integer table, estimated counts held as doubles, a sparse or
# on-disk table).
#
# A caller that holds both groups in one table passes `table` (the table
# and the groups' column numbers, list(counts, columns_a, columns_b), and
# optionally `prepared`, the columns nbinom_table_prepare() made for it) with
# NULL for `counts_a` and `counts_b`: the engine then makes the summed
# counts, the fold change, p and FDR in one call on `threads` threads,
# sorting the p-values for the BH step on those threads, and the table
# is the same value for value.
new_exact_test_results <- function(counts_a, counts_b, s_a, s_b, log_p,
                                   log_cpm, comparison, log.p,
                                   status = NULL, annotation = NULL,
                                   info = list(),
                                   row_names = rownames(counts_a),
                                   table = NULL, threads = 1L) {
  s <- c(s_a, s_b)
  # Priors proportional to the size factors leave the fold change unchanged
  # when every size factor is multiplied by one number, as the p-values are.
  prior <- prior_count_fc * s / mean(s)
  prior_a <- as.double(sum(prior[seq_along(s_a)]))
  prior_b <- as.double(sum(prior[-seq_along(s_a)]))
  log_p <- as.double(log_p)
  if (!is.null(table) && length(log_p) <= .Machine$integer.max) {
    counts <- table$counts
    counts <- engine_storage(counts)
    made <- if (is.null(table$prepared)) {
      .Call(C_nbinom_table_columns, counts, as.integer(table$columns_a),
            as.integer(table$columns_b), log_p, prior_a, prior_b,
            as.double(sum(s_a)), as.double(sum(s_b)), log.p,
            as.integer(threads))
    } else {
      .Call(C_nbinom_table_fill, counts, as.integer(table$columns_a),
            as.integer(table$columns_b), log_p, prior_a, prior_b,
            as.double(sum(s_a)), as.double(sum(s_b)), log.p,
            as.integer(threads), table$prepared)
    }
    rm(counts)
    log_fc <- made[[1]]
    p <- made[[2]]
    fdr <- made[[3]]
    k_a <- made[[4]]
    k_b <- made[[5]]
    rm(made)
  } else {
    if (is.null(table)) {
      k_a <- summed_counts(counts_a)
      k_b <- summed_counts(counts_b)
    } else {
      k_a <- .Call(C_nbinom_group_sums, table$counts,
                   as.integer(table$columns_a))
      k_b <- .Call(C_nbinom_group_sums, table$counts,
                   as.integer(table$columns_b))
    }
    log_fc <- .Call(C_nbinom_log_fold_change, k_a, k_b, prior_a, prior_b,
                    as.double(sum(s_a)), as.double(sum(s_b)))
    p <- if (log.p) log_p else .Call(C_nbinom_exp, log_p)
    fdr <- bh_adjust(p, log.p)
  }
  status <- if (is.null(status)) {
    status_factor(rep.int(1L, length(log_p)))
  } else {
    as_status(status)
  }
  columns <- list(log_fc, unname(log_cpm), p, log_p, fdr, k_a, k_b, status)
  names(columns) <- c(stat_columns, count_column_names(comparison), "status")
  table <- as_table_of_features(columns, row_names)
  if (!is.null(annotation)) table <- cbind(as_annotation(annotation, table),
                                           table)
  structure(table, class = c("exact_test_results", "data.frame"),
            comparison = c(A = comparison[1], B = comparison[2]),
            log.p = log.p, test = info)
}

# Each feature's summed count over a group's columns (a matrix) or the sums
# themselves (a vector): integer where every sum fits one, double otherwise.
summed_counts <- function(counts) {
  if (is.matrix(counts)) {
    counts <- engine_storage(counts)
    return(.Call(C_nbinom_group_sums, counts, seq_len(ncol(counts))))
  }
  if (is.integer(counts)) return(unname(counts))
  counts <- as.double(counts)
  if (all(counts <= .Machine$integer.max, na.rm = TRUE)) {
    counts <- as.integer(counts)
  }
  counts
}

# A status given as labels (or as the factor itself) as the status factor.
as_status <- function(status) {
  if (is.factor(status) && identical(levels(status), status_levels)) {
    return(status)
  }
  codes <- match(as.character(status), status_levels)
  if (anyNA(codes)) {
    stop(sprintf("internal: unknown feature status \"%s\"",
                 as.character(status)[is.na(codes)][1]), call. = FALSE)
  }
  status_factor(codes)
}

# "count_A_kidney", "count_B_liver": the summed counts say which group they
# are in their names, which a CSV file keeps (and read.csv reads back as
# they are, being syntactic names already).
count_column_names <- function(comparison) {
  make.names(c(paste0("count_A_", comparison[1]),
               paste0("count_B_", comparison[2])), unique = TRUE)
}

# The user's annotation of the features, one row per feature, in front of
# the statistics as in edgeR's topTags; a column named like one of the
# table's own gets the prefix "genes.".
as_annotation <- function(annotation, table) {
  annotation <- as.data.frame(annotation, stringsAsFactors = FALSE)
  if (nrow(annotation) != nrow(table)) {
    stop(sprintf(paste0("`annotation` must have one row per feature (%d), ",
                        "not %d"), nrow(table), nrow(annotation)),
         call. = FALSE)
  }
  clash <- names(annotation) %in% names(table)
  names(annotation)[clash] <- paste0("genes.", names(annotation)[clash])
  rownames(annotation) <- rownames(table)
  annotation
}

# A data.frame of the columns (vectors of one length) with the feature names
# as row names, built directly: data.frame() would copy every column and
# hash the names to find duplicates, which on millions of features costs
# more memory than the counts. The callers' names are unique already
# (unique_feature_names()).
as_table_of_features <- function(columns, row_names) {
  columns <- lapply(columns, function(column) {
    names(column) <- NULL
    column
  })
  n <- length(columns[[1]])
  structure(columns, class = "data.frame",
            row.names = if (is.null(row_names)) .set_row_names(n) else
              row_names)
}

# Benjamini-Hochberg adjusted p-values, the arithmetic of p.adjust(p, "BH")
# step for step (the same order, the same products, the same running
# minimum), so the values are its own. The engine sorts (a radix sort, as
# R's order() but without its R vectors) and then makes one pass, which holds
# no vector beside the order and the result where p.adjust makes some ten
# of p's length.
p_adjust_bh <- function(p) bh_adjust(as.double(p), FALSE)

# Benjamini-Hochberg on natural-log p-values, the same steps as p.adjust's
# "BH" (NA left out of the count of tests), so that p-values too small for a
# double keep their order and their adjusted values.
log_p_adjust_bh <- function(log_p) bh_adjust(as.double(log_p), TRUE)

bh_adjust <- function(values, log_scale) {
  # The engine sorts by radix too, in a quarter of the time order() takes
  # here, ties kept in order as order() keeps them; it indexes with int.
  if (length(values) <= .Machine$integer.max) {
    return(.Call(C_nbinom_bh_adjust_values, values, log_scale))
  }
  o <- order(values, decreasing = TRUE, na.last = NA)
  .Call(C_nbinom_bh_adjust, values, o, log_scale)
}

# Up (B above A), down, not significant or NA for each row, at FDR `fdr`
# and, as edgeR's decideTests, an absolute log2 fold change of at least
# `lfc`.
feature_calls <- function(x, fdr, lfc = 0) {
  check_fdr(fdr)
  check_lfc(lfc)
  cut <- if (isTRUE(attr(x, "log.p"))) log(fdr) else fdr
  significant <- x$FDR < cut & abs(x$logFC) >= lfc
  calls <- ifelse(significant, ifelse(x$logFC > 0, "Up", "Down"), "NotSig")
  calls[is.na(x$FDR)] <- NA_character_
  calls
}

check_fdr <- function(fdr) {
  if (!is.numeric(fdr) || length(fdr) != 1L || is.na(fdr) || fdr <= 0 ||
      fdr > 1) {
    stop("`fdr` must be a single number above 0 and at most 1",
         call. = FALSE)
  }
}

check_lfc <- function(lfc) {
  if (!is.numeric(lfc) || length(lfc) != 1L || is.na(lfc) || lfc < 0 ||
      !is.finite(lfc)) {
    stop("`lfc` must be a single finite number at or above 0",
         call. = FALSE)
  }
}

check_n <- function(n) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0 ||
      (is.finite(n) && n != trunc(n))) {
    stop("`n` must be a single whole number at or above 0 (or Inf)",
         call. = FALSE)
  }
  n
}

# Whether the table still has what the methods below read; a user's column
# selection falls back to the data.frame methods.
is_full_results <- function(x) {
  all(c("logFC", "logCPM", "PValue", "FDR") %in% names(x))
}

comparison_label <- function(x) {
  comparison <- attr(x, "comparison")
  if (is.null(comparison)) return("B vs A")
  sprintf("%s (B) vs %s (A)", comparison[["B"]], comparison[["A"]])
}

# The rows in the order of their evidence: log p (exact where p underflows
# to 0), then the larger |logFC| first among equal p-values; NA last.
evidence_order <- function(x) {
  log_p <- if ("logPValue" %in% names(x)) x$logPValue else
    if (isTRUE(attr(x, "log.p"))) x$PValue else log(x$PValue)
  order(log_p, -abs(x$logFC), na.last = TRUE)
}

top_features <- function(x, n = 10) {
  if (!inherits(x, "exact_test_results") || !is_full_results(x)) {
    stop("`x` must be a table from exact_test() with its test columns",
         call. = FALSE)
  }
  n <- check_n(n)
  o <- evidence_order(x)[seq_len(min(nrow(x), n))]
  as.data.frame(x)[o, , drop = FALSE]
}

print.exact_test_results <- function(x, n = 10, fdr = 0.05, lfc = 0,
                                     digits = getOption("digits"), ...) {
  if (!is_full_results(x)) return(NextMethod())
  check_dots_empty(...)
  check_n(n)
  calls <- feature_calls(x, fdr, lfc)
  cat(sprintf("Exact negative binomial test: %s, %d feature%s\n",
              comparison_label(x), nrow(x), if (nrow(x) == 1L) "" else "s"))
  test <- attr(x, "test")
  if (length(test$steps) > 0L) {
    cat(sprintf("Steps: %s\n", paste(test$steps, collapse = ", ")))
  }
  if (!is.null(test$dispersion_source)) {
    cat(sprintf("Dispersion: %s\n", test$dispersion_source))
  }
  if (nrow(x) == 0L) {
    cat("The table has no features.\n")
    return(invisible(x))
  }
  threshold <- if (lfc > 0) sprintf(" and |logFC| >= %s", format(lfc)) else ""
  cat(sprintf("FDR < %s%s: %d (%d up, %d down)%s\n", format(fdr), threshold,
              sum(calls != "NotSig", na.rm = TRUE),
              sum(calls == "Up", na.rm = TRUE),
              sum(calls == "Down", na.rm = TRUE),
              if (anyNA(calls)) sprintf("; %d NA (not tested)",
                                        sum(is.na(calls))) else ""))
  if (isTRUE(attr(x, "log.p"))) {
    cat("PValue and FDR are natural logarithms\n")
  }
  shown <- min(nrow(x), n)
  if (shown > 0L) {
    cat(sprintf("Top %d by log p-value, then |logFC|:\n", shown))
    print(as.data.frame(x)[evidence_order(x)[seq_len(shown)], , drop = FALSE],
          digits = digits)
  }
  invisible(x)
}

summary.exact_test_results <- function(object, fdr = 0.05, lfc = 0, ...) {
  check_dots_empty(...)
  if (nrow(object) == 0L) message("The table has no features.")
  calls <- feature_calls(object, fdr, lfc)
  levels <- c("Down", "NotSig", "Up")
  if (anyNA(calls)) {
    levels <- c(levels, "NA")
    calls[is.na(calls)] <- "NA"
  }
  comparison <- attr(object, "comparison")
  label <- if (is.null(comparison)) "B-A" else
    paste(comparison[["B"]], comparison[["A"]], sep = "-")
  counts <- table(factor(calls, levels = levels))
  table <- matrix(as.integer(counts), ncol = 1L,
                  dimnames = list(levels, label))
  as.table(table)
}

plot.exact_test_results <- function(x, fdr = 0.05, lfc = 0,
                                    col = c(Down = "#2166AC",
                                            NotSig = "grey60",
                                            Up = "#B2182B"),
                                    pch = 16, cex = 0.6,
                                    main = NULL,
                                    xlab = "Average log2 CPM",
                                    ylab = "log2 fold change (B / A)",
                                    legend = "topright", ...) {
  if (!is_full_results(x)) {
    stop("`x` must keep the logFC, logCPM, PValue and FDR columns",
         call. = FALSE)
  }
  if (is.null(main)) main <- comparison_label(x)
  calls <- feature_calls(x, fdr, lfc)
  if (!is.character(col) || !all(c("Down", "NotSig", "Up") %in% names(col))) {
    stop("`col` must be a character vector named Down, NotSig and Up",
         call. = FALSE)
  }
  drawn <- is.finite(x$logCPM) & is.finite(x$logFC)
  if (!any(drawn)) {
    message("The table has no features to plot.")
    graphics::plot.new()
    graphics::title(main = main, xlab = xlab, ylab = ylab)
    return(invisible(x))
  }
  show_legend <- !is.null(legend) && !identical(legend, FALSE)
  args <- list(...)
  if (is.null(args$ylim)) {
    # Room above the points for the legend, which would hide some otherwise.
    ylim <- range(x$logFC[drawn], 0)
    if (show_legend) ylim[2] <- ylim[2] + 0.25 * diff(ylim)
    args$ylim <- ylim
  }
  # Untested features are drawn as not significant; significant features
  # last, so no grey point hides a coloured one.
  drawn_as <- calls
  drawn_as[is.na(drawn_as)] <- "NotSig"
  o <- order(drawn_as != "NotSig")
  do.call(graphics::plot,
          c(list(x$logCPM[o], x$logFC[o], col = unname(col[drawn_as[o]]),
                 pch = pch, cex = cex, main = main, xlab = xlab,
                 ylab = ylab), args))
  graphics::abline(h = 0, col = "grey30", lty = 2)
  if (show_legend) {
    labels <- legend_labels(calls)
    graphics::legend(legend, bty = "n", pch = pch,
                     col = col[c("Up", "Down", "NotSig", "NotSig")][
                       seq_along(labels)],
                     legend = labels)
  }
  invisible(x)
}

# The MA plot's legend: each call with its count, as summary() counts them,
# and the untested features (FDR NA) apart from the tested ones that are not
# significant, though both are drawn alike.
legend_labels <- function(calls) {
  counts <- c(Up = sum(calls == "Up", na.rm = TRUE),
              Down = sum(calls == "Down", na.rm = TRUE),
              NotSig = sum(calls == "NotSig", na.rm = TRUE))
  labels <- sprintf("%s (%d)", names(counts), counts)
  untested <- sum(is.na(calls))
  if (untested > 0L) labels <- c(labels, sprintf("not tested (%d)", untested))
  labels
}
