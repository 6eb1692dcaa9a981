# The test on two count tables (features x samples, one per group): the
# shape rules that line the two tables up feature by feature, the checks of
# dispersions and size factors, and the group moments from counts.

nbinom_exact_test_counts <- function(counts_a, counts_b, dispersion,
                                     size_factors_a = 1, size_factors_b = 1,
                                     method = c("exact", "walk"), eps = 0,
                                     log.p = FALSE, mid.p = FALSE,
                                     rejection.region = c("smallp",
                                                          "doubletail",
                                                          "deviance"),
                                     threads = 1L, BPPARAM = NULL,
                                     block = NULL,
                                     model = c("moments", "samples"),
                                     block.statistic = c("weighted", "sum")) {
  o <- check_test_options(method, eps, log.p, mid.p, rejection.region,
                          threads, BPPARAM)
  o$statistic <- check_block_statistic(block.statistic)
  model <- check_model(model)
  counts_a <- as_count_table(counts_a, "counts_a")
  counts_b <- as_count_table(counts_b, "counts_b")
  check_numeric_arg(dispersion, "dispersion")
  tables <- line_up_count_tables(counts_a, counts_b, length(dispersion))
  dispersion <- check_dispersion(dispersion, nrow(tables$a))
  s_a <- check_size_factors(size_factors_a, ncol(tables$a), "size_factors_a",
                            "`counts_a`")
  s_b <- check_size_factors(size_factors_b, ncol(tables$b), "size_factors_b",
                            "`counts_b`")
  if (!is.null(block) || model == "samples") {
    return(blocked_counts_test(tables, block, dispersion, s_a, s_b, model, o))
  }
  exact_test_counts_core(tables$a, tables$b, dispersion, s_a, s_b, o$method,
                         o$eps, o$log_p, o$mid_p, o$region, o$threads,
                         o$BPPARAM, names = tables$names)
}

# The test of two checked count tables, for nbinom_exact_test_counts() and
# the front end: it trusts its inputs and checks nothing that its callers
# check. `counts_a` and `counts_b` are numeric matrices (integer or double)
# of whole counts or NA with the same number of rows and at least one
# column each; `dispersion` is double, of length 1 or one per row, >= 0 or
# NA; `s_a` and `s_b` are positive finite doubles, one per column; the
# options are as check_test_options() returns them. Only the one rule that
# needs the groups' sums is checked here: a row's total must fit an R
# integer. The p-values are named by `names` (the row names by default).
#
# The engine forms each feature's moments from its row as it tests it, so
# beside the tables only the results are stored. A caller that holds both
# groups in one table passes it as `counts_a` with `counts_b = NULL` and
# the groups' column numbers as `columns_a` and `columns_b`: the engine
# reads the table in place, so neither group is copied out of it. That
# caller has checked the rows' totals over the two groups (the engine checks
# them once more, with a plainer message).
exact_test_counts_core <- function(counts_a, counts_b, dispersion, s_a, s_b,
                                   method, eps, log_p, mid_p, region,
                                   threads, BPPARAM,
                                   names = rownames(counts_a),
                                   columns_a = NULL, columns_b = NULL,
                                   progress = FALSE) {
  n <- nrow(counts_a)
  if (n == 0L) return(numeric(0))
  if (!is.null(columns_a)) {
    return(test_count_columns(counts_a, dispersion, s_a, s_b, method, eps,
                              log_p, mid_p, region, threads, BPPARAM, names,
                              as.integer(columns_a), as.integer(columns_b),
                              progress))
  }
  # The engine reads both tables as one type; only the integer one of a mixed
  # pair is copied.
  if (!identical(typeof(counts_a), typeof(counts_b)) ||
      !typeof(counts_a) %in% c("integer", "double")) {
    storage.mode(counts_a) <- "double"
    storage.mode(counts_b) <- "double"
  }
  large <- .Call(C_nbinom_first_large_total, counts_a, counts_b)
  if (large[1] > 0) {
    stop(sprintf(paste0("the counts of a row of both tables must fit an R ",
                        "integer (at most %d); row %.0f is %s"),
                 .Machine$integer.max, large[1], format_number(large[2])),
         call. = FALSE)
  }
  tables <- list(counts_a = counts_a, counts_b = counts_b,
                 dispersion = dispersion, s_a = s_a, s_b = s_b)
  run_count_tables(tables, method, eps, log_p, mid_p, region, threads,
                   BPPARAM, names, progress)$p
}

# A count table as the engine reads it: integer or double as it stands,
# any other type (a table of NA only is logical) as doubles.
engine_storage <- function(counts) {
  if (!typeof(counts) %in% c("integer", "double")) {
    storage.mode(counts) <- "double"
  }
  counts
}

# exact_test_counts_core() on one table of both groups, by column numbers.
# With `log_cpm` (a list of the library sizes and the common dispersion,
# as ave_log_cpm() takes them) the result is list(p, log_cpm), the logCPM of
# every row worked out beside the test, on BPPARAM's workers where the test
# runs there: each chunk of rows sent for the test is all aveLogCPM needs.
test_count_columns <- function(counts, dispersion, s_a, s_b, method, eps,
                               log_p, mid_p, region, threads, BPPARAM, names,
                               columns_a, columns_b, progress = FALSE,
                               log_cpm = NULL) {
  counts <- engine_storage(counts)
  tables <- list(counts_a = counts, counts_b = NULL, dispersion = dispersion,
                 s_a = s_a, s_b = s_b, columns_a = columns_a,
                 columns_b = columns_b)
  if (is.null(log_cpm)) {
    return(run_count_tables(tables, method, eps, log_p, mid_p, region,
                            threads, BPPARAM, names, progress)$p)
  }
  tables$lib_size <- log_cpm$lib_size
  tables$cpm_dispersion <- log_cpm$dispersion
  run_count_tables(tables, method, eps, log_p, mid_p, region, threads,
                   BPPARAM, names, progress,
                   run = "engine_test_counts_log_cpm")
}

# The one engine call of both routes above: `tables` as engine_test_counts()
# takes them, checked. Warns of the features the engine could not test and
# returns list(p, log_cpm), p named by `names` and log_cpm NULL unless `run`
# works it out.
run_count_tables <- function(tables, method, eps, log_p, mid_p, region,
                             threads, BPPARAM, names, progress,
                             run = "engine_test_counts") {
  result <- engine_in_chunks(
    nrow(tables$counts_a), tables, slice_tables, run,
    engine_options(method, eps, log_p, mid_p, region, threads), BPPARAM,
    progress = progress)
  report_status(result$status, method, function(i) row_moments(tables, i))
  p <- result$p
  log_cpm <- result$log_cpm
  rm(result)  # so that naming p does not copy it
  names(p) <- names
  list(p = p, log_cpm = log_cpm)
}

# Row i's moments from the tables as engine_test_counts() reads them, for a
# warning.
row_moments <- function(tables, i) {
  a <- tables$counts_a
  b <- if (is.null(tables$counts_b)) a else tables$counts_b
  columns_a <- if (is.null(tables$columns_a)) seq_len(ncol(a)) else
    tables$columns_a
  columns_b <- if (is.null(tables$columns_b)) seq_len(ncol(b)) else
    tables$columns_b
  d <- tables$dispersion
  moments_from_counts(a[i, columns_a, drop = FALSE],
                      b[i, columns_b, drop = FALSE],
                      d[if (length(d) == 1L) 1L else i], tables$s_a,
                      tables$s_b)
}

# Each group's total count per feature and its mean and variance. q is the
# pooled mean of count / size factor over both groups' samples, so sample j
# of a group has mean q * s_j; the samples being independent negative
# binomial counts with variance mu + dispersion * mu^2, the group's total has
# mean mu_g = q * sum(s) and variance mu_g + dispersion * q^2 * sum(s^2).
# With dispersion 0 the variance is the mean exactly: the Poisson limit. A
# feature with an NA count has NA sums and moments. The engine's tests form
# the same moments themselves; this is for the few rows a warning shows.
moments_from_counts <- function(counts_a, counts_b, dispersion, s_a, s_b) {
  .Call(C_nbinom_count_moments, counts_a, counts_b, dispersion, s_a, s_b)
}

# What a non-numeric table is, in a few words.
describe_table <- function(x) {
  if (is.data.frame(x)) return("a data frame with non-numeric columns")
  if (is.factor(x)) return("a factor")
  sprintf("a %s %s", typeof(x), if (is.null(dim(x))) "vector" else "matrix")
}

# A numeric matrix (features x samples) with its counts checked, or a plain
# vector whose shape the other table decides (see line_up_count_tables).
as_count_table <- function(x, name) {
  original <- x
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!is_numeric_or_na(x)) {
    stop(sprintf(paste0("`%s` must hold numeric counts (a numeric matrix, ",
                        "data frame or vector), not %s"),
                 name, describe_table(original)), call. = FALSE)
  }
  if (!is.null(dim(x)) && length(dim(x)) != 2L) {
    stop(sprintf(paste0("`%s` must be a matrix (features x samples) or a ",
                        "vector, not an array with %d dimensions"),
                 name, length(dim(x))), call. = FALSE)
  }
  bad <- first_bad_count(x)
  if (bad > 0L) {
    where <- if (is.matrix(x)) {
      sprintf("row %.0f, column %.0f", (bad - 1) %% nrow(x) + 1,
              (bad - 1) %/% nrow(x) + 1)
    } else {
      sprintf("element %.0f", bad)
    }
    stop(sprintf("`%s` must hold %s; %s is %s", name, count_rule, where,
                 format_number(as.double(x[[bad]]))), call. = FALSE)
  }
  # Integer and double matrices are taken as they are (a logical one is all
  # NA): converting a large integer table would copy it.
  if (is.logical(x)) storage.mode(x) <- "double"
  if (!is.matrix(x)) {
    x <- as.double(x)
    names(x) <- names(original)
  }
  x
}

# Two tables as matrices with one row per feature, and the features' names.
#
# A plain vector has no shape of its own. Beside a matrix with m rows it is
# one count per feature (a column) when m is not 1 and it has m elements;
# beside a one-row matrix it is that feature's samples; any other length is
# an error, since no reading of it lines up with the matrix. Two plain
# vectors are one feature's samples each, unless `dispersion` has one value
# per element, which says the user meant several features: that is an error
# pointing to one-column matrices rather than a silent guess.
line_up_count_tables <- function(a, b, n_dispersion) {
  if (!is.matrix(a) && !is.matrix(b)) {
    if (n_dispersion > 1L) {
      stop(sprintf(paste0("`counts_a` and `counts_b` are plain vectors, ",
                          "which are read as the samples of one feature, but ",
                          "`dispersion` has %d values; for one sample per ",
                          "feature give one-column matrices (for example ",
                          "`cbind(counts_a)` and `cbind(counts_b)`)"),
                   n_dispersion), call. = FALSE)
    }
    a <- matrix(a, nrow = 1L)
    b <- matrix(b, nrow = 1L)
  } else if (!is.matrix(a)) {
    a <- vector_beside_matrix(a, "counts_a", b, "counts_b")
  } else if (!is.matrix(b)) {
    b <- vector_beside_matrix(b, "counts_b", a, "counts_a")
  }
  for (side in list(list(a, "counts_a"), list(b, "counts_b"))) {
    if (ncol(side[[1]]) < 1L) {
      stop(sprintf("`%s` must have at least one column (sample)", side[[2]]),
           call. = FALSE)
    }
  }
  if (nrow(a) != nrow(b)) {
    stop(sprintf(paste0("`counts_a` and `counts_b` must have the same number ",
                        "of rows (features), not %d and %d"),
                 nrow(a), nrow(b)), call. = FALSE)
  }
  list(a = a, b = b, names = common_row_names(rownames(a), rownames(b)))
}

vector_beside_matrix <- function(v, v_name, m, m_name) {
  if (nrow(m) == 1L) return(matrix(v, nrow = 1L))
  if (length(v) == nrow(m)) {
    return(matrix(v, ncol = 1L, dimnames = list(names(v), NULL)))
  }
  stop(sprintf(paste0("`%s` is a plain vector of length %d beside `%s`, a ",
                      "matrix with %d rows (features): give one count per ",
                      "feature (a vector of length %d, one sample each) or a ",
                      "matrix with %d rows"),
               v_name, length(v), m_name, nrow(m), nrow(m), nrow(m)),
       call. = FALSE)
}

# Row names on one side only name the features; on both sides they must be
# the same names in the same order, since rows are matched by position.
common_row_names <- function(names_a, names_b) {
  if (is.null(names_a)) return(names_b)
  if (is.null(names_b) || identical(names_a, names_b)) return(names_a)
  i <- which(names_a != names_b | is.na(names_a) != is.na(names_b))[1]
  if (setequal(names_a, names_b) && !anyDuplicated(names_a)) {
    stop(sprintf(paste0("`counts_a` and `counts_b` have the same row names in ",
                        "a different order: row %d is \"%s\" in `counts_a` ",
                        "but \"%s\" in `counts_b`; reorder one table to match ",
                        "the other (e.g. `counts_b[rownames(counts_a), ]`)"),
                 i, names_a[i], names_b[i]), call. = FALSE)
  }
  only_a <- setdiff(names_a, names_b)
  only_b <- setdiff(names_b, names_a)
  detail <- if (length(only_a) > 0L) {
    sprintf("; \"%s\" is not a row name of `counts_b`", only_a[1])
  } else if (length(only_b) > 0L) {
    sprintf("; \"%s\" is not a row name of `counts_a`", only_b[1])
  } else {
    "; the tables repeat different names"
  }
  stop(sprintf(paste0("`counts_a` and `counts_b` have different row names: ",
                      "row %d is \"%s\" in `counts_a` but \"%s\" in ",
                      "`counts_b`%s"),
               i, names_a[i], names_b[i], detail), call. = FALSE)
}
