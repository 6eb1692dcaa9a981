# exact_test(): the whole two-group test, from the containers count tables
# usually come in to a results table. A plain table (matrix, data.frame,
# SummarizedExperiment) goes through the edgeR workflow's steps first
# (filtering, TMM, dispersions; see workflow.R), since its user has chosen
# none of them; a DGEList is taken as its user prepared it. Every input rule
# is checked here, against the user's own rows and columns, before any of
# that work.

exact_test <- function(x, ...) UseMethod("exact_test")

exact_test.default <- function(x, ...) {
  stop(sprintf(paste0("`x` must be a count matrix or data.frame (features ",
                      "x samples), an edgeR DGEList or a ",
                      "SummarizedExperiment, not %s"), class(x)[1]),
       call. = FALSE)
}

exact_test.matrix <- function(x, group, pair = NULL, dispersion = NULL,
                              size_factors = NULL,
                              normalize = c("TMM", "none"), filter = TRUE,
                              annotation = NULL,
                              method = c("exact", "walk"), eps = 0,
                              log.p = FALSE, mid.p = FALSE,
                              rejection.region = c("smallp", "doubletail",
                                                   "deviance"),
                              threads = 1L, BPPARAM = NULL, block = NULL,
                              model = c("moments", "samples"),
                              block.statistic = c("weighted", "sum"),
                              progress = NULL, ...) {
  check_dots_empty(...)
  if (missing(group)) {
    stop("`group` is missing: give the group of each column of `x`",
         call. = FALSE)
  }
  options <- add_block_options(
    check_test_options(method, eps, log.p, mid.p, rejection.region, threads,
                       BPPARAM),
    block, model, ncol(x), block.statistic)
  options$progress <- check_progress(progress)
  test_count_table(x, group, pair = pair, dispersion = dispersion,
                   size_factors = size_factors, normalize = normalize,
                   filter = filter, annotation = annotation,
                   options = options)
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

exact_test.SummarizedExperiment <- function(x, group = "group", pair = NULL,
                                            assay = "counts", block = NULL,
                                            ...) {
  counts <- summarized_assay(x, assay)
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
  block <- block_from_samples(
    block, as.data.frame(SummarizedExperiment::colData(x)), "colData(x)")
  row_data <- as.data.frame(SummarizedExperiment::rowData(x))
  annotation <- if (ncol(row_data) > 0L) row_data else NULL
  # A sparse or on-disk assay goes on to its own method, which reads it by
  # blocks of rows: made dense here, an atlas's counts would not fit in
  # memory. The blocked test and the choice of `model` belong to the dense
  # route, so a `block` or a `model` still takes it.
  blocked <- !is.null(block) ||
    any(c("model", "block.statistic") %in% names(list(...)))
  if (is_blockwise_table(counts) && !blocked) {
    return(exact_test(counts, group = group, pair = pair,
                      annotation = annotation, ...))
  }
  exact_test.matrix(as.matrix(counts), group = group, pair = pair,
                    annotation = annotation, block = block, ...)
}

# The tables the blockwise methods (blockwise.R) read without making them
# dense.
is_blockwise_table <- function(x) {
  inherits(x, "dgCMatrix") || inherits(x, "DelayedMatrix")
}

exact_test.DGEList <- function(x, pair = NULL, dispersion = NULL,
                               group = NULL,
                               method = c("exact", "walk"), eps = 0,
                               log.p = FALSE, mid.p = FALSE,
                               rejection.region = c("smallp", "doubletail",
                                                    "deviance"),
                               threads = 1L, BPPARAM = NULL, block = NULL,
                               model = c("moments", "samples"),
                               block.statistic = c("weighted", "sum"),
                               progress = NULL, ...) {
  check_dots_empty(...)
  options <- add_block_options(
    check_test_options(method, eps, log.p, mid.p, rejection.region, threads,
                       BPPARAM),
    block_from_samples(block, x$samples, "x$samples"), model,
    nrow(x$samples), block.statistic)
  options$progress <- check_progress(progress)
  counts <- check_user_counts(numeric_counts(x$counts, "x$counts"),
                              "x$counts", allow_na = FALSE)
  check_samples_match(x, counts)
  counts <- with_unique_feature_names(counts)
  if (!is.null(group)) {
    x$samples$group <- factor(group_of_columns(group, ncol(counts)))
  }
  groups <- choose_pair(x$samples$group, pair, ncol(counts),
                        dgelist = is.null(group))
  check_pair_totals(counts, groups)
  size_factors <- check_sample_size_factors(
    x$samples$lib.size * x$samples$norm.factors, ncol(counts), NULL,
    "x$samples$lib.size * x$samples$norm.factors")
  stored <- stored_dispersion(x, dispersion, rownames(counts))
  common <- x$common.dispersion
  steps <- character(0)
  if (is.null(stored)) {
    need_edger_for(counts, size_factors, NULL, "none", FALSE)
    x$counts <- counts
    fit <- quiet_estimate_disp(x)
    stored <- stored_dispersion(fit, NULL, rownames(counts))
    common <- fit$common.dispersion
    steps <- sprintf("%s dispersions by edgeR::estimateDisp from all %d samples",
                     attr(stored, "source"), ncol(counts))
    attr(stored, "source") <- paste(attr(stored, "source"),
                                    "(estimated by edgeR::estimateDisp)")
  }
  announce_steps(steps)
  run_exact_test(counts, groups, stored, attr(stored, "source"),
                 size_factors, cpm_dispersion = common,
                 tested = rep(TRUE, nrow(counts)), status = NULL,
                 annotation = x$genes, steps = steps, options = options)
}

# The route of a plain count table: its checks, the workflow's steps, the
# test of the kept features and the table of all of them.
test_count_table <- function(x, group, pair, dispersion, size_factors,
                             normalize, filter, annotation, options) {
  normalize <- check_choice(normalize, c("TMM", "none"), "normalize")
  check_flag(filter, "filter")
  counts <- numeric_counts(x)
  # One pass over the table, on the threads the table's columns will get,
  # answers what the checks and the workflow ask of it; where a count is
  # bad, check_user_counts() says which (or rounds), and the steps look at
  # the table themselves.
  scan <- .Call(C_nbinom_scan_counts, counts, table_threads(options))
  if (!scan$valid) {
    counts <- check_user_counts(counts)
    scan <- NULL
  }
  # Repeated names are made unique before a dispersion is matched to them;
  # otherwise nothing reads the names before the results table, and where
  # the engine's threads test the whole table the check runs beside them.
  names_pending <- is.null(names(dispersion))
  if (!names_pending) counts <- with_unique_feature_names(counts)
  groups <- choose_pair(group, pair, ncol(counts))
  check_pair_totals(counts, groups, scan)
  if (!is.null(size_factors)) {
    size_factors <- check_sample_size_factors(size_factors, ncol(counts),
                                              colnames(counts))
  }
  if (!is.null(dispersion)) {
    dispersion <- check_dispersion_front(dispersion, rownames(counts),
                                         nrow(counts))
  }
  steps <- run_workflow(counts, groups$group, size_factors, dispersion,
                        normalize, filter, scan)
  if (steps$automatic) announce_steps(steps$steps)
  status <- feature_status(steps$keep, steps$complete)
  tested <- steps$keep
  steps$keep <- steps$complete <- NULL  # a vector per feature each
  source <- if (is.null(dispersion)) {
    "tagwise (estimated by edgeR::estimateDisp)"
  } else {
    "given"
  }
  # aveLogCPM of the DGEList this table would be: its common dispersion is
  # the estimated one, or the one number given.
  common <- steps$common_dispersion
  if (length(dispersion) == 1L) common <- dispersion
  run_exact_test(counts, groups, steps$dispersion, source,
                 steps$size_factors, cpm_dispersion = common, tested = tested,
                 status = status, annotation = annotation,
                 steps = steps$steps, options = options,
                 names_pending = names_pending)
}

# Why each feature is or is not tested, as the factor of status_levels
# (results.R); only the rows not kept are looked at, since on millions of
# features nested ifelse()s cost a vector apiece.
feature_status <- function(keep, complete) {
  codes <- rep.int(1L, length(keep))
  if (!all(keep)) codes[!keep] <- ifelse(complete[!keep], 2L, 3L)
  status_factor(codes)
}

announce_steps <- function(steps) {
  if (length(steps) == 0L) return(invisible(NULL))
  message(sprintf("exact_test: %s", paste(steps, collapse = ", ")))
}

# The test of the two chosen groups' columns over the tested features, and
# the table built from it. The engine gives log p, so the table keeps every
# p-value's order where p itself underflows. logCPM is aveLogCPM of every
# feature with the effective library sizes `size_factors` and the common
# dispersion `cpm_dispersion` (NULL for aveLogCPM's default).
run_exact_test <- function(counts, groups, dispersion, source, size_factors,
                           cpm_dispersion, tested, status, annotation, steps,
                           options, names_pending = FALSE) {
  # Feature names not yet made unique (with_unique_feature_names()) are made
  # so beside the engine's threads where they test the table in place, and
  # here on every other route.
  blocked <- !is.null(options$block) || identical(options$model, "samples")
  route <- if (all(tested)) test_route(options, nrow(counts)) else "chunks"
  if (names_pending && (blocked || route != "here")) {
    counts <- with_unique_feature_names(counts)
    names_pending <- FALSE
  }
  row_names <- rownames(counts)
  if (blocked) {
    log_cpm <- ave_log_cpm(counts, size_factors, cpm_dispersion,
                           options$BPPARAM, threads = options$threads)
    return(run_blocked_exact_test(counts, groups, dispersion, source,
                                  size_factors, log_cpm, tested, status,
                                  annotation, steps, options))
  }
  a <- groups$columns_a
  b <- groups$columns_b
  prepared <- NULL
  # Only the ratios of the size factors enter the test.
  s <- rescale_size_factors(size_factors)
  if (length(dispersion) == 1L) dispersion <- rep(dispersion, nrow(counts))
  # Where every feature is tested (no filter, no NA) the engine reads both
  # groups' columns of the table in place, and the chunks of rows that go to
  # BPPARAM's workers for the test bring back their logCPM too; otherwise
  # the tested rows are cut out. The table's summed counts are added up
  # natively, so that no group's columns are copied out of the table for
  # them either.
  if (route != "chunks") {
    tables <- list(counts_a = engine_storage(counts), counts_b = NULL,
                   dispersion = dispersion, s_a = s[a], s_b = s[b],
                   columns_a = as.integer(a), columns_b = as.integer(b))
    if (is.null(status)) status <- status_factor(rep.int(1L, nrow(counts)))
    if (route == "here") {
      test <- test_beside_table(
        tables, size_factors, cpm_dispersion, options,
        beside = if (names_pending) function() unique_feature_names(row_names))
      result <- test$result
      prepared <- test$prepared
      if (names_pending) row_names <- test$beside
      rm(test)
    } else {
      result <- test_on_forked_workers(tables, size_factors, cpm_dispersion,
                                       options, options$BPPARAM)
    }
    report_status(result$status, options$method,
                  function(i) row_moments(tables, i))
    log_p <- result$p
    log_cpm <- result$log_cpm
    rm(result, tables)
  } else if (all(tested)) {
    test <- test_count_columns(
      counts, dispersion, s[a], s[b], method = options$method,
      eps = options$eps, log_p = TRUE, mid_p = options$mid_p,
      region = options$region, threads = options$threads,
      BPPARAM = options$BPPARAM, names = NULL, columns_a = a, columns_b = b,
      progress = isTRUE(options$progress),
      log_cpm = list(lib_size = size_factors, dispersion = cpm_dispersion))
    log_p <- test$p
    log_cpm <- test$log_cpm
    rm(test)
  } else {
    log_cpm <- ave_log_cpm(counts, size_factors, cpm_dispersion,
                           options$BPPARAM, threads = options$threads)
    log_p <- rep(NA_real_, length(tested))
    if (any(tested)) {
      log_p[tested] <- exact_test_counts_core(
        counts[tested, a, drop = FALSE], counts[tested, b, drop = FALSE],
        dispersion[tested], s[a], s[b], method = options$method,
        eps = options$eps, log_p = TRUE, mid_p = options$mid_p,
        region = options$region, threads = options$threads,
        BPPARAM = options$BPPARAM, names = NULL,
        progress = isTRUE(options$progress))
    }
  }
  # A NULL status (a DGEList's, whose every feature is tested) is "tested"
  # throughout, as the results table makes it.
  new_exact_test_results(
    NULL, NULL, s[a], s[b], log_p, log_cpm = log_cpm,
    comparison = groups$pair, row_names = row_names,
    table = list(counts = counts, columns_a = a, columns_b = b,
                 prepared = prepared),
    threads = table_threads(options),
    log.p = options$log_p, status = status, annotation = annotation,
    info = list(dispersion = dispersion, dispersion_source = source,
                method = options$method, eps = options$eps,
                mid.p = options$mid_p, rejection.region = options$region,
                steps = steps))
}

# Whether the test of n features runs on this process's threads in one
# engine call, as engine_in_chunks() would run it: no workers (or one forked
# worker, which would be this process's copy) and no progress bar, which
# needs a call per chunk of features.
tests_here <- function(options, n) {
  runs_serially(options$BPPARAM) &&
    !(isTRUE(options$progress) && n > progress_chunk)
}

# How a table whose every row is tested is tested: "here" (tests_here()),
# "forked" where BPPARAM's workers will be forked from this process and no
# bar is wanted (test_on_forked_workers(), which has no chunks to count),
# otherwise "chunks" (engine_in_chunks()).
test_route <- function(options, n) {
  if (tests_here(options, n)) return("here")
  if (workers_are_forked(options$BPPARAM) && !isTRUE(options$progress)) {
    return("forked")
  }
  "chunks"
}

# The test of every row of `tables` (one table of both groups, as
# engine_test_counts() takes it) with the results table's columns made while
# the engine's threads test: list(result = list(p, status, log_cpm),
# prepared), p on the log scale, log_cpm as ave_log_cpm() gives it for
# `lib_size` and `cpm_dispersion` (worked out by each row's thread beside
# its test), `prepared` as nbinom_table_prepare() makes it, and `beside`
# what the function `beside` (if given) returned, run here while the
# threads test. Allocated after the test, those columns set off a full
# collection on this thread alone, which with millions of row names alive
# cost a quarter of a second; now it runs beside the tests. Whatever stops this function between the
# start and the finish (an error, an interrupt) stops the threads and joins
# them before it returns.
test_beside_table <- function(tables, lib_size, cpm_dispersion, options,
                              beside = NULL) {
  o <- engine_options(options$method, options$eps, TRUE, options$mid_p,
                      options$region, options$threads)
  started <- .Call(C_nbinom_test_counts_start, tables$counts_a,
                   tables$dispersion, tables$s_a, tables$s_b, o$method, o$eps,
                   o$log_p, o$mid_p, o$region, o$threads, tables$columns_a,
                   tables$columns_b, as.double(lib_size),
                   as.double(log_cpm_dispersion(cpm_dispersion)))
  on.exit(.Call(C_nbinom_test_counts_cancel, started), add = TRUE)
  prepared <- .Call(C_nbinom_table_prepare, tables$counts_a,
                    tables$columns_a, tables$columns_b, options$log_p)
  beside_value <- if (!is.null(beside)) beside()
  between_start_and_finish()
  list(result = .Call(C_nbinom_test_counts_finish, started),
       prepared = prepared, beside = beside_value)
}

# A no-op, and the one place a test can make the work between a started
# test and its finish fail (by tracing it), to see that the threads are
# stopped and joined all the same.
between_start_and_finish <- function() invisible(NULL)

# Threads for the results table's columns. A MulticoreParam's workers are
# processes forked on this machine, and they have ended when the table is
# made: its cores are the ones the user gave the test, so the table's pass
# takes as many threads as it had workers.
table_threads <- function(options) {
  threads <- options$threads
  if (inherits(options$BPPARAM, "MulticoreParam")) {
    threads <- max(threads, BiocParallel::bpnworkers(options$BPPARAM))
  }
  as.integer(threads)
}

# A group per column, as given.
group_of_columns <- function(group, n_columns) {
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
  group
}

# The groups of the columns and the two levels to compare. `pair` follows
# edgeR's exactTest: two level names or two positions among the levels, the
# first being the reference group A, the second group B.
choose_pair <- function(group, pair, n_columns, dgelist = FALSE) {
  group <- droplevels(as.factor(group_of_columns(group, n_columns)))
  levs <- levels(group)
  if (is.null(pair)) {
    if (length(levs) != 2L) {
      if (dgelist && length(levs) < 2L) {
        stop(sprintf(paste0("the DGEList has %s group (%s): set ",
                            "`y$samples$group` to the group of each sample ",
                            "(or pass `group =`)"),
                     if (length(levs) == 0L) "no" else "only one",
                     paste(levs, collapse = ", ")), call. = FALSE)
      }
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

# The engine walks the splits of a feature's total over the two groups with
# R integers: a total beyond that is the user's row, named as such. `scan`,
# where given, is nbinom_scan_counts() of the table, whose first large row
# (NA left out of the totals) is the answer where the groups are every
# column.
check_pair_totals <- function(counts, groups, scan = NULL) {
  columns <- c(groups$columns_a, groups$columns_b)
  # Where the two groups are every column (the usual design) the table is
  # read in place; a subset of its columns would copy it. The second table
  # is one of no columns, made bare: cut from `counts` it would copy the
  # row names, on millions of features more time than the check itself.
  i <- if (!is.null(scan) && length(columns) == ncol(counts)) {
    scan$large_row
  } else if (length(columns) == ncol(counts) && !anyNA(counts)) {
    none <- matrix(vector(typeof(counts), 0L), nrow = nrow(counts), ncol = 0L)
    .Call(C_nbinom_first_large_total, counts, none)[1]
  } else {
    which(rowSums(counts[, columns, drop = FALSE], na.rm = TRUE) >
            .Machine$integer.max)[1]
  }
  if (!is.na(i) && i > 0) {
    stop_large_total(i, rownames(counts)[i],
                     sum(counts[i, columns], na.rm = TRUE))
  }
  invisible(NULL)
}

# The error for row `i` (named `name`, or NULL) whose two groups' counts sum
# past an R integer.
stop_large_total <- function(i, name, total) {
  stop(sprintf(paste0("the counts of a feature over the two groups must ",
                      "sum to at most %d (an R integer); row %d%s sums ",
                      "to %s"), .Machine$integer.max, i,
               if (is.null(name)) "" else sprintf(" (\"%s\")", name),
               format_number(total)), call. = FALSE)
}

# Counts as an integer or double matrix (a large integer table is not
# copied); their values are judged by check_user_counts().
numeric_counts <- function(x, name = "x") {
  if (!(is.numeric(x) || (is.logical(x) && all(is.na(x))))) {
    stop(sprintf(paste0("`%s` must hold numeric counts, not %s (read the ",
                        "table with numeric columns and the feature names ",
                        "as row names)"), name, typeof(x)), call. = FALSE)
  }
  if (length(dim(x)) != 2L) {
    stop(sprintf("`%s` must be a matrix of counts (features x samples)",
                 name), call. = FALSE)
  }
  if (!is.integer(x)) storage.mode(x) <- "double"
  x
}

# The table with its feature names made unique. Names that already are leave
# the table as it is: setting them again would copy a table the caller holds.
with_unique_feature_names <- function(counts) {
  features <- rownames(counts)
  unique_names <- unique_feature_names(features)
  if (!identical(unique_names, features)) rownames(counts) <- unique_names
  counts
}

# A DGEList's samples table is read row by row beside the counts' columns:
# rows in another order would give each sample another's library size and
# group.
check_samples_match <- function(y, counts) {
  samples <- rownames(y$samples)
  if (nrow(y$samples) != ncol(counts)) {
    stop(sprintf(paste0("`x$samples` has %d rows but `x$counts` has %d ",
                        "columns; they must describe the same samples"),
                 nrow(y$samples), ncol(counts)), call. = FALSE)
  }
  columns <- colnames(counts)
  if (is.null(columns) || is.null(samples)) return(invisible(NULL))
  differ <- which(samples != columns)
  if (length(differ) > 0L) {
    i <- differ[1]
    stop(sprintf(paste0("the row names of `x$samples` must be the column ",
                        "names of `x$counts`, in the same order; row %d is ",
                        "\"%s\" but column %d is \"%s\" (reorder with ",
                        "`x$samples <- x$samples[colnames(x$counts), ]`)"),
                 i, samples[i], i, columns[i]), call. = FALSE)
  }
  invisible(NULL)
}

# One positive, finite size factor per column (the package's one rule for
# them), matched to the columns by name where both have names.
check_sample_size_factors <- function(s, n_columns, sample_names,
                                      name = "size_factors") {
  given_names <- names(s)
  s <- check_size_factors(s, n_columns, name, "the counts", recycle = FALSE)
  names(s) <- given_names
  match_by_names(s, sample_names, name, "samples")
}

# One dispersion or one per feature, matched to the features by name where
# both have names, and then held to the package's rule for dispersions.
check_dispersion_front <- function(dispersion, feature_names, n) {
  if (!is_numeric_or_na(dispersion)) {
    stop(sprintf("`dispersion` must be a numeric vector, not %s",
                 class(dispersion)[1]), call. = FALSE)
  }
  if (length(dispersion) == n) {
    dispersion <- match_by_names(dispersion, feature_names, "dispersion",
                                 "features")
  }
  check_dispersion(dispersion, n)
}

# edgeR's order of preference, as in its exactTest: tagwise, else trended,
# else common. A name picks one of them.
stored_dispersion <- function(y, dispersion, feature_names) {
  n <- nrow(y$counts)
  kinds <- c("tagwise", "trended", "common")
  if (is.character(dispersion)) {
    if (length(dispersion) != 1L || !dispersion %in% c("auto", kinds)) {
      stop(paste0("`dispersion` must be numeric or one of \"auto\", ",
                  "\"tagwise\", \"trended\", \"common\""), call. = FALSE)
    }
    if (dispersion != "auto") kinds <- dispersion
  } else if (!is.null(dispersion)) {
    return(structure(check_dispersion_front(dispersion, feature_names, n),
                     source = "given"))
  }
  for (kind in kinds) {
    d <- y[[paste0(kind, ".dispersion")]]
    if (!is.null(d)) {
      return(structure(check_dispersion(d, n), source = kind))
    }
  }
  if (is.character(dispersion) && dispersion != "auto") {
    stop(sprintf("`dispersion` is \"%s\", but `x` holds no %s dispersion",
                 dispersion, dispersion), call. = FALSE)
  }
  NULL
}

check_choice <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[1])
  if (!is.character(x) || length(x) != 1L || !x %in% choices) {
    stop(sprintf("`%s` must be one of %s", name,
                 paste0("\"", choices, "\"", collapse = ", ")), call. = FALSE)
  }
  x
}

check_dots_empty <- function(...) {
  if (...length() > 0L) {
    dots <- names(list(...))
    if (is.null(dots)) dots <- rep("", ...length())
    dots[dots == ""] <- "(unnamed)"
    # A design matrix is what users of GLM-based tests reach for first; the
    # exact test takes the one kind of design it can test exactly by name.
    if ("design" %in% dots) {
      stop("`design` is not an argument: the exact test compares two ",
           "groups, and a paired or blocked design is given as `block =` ",
           "(the patient, litter or batch of each sample); for other ",
           "designs use a GLM, such as edgeR's glmQLFit()", call. = FALSE)
    }
    stop(sprintf("unknown argument(s) in `...`: %s",
                 paste(dots, collapse = ", ")), call. = FALSE)
  }
}
