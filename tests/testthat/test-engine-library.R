# The exact engine's library (ZarvoEngine.so) through R: its boundary, its
# one routine's argument errors, and its walk method against the package's
# published routine.

engine <- function(k_a, k_b, mu_a, var_a, mu_b, var_b, method = 0L, eps = 0,
                   log_p = FALSE, mid_p = FALSE, region = 0L, threads = 1L) {
  .Call(C_nbinom_test_features, k_a, k_b, mu_a, var_a, mu_b, var_b, method,
        eps, log_p, mid_p, region, threads)
}

test_that("both libraries load, each from its own shared object", {
  dlls <- getLoadedDLLs()
  expect_true(all(c("Zarvo", "ZarvoEngine") %in% names(dlls)))
  expect_identical(basename(dlls[["ZarvoEngine"]][["path"]]),
                   paste0("ZarvoEngine", .Platform$dynlib.ext))
  expect_false(identical(dlls[["Zarvo"]][["path"]], dlls[["ZarvoEngine"]][["path"]]))
})

test_that("the engine registers its .Call routines and nothing else", {
  routines <- getDLLRegisteredRoutines("ZarvoEngine")
  arity <- vapply(routines$.Call, `[[`, integer(1), "numParameters")
  expect_identical(arity[order(names(arity))],
                   c(nbinom_bh_adjust = 3L, nbinom_bh_adjust_values = 2L,
                     nbinom_column_summaries = 1L,
                     nbinom_count_moments = 5L,
                     nbinom_decreasing_order = 1L,
                     nbinom_distinct_strings = 1L,
                     nbinom_exp = 1L, nbinom_filter_rows = 5L,
                     nbinom_first_invalid = 2L,
                     nbinom_first_large_total = 2L, nbinom_group_sums = 2L,
                     nbinom_log_cpm = 4L, nbinom_log_fold_change = 6L,
                     nbinom_scan_counts = 2L,
                     nbinom_shared_columns = 2L, nbinom_shared_read = 1L,
                     nbinom_shared_release = 1L, nbinom_shared_write = 3L,
                     nbinom_status_codes = 0L,
                     nbinom_status_summary = 1L,
                     nbinom_table_columns = 10L,
                     nbinom_table_fill = 11L, nbinom_table_prepare = 4L,
                     nbinom_test_blocked = 12L,
                     nbinom_test_counts = 13L,
                     nbinom_test_counts_cancel = 1L,
                     nbinom_test_counts_dealt = 15L,
                     nbinom_test_counts_finish = 1L,
                     nbinom_test_counts_start = 14L,
                     nbinom_test_features = 12L,
                     nbinom_tmm_log_factors = 5L))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("the engine is reached through its registered symbol only", {
  dll <- getLoadedDLLs()[["ZarvoEngine"]]
  expect_false(dll[["dynamicLookup"]])
  args <- list(3, 9, 6, 12, 6, 12, 0L, 0, FALSE, FALSE, 0L, 1L)
  expect_identical(do.call(engine, args)$status, 0L)
  # By name the call fails at the lookup, although its arguments are valid.
  expect_error(do.call(.Call, c(list("nbinom_test_features"), args,
                                PACKAGE = "ZarvoEngine")),
               "not available")
})

test_that("the engine's shared object exports its init entry and nothing else", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(!nzchar(Sys.which("nm")), "binutils not found")
  path <- getLoadedDLLs()[["ZarvoEngine"]][["path"]]
  symbols <- system2("nm", c("-D", "--defined-only", shQuote(path)), stdout = TRUE)
  names <- vapply(strsplit(trimws(symbols), "[[:space:]]+"),
                  function(f) f[length(f)], "")
  expect_identical(names, "R_init_ZarvoEngine")
})

test_that("the engine's arguments are checked, each error naming its argument", {
  good <- list(k_a = c(3, 40), k_b = c(9, 12), mu_a = c(6, 20),
               var_a = c(12, 80), mu_b = c(6, 20), var_b = c(12, 80),
               method = 0L, eps = 0, log_p = FALSE, mid_p = FALSE,
               region = 0L, threads = 1L)
  bad <- list(
    list("k_a", 3:4, "`k_a` must be a double vector"),
    list("k_a", c(-1, 40), "`k_a` must hold whole numbers"),
    list("k_a", c(1.5, 40), "`k_a` must hold whole numbers"),
    list("k_a", c(Inf, 40), "`k_a` must hold whole numbers"),
    list("k_a", c(2^31, 40), "`k_a` must hold whole numbers"),
    list("k_b", c(9, -12), "`k_b` must hold whole numbers"),
    list("k_b", c(9, 12, 1), "`k_b` must be a double vector as long as `k_a`"),
    list("k_b", c(9, 2^31 - 40), "`k_a \\+ k_b` must be at most 2147483647"),
    list("mu_a", c("6", "20"), "`mu_a` must be a double vector"),
    list("var_a", 12, "`var_a` must be a double vector as long as `k_a`"),
    list("mu_b", NULL, "`mu_b` must be a double vector"),
    list("var_b", c(12L, 80L), "`var_b` must be a double vector"),
    list("method", 2L, "`method` must be 0L \\(exact\\) or 1L \\(walk\\)"),
    list("method", 0, "`method` must be 0L"),
    list("method", c(0L, 1L), "`method` must be 0L"),
    list("eps", c(0, 1), "`eps` must be a single double"),
    list("eps", 0L, "`eps` must be a single double"),
    list("log_p", NA, "`log_p` must be TRUE or FALSE"),
    list("log_p", 1, "`log_p` must be TRUE or FALSE"),
    list("mid_p", c(TRUE, FALSE), "`mid_p` must be TRUE or FALSE"),
    list("region", 3L, "`region` must be 0L \\(smallp\\), 1L \\(doubletail\\)"),
    list("region", 0, "`region` must be 0L"),
    list("threads", 0L, "`threads` must be a single integer from 1"),
    list("threads", NA_integer_, "`threads` must be a single integer from 1"),
    list("threads", 2, "`threads` must be a single integer from 1")
  )
  for (case in bad) {
    args <- good
    args[case[[1]]] <- list(case[[2]])
    expect_error(do.call(engine, args), case[[3]],
                 info = paste(case[[1]], deparse(case[[2]])))
  }
  args <- good
  args$method <- 1L
  args$mid_p <- TRUE
  expect_error(do.call(engine, args), "`mid_p` is defined for the exact method only")
})

test_that("the count-table routines check their tables and totals", {
  a <- matrix(c(3, 40, 5, 2), 2)
  b <- matrix(c(9, 12), 2)
  counts <- function(counts_a = a, counts_b = b, dispersion = 0.1,
                     s_a = c(1, 1), s_b = 1, columns_a = NULL,
                     columns_b = NULL) {
    .Call(C_nbinom_test_counts, counts_a, counts_b, dispersion, s_a, s_b, 0L,
          0, FALSE, FALSE, 0L, 1L, columns_a, columns_b)
  }
  expect_identical(counts()$status, c(0L, 0L))
  # Both groups as column numbers of one table: the same test, read in place.
  both <- cbind(b, 7, a)
  expect_identical(counts(both, both, s_b = 1, columns_a = c(3L, 4L),
                          columns_b = 1L), counts())
  expect_error(counts(both, both, columns_a = c(3L, 5L), columns_b = 1L),
               "`columns_a` must number columns of its table, from 1 to 4")
  expect_error(counts(both, both, columns_a = 3L, columns_b = 1L),
               "`columns_a` must be NULL or an integer vector, one per")
  expect_error(counts(both, both, columns_a = c(3L, 4L)),
               "must both be NULL or both be given")
  wide <- both
  wide[2, 1] <- 2^31 - 39
  expect_error(counts(wide, wide, columns_a = c(3L, 4L), columns_b = 1L),
               "the counts of row 2 of both tables sum to 2147483651")
  expect_error(counts(counts_b = matrix(9:10, 2)), "both of one type")
  expect_error(counts(counts_b = c(9, 12)), "integer or double matrices")
  expect_error(counts(counts_b = b[1, , drop = FALSE]), "same number of rows")
  expect_error(counts(s_a = 1), "`s_a` and `s_b` must be double vectors")
  expect_error(counts(dispersion = c(0.1, 0.2, 0.3)), "`dispersion` must be")
  expect_error(counts(counts_b = -b), "must hold whole numbers from 0 or NA")
  expect_error(counts(counts_a = a + 0.5), "must hold whole numbers from 0 or NA")
  huge <- b
  huge[2] <- 2^31 - 39
  expect_error(counts(counts_b = huge),
               "the counts of row 2 of both tables sum to 2147483651")
  expect_identical(.Call(C_nbinom_first_large_total, a, huge), c(2, 2^31 + 3))
  huge[1] <- NA  # a row with a missing count has no total
  expect_identical(.Call(C_nbinom_first_large_total, a[1, , drop = FALSE],
                         huge[1, , drop = FALSE]), c(0, NA))
  # Counts (kind 0) are whole, dispersions (kind 1) need not be; NA is
  # either, NaN neither.
  invalid <- function(x, kind) .Call(C_nbinom_first_invalid, x, kind)
  expect_identical(invalid(c(1, NA, 0.5, -0.5, 2), 0L), 3)
  expect_identical(invalid(c(1, NA, 0.5, -0.5, 2), 1L), 4)
  expect_identical(invalid(c(1L, NA, 4L), 0L), 0)
  expect_identical(invalid(c(1L, NA, -4L), 1L), 3)
  expect_identical(invalid(c(1, Inf), 1L), 2)
  expect_identical(invalid(c(1, NaN), 0L), 2)
  expect_identical(invalid(c(NA, NA), 0L), 0)
  expect_error(invalid("1", 0L), "must be an integer, double or logical")
  expect_error(invalid(1, 2L), "`kind` must be 0L")
  expect_identical(.Call(C_nbinom_status_summary, c(2L, 0L, 2L, 3L, 0L, 5L)),
                   matrix(c(2, 2, 0, 0, 2, 1, 1, 4, 0, 0, 1, 6), 2))
})

test_that("the engine returns p, status and terms per feature, none for no features", {
  empty <- engine(numeric(0), numeric(0), numeric(0), numeric(0), numeric(0),
                  numeric(0))
  expect_identical(empty, list(p = numeric(0), status = integer(0),
                               terms = numeric(0)))
  # ok, an NA count, moments outside the model, the walk's underflow.
  got <- engine(c(3, NA, 3), c(9, 1, 4), c(6, 6, 5), c(12, 12, 4),
                c(6, 6, 5), c(12, 12, 9))
  expect_identical(got$status, c(0L, 1L, 2L))
  expect_true(got$p[1] > 0 && got$p[1] <= 1)
  expect_identical(got$p[2:3], c(NA_real_, NA_real_))
  under <- engine(5e4, 5e4, 1, 1.01, 1, 1.01, method = 1L, eps = 1e-4)
  expect_identical(under$status, 3L)
  expect_identical(engine(5e4, 5e4, 1, 1.01, 1, 1.01)$status, 0L)
})

test_that("the walk method is calc_pvals bit for bit", {
  features <- data.frame(
    k_a = c(3, 40, 0, 7, 5, 1, 120, 2200, 15000, 300),
    k_b = c(9, 12, 5, 0, 5, 1, 300, 2800, 5000, 100),
    mu_a = c(6, 20, 2, 5, 8, 0.5, 150, 2000, 1e4, 200),
    var_a = c(12, 80, 4, 9, 24, 0.75, 5000, 42000, 1e4 + 5e6, 300),
    mu_b = c(6, 20, 3, 5, 8, 0.7, 260, 3000, 1.5e4, 200),
    var_b = c(12, 80, 9, 9, 24, 1.1, 9000, 93000, 1.5e4 + 1.1e7, 300)
  )
  for (eps in c(0, 1e-4, 1e-2)) {
    walked <- with(features, engine(k_a, k_b, mu_a, var_a, mu_b, var_b,
                                    method = 1L, eps = eps))
    logged <- with(features, engine(k_a, k_b, mu_a, var_a, mu_b, var_b,
                                    method = 1L, eps = eps, log_p = TRUE))
    expect_identical(walked$status, rep(0L, nrow(features)))
    for (i in seq_len(nrow(features))) {
      want <- with(features[i, ], walk_reference_p(k_a, k_b, mu_a, var_a,
                                                   mu_b, var_b, eps))
      expect_identical(walked$p[i], want, info = sprintf("feature %d, eps %g", i, eps))
      expect_identical(logged$p[i], log(want), info = sprintf("feature %d, eps %g", i, eps))
    }
  }
})

test_that("a long call of the engine stops at a user interrupt, on any number of threads", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("kill")) || !nzchar(Sys.which("sleep")), "no kill or sleep")
  # 1000 walks over a million splits each: minutes of work uninterrupted. An
  # interrupt sent half a second in must stop it (the waiting thread polls
  # every 100 ms), reach the caller's handler, and leave the engine usable.
  n <- 1000
  many <- rep(5e5, n)
  before <- engine(3, 9, 6, 12, 6, 12)
  for (threads in c(1L, 3L)) {
    system(sprintf("(sleep 0.5; kill -INT %d) >/dev/null 2>&1 &", Sys.getpid()))
    started <- proc.time()[["elapsed"]]
    outcome <- tryCatch({
      engine(many, many, many, many * 1.2, many, many * 1.2, method = 1L,
             eps = 0, threads = threads)
      "finished"
    }, interrupt = function(e) "interrupted")
    expect_identical(outcome, "interrupted", label = paste("threads", threads))
    expect_lt(proc.time()[["elapsed"]] - started, 30)
    expect_identical(engine(3, 9, 6, 12, 6, 12, threads = 2L), before)
  }
})

test_that("the status codes R reads are the engine's", {
  codes <- engine_status_codes()
  expect_identical(codes, c(ok = 0L, missing = 1L, outside_model = 2L,
                            underflow = 3L, interrupted = 4L, precision = 5L))
  got <- engine(c(3, NA, 3), c(9, 1, 4), c(6, 6, 5), c(12, 12, 4),
                c(6, 6, 5), c(12, 12, 9))
  expect_identical(got$status, unname(codes[c("ok", "missing", "outside_model")]))
})

test_that("a user interrupt stops one long feature, not only between features", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("kill")) || !nzchar(Sys.which("sleep")), "no kill or sleep")
  # One walk over every split of a total of 2e9: minutes of work in a single
  # feature. The waiting thread raises the feature's cancel flag, which the
  # walk polls.
  system(sprintf("(sleep 0.5; kill -INT %d) >/dev/null 2>&1 &", Sys.getpid()))
  started <- proc.time()[["elapsed"]]
  outcome <- tryCatch({
    engine(1e9, 1e9, 1e9, 1.2e9, 1e9, 1.2e9, method = 1L, eps = 0)
    "finished"
  }, interrupt = function(e) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_lt(proc.time()[["elapsed"]] - started, 30)
})
