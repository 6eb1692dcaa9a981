# Bad inputs at the .Call boundary and at the R functions, and what each
# gives: every case below is run, and its value, error or warnings recorded
# as observed.
#
# Run from the repository root:
#   Rscript bench/bad_inputs.R
# It installs the package from this working tree into a temporary library
# first. Takes about a minute. Prints the table and writes it as Markdown to bench/bad_inputs.md.

# Each case runs in a child R process of its own (this script with
# `--case i out.rds`), under a time limit: a crash or a call that runs for
# minutes is then recorded as such, and cannot stop or hide the others.
time_limit <- 30
args <- commandArgs(trailingOnly = TRUE)
child <- length(args) == 3L && args[1] == "--case"
if (!child) {
  source(file.path("bench", "common.R"))
  Sys.setenv(ZARVO_BAD_INPUTS_LIB = install_working_tree())
}
.libPaths(c(Sys.getenv("ZARVO_BAD_INPUTS_LIB"), .libPaths()))
suppressPackageStartupMessages(library(Zarvo))
calc_pvals <- asNamespace("Zarvo")$calc_pvals
int_max <- .Machine$integer.max

# The routine with valid arguments, any of which a case replaces.
routine <- function(k_sum = 30L, p_obs = 0.01, mu_a = 10, var_a = 30,
                    mu_b = 15, var_b = 40, eps = 1e-4) {
  .Call(calc_pvals, k_sum, p_obs, mu_a, var_a, mu_b, var_b, eps)
}
# The R function on three features, the first of which a case replaces.
test3 <- function(k_a = c(12, 20, 5), k_b = c(18, 9, 30), mu_a = 15,
                  var_a = 40, mu_b = 15, var_b = 40, ...) {
  nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b, ...)
}

cases <- list(
  # The .Call boundary.
  list("routine", "k_sum a double (30)", quote(routine(k_sum = 30))),
  list("routine", "k_sum integer(0)", quote(routine(k_sum = integer(0)))),
  list("routine", "k_sum NA_integer_", quote(routine(k_sum = NA_integer_))),
  list("routine", "k_sum NULL", quote(routine(k_sum = NULL))),
  list("routine", "p_obs an integer (1L)", quote(routine(p_obs = 1L))),
  list("routine", "mu_a a string", quote(routine(mu_a = "10"))),
  list("routine", "var_b numeric(0)", quote(routine(var_b = numeric(0)))),
  list("routine", "eps a list", quote(routine(eps = list(1e-4)))),
  list("routine", "extra elements (k_sum = c(30L, -1L))",
       quote(routine(k_sum = c(30L, -1L)))),
  list("routine", "mu_a NaN", quote(routine(mu_a = NaN))),
  list("routine", "mu_a Inf", quote(routine(mu_a = Inf))),
  list("routine", "mu_a = mu_b = 0 (0/0 split point)",
       quote(routine(mu_a = 0, mu_b = 0))),
  list("routine", "mu_a = 1, mu_b = -1 (x/0 split point)",
       quote(routine(mu_a = 1, mu_b = -1))),
  list("routine", "split point past the int range (mu_b = -1 + 1e-12)",
       quote(routine(k_sum = int_max, mu_a = 1, mu_b = -1 + 1e-12))),
  list("routine", "var_a NaN", quote(routine(var_a = NaN))),
  list("routine", "var_a Inf", quote(routine(var_a = Inf))),
  list("routine", "var_a below mu_a (negative size)",
       quote(routine(var_a = 5))),
  list("routine", "var_a = mu_a (infinite size)", quote(routine(var_a = 10))),
  list("routine", "p_obs NaN", quote(routine(p_obs = NaN))),
  list("routine", "p_obs Inf", quote(routine(p_obs = Inf))),
  list("routine", "eps NaN (exact sums)", quote(routine(eps = NaN))),
  list("routine", "eps -Inf (exact sums)", quote(routine(eps = -Inf))),
  list("routine", "k_sum -5L (negative total)", quote(routine(k_sum = -5L))),
  list("routine", "k_sum 0L", quote(routine(k_sum = 0L))),
  list("routine", "k_sum 2^31 - 1, means 2^30, variances 2^31, eps 1e-4",
       quote(routine(k_sum = int_max, p_obs = 0, mu_a = 2^30, var_a = 2^31,
                     mu_b = 2^30, var_b = 2^31))),
  list("routine", "k_sum 2^31 - 1, means 1e9 (P underflows everywhere)",
       quote(routine(k_sum = int_max, p_obs = 0, mu_a = 1e9, var_a = 2e9,
                     mu_b = 1e9, var_b = 2e9))),
  list("routine", "k_sum 2^31 - 1, mu_b = 1e-300 (split point = k_sum)",
       quote(routine(k_sum = int_max, p_obs = 0, mu_a = 1, var_a = 2,
                     mu_b = 1e-300, var_b = 1e-299))),
  # The R function.
  list("nbinom_exact_test", "k_a a string",
       quote(test3(k_a = c("12", "20", "5")))),
  list("nbinom_exact_test", "k_a a factor", quote(test3(k_a = factor(1:3)))),
  list("nbinom_exact_test", "k_a of length 0", quote(test3(k_a = numeric(0)))),
  list("nbinom_exact_test", "all six arguments of length 0",
       quote(nbinom_exact_test(numeric(0), numeric(0), numeric(0), numeric(0),
                               numeric(0), numeric(0)))),
  list("nbinom_exact_test", "k_a of length 2 (n = 3)",
       quote(test3(k_a = c(12, 20)))),
  list("nbinom_exact_test", "k_a -1", quote(test3(k_a = c(-1, 20, 5)))),
  list("nbinom_exact_test", "k_a 1.5", quote(test3(k_a = c(1.5, 20, 5)))),
  list("nbinom_exact_test", "k_a NA", quote(test3(k_a = c(NA, 20, 5)))),
  list("nbinom_exact_test", "k_a NaN", quote(test3(k_a = c(NaN, 20, 5)))),
  list("nbinom_exact_test", "k_a Inf", quote(test3(k_a = c(Inf, 20, 5)))),
  list("nbinom_exact_test", "k_a + k_b = 2^31 (past the int range)",
       quote(test3(k_a = c(2^30, 20, 5), k_b = c(2^30, 9, 30)))),
  list("nbinom_exact_test", "mu_a NA", quote(test3(mu_a = c(NA, 15, 15)))),
  list("nbinom_exact_test", "mu_a NaN", quote(test3(mu_a = c(NaN, 15, 15)))),
  list("nbinom_exact_test", "var_a Inf", quote(test3(var_a = c(Inf, 40, 40)))),
  list("nbinom_exact_test", "mu_a 0", quote(test3(mu_a = c(0, 15, 15)))),
  list("nbinom_exact_test", "var_a below mu_a",
       quote(test3(var_a = c(10, 40, 40)))),
  list("nbinom_exact_test", "mu_a = mu_b = 0 with k_a + k_b = 0",
       quote(test3(k_a = c(0, 20, 5), k_b = c(0, 9, 30),
                   mu_a = c(0, 15, 15), mu_b = c(0, 15, 15)))),
  list("nbinom_exact_test", "eps NA", quote(test3(eps = NA))),
  list("nbinom_exact_test", "eps of length 2", quote(test3(eps = c(0, 1)))),
  list("nbinom_exact_test", "k_a + k_b = 2^31 - 1, means 2^30, default eps",
       quote(test3(k_a = c(2^30, 20, 5), k_b = c(2^30 - 1, 9, 30),
                   mu_a = 2^30, var_a = 2^31, mu_b = 2^30, var_b = 2^31))),
  list("nbinom_exact_test_counts", "counts_b with another number of rows",
       quote(nbinom_exact_test_counts(matrix(1:6, 3), matrix(1:4, 2), 0.1))),
  list("nbinom_exact_test_counts", "a size factor of 0",
       quote(nbinom_exact_test_counts(matrix(1:6, 3), matrix(1:6, 3), 0.1,
                                      size_factors_a = c(1, 0)))),
  list("nbinom_exact_test_counts", "dispersion -1 (variance below the mean)",
       quote(nbinom_exact_test_counts(matrix(1:6, 3), matrix(1:6, 3), -1)))
)
if ("BPPARAM" %in% names(formals(nbinom_exact_test))) {
  cases <- c(cases, list(
    list("nbinom_exact_test", "BPPARAM a string",
         quote(test3(BPPARAM = "multicore")))))
}

# What evaluating `expr` gives: its value or its error, and its warnings.
observe <- function(expr) {
  warnings <- character()
  secs <- system.time(
    outcome <- withCallingHandlers(
      tryCatch(list(value = eval(expr, globalenv())),
               error = function(e) list(error = conditionMessage(e))),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
  )[["elapsed"]]
  shown <- if (!is.null(outcome$error)) {
    paste("error:", outcome$error)
  } else if (length(outcome$value) == 0L) {
    sprintf("%s(0)", typeof(outcome$value))
  } else {
    paste(format(outcome$value, digits = 4), collapse = ", ")
  }
  if (length(warnings) > 0L) {
    shown <- paste0(shown, "; warning: ", paste(warnings, collapse = "; "))
  }
  if (secs >= 0.5) shown <- sprintf("%s (%.1f s)", shown, secs)
  shown
}

if (child) {
  saveRDS(observe(cases[[as.integer(args[2])]][[3L]]), args[3])
  quit(save = "no")
}

run_case <- function(i) {
  out <- tempfile(fileext = ".rds")
  status <- system2("timeout", c(time_limit, file.path(R.home("bin"), "Rscript"),
                                 file.path("bench", "bad_inputs.R"), "--case",
                                 i, out), stdout = FALSE, stderr = FALSE)
  if (status == 124L) {
    sprintf("still running after %d s; stopped", time_limit)
  } else if (!file.exists(out)) {
    sprintf("the R process ended abnormally (exit status %d)", status)
  } else {
    readRDS(out)
  }
}
gives <- parallel::mclapply(seq_along(cases), run_case, mc.cores = 4L,
                            mc.preschedule = FALSE)
table <- data.frame(
  where = vapply(cases, `[[`, "", 1L),
  input = vapply(cases, `[[`, "", 2L),
  gives = unlist(gives),
  stringsAsFactors = FALSE)

for (i in seq_len(nrow(table))) {
  cat(sprintf("%-25s %-50s %s\n", table$where[i], table$input[i],
              table$gives[i]))
}
escape <- function(x) gsub("|", "\\|", x, fixed = TRUE)
md <- c("| called | input | gives |", "|---|---|---|",
        sprintf("| `%s` | %s | %s |", table$where, escape(table$input),
                escape(table$gives)),
        "",
        paste0("`routine` is `.Call(calc_pvals, k_sum, p_obs, mu_a, var_a, ",
               "mu_b, var_b, eps)` with k_sum = 30L, p_obs = 0.01, ",
               "mu_a = 10, var_a = 30, mu_b = 15, var_b = 40, eps = 1e-4 ",
               "unless the row says otherwise (it returns c(total, tail)); ",
               "`nbinom_exact_test` rows change the first of three ",
               "features (k_a = 12, 20, 5; k_b = 18, 9, 30; means 15, ",
               "variances 40). Times are shown for calls of 0.5 s or more; ",
               sprintf("each case ran in its own R process, stopped after %d s.",
                       time_limit)))
writeLines(md, file.path("bench", "bad_inputs.md"))
cat("\nwrote bench/bad_inputs.md\n")
