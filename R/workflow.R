# The steps the edgeR workflow takes before its exact test, for a plain
# count table: filterByExpr on the column totals, TMM factors from the kept
# features with their own totals (as `y[keep, , keep.lib.sizes = FALSE]`
# then calcNormFactors), and tagwise dispersions by estimateDisp from the
# kept features with those library sizes. Each step is edgeR's own function,
# so that the one-call route is that pipeline, not a copy of it.

# What the steps need from the caller: the checked counts, the group factor
# of every column, and the user's choices. Returns the features to test, the
# effective library sizes, the dispersions (NA where not tested) and a line
# per step done, for the message and the table's header. `scan`, where the
# caller has it, is nbinom_scan_counts() of `counts`, which says whether any
# count is NA and gives an integer table's column totals.
run_workflow <- function(counts, group, size_factors, dispersion, normalize,
                         filter, scan = NULL) {
  need_edger_for(counts, size_factors, dispersion, normalize, filter)
  # Said in a message only where edgeR chose something for the user.
  automatic <- automatic_steps(filter, dispersion, size_factors, normalize)
  # A table without NA, the usual one, is complete without a pass per row.
  any_na <- if (is.null(scan)) anyNA(counts) else scan$missing
  complete <- if (any_na) stats::complete.cases(counts) else
    rep.int(TRUE, nrow(counts))
  keep <- complete
  steps <- character(0)
  if (filter) {
    passed <- rep(FALSE, nrow(counts))
    if (any(complete)) {
      passed[complete] <- edgeR::filterByExpr(counts[complete, , drop = FALSE],
                                              group = group)
    }
    keep <- complete & passed
    if (!any(keep)) stop_nothing_passes_filter(nrow(counts))
    steps <- c(steps, sprintf("%s of %s features kept by edgeR::filterByExpr",
                              format_count(sum(keep)),
                              format_count(nrow(counts))))
  }
  # Every feature kept (no filter, no NA) is the table itself, not a copy.
  kept <- if (all(keep)) counts else counts[keep, , drop = FALSE]
  kept_sums <- if (all(keep) && !is.null(scan$column_sums)) {
    stats::setNames(scan$column_sums, colnames(counts))
  } else {
    colSums(kept)
  }
  if (is.null(size_factors)) {
    lib_size <- kept_sums
    empty <- which(lib_size <= 0)
    if (length(empty) > 0L) stop_empty_library(empty[1], nrow(kept))
    norm_factors <- rep(1, ncol(counts))
    if (normalize == "TMM") {
      norm_factors <- edgeR::calcNormFactors(kept, lib.size = lib_size)
      steps <- c("TMM normalisation by edgeR::calcNormFactors", steps)
    } else {
      steps <- c("library sizes the column totals (no normalisation)", steps)
    }
  } else {
    # Only the ratios of the given factors matter; put them on the scale of
    # the kept features' column totals so that logCPM is per million counts
    # and the dispersion fit sees library sizes of the usual size.
    scale <- mean(kept_sums)
    if (!(scale > 0)) scale <- 1  # no counts at all: any scale will do
    lib_size <- rescale_size_factors(size_factors, scale)
    norm_factors <- rep(1, ncol(counts))
    steps <- c("the given size factors", steps)
  }
  y <- NULL
  if (is.null(dispersion)) {
    y <- edgeR::DGEList(kept, group = group, lib.size = lib_size,
                        norm.factors = norm_factors)
    y <- quiet_estimate_disp(y)
    dispersion <- rep(NA_real_, nrow(counts))
    dispersion[keep] <- y$tagwise.dispersion
    steps <- c(steps, "tagwise dispersions by edgeR::estimateDisp")
  }
  list(keep = keep, complete = complete, size_factors = lib_size * norm_factors,
       dispersion = dispersion, common_dispersion = y$common.dispersion,
       steps = steps, automatic = automatic)
}

format_count <- function(n) formatC(n, format = "d", big.mark = ",")

# Size factors scaled to a mean of `scale`, from their largest, so that any
# common scale a double can hold, even 1e300 or 1e-300, gives the same ratios.
rescale_size_factors <- function(s, scale = 1) {
  s <- s / max(s)
  s / mean(s) * scale
}

# Which of the steps need edgeR, and what to pass instead where it is not
# installed.
need_edger_for <- function(counts, size_factors, dispersion, normalize,
                           filter) {
  if (requireNamespace("edgeR", quietly = TRUE)) return(invisible(NULL))
  instead <- c(
    if (is.null(dispersion)) paste0("`dispersion` (one number or one per ",
                                    "feature; 0 is the Poisson limit)"),
    if (is.null(size_factors) && normalize == "TMM") paste0(
      "`size_factors` or `normalize = \"none\"` (for TMM normalisation)"),
    if (filter) "`filter = FALSE` (for filterByExpr)")
  if (length(instead) > 0L) {
    stop(sprintf(paste0("edgeR is not installed, so `dispersion` is needed ",
                        "and the edgeR steps cannot run; install edgeR, or ",
                        "pass %s"), paste(instead, collapse = ", ")),
         call. = FALSE)
  }
  invisible(NULL)
}

# edgeR's own note on the mode it chose would only repeat the message that
# lists the steps. Where the fit fails (too few features, say), its error is
# passed on with what to do instead.
quiet_estimate_disp <- function(y) {
  tryCatch(suppressMessages(edgeR::estimateDisp(y)),
           error = function(e) {
             stop(sprintf(paste0("edgeR::estimateDisp could not estimate ",
                                 "dispersions from %d feature(s) (%s); pass ",
                                 "`dispersion`"), nrow(y$counts),
                          conditionMessage(e)), call. = FALSE)
           })
}

# The average log2 counts per million of every feature, edgeR's aveLogCPM
# with the effective library sizes: a prior count of 2 per sample scaled to
# its library size, library sizes augmented by twice the prior, and each
# feature's mean fitted by the one-group negative binomial model with the
# common dispersion (0.05 where there is none, as aveLogCPM's default).
# Rows with an NA count are NA.
#
# The engine fits it (src/engine/one_group_log_cpm.h) in place on the table,
# on `threads` threads, each row on its own: so the values are the same on
# every route, serial, on threads or on BPPARAM's workers, where the rows go
# in chunks of at least `chunk`, and edgeR is not needed for them.
ave_log_cpm <- function(counts, lib_size, dispersion = NULL, BPPARAM = NULL,
                        chunk = log_cpm_chunk, threads = 1L) {
  dispersion <- log_cpm_dispersion(dispersion)
  n <- nrow(counts)
  if (!is.null(BPPARAM) && n > chunk) {
    tables <- list(counts_a = counts, counts_b = NULL, dispersion = 0,
                   lib_size = lib_size, cpm_dispersion = dispersion)
    return(engine_in_chunks(n, tables, slice_tables, "log_cpm_of_table",
                            list(threads = as.integer(threads)),
                            BPPARAM)$log_cpm)
  }
  counts <- engine_storage(counts)
  .Call(C_nbinom_log_cpm, counts, as.double(lib_size), as.double(dispersion),
        as.integer(threads))
}

# aveLogCPM's dispersion: its default, 0.05, where none is known.
log_cpm_dispersion <- function(dispersion) {
  if (is.null(dispersion) || is.na(dispersion)) 0.05 else dispersion
}

# Rows below which BPPARAM's workers are not worth starting for the fit.
log_cpm_chunk <- 100000L

# ave_log_cpm() as a chunk worker (engine_in_chunks()) runs it, on the rows
# of `tables$counts_a`.
log_cpm_of_table <- function(tables, options) {
  list(log_cpm = ave_log_cpm(tables$counts_a, tables$lib_size,
                             tables$cpm_dispersion, threads = options$threads))
}
