# The test on two count tables (features x samples, one per group): the
# shape rules that line the two tables up feature by feature, the checks of
# dispersions and size factors, and the group moments from counts.

nbinom_exact_test_counts <- function(counts_a, counts_b, dispersion,
                                     size_factors_a = 1, size_factors_b = 1,
                                     method = c("exact", "walk"), eps = 0,
                                     log.p = FALSE, mid.p = FALSE,
                                     BPPARAM = NULL) {
  method <- check_method(method, names(method_codes))
  check_eps(eps)
  check_flag(log.p, "log.p")
  check_mid_p(mid.p, method)
  check_bpparam(BPPARAM)
  counts_a <- as_count_table(counts_a, "counts_a")
  counts_b <- as_count_table(counts_b, "counts_b")
  check_numeric_arg(dispersion, "dispersion")
  tables <- line_up_count_tables(counts_a, counts_b, length(dispersion))
  counts_a <- tables$a
  counts_b <- tables$b
  n <- nrow(counts_a)
  dispersion <- check_dispersion(dispersion, n)
  s_a <- check_size_factors(size_factors_a, ncol(counts_a), "size_factors_a",
                            "counts_a")
  s_b <- check_size_factors(size_factors_b, ncol(counts_b), "size_factors_b",
                            "counts_b")
  if (n == 0L) return(numeric(0))

  m <- moments_from_counts(counts_a, counts_b, dispersion, s_a, s_b)
  check_count_sum(m$k_a + m$k_b, what = "the counts of a row of both tables",
                  unit = "row")
  names(m$k_a) <- tables$names
  nbinom_exact_test(m$k_a, m$k_b, m$mu_a, m$var_a, m$mu_b, m$var_b,
                    method = method, eps = eps, log.p = log.p, mid.p = mid.p,
                    BPPARAM = BPPARAM)
}

# Each group's total count per feature and its mean and variance. q is the
# pooled mean of count / size factor over both groups' samples, so sample j
# of a group has mean q * s_j; the samples being independent negative
# binomial counts with variance mu + dispersion * mu^2, the group's total has
# mean mu_g = q * sum(s) and variance mu_g + dispersion * q^2 * sum(s^2).
# With dispersion 0 the variance is the mean exactly: the Poisson limit.
moments_from_counts <- function(counts_a, counts_b, dispersion, s_a, s_b) {
  q <- (rowSums(sweep(counts_a, 2L, s_a, `/`)) +
          rowSums(sweep(counts_b, 2L, s_b, `/`))) / (length(s_a) + length(s_b))
  mu_a <- q * sum(s_a)
  mu_b <- q * sum(s_b)
  # A sum with an NA count may come out NaN (R keeps NA's payload through
  # arithmetic only where the hardware does), and a NaN count is an error
  # downstream: the counts were checked, so any missing sum is an NA.
  group_sum <- function(counts) {
    k <- unname(rowSums(counts))
    k[is.na(k)] <- NA_real_
    k
  }
  list(k_a = group_sum(counts_a), k_b = group_sum(counts_b),
       mu_a = unname(mu_a), var_a = unname(mu_a + dispersion * q^2 * sum(s_a^2)),
       mu_b = unname(mu_b), var_b = unname(mu_b + dispersion * q^2 * sum(s_b^2)))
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
      sprintf("row %d, column %d", row(x)[bad], col(x)[bad])
    } else {
      sprintf("element %d", bad)
    }
    stop(sprintf("`%s` must hold %s; %s is %s", name, count_rule, where,
                 format_number(as.double(x)[bad])), call. = FALSE)
  }
  if (is.matrix(x)) {
    storage.mode(x) <- "double"
  } else {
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

# One dispersion per feature, or one for all. NA (a dispersion that could
# not be estimated) makes its feature NA; 0 is the Poisson limit.
check_dispersion <- function(dispersion, n) {
  if (length(dispersion) != 1L && length(dispersion) != n) {
    allowed <- if (n == 1L) "length 1 (one feature)" else {
      sprintf("length 1 or %d (one per feature, the rows of the count tables)",
              n)
    }
    stop(sprintf("`dispersion` must have %s, not %d", allowed,
                 length(dispersion)), call. = FALSE)
  }
  dispersion <- as.double(dispersion)
  bad <- which(!(is.na(dispersion) & !is.nan(dispersion)) &
                 !(is.finite(dispersion) & dispersion >= 0))
  if (length(bad) > 0L) {
    stop(sprintf(paste0("`dispersion` must hold finite numbers at or above ",
                        "0 (0 is the Poisson limit) or NA; element %d is %s"),
                 bad[1], format_number(dispersion[bad[1]])), call. = FALSE)
  }
  dispersion
}

check_size_factors <- function(s, n_samples, name, table_name) {
  if (!is.numeric(s) || !(length(s) == 1L || length(s) == n_samples)) {
    allowed <- if (n_samples == 1L) {
      sprintf("length 1 (`%s` has one column)", table_name)
    } else {
      sprintf("length 1 or %d (one per column of `%s`)", n_samples,
              table_name)
    }
    stop(sprintf("`%s` must be a numeric vector of %s, not %s of length %d",
                 name, allowed, class(s)[1], length(s)), call. = FALSE)
  }
  bad <- which(!(is.finite(s) & s > 0))
  if (length(bad) > 0L) {
    stop(sprintf("`%s` must be positive and finite; element %d is %s", name,
                 bad[1], format_number(as.double(s)[bad[1]])), call. = FALSE)
  }
  rep_len(as.double(s), n_samples)
}
