# Progress bars: none in a session that is not interactive unless asked;
# asked for, one per pass over the counts (cli's logger handler writes what
# a terminal would draw).

test_that("progress is off when not interactive, and on when asked", {
  skip_if_not_installed("cli")
  skip_if_not_installed("Matrix")
  skip_if_not_installed("DelayedArray")
  skip_if(interactive())
  set.seed(3)
  x <- Matrix::Matrix(matrix(rpois(3000, 30), 500, 6), sparse = TRUE)
  group <- rep(c("a", "b"), each = 3)
  old <- DelayedArray::getAutoBlockSize()
  suppressMessages(DelayedArray::setAutoBlockSize(8 * 6 * 100))
  old_options <- options(cli.progress_show_after = 0,
                         cli.progress_handlers_only = "logger")
  on.exit({
    options(old_options)
    suppressMessages(DelayedArray::setAutoBlockSize(old))
  })
  run <- function(...) {
    said <- character(0)
    printed <- capture.output(res <- withCallingHandlers(
      exact_test(x, group, dispersion = 0.1, ...),
      message = function(m) {
        said <<- c(said, conditionMessage(m))
        invokeRestart("muffleMessage")
      }))
    list(printed = printed, said = said)
  }
  for (quiet in list(run(), run(progress = FALSE))) {
    expect_identical(quiet$printed, character(0))
    expect_length(quiet$said, 1L)
    expect_match(quiet$said, "^exact_test: ")
  }
  shown <- run(progress = TRUE)
  expect_true(any(grepl("0/5 created", shown$printed)))
  expect_true(any(grepl("5/5 terminated \\(done\\)", shown$printed)))
  expect_true(any(grepl("Testing features|cli-", shown$printed)))
})

test_that("the dense route shows progress only when asked or interactive", {
  skip_if_not_installed("cli")
  skip_if(interactive())
  set.seed(4)
  n <- 120001L  # three calls of the engine where a bar is shown
  counts <- matrix(as.integer(rpois(n * 4, 3)), n)
  group <- rep(c("a", "b"), each = 2)
  old_options <- options(cli.progress_show_after = 0,
                         cli.progress_handlers_only = "logger")
  on.exit(options(old_options))
  run <- function(...) {
    printed <- capture.output(res <- exact_test(
      counts, group, dispersion = 0.1, size_factors = rep(1, 4),
      filter = FALSE, ...))
    list(printed = printed, table = res)
  }
  quiet <- run()
  expect_identical(quiet$printed, character(0))
  expect_identical(run(progress = FALSE)$printed, character(0))
  shown <- run(progress = TRUE)
  expect_true(any(grepl("0/120001 created", shown$printed)))
  expect_true(any(grepl("120001/120001 terminated \\(done\\)",
                        shown$printed)))
  expect_identical(shown$table, quiet$table)
  expect_error(run(progress = NA), "`progress` must be NULL")
})
