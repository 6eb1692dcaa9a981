# The results table of exact_test(): a data.frame with edgeR's topTags
# column names, one row per feature in input order, and the print, summary
# and plot methods people reach for first.

# Prior counts: 0.125 per sample for the fold change, as edgeR's exactTest,
# scaled in proportion to the sample's size factor, and 2 per sample for the
# average abundance, as its aveLogCPM.
prior_count_fc <- 0.125
prior_count_cpm <- 2

new_exact_test_results <- function(counts_a, counts_b, s_a, s_b, p,
                                   comparison, log.p, info) {
  k_a <- rowSums(counts_a)
  k_b <- rowSums(counts_b)
  s <- c(s_a, s_b)
  # Priors proportional to the size factors leave the fold change unchanged
  # when every size factor is multiplied by one number, as the p-values are.
  prior <- prior_count_fc * s / mean(s)
  prior_a <- sum(prior[seq_along(s_a)])
  prior_b <- sum(prior[-seq_along(s_a)])
  log_fc <- log2((k_b + prior_b) / sum(s_b)) - log2((k_a + prior_a) / sum(s_a))
  # Per million of the samples' own total count, not of the size factors,
  # whose scale is the caller's choice: size factors on any scale then give
  # the same table.
  n <- length(s)
  total <- sum(counts_a, counts_b, na.rm = TRUE)
  log_cpm <- log2((k_a + k_b + prior_count_cpm * n) /
                    (total + 2 * prior_count_cpm * n) * 1e6)
  fdr <- if (log.p) log_p_adjust_bh(p) else stats::p.adjust(p, "BH")
  table <- data.frame(logFC = log_fc, logCPM = log_cpm, PValue = p,
                      FDR = fdr, count_A = k_a, count_B = k_b,
                      row.names = rownames(counts_a))
  structure(table, class = c("exact_test_results", "data.frame"),
            comparison = c(A = comparison[1], B = comparison[2]),
            log.p = log.p, test = info)
}

# Benjamini-Hochberg on natural-log p-values, the same steps as p.adjust's
# "BH" (NA left out of the count of tests), so that p-values too small for a
# double keep their order and their adjusted values.
log_p_adjust_bh <- function(log_p) {
  out <- rep(NA_real_, length(log_p))
  ok <- which(!is.na(log_p))
  m <- length(ok)
  if (m == 0L) return(out)
  o <- order(log_p[ok], decreasing = TRUE)
  adjusted <- pmin(0, cummin(log(m / (m:1)) + log_p[ok][o]))
  out[ok[o]] <- adjusted
  out
}

# Up (B above A), down, not significant or NA for each row, at FDR `fdr`.
feature_calls <- function(x, fdr) {
  check_fdr(fdr)
  cut <- if (isTRUE(attr(x, "log.p"))) log(fdr) else fdr
  calls <- ifelse(x$FDR < cut, ifelse(x$logFC > 0, "Up", "Down"), "NotSig")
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

print.exact_test_results <- function(x, n = 10, fdr = 0.05, ...) {
  if (!is_full_results(x)) return(NextMethod())
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0) {
    stop("`n` must be a single non-negative number", call. = FALSE)
  }
  calls <- feature_calls(x, fdr)
  cat(sprintf("Exact negative binomial test: %s, %d feature%s\n",
              comparison_label(x), nrow(x), if (nrow(x) == 1L) "" else "s"))
  source <- attr(x, "test")$dispersion_source
  if (!is.null(source)) cat(sprintf("Dispersion: %s\n", source))
  cat(sprintf("FDR < %s: %d (%d up, %d down)%s\n", format(fdr),
              sum(calls != "NotSig", na.rm = TRUE),
              sum(calls == "Up", na.rm = TRUE),
              sum(calls == "Down", na.rm = TRUE),
              if (anyNA(calls)) sprintf("; %d NA", sum(is.na(calls))) else ""))
  if (isTRUE(attr(x, "log.p"))) {
    cat("PValue and FDR are natural logarithms\n")
  }
  shown <- min(nrow(x), n)
  if (shown > 0L) {
    cat(sprintf("Top %d by PValue:\n", shown))
    top <- order(x$PValue)[seq_len(shown)]
    print(as.data.frame(x)[top, , drop = FALSE], ...)
  }
  invisible(x)
}

summary.exact_test_results <- function(object, fdr = 0.05, ...) {
  calls <- feature_calls(object, fdr)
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

plot.exact_test_results <- function(x, fdr = 0.05,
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
  calls <- feature_calls(x, fdr)
  calls[is.na(calls)] <- "NotSig"
  if (!is.character(col) || !all(c("Down", "NotSig", "Up") %in% names(col))) {
    stop("`col` must be a character vector named Down, NotSig and Up",
         call. = FALSE)
  }
  show_legend <- !is.null(legend) && !identical(legend, FALSE)
  args <- list(...)
  if (is.null(args$ylim)) {
    # Room above the points for the legend, which would hide some otherwise.
    ylim <- range(x$logFC[is.finite(x$logFC)], 0)
    if (show_legend) ylim[2] <- ylim[2] + 0.25 * diff(ylim)
    args$ylim <- ylim
  }
  # Significant features last, so no grey point hides a coloured one.
  o <- order(calls != "NotSig")
  do.call(graphics::plot,
          c(list(x$logCPM[o], x$logFC[o], col = unname(col[calls[o]]),
                 pch = pch, cex = cex, main = main, xlab = xlab,
                 ylab = ylab), args))
  graphics::abline(h = 0, col = "grey30", lty = 2)
  if (show_legend) {
    graphics::legend(legend, bty = "n", pch = pch,
                     col = col[c("Up", "Down", "NotSig")],
                     legend = sprintf("%s (%d)", c("Up", "Down", "NotSig"),
                                      c(sum(calls == "Up"),
                                        sum(calls == "Down"),
                                        sum(calls == "NotSig"))))
  }
  invisible(x)
}
