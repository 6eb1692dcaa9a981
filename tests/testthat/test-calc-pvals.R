# The .Call routine, its registration and the shared object's boundary.

call_sums <- function(k_sum, p_obs, mu_a, var_a, mu_b, var_b, eps) {
  .Call(calc_pvals, k_sum, p_obs, mu_a, var_a, mu_b, var_b, eps)
}

# P(k) for every split of k_sum, with the kernel's parametrisation
# (walk_density, in helper-reference.R).
split_probs <- function(k_sum, mu_a, var_a, mu_b, var_b) {
  k <- 0:k_sum
  walk_density(k, mu_a, var_a) * walk_density(k_sum - k, mu_b, var_b)
}

test_that("the library registers one .Call routine, calc_pvals with 7 arguments", {
  routines <- getDLLRegisteredRoutines("Zarvo")
  expect_named(routines$.Call, "calc_pvals")
  expect_identical(routines$.Call$calc_pvals$numParameters, 7L)
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("calc_pvals stays reachable by its exported name through dynamic lookup", {
  dll <- getLoadedDLLs()[["Zarvo"]]
  expect_true(dll[["dynamicLookup"]])
  # The kernel is exported but not registered: only dynamic lookup finds it.
  expect_s3_class(getNativeSymbolInfo("add_from_both_sides", dll), "NativeSymbolInfo")

  # A copy loaded under another file name has no matching init entry, so
  # nothing is registered for it and calc_pvals is found by name alone.
  copy <- file.path(tempfile("unregistered"), paste0("Unregistered", .Platform$dynlib.ext))
  dir.create(dirname(copy))
  expect_true(file.copy(dll[["path"]], copy))
  unregistered <- dyn.load(copy)
  on.exit(dyn.unload(copy), add = TRUE)
  expect_length(getDLLRegisteredRoutines(unregistered)$.Call, 0)
  by_name <- getNativeSymbolInfo("calc_pvals", unregistered)
  expect_identical(
    .Call(by_name, 30L, 0.01, 10, 30, 15, 40, 1e-4),
    call_sums(30L, 0.01, 10, 30, 15, 40, 1e-4)
  )
})

test_that("the shared object exports exactly its four symbols, with SONAME Ombrulink", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(!nzchar(Sys.which("nm")) || !nzchar(Sys.which("readelf")), "binutils not found")
  path <- getLoadedDLLs()[["Zarvo"]][["path"]]
  symbols <- system2("nm", c("-D", "--defined-only", shQuote(path)), stdout = TRUE)
  names <- vapply(strsplit(trimws(symbols), "[[:space:]]+"), function(f) f[length(f)], "")
  expect_setequal(names, c("R_init_Zarvo", "add_from_both_sides", "calc_pvals", "callMethods"))
  kinds <- setNames(vapply(strsplit(trimws(symbols), "[[:space:]]+"), `[`, "", 2), names)
  expect_true(toupper(kinds[["callMethods"]]) %in% c("D", "R"))

  dynamic <- system2("readelf", c("-d", shQuote(path)), stdout = TRUE)
  expect_match(grep("SONAME", dynamic, value = TRUE), "[Ombrulink]", fixed = TRUE)
})

test_that("with eps <= 0 the sums are exact over every split, each counted once", {
  cases <- data.frame(
    k_sum = c(0L, 1L, 2L, 10L, 57L, 300L, 1000L, 5000L),
    mu_a = c(2, 0.5, 1, 1, 20, 100, 400, 3000),
    var_a = c(4, 0.6, 3, 2, 60, 1500, 9000, 5e5),
    mu_b = c(3, 0.7, 1, 2, 35, 180, 700, 2000),
    var_b = c(9, 1.1, 3, 5, 90, 2000, 30000, 3e5)
  )
  for (i in seq_len(nrow(cases))) {
    with(cases[i, ], {
      p <- split_probs(k_sum, mu_a, var_a, mu_b, var_b)
      for (p_obs in c(0, quantile(p, c(0.1, 0.5, 0.9), names = FALSE), 1)) {
        for (eps in c(0, -1, NaN)) {
          sums <- call_sums(k_sum, p_obs, mu_a, var_a, mu_b, var_b, eps)
          info <- sprintf("case %d, p_obs %g, eps %g", i, p_obs, eps)
          expect_equal(sums[1], sum(p), tolerance = 1e-13, info = info)
          expect_equal(sums[2], sum(p[p <= p_obs]), tolerance = 1e-13, info = info)
        }
      }
    })
  }
})

test_that("the total over all splits is the density of the sum when both probs agree", {
  # NB(r1, q) + NB(r2, q) is NB(r1 + r2, q): an independent check on long sums.
  for (k_sum in c(1e4L, 3e5L)) {
    mu <- k_sum / 2
    var_a <- mu + 0.05 * mu^2
    size_a <- mu^2 / (var_a - mu)
    prob <- mu / var_a
    mu_b <- 1.5 * mu
    var_b <- mu_b / prob
    size_b <- mu_b^2 / (var_b - mu_b)
    exact <- call_sums(k_sum, 1, mu, var_a, mu_b, var_b, 0)
    expect_equal(exact[1], dnbinom(k_sum, size_a + size_b, prob), tolerance = 1e-10)
    walked <- call_sums(k_sum, 1, mu, var_a, mu_b, var_b, 1e-5)
    expect_equal(walked[1], exact[1], tolerance = 1e-3)
  }
})

test_that("edge cases of the split point give the sums over 0 ... k_sum once", {
  p0 <- split_probs(0L, 2, 4, 3, 9)
  expect_identical(call_sums(0L, 1, 2, 4, 3, 9, 1e-4), c(p0, p0))
  expect_identical(call_sums(0L, p0 / 2, 2, 4, 3, 9, 1e-4), c(p0, 0))

  # k_mid = k_sum: the second range is empty and P(k_sum) is counted once.
  expect_identical(10 * 2 / (1e-20 + 2), 10)
  p <- split_probs(10L, 2, 4, 1e-20, 2e-20)
  expect_equal(call_sums(10L, 1, 2, 4, 1e-20, 2e-20, 1e-4), c(p[11], p[11]), tolerance = 1e-15)

  # Negative totals have no splits.
  expect_identical(call_sums(-5L, 1, 2, 4, 3, 9, 1e-4), c(0, 0))
  expect_identical(call_sums(-5L, 1, 2, 4, 0, 9, 1e-4), c(0, 0))
})

test_that("a total of 2^31 - 1 walks without overflow, with k_mid = k_sum", {
  k_sum <- .Machine$integer.max
  # Group A is flat over the whole range (a geometric with a tiny prob), and
  # group B broad: the walk is short, and the sum has a closed form.
  mu_a <- 2^100
  var_a <- mu_a + mu_a^2
  mu_b <- 1e9
  var_b <- mu_b + 0.1 * mu_b^2
  expect_identical(k_sum * mu_a / (mu_b + mu_a), as.double(k_sum))
  sums <- call_sums(k_sum, 1, mu_a, var_a, mu_b, var_b, 1e-4)
  expected <- dnbinom(0, mu_a^2 / (var_a - mu_a), mu_a / var_a) *
    pnbinom(k_sum, mu_b^2 / (var_b - mu_b), mu_b / var_b)
  expect_equal(sums[1], expected, tolerance = 1e-2)

  # Both groups near the top of the range: k_mid is about 2^30.
  mu <- 2^30
  var <- mu + 0.1 * mu^2
  sums <- call_sums(k_sum, 0, mu, var, mu, var, 1e-4)
  expect_equal(sums, c(dnbinom(k_sum, 2 * mu^2 / (var - mu), mu / var), 0), tolerance = 1e-2)
})

test_that("NaN flows through: NaN densities never enter the tail, nor a NaN p_obs", {
  # Variances below the means: the density is NaN at every split.
  expect_identical(call_sums(20L, 1, 5, 4, 5, 3, 1e-4), c(NaN, 0))
  sums <- call_sums(40L, NaN, 10, 30, 15, 40, 1e-4)
  expect_identical(sums, c(call_sums(40L, 1, 10, 30, 15, 40, 1e-4)[1], 0))
})

test_that("only the first element of each argument is read", {
  expect_identical(
    call_sums(c(40L, 7L), c(0.01, 1), c(10, 2), c(30, 1), c(15, 0), c(40, NA), c(1e-4, 0)),
    call_sums(40L, 0.01, 10, 30, 15, 40, 1e-4)
  )
})

test_that("arguments of the wrong type or length are rejected by name", {
  good <- list(40L, 0.01, 10, 30, 15, 40, 1e-4)
  arg_names <- c("k_sum", "p_obs", "mu_a", "var_a", "mu_b", "var_b", "eps")
  bad <- list(
    list(1, 40), list(1, integer(0)), list(1, NA_integer_), list(1, "40"),
    list(2, 1L), list(3, numeric(0)), list(4, NULL), list(5, TRUE),
    list(6, "40"), list(7, list(1e-4))
  )
  for (case in bad) {
    position <- case[[1]]
    args <- good
    args[position] <- list(case[[2]])
    expect_error(do.call(call_sums, args), paste0("`", arg_names[position], "`"),
                 info = paste(arg_names[position], deparse(case[[2]])))
  }
})

test_that("an undefined split point is an error naming both means", {
  undefined <- list(
    c(0, 0), c(1, -1), c(Inf, 1), c(-Inf, Inf), c(NaN, 1), c(1, NA),
    c(1, -0.5), c(1, -1.5)
  )
  for (means in undefined) {
    expect_error(call_sums(2000000000L, 0.01, means[1], 30, means[2], 40, 1e-4),
                 "mu_a.*mu_b", info = deparse(means))
  }
})

test_that("a split point outside 0 ... k_sum is an error, not a walk over missing splits", {
  # Each share is a finite number in the int range, but no split: a negative
  # mean puts it past k_sum (111 of 100), far below 0 (about -1e6, a million
  # NaN splits walked one by one when this was not caught), or past 0 for a
  # negative total.
  outside <- list(
    list(100L, 10, -1), list(100L, 1, -1 - 1e-4), list(1L, 2, -1.5),
    list(-5L, 1, -2)
  )
  for (case in outside) {
    expect_error(
      call_sums(case[[1]], 0.01, case[[2]], 30, case[[3]], 40, 1e-4),
      sprintf("undefined for k_sum = %d, mu_a = .* and mu_b = -", case[[1]]),
      info = deparse(case)
    )
  }
  # A negative mean with the split point inside 0 ... k_sum still walks, and
  # its NaN densities flow into the total as before.
  sums <- call_sums(100L, 0.01, -1, 30, -1, 40, 1e-4)
  expect_true(is.nan(sums[1]))
  expect_identical(sums[2], 0)
})

test_that("a long ALTREP argument is read without being expanded", {
  # Each of these compact sequences would take 8 GB (16 GB as doubles) if it
  # were expanded to read its first element. With R's vector heap capped a
  # little above what is in use, an expansion fails with an R error here
  # rather than exhausting the machine's memory.
  top <- .Machine$integer.max
  good <- list(30L, 1, 10, 30, 15, 40, 0)
  long <- list(30:top, as.double(1:top), as.double(10:top), as.double(30:top),
               as.double(15:top), as.double(40:top), as.double(0:top))
  expected <- do.call(call_sums, good)
  old_limit <- mem.maxVSize()
  on.exit(mem.maxVSize(old_limit), add = TRUE)
  mem.maxVSize(gc()[2, 2] + 512)
  for (i in seq_along(good)) {
    args <- good
    args[i] <- long[i]
    expect_identical(do.call(call_sums, args), expected, info = i)
  }
})
