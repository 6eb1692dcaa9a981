# The one place R calls the engine, and what its status codes mean to the
# user. The engine tests every feature it is given in one call: it judges the
# moments, computes the observed split's probability, applies the tie rule
# and forms p, so none of that is repeated here.

method_codes <- c(exact = 0L, walk = 1L)
region_codes <- c(smallp = 0L, doubletail = 1L, deviance = 2L)

# The engine's own status codes by name (ok, missing, outside_model,
# underflow, interrupted, precision), read from the engine so that R never holds a copy
# that could drift from it.
engine_status_codes <- function() .Call(C_nbinom_status_codes)

# The engine's options as the routines take them, from checked options.
engine_options <- function(method, eps, log_p, mid_p, region, threads) {
  list(method = method_codes[[method]], eps = eps, log_p = log_p,
       mid_p = mid_p, region = region_codes[[region]],
       threads = as.integer(threads))
}

# `features` is a list of six double vectors of one length (k_a, k_b, mu_a,
# var_a, mu_b, var_b), already checked and recycled; `options` from
# engine_options().
engine_test <- function(features, options) {
  result <- .Call(C_nbinom_test_features, features$k_a, features$k_b,
                  features$mu_a, features$var_a, features$mu_b,
                  features$var_b, options$method, options$eps,
                  options$log_p, options$mid_p, options$region,
                  options$threads)
  result[c("p", "status")]
}

# The same from two count tables, `tables` a list of counts_a, counts_b
# (integer or double matrices of one type), dispersion, s_a and s_b, as
# exact_test_counts_core() takes them: each feature's moments are formed as
# it is tested, so no vector per moment is stored. With `columns_a` and
# `columns_b` in the list, the groups are those columns (from 1) of their
# tables, which may be one table of both groups read in place.
engine_test_counts <- function(tables, options) {
  # One table of both groups comes once, as counts_a.
  counts_b <- if (is.null(tables$counts_b)) tables$counts_a else
    tables$counts_b
  result <- .Call(C_nbinom_test_counts, tables$counts_a, counts_b,
                  tables$dispersion, tables$s_a, tables$s_b, options$method,
                  options$eps, options$log_p, options$mid_p, options$region,
                  options$threads, tables$columns_a, tables$columns_b)
  result
}

# engine_test_counts() with every row's logCPM beside it, for one table of
# both groups: `tables` also holds lib_size and cpm_dispersion, as
# ave_log_cpm() takes them.
engine_test_counts_log_cpm <- function(tables, options) {
  result <- engine_test_counts(tables, options)
  result$log_cpm <- ave_log_cpm(tables$counts_a, tables$lib_size,
                                tables$cpm_dispersion,
                                threads = options$threads)
  result
}

# What each method requires of the moments, for the warning.
model_rules <- c(
  exact = paste0("finite means above 0, finite variances at or above their ",
                 "means, and means and sizes mu^2 / (var - mu) that are ",
                 "normal doubles"),
  walk = paste0("finite means above 0 whose squares are finite, and finite ",
                "variances above their means")
)

# One warning per kind of failure, with a count and the first feature's
# moments, so the user sees what is wrong rather than a category.
# `moments_of(i)` gives feature i's moments (a list with mu_a, var_a, mu_b
# and var_b), asked for only where a warning needs them.
report_status <- function(status, method, moments_of) {
  codes <- engine_status_codes()
  # Counts and first features by code, columns in code order from 0.
  summary <- .Call(C_nbinom_status_summary, status)
  outside <- summary[, codes[["outside_model"]] + 1L]
  if (outside[1] > 0) {
    i <- outside[2]
    m <- moments_of(i)
    hint <- if (method == "walk") {
      paste0("; `method = \"exact\"` also takes var == mu (the Poisson ",
             "limit) and means whose square overflows a double")
    } else {
      ""
    }
    warning(sprintf(paste0("%.0f feature(s) have moments outside the %s ",
                           "method's model (%s); their p-values are NA. ",
                           "The first is feature %.0f: mu_a = %s, var_a = %s, ",
                           "mu_b = %s, var_b = %s%s"),
                    outside[1], method, model_rules[[method]], i,
                    format_number(m$mu_a), format_number(m$var_a),
                    format_number(m$mu_b), format_number(m$var_b), hint),
            call. = FALSE)
  }
  underflow <- summary[1, codes[["underflow"]] + 1L]
  if (underflow > 0) {
    warning(sprintf(paste0("the walk's split probabilities underflowed for ",
                           "%.0f feature(s): their sums fell below the ",
                           "smallest normal double (%s), where their ratio ",
                           "is rounding noise, so their p-values are NA; ",
                           "`method = \"exact\"` sums in log space and ",
                           "gives them"),
                    underflow, format(.Machine$double.xmin, digits = 3)),
            call. = FALSE)
  }
  imprecise <- summary[, codes[["precision"]] + 1L]
  if (imprecise[1] > 0) {
    i <- imprecise[2]
    m <- moments_of(i)
    warning(sprintf(paste0("the walk's parametrisation lost the digits its ",
                           "p-value needs for %.0f feature(s): their ",
                           "variances lie so close to their means that ",
                           "1 - prob, with prob = mu / var, keeps too few ",
                           "digits, so their p-values are NA; `method = ",
                           "\"exact\"` works from var - mu and gives them. ",
                           "The first is feature %.0f: mu_a = %s, var_a = %s, ",
                           "mu_b = %s, var_b = %s"),
                    imprecise[1], i, format_number(m$mu_a),
                    format_number(m$var_a), format_number(m$mu_b),
                    format_number(m$var_b)),
            call. = FALSE)
  }
  invisible(NULL)
}
