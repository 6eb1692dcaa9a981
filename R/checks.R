# Argument checks shared by the test functions. Each rule about bad input is
# written here once; the functions call these up front, before any work.

# A number as the user would need to see it in a message: the shortest of 15
# to 17 significant digits that reads back as the same double, so 12 + 1e-14
# shows as 12.00000000000001 (visibly not whole) and 1e300 as 1e+300.
format_number <- function(x) {
  if (!is.finite(x)) return(format(x))
  for (digits in 15:17) {
    text <- trimws(formatC(x, digits = digits, format = "g"))
    if (as.double(text) == x) break
  }
  text
}

# Numbers, or a vector of NA only (a logical NA is R's default missing value).
is_numeric_or_na <- function(x) {
  is.numeric(x) || (is.logical(x) && all(is.na(x)))
}

check_numeric_arg <- function(x, name) {
  if (!is_numeric_or_na(x)) {
    stop(sprintf("`%s` must be a numeric vector, not %s", name,
                 class(x)[1]), call. = FALSE)
  }
  invisible(NULL)
}

# Counts are finite, non-negative whole numbers; NA (not NaN) marks a missing
# count and makes its feature NA. Returns the index of the first bad element,
# or 0 when all are good, so that callers can say where it lies. The engine
# scans the vector in place (integer or double, no copy), since on a count
# table of millions of values R's vectorised form costs several temporary
# copies of it.
first_bad_count <- function(x) .Call(C_nbinom_first_invalid, x, 0L)

count_rule <- "finite, non-negative whole numbers or NA"

check_counts <- function(x, name) {
  bad <- first_bad_count(x)
  if (bad > 0L) {
    stop(sprintf("`%s` must hold %s; element %.0f is %s", name, count_rule,
                 bad, format_number(as.double(x[[bad]]))), call. = FALSE)
  }
  invisible(NULL)
}

# The engine walks the splits of a feature's total with R integers.
check_count_sum <- function(k_sum) {
  too_big <- which(k_sum > .Machine$integer.max)
  if (length(too_big) > 0L) {
    stop(sprintf(paste0("`k_a + k_b` must fit an R integer (at most %d); ",
                        "element %d is %s"),
                 .Machine$integer.max, too_big[1],
                 format_number(k_sum[too_big[1]])), call. = FALSE)
  }
  invisible(NULL)
}

# The common length of arguments that recycle like R's arithmetic, except
# that a length other than 1 and the longest is an error, not a warning. An
# argument of length 0 makes the common length 0, beside arguments of
# length 1 only: a zero-length argument next to one of length 2 is more
# likely a mistake than a request for no result.
common_length <- function(args) {
  lengths <- vapply(args, length, integer(1))
  n <- if (any(lengths == 0L)) 0L else max(lengths)
  wrong <- which(lengths != 1L & lengths != n)
  if (length(wrong) > 0L) {
    first <- wrong[1]
    because <- if (n == 0L) {
      sprintf(" (`%s` has length 0)", names(args)[which(lengths == 0L)[1]])
    } else {
      ""
    }
    stop(sprintf("`%s` has length %d; every argument must have length 1 or %d%s",
                 names(args)[first], lengths[first], n, because),
         call. = FALSE)
  }
  n
}

check_eps <- function(eps) {
  if (!is.numeric(eps) || length(eps) != 1L || is.na(eps)) {
    stop("`eps` must be a single number (length 1, not NA)", call. = FALSE)
  }
  as.double(eps)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE", name), call. = FALSE)
  }
  x
}

# match.arg's own message names its internal argument, not `method`.
check_method <- function(method, choices) {
  tryCatch(match.arg(method, choices),
           error = function(e) {
             stop(sprintf("`method` must be one of %s",
                          paste0("\"", choices, "\"", collapse = ", ")),
                  call. = FALSE)
           })
}

check_mid_p <- function(mid.p, method) {
  check_flag(mid.p, "mid.p")
  if (mid.p && method != "exact") {
    stop(sprintf(paste0("`mid.p = TRUE` needs `method = \"exact\"`; the ",
                        "%s method has no mid-p"), method), call. = FALSE)
  }
  mid.p
}

check_region <- function(region) {
  tryCatch(match.arg(region, names(region_codes)),
           error = function(e) {
             stop(sprintf("`rejection.region` must be one of %s",
                          paste0("\"", names(region_codes), "\"",
                                 collapse = ", ")),
                  call. = FALSE)
           })
}

# A count of native threads: one whole number from 1.
check_threads <- function(threads) {
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads < 1 || threads != trunc(threads) ||
      threads > .Machine$integer.max) {
    stop("`threads` must be a single whole number from 1", call. = FALSE)
  }
  as.integer(threads)
}

# The options every test function takes, each checked once, as the values
# the engine's wrapper takes (`log_p`, `mid_p`, `region`).
check_test_options <- function(method, eps, log.p, mid.p, rejection.region,
                               threads, BPPARAM) {
  method <- check_method(method, names(method_codes))
  eps <- check_eps(eps)
  log_p <- check_flag(log.p, "log.p")
  mid_p <- check_mid_p(mid.p, method)
  region <- check_region(rejection.region)
  if (region != "smallp" && method != "exact") {
    stop(sprintf(paste0("`rejection.region = \"%s\"` needs `method = ",
                        "\"exact\"`; the walk has the small-p region only"),
                 region), call. = FALSE)
  }
  threads <- check_threads(threads)
  check_bpparam(BPPARAM)
  list(method = method, eps = eps, log_p = log_p, mid_p = mid_p,
       region = region, threads = threads, BPPARAM = BPPARAM)
}

# Size factors: one per sample (or, where `recycle` is TRUE, one for all),
# positive and finite. `table_name` says whose columns they belong to.
check_size_factors <- function(s, n_samples, name, table_name,
                               recycle = TRUE) {
  ok_length <- length(s) == n_samples || (recycle && length(s) == 1L)
  if (!is.numeric(s) || !ok_length) {
    allowed <- if (!recycle) {
      sprintf("length %d (one per column of %s)", n_samples, table_name)
    } else if (n_samples == 1L) {
      sprintf("length 1 (%s has one column)", table_name)
    } else {
      sprintf("length 1 or %d (one per column of %s)", n_samples,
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
  # Scanned in place by the engine: on millions of features R's vectorised
  # test would make several temporary copies.
  bad <- .Call(C_nbinom_first_invalid, dispersion, 1L)
  if (bad > 0) {
    stop(sprintf(paste0("`dispersion` must hold finite numbers at or above ",
                        "0 (0 is the Poisson limit) or NA; element %.0f is %s"),
                 bad, format_number(as.double(dispersion[[bad]]))),
         call. = FALSE)
  }
  as.double(dispersion)
}

# ---- The front end's rules: counts and names as the user gave them --------
# exact_test() checks its input here, before any normalisation or dispersion
# fit, and says where a bad value lies in the user's own table: row and
# column by name (where there are names) and by position.

# "row 2 (\"g2\"), column 4 (\"s4\")" for element `i` of matrix `x`.
describe_cell <- function(x, i, rows = seq_len(nrow(x)),
                          row_names = rownames(x),
                          col_names = colnames(x)) {
  r <- rows[(i - 1L) %% nrow(x) + 1L]
  j <- (i - 1L) %/% nrow(x) + 1L
  label <- function(kind, names, k) {
    if (is.null(names) || is.na(names[k]) || names[k] == "") {
      sprintf("%s %d", kind, k)
    } else {
      sprintf("%s %d (\"%s\")", kind, k, names[k])
    }
  }
  paste0(label("row", row_names, r), ", ", label("column", col_names, j))
}

# The user's counts as integers or doubles (an integer table stays one, so
# a large table is not copied): negative, NaN and infinite values are
# errors (NA too where `allow_na` is FALSE); values that are not whole
# numbers, as estimated counts are, are rounded to the nearest one, with one
# warning that says how many changed and by how much at most.
check_user_counts <- function(x, name = "x", allow_na = TRUE) {
  if (!is.integer(x)) storage.mode(x) <- "double"
  # Whole counts and NA, the common case, pass in one pass with no copy.
  if (first_bad_count(x) == 0 && (allow_na || !anyNA(x))) return(x)
  missing <- is.na(x) & !is.nan(x)
  bad <- which(!missing & !(is.finite(x) & x >= 0))
  if (!allow_na && any(missing)) bad <- sort(c(bad, which(missing)))
  if (length(bad) > 0L) {
    allowed <- if (allow_na) "finite numbers at or above 0, or NA" else
      "finite numbers at or above 0"
    stop(sprintf("`%s` must hold counts, %s; %s is %s", name, allowed,
                 describe_cell(x, bad[1]), format_number(x[bad[1]])),
         call. = FALSE)
  }
  rounded <- round(x)
  change <- abs(rounded - x)
  changed <- which(change > 0)
  if (length(changed) > 0L) {
    worst <- changed[which.max(change[changed])]
    warning(sprintf(paste0("`%s` holds %d count(s) that are not whole ",
                           "numbers (estimated counts?); they were rounded ",
                           "to the nearest whole number, the largest change ",
                           "being %s at %s"),
                    name, length(changed), format(change[worst], digits = 3),
                    describe_cell(x, worst)), call. = FALSE)
    x <- rounded
  }
  x
}

# Feature names as the table's row names: duplicates made unique, with a
# warning that names the first one, so that no feature hides another.
unique_feature_names <- function(names) {
  # The engine tells distinct names apart by R's cached strings without
  # hashing them; where it cannot tell (names of mixed encodings), or some
  # repeat, R's own comparison decides.
  if (is.null(names) || isTRUE(.Call(C_nbinom_distinct_strings, names)) ||
      !anyDuplicated(names)) {
    return(names)
  }
  first <- names[anyDuplicated(names)]
  fixed <- make.unique(names)
  warning(sprintf(paste0("%d feature name(s) are repeated (the first is ",
                         "\"%s\"); they were made unique with make.unique(), ",
                         "as \"%s\", \"%s.1\", ..."),
                  sum(duplicated(names)), first, first, first), call. = FALSE)
  fixed
}

# A value per feature or per sample, given by the user. Named values are
# matched to the names of the features or samples (an error names the first
# that does not match); unnamed ones, or any where the table has no names,
# are taken in order. One value, named or not, is for all.
match_by_names <- function(values, target, name, what) {
  if (is.null(names(values)) || length(values) == 1L || is.null(target)) {
    return(unname(values))
  }
  given <- names(values)
  unknown <- which(!given %in% target)
  if (length(unknown) > 0L || anyDuplicated(given)) {
    i <- if (length(unknown) > 0L) unknown[1] else anyDuplicated(given)
    stop(sprintf(paste0("`%s` is named, but element %d, \"%s\", is %s; ",
                        "name each value after one of the %s, or leave ",
                        "`%s` unnamed to use it in order"),
                 name, i, given[i],
                 if (length(unknown) > 0L) sprintf("not one of the %s", what)
                 else "a repeated name",
                 what, name), call. = FALSE)
  }
  absent <- which(!target %in% given)
  if (length(absent) > 0L) {
    stop(sprintf(paste0("`%s` is named, but has no value for \"%s\" (%s %d)"),
                 name, target[absent[1]], sub("s$", "", what), absent[1]),
         call. = FALSE)
  }
  unname(values[target])
}
