# exact_test(): the whole two-group test, from the containers count tables
# usually come in to a results table. The methods only gather the counts,
# the two groups, the size factors and the dispersions; the count-level
# rules (whole non-negative numbers, NA, shapes) stay with
# nbinom_exact_test_counts(), which every method ends in.

exact_test <- function(x, ...) UseMethod("exact_test")

exact_test.default <- function(x, ...) {
  stop(sprintf(paste0("`x` must be a count matrix or data.frame (features ",
                      "x samples), an edgeR DGEList or a ",
                      "SummarizedExperiment, not %s"), class(x)[1]),
       call. = FALSE)
}

exact_test.matrix <- function(x, group, pair = NULL, dispersion = NULL,
                              size_factors = NULL,
                              method = c("exact", "walk"), eps = 0,
                              log.p = FALSE, mid.p = FALSE, BPPARAM = NULL,
                              ...) {
  check_dots_empty(...)
  if (missing(group)) {
    stop("`group` is missing: give the group of each column of `x`",
         call. = FALSE)
  }
  x <- numeric_counts(x)
  groups <- choose_pair(group, pair, ncol(x))
  size_factors <- if (is.null(size_factors)) {
    library_sizes(x)
  } else {
    check_size_factors_front(size_factors, ncol(x))
  }
  source <- "given"
  if (is.null(dispersion)) {
    dispersion <- estimate_dispersion(x, groups$group, size_factors)
    source <- attr(dispersion, "source")
  }
  run_exact_test(x, groups, dispersion, source, size_factors,
                 method = method, eps = eps, log.p = log.p, mid.p = mid.p,
                 BPPARAM = BPPARAM)
}

exact_test.data.frame <- function(x, group, pair = NULL, ...) {
  not_numeric <- !vapply(x, is.numeric, logical(1))
  if (any(not_numeric)) {
    first <- which(not_numeric)[1]
    stop(sprintf(paste0("`x` must hold numeric counts; column %d (\"%s\") ",
                        "is %s (move identifiers to the row names)"),
                 first, names(x)[first], class(x[[first]])[1]),
         call. = FALSE)
  }
  counts <- as.matrix(x)
  if (!is.numeric(counts)) storage.mode(counts) <- "double"  # no columns
  exact_test.matrix(counts, group = group, pair = pair, ...)
}

exact_test.DGEList <- function(x, pair = NULL, dispersion = NULL,
                               method = c("exact", "walk"), eps = 0,
                               log.p = FALSE, mid.p = FALSE, BPPARAM = NULL,
                               ...) {
  check_dots_empty(...)
  counts <- numeric_counts(x$counts)
  groups <- choose_pair(x$samples$group, pair, ncol(counts))
  size_factors <- x$samples$lib.size * x$samples$norm.factors
  size_factors <- check_size_factors_front(size_factors, ncol(counts),
                                           "lib.size * norm.factors")
  stored <- stored_dispersion(x, dispersion)
  if (is.null(stored)) {
    need_edger_for_dispersion()
    fit <- quiet_estimate_disp(x)
    stored <- stored_dispersion(fit, NULL)
    message(sprintf(paste0("Estimated %s dispersions with ",
                           "edgeR::estimateDisp() from all %d samples; pass ",
                           "`dispersion` to use your own"),
                    attr(stored, "source"), ncol(counts)))
    attr(stored, "source") <- paste(attr(stored, "source"),
                                    "(estimated by edgeR::estimateDisp)")
  }
  run_exact_test(counts, groups, stored, attr(stored, "source"),
                 size_factors, method = method, eps = eps, log.p = log.p,
                 mid.p = mid.p, BPPARAM = BPPARAM)
}

exact_test.SummarizedExperiment <- function(x, group = "group", pair = NULL,
                                            assay = "counts", ...) {
  if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    stop("a SummarizedExperiment needs its package, which is not installed",
         call. = FALSE)
  }
  if (!is.character(assay) || length(assay) != 1L ||
      !assay %in% SummarizedExperiment::assayNames(x)) {
    stop(sprintf("`assay` must name one of the assays of `x` (%s)",
                 paste(SummarizedExperiment::assayNames(x), collapse = ", ")),
         call. = FALSE)
  }
  counts <- as.matrix(SummarizedExperiment::assay(x, assay))
  # A single name picks a column of colData; with one sample there could be
  # no two groups anyway, so the reading is never ambiguous in a valid call.
  if (is.character(group) && length(group) == 1L && ncol(x) != 1L) {
    col_data <- SummarizedExperiment::colData(x)
    if (!group %in% names(col_data)) {
      stop(sprintf(paste0("`group` must name a column of colData(x) (%s) ",
                          "or give the group of each column"),
                   paste(names(col_data), collapse = ", ")), call. = FALSE)
    }
    group <- col_data[[group]]
  }
  exact_test.matrix(counts, group = group, pair = pair, ...)
}

# The test of the two chosen groups' columns, and the table built from it.
run_exact_test <- function(counts, groups, dispersion, source, size_factors,
                           method, eps, log.p, mid.p, BPPARAM) {
  if (anyDuplicated(rownames(counts))) {
    rownames(counts) <- make.unique(rownames(counts))
  }
  a <- groups$columns_a
  b <- groups$columns_b
  counts_a <- counts[, a, drop = FALSE]
  counts_b <- counts[, b, drop = FALSE]
  p <- nbinom_exact_test_counts(counts_a, counts_b, dispersion,
                                size_factors_a = size_factors[a],
                                size_factors_b = size_factors[b],
                                method = method, eps = eps, log.p = log.p,
                                mid.p = mid.p, BPPARAM = BPPARAM)
  new_exact_test_results(
    counts_a, counts_b, size_factors[a], size_factors[b], unname(p),
    comparison = groups$pair, log.p = log.p,
    info = list(dispersion = dispersion, dispersion_source = source,
                method = match.arg(method, c("exact", "walk")), eps = eps,
                mid.p = mid.p))
}

# The groups of the columns and the two levels to compare. `pair` follows
# edgeR's exactTest: two level names or two positions among the levels, the
# first being the reference group A, the second group B.
choose_pair <- function(group, pair, n_columns) {
  if (is.null(group) || length(group) != n_columns) {
    stop(sprintf(paste0("`group` must give one group per column of the ",
                        "counts: %d columns, %d groups"),
                 n_columns, length(group)), call. = FALSE)
  }
  if (!is.atomic(group) && !is.factor(group)) {
    stop(sprintf("`group` must be a factor or a vector, not %s",
                 class(group)[1]), call. = FALSE)
  }
  if (anyNA(group)) {
    stop(sprintf(paste0("`group` must not be NA (column %d is); drop the ",
                        "columns that belong to no group"),
                 which(is.na(group))[1]), call. = FALSE)
  }
  group <- droplevels(as.factor(group))
  levs <- levels(group)
  if (is.null(pair)) {
    if (length(levs) != 2L) {
      stop(sprintf(paste0("`group` has %d levels (%s); choose the two to ",
                          "compare with `pair`"),
                   length(levs), paste(levs, collapse = ", ")), call. = FALSE)
    }
    pair <- levs
  } else {
    pair <- check_pair(pair, levs)
  }
  list(group = group, pair = pair,
       columns_a = which(group == pair[1]),
       columns_b = which(group == pair[2]))
}

check_pair <- function(pair, levs) {
  if (!(is.numeric(pair) || is.character(pair) || is.factor(pair)) ||
      length(pair) != 2L || anyNA(pair)) {
    stop(paste0("`pair` must be two levels of `group` (names or positions), ",
                "the reference first"), call. = FALSE)
  }
  if (is.numeric(pair)) {
    if (any(pair != trunc(pair) | pair < 1 | pair > length(levs))) {
      stop(sprintf("`pair` positions must be whole numbers from 1 to %d",
                   length(levs)), call. = FALSE)
    }
    pair <- levs[pair]
  }
  pair <- as.character(pair)
  unknown <- setdiff(pair, levs)
  if (length(unknown) > 0L) {
    stop(sprintf("`pair` names %s, not a level of `group` (%s)",
                 sQuote(unknown[1], FALSE), paste(levs, collapse = ", ")),
         call. = FALSE)
  }
  if (pair[1] == pair[2]) {
    stop("`pair` must name two different levels of `group`", call. = FALSE)
  }
  pair
}

# Counts as a double matrix; the values themselves are judged by
# nbinom_exact_test_counts().
numeric_counts <- function(x) {
  if (!(is.numeric(x) || (is.logical(x) && all(is.na(x))))) {
    stop(sprintf(paste0("`x` must hold numeric counts, not %s (read the ",
                        "table with numeric columns and the feature names ",
                        "as row names)"), typeof(x)), call. = FALSE)
  }
  if (length(dim(x)) != 2L) {
    stop("`x` must be a matrix of counts (features x samples)", call. = FALSE)
  }
  storage.mode(x) <- "double"
  x
}

# The effective library size of each sample, its total count; NA counts are
# left out of the total so that one missing value leaves the sample usable.
library_sizes <- function(counts) {
  sizes <- colSums(counts, na.rm = TRUE)
  empty <- which(sizes <= 0)
  if (length(empty) > 0L) {
    stop(sprintf(paste0("column %d of `x` has no counts, so its library ",
                        "size is 0; drop it or give `size_factors`"),
                 empty[1]), call. = FALSE)
  }
  sizes
}

check_size_factors_front <- function(s, n_columns, name = "size_factors") {
  if (!is.numeric(s) || length(s) != n_columns) {
    stop(sprintf(paste0("`%s` must be a numeric vector with one value per ",
                        "column of the counts (%d), not %s of length %d"),
                 name, n_columns, class(s)[1], length(s)), call. = FALSE)
  }
  bad <- which(!(is.finite(s) & s > 0))
  if (length(bad) > 0L) {
    stop(sprintf("`%s` must be positive and finite; column %d has %s",
                 name, bad[1], format(s[bad[1]])), call. = FALSE)
  }
  as.double(s)
}

# edgeR's order of preference, as in its exactTest: tagwise, else trended,
# else common. A name picks one of them.
stored_dispersion <- function(y, dispersion) {
  kinds <- c("tagwise", "trended", "common")
  if (is.character(dispersion)) {
    if (length(dispersion) != 1L || !dispersion %in% c("auto", kinds)) {
      stop(paste0("`dispersion` must be numeric or one of \"auto\", ",
                  "\"tagwise\", \"trended\", \"common\""), call. = FALSE)
    }
    if (dispersion != "auto") kinds <- dispersion
  } else if (!is.null(dispersion)) {
    return(structure(dispersion, source = "given"))
  }
  for (kind in kinds) {
    d <- y[[paste0(kind, ".dispersion")]]
    if (!is.null(d)) return(structure(d, source = kind))
  }
  if (is.character(dispersion) && dispersion != "auto") {
    stop(sprintf("`dispersion` is \"%s\", but `x` holds no %s dispersion",
                 dispersion, dispersion), call. = FALSE)
  }
  NULL
}

# Tagwise dispersions from edgeR for a count matrix, estimated from all its
# samples (not only the pair tested), with the same library sizes as the
# test. Features with an NA count are left out of the fit; their p-values
# are NA whatever their dispersion.
estimate_dispersion <- function(counts, group, size_factors) {
  need_edger_for_dispersion()
  complete <- stats::complete.cases(counts)
  dispersion <- rep(NA_real_, nrow(counts))
  if (any(complete)) {
    y <- edgeR::DGEList(counts[complete, , drop = FALSE], group = group,
                        lib.size = size_factors)
    dispersion[complete] <- quiet_estimate_disp(y)$tagwise.dispersion
  }
  message(sprintf(paste0("Estimated tagwise dispersions with ",
                         "edgeR::estimateDisp() from all %d samples; pass ",
                         "`dispersion` to use your own"), ncol(counts)))
  structure(dispersion, source = "tagwise (estimated by edgeR::estimateDisp)")
}

# edgeR's own note on the mode it chose would only repeat what the message
# after the fit says.
quiet_estimate_disp <- function(y) suppressMessages(edgeR::estimateDisp(y))

need_edger_for_dispersion <- function() {
  if (!requireNamespace("edgeR", quietly = TRUE)) {
    stop(paste0("`dispersion` is needed: give one number or one per ",
                "feature (0 is the Poisson limit), or install edgeR to have ",
                "them estimated"), call. = FALSE)
  }
}

check_dots_empty <- function(...) {
  if (...length() > 0L) {
    dots <- names(list(...))
    if (is.null(dots)) dots <- rep("", ...length())
    dots[dots == ""] <- "(unnamed)"
    stop(sprintf("unknown argument(s) in `...`: %s",
                 paste(dots, collapse = ", ")), call. = FALSE)
  }
}
