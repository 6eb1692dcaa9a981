# The results table: its fold change, abundance and FDR columns, and what
# print, summary and plot make of it.

# Six features of two groups; the p-values are set by hand so that the calls
# at FDR 0.05 are known: g1 and g6 up, g2 down, g3 and g4 not significant,
# g5 NA (an NA count).
results_fixture <- function(p = c(1e-6, 1e-4, 0.2, 0.9, NA, 0.02),
                            log.p = FALSE) {
  counts_a <- matrix(c(10, 50, 7, 9, NA, 3,
                       12, 40, 6, 11, 4, 2), nrow = 6,
                     dimnames = list(paste0("g", 1:6), NULL))
  counts_b <- matrix(c(40, 10, 8, 10, 5, 2,
                       45, 12, 7, 9, 6, 4), nrow = 6)
  Zarvo:::new_exact_test_results(counts_a, counts_b, c(1, 1), c(1, 1), p,
                                 comparison = c("ctrl", "trt"),
                                 log.p = log.p,
                                 info = list(dispersion_source = "given"))
}

test_that("logFC and logCPM follow their prior-count formulas", {
  counts_a <- matrix(c(10, 5, 20, 0), nrow = 2)
  counts_b <- matrix(c(30, 0, 10, 0, 5, 0), nrow = 2)
  s_a <- c(1, 2)
  s_b <- c(1.5, 1, 0.5)
  res <- Zarvo:::new_exact_test_results(counts_a, counts_b, s_a, s_b,
                                        c(0.5, 0.5), c("a", "b"), FALSE,
                                        list())
  # Priors 0.125 * s / mean(s) sum to 0.3125 in each group here (both have
  # size factors summing to 3), so feature 2's fold change is 0.3125 over
  # 5.3125: 1 / 17.
  expect_equal(res$logFC[2], -log2(17))
  expect_equal(res$logFC[1], log2(45.3125 / 30.3125))
  # Prior 2 per sample, per million of the 80 counts of the five samples
  # raised by twice the priors: the size factors play no part.
  expect_equal(res$logCPM, log2(c(75 + 10, 5 + 10) / (80 + 20) * 1e6))
})

test_that("FDR is Benjamini-Hochberg over the non-NA p-values", {
  p <- c(1e-6, 1e-4, 0.2, 0.9, NA, 0.02)
  res <- results_fixture(p)
  expect_equal(res$FDR, p.adjust(p, "BH"))
  logged <- results_fixture(log(p), log.p = TRUE)
  expect_equal(logged$FDR, log(p.adjust(p, "BH")), tolerance = 1e-14)
  # On the log scale p-values far below the smallest double keep their
  # adjusted values: m / rank times p, then the running minimum from the top.
  expect_equal(Zarvo:::log_p_adjust_bh(c(-1000, NA, -900, -1e-3)),
               c(-1000 + log(3), NA, -900 + log(3 / 2), -1e-3))
  expect_identical(Zarvo:::log_p_adjust_bh(c(NA_real_, NA_real_)),
                   c(NA_real_, NA_real_))
})

test_that("summary counts up, down and not significant features", {
  res <- results_fixture()
  s <- summary(res)
  expect_s3_class(s, "table")
  expect_identical(dimnames(s), list(c("Down", "NotSig", "Up", "NA"),
                                     "trt-ctrl"))
  expect_identical(as.integer(s), c(1L, 2L, 2L, 1L))
  # g6's FDR is 0.02 * 5 / 3; the threshold moves it, and log.p does not.
  expect_identical(as.integer(summary(res, fdr = 0.03)), c(1L, 3L, 1L, 1L))
  logged <- results_fixture(log(c(1e-6, 1e-4, 0.2, 0.9, NA, 0.02)), TRUE)
  expect_identical(as.integer(summary(logged)), c(1L, 2L, 2L, 1L))
  expect_identical(as.integer(summary(logged, fdr = 0.03)),
                   c(1L, 3L, 1L, 1L))
  no_na <- summary(results_fixture(c(1e-6, 1e-4, 0.2, 0.9, 1, 0.5)))
  expect_identical(rownames(no_na), c("Down", "NotSig", "Up"))
  expect_error(summary(res, fdr = 0), "`fdr` must be a single number above 0")
  expect_error(summary(res, fdr = c(0.1, 0.2)), "`fdr` must be a single")
})

test_that("print shows the comparison, the calls and the top features", {
  res <- results_fixture()
  out <- capture.output(print(res, n = 3))
  expect_identical(out[1:4], c(
    "Exact negative binomial test: trt (B) vs ctrl (A), 6 features",
    "Dispersion: given",
    "FDR < 0.05: 3 (2 up, 1 down); 1 NA",
    "Top 3 by PValue:"))
  # The rows after the header are the three smallest p-values, in order.
  expect_match(out[6], "^g1 ")
  expect_match(out[7], "^g2 ")
  expect_match(out[8], "^g6 ")
  expect_length(out, 8)
  expect_output(expect_invisible(print(res, n = 0)), "6 features")
  expect_match(capture.output(print(results_fixture(log(1:6 / 10), TRUE))),
               "PValue and FDR are natural logarithms", all = FALSE)
  # Without the test's columns it is a plain data.frame again.
  expect_identical(capture.output(print(res[, c("count_A", "count_B")])),
                   capture.output(print(as.data.frame(res)[, 5:6])))
  expect_error(print(res, n = -1), "`n` must be a single non-negative")
})

test_that("plot draws logFC against logCPM and checks its arguments", {
  res <- results_fixture()
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  expect_invisible(plot(res))
  usr <- graphics::par("usr")
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
  ok <- !is.na(res$logCPM)
  expect_true(usr[1] < min(res$logCPM[ok]) && usr[2] > max(res$logCPM[ok]))
  expect_true(usr[3] < min(res$logFC[ok]) && usr[4] > max(res$logFC[ok]))
  unlink(file)
  expect_error(plot(res, col = c("red", "blue")),
               "`col` must be a character vector named Down, NotSig and Up")
  expect_error(plot(res[, c("logFC", "PValue")]),
               "`x` must keep the logFC, logCPM, PValue and FDR columns")
})
