# The exact test for a difference between two negative binomial counts,
# conditioned on their total: argument checks, the observed split's
# probability, and one call of the native routine per feature.

# Splits whose probability equals the observed one up to this relative
# rounding error count in the tail, as in base R's binom.test and fisher.test.
tie_tolerance <- 1e-7

# The default eps is the largest of 0, 1e-6, ..., 1e-2 whose largest relative
# p-value error stayed at or below 1% on the simulated set of
# bench/eps_accuracy.R (the table is in ?nbinom_exact_test). Every eps > 0
# missed that mark somewhere, so the default is exact summation.
nbinom_exact_test <- function(k_a, k_b, mu_a, var_a, mu_b, var_b,
                              eps = 0, BPPARAM = NULL) {
  args <- list(k_a = k_a, k_b = k_b, mu_a = mu_a, var_a = var_a,
               mu_b = mu_b, var_b = var_b)
  for (name in names(args)) check_numeric_arg(args[[name]], name)
  if (!is.numeric(eps) || length(eps) != 1L || is.na(eps)) {
    stop("`eps` must be a single number (length 1, not NA)", call. = FALSE)
  }
  check_bpparam(BPPARAM)

  lengths <- vapply(args, length, integer(1))
  n <- if (any(lengths == 0L)) 0L else max(lengths)
  wrong <- lengths != 1L & lengths != n
  if (any(wrong)) {
    stop(sprintf("`%s` has length %d; every argument must have length 1 or %d",
                 names(args)[which(wrong)[1]], lengths[which(wrong)[1]], n),
         call. = FALSE)
  }
  if (n == 0L) return(numeric(0))

  check_counts(k_a, "k_a")
  check_counts(k_b, "k_b")
  result_names <- if (length(k_a) == n) names(k_a) else NULL
  args <- lapply(args, function(x) rep_len(as.double(x), n))
  k_sum <- args$k_a + args$k_b
  too_big <- which(k_sum > .Machine$integer.max)
  if (length(too_big) > 0L) {
    stop(sprintf(paste0("`k_a + k_b` must fit an R integer (at most %d); ",
                        "element %d is %.0f"),
                 .Machine$integer.max, too_big[1], k_sum[too_big[1]]),
         call. = FALSE)
  }

  # Plain NA (not NaN) anywhere makes the feature NA, silently. A total of 0
  # leaves nothing to test. Only then are the moments judged.
  missing <- Reduce(`|`, lapply(args, function(x) is.na(x) & !is.nan(x)))
  empty <- !missing & k_sum == 0
  to_test <- !missing & !empty
  valid <- valid_moments(args$mu_a, args$var_a, args$mu_b, args$var_b, k_sum)
  invalid <- to_test & !valid
  to_test <- to_test & valid
  if (any(invalid)) {
    warning(sprintf(paste0("%d feature(s) have moments outside the model ",
                           "(a mean not above 0, a variance not above its ",
                           "mean, or a non-finite value); their p-values ",
                           "are NA"), sum(invalid)),
            call. = FALSE)
  }

  p <- rep(NA_real_, n)
  p[empty] <- 1
  idx <- which(to_test)
  if (length(idx) > 0L) {
    # Only valid features reach the density, so it never warns about NaNs.
    p_obs <- rep(NA_real_, n)
    p_obs[idx] <- observed_split_prob(args$k_a[idx], args$k_b[idx],
                                      args$mu_a[idx], args$var_a[idx],
                                      args$mu_b[idx], args$var_b[idx])
    sums <- sums_in_chunks(idx, as.integer(k_sum),
                           p_obs * (1 + tie_tolerance), args$mu_a,
                           args$var_a, args$mu_b, args$var_b, eps, BPPARAM)
    p[idx] <- pmin(1, sums[2L, ] / sums[1L, ])
    underflow <- idx[is.nan(p[idx])]
    if (length(underflow) > 0L) {
      p[underflow] <- NA_real_
      warning(sprintf(paste0("the split probabilities of %d feature(s) ",
                             "underflowed to 0 at every split; their ",
                             "p-values are NA"), length(underflow)),
              call. = FALSE)
    }
  }
  names(p) <- result_names
  p
}

# The two sums c(total, tail) for the features `idx`, one routine call each,
# from checked vectors of the common length. Kept apart from the checks so
# that sets of features can be summed independently of one another.
# A plain loop over vectors cut to idx, collecting into a list, costs about
# half as much per feature as vapply with a closure indexing the full
# vectors; the routine's results are the same.
feature_sums <- function(idx, k_sum, threshold, mu_a, var_a, mu_b, var_b,
                         eps) {
  k_sum <- k_sum[idx]
  threshold <- threshold[idx]
  mu_a <- mu_a[idx]
  var_a <- var_a[idx]
  mu_b <- mu_b[idx]
  var_b <- var_b[idx]
  sums <- vector("list", length(idx))
  for (j in seq_along(idx)) {
    sums[[j]] <- .Call(calc_pvals, k_sum[j], threshold[j], mu_a[j], var_a[j],
                       mu_b[j], var_b[j], eps)
  }
  matrix(as.double(unlist(sums, use.names = FALSE)), nrow = 2L)
}

# The observed split's probability, with the parametrisation and the order of
# operations of the native split probability, so that the observed split
# compares with itself exactly inside the walk.
observed_split_prob <- function(k_a, k_b, mu_a, var_a, mu_b, var_b) {
  size_a <- (mu_a * mu_a) / (var_a - mu_a)
  size_b <- (mu_b * mu_b) / (var_b - mu_b)
  dnbinom(k_a, size_a, mu_a / var_a) * dnbinom(k_b, size_b, mu_b / var_b)
}

# Moments for which each group's count is a negative binomial variable and
# the routine's split point k_sum * mu_a / (mu_b + mu_a) is a finite number.
valid_moments <- function(mu_a, var_a, mu_b, var_b, k_sum) {
  ok <- is.finite(mu_a) & is.finite(var_a) & is.finite(mu_b) &
    is.finite(var_b) & mu_a > 0 & mu_b > 0 & var_a > mu_a & var_b > mu_b
  ok & is.finite((k_sum * mu_a) / (mu_b + mu_a)) &
    is.finite(mu_a * mu_a) & is.finite(mu_b * mu_b)
}

check_numeric_arg <- function(x, name) {
  if (!(is.numeric(x) || (is.logical(x) && all(is.na(x))))) {
    stop(sprintf("`%s` must be a numeric vector, not %s", name,
                 class(x)[1]), call. = FALSE)
  }
}

# Counts are finite, non-negative whole numbers; NA is allowed (it makes the
# feature NA), NaN and infinities are not.
check_counts <- function(x, name) {
  x <- as.double(x)
  bad <- which(!(is.na(x) & !is.nan(x)) &
                 !(is.finite(x) & x >= 0 & x == trunc(x)))
  if (length(bad) > 0L) {
    stop(sprintf(paste0("`%s` must hold finite, non-negative whole numbers; ",
                        "element %d is %s"),
                 name, bad[1], format(x[bad[1]], digits = 15)),
         call. = FALSE)
  }
}

nbinom_exact_test_counts <- function(counts_a, counts_b, dispersion,
                                     size_factors_a = 1, size_factors_b = 1,
                                     eps = 0, BPPARAM = NULL) {
  check_bpparam(BPPARAM)
  counts_a <- as_count_matrix(counts_a, "counts_a")
  counts_b <- as_count_matrix(counts_b, "counts_b")
  if (nrow(counts_a) != nrow(counts_b)) {
    stop(sprintf(paste0("`counts_a` and `counts_b` must have the same number ",
                        "of rows (features), not %d and %d"),
                 nrow(counts_a), nrow(counts_b)), call. = FALSE)
  }
  n <- nrow(counts_a)
  check_numeric_arg(dispersion, "dispersion")
  if (length(dispersion) != 1L && length(dispersion) != n) {
    stop(sprintf("`dispersion` must have length 1 or %d (one per row), not %d",
                 n, length(dispersion)), call. = FALSE)
  }
  s_a <- check_size_factors(size_factors_a, ncol(counts_a), "size_factors_a")
  s_b <- check_size_factors(size_factors_b, ncol(counts_b), "size_factors_b")

  # Pooled per-feature mean of count / size factor over both groups' samples;
  # each group's sum then has mean q * sum(s) and, the samples being
  # independent with variance mu + dispersion * mu^2, variance
  # mu_g + dispersion * q^2 * sum(s^2).
  q <- (rowSums(sweep(counts_a, 2L, s_a, `/`)) +
          rowSums(sweep(counts_b, 2L, s_b, `/`))) / (length(s_a) + length(s_b))
  mu_a <- q * sum(s_a)
  mu_b <- q * sum(s_b)
  var_a <- mu_a + dispersion * q^2 * sum(s_a^2)
  var_b <- mu_b + dispersion * q^2 * sum(s_b^2)

  k_a <- rowSums(counts_a)
  k_b <- rowSums(counts_b)
  names(k_a) <- rownames(counts_a)
  nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b, eps = eps,
                    BPPARAM = BPPARAM)
}

# A features x samples numeric matrix; a plain vector is one feature.
as_count_matrix <- function(x, name) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!(is.numeric(x) || (is.logical(x) && all(is.na(x))))) {
    stop(sprintf("`%s` must be a numeric matrix or vector, not %s", name,
                 class(x)[1]), call. = FALSE)
  }
  if (is.null(dim(x))) {
    x <- matrix(x, nrow = 1L)
  } else if (length(dim(x)) != 2L) {
    stop(sprintf("`%s` must be a matrix (features x samples) or a vector",
                 name), call. = FALSE)
  }
  if (ncol(x) < 1L) {
    stop(sprintf("`%s` must have at least one column (sample)", name),
         call. = FALSE)
  }
  storage.mode(x) <- "double"
  bad <- which(!(is.na(x) & !is.nan(x)) &
                 !(is.finite(x) & x >= 0 & x == trunc(x)))
  if (length(bad) > 0L) {
    stop(sprintf(paste0("`%s` must hold finite, non-negative whole numbers; ",
                        "row %d, column %d is %s"),
                 name, row(x)[bad[1]], col(x)[bad[1]],
                 format(x[bad[1]], digits = 15)), call. = FALSE)
  }
  x
}

check_size_factors <- function(s, n_samples, name) {
  if (!is.numeric(s) || !(length(s) == 1L || length(s) == n_samples)) {
    stop(sprintf("`%s` must be a numeric vector of length 1 or %d (one per %s)",
                 name, n_samples, "column"), call. = FALSE)
  }
  if (!all(is.finite(s) & s > 0)) {
    stop(sprintf("`%s` must be positive and finite", name), call. = FALSE)
  }
  rep_len(as.double(s), n_samples)
}
