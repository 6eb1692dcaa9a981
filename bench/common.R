# Helpers shared by the bench scripts, which run from the repository root.

if (!file.exists(file.path("src", "walk.h"))) {
  stop("run the bench scripts from the repository root")
}

# Installs the package from this working tree into a new temporary library
# and returns its path, so a benchmark measures the code it sits beside.
install_working_tree <- function() {
  lib <- tempfile("zarvo-lib")
  dir.create(lib)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib),
                      "."), stdout = FALSE, stderr = FALSE)
  if (status != 0L) stop("R CMD INSTALL of the working tree failed")
  lib
}

# The counting library: the package's own walk and split probability with a
# counter around the split probability (bench/count_evaluations.cpp), built
# from the native code's one CMake description (bench/cpp, target
# count_evaluations) and loaded. The package itself registers one routine
# only, so the counts come from this bench-only copy of the same code; it
# takes R's own density from this process, as the package does.
build_counter <- function() {
  build <- tempfile("count_evaluations")
  cmake <- Sys.which("cmake")
  if (!nzchar(cmake)) stop("building the counting library needs cmake")
  run <- function(args) {
    log <- suppressWarnings(system2(cmake, args, stdout = TRUE, stderr = TRUE))
    if (!is.null(attr(log, "status"))) {
      stop("building bench/count_evaluations.cpp failed:\n",
           paste(log, collapse = "\n"))
    }
  }
  run(c("-S", shQuote(file.path("bench", "cpp")), "-B", shQuote(build),
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"))
  run(c("--build", shQuote(build), "--target", "count_evaluations"))
  dyn.load(file.path(build, paste0("count_evaluations", .Platform$dynlib.ext)))
}

# The paired design of bench/calibration.R and bench/blocked_speed.R: n
# features, `patients` patients x 2 conditions, patient effects spread
# `spread` times (geometric), base means log-uniform on `level`, dispersions
# log-uniform on 0.02-0.2, a share of the features changed by `fold`.
paired <- function(n, patients = 6, spread = 4, changed_share = 0.1,
                   fold = 1.5, level = c(5, 500)) {
  effect <- exp(seq(-log(spread) / 2, log(spread) / 2, length.out = patients))
  base <- exp(runif(n, log(level[1]), log(level[2])))
  phi <- exp(runif(n, log(0.02), log(0.2)))
  changed <- seq_len(n) <= round(changed_share * n)
  fc <- ifelse(changed, fold^sample(c(-1, 1), n, replace = TRUE), 1)
  # Library sizes a little uneven, as in any real run.
  s <- exp(runif(2 * patients, log(0.7), log(1.4)))
  mu <- function(j, f) base * effect[j] * s[j + (f - 1) * patients] *
    (if (f == 1) 1 / sqrt(fc) else sqrt(fc))
  a <- vapply(1:patients, function(j) rnbinom(n, mu = mu(j, 1), size = 1 / phi),
              numeric(n))
  b <- vapply(1:patients, function(j) rnbinom(n, mu = mu(j, 2), size = 1 / phi),
              numeric(n))
  list(a = a, b = b, s = s, phi = phi, changed = changed,
       block = c(1:patients, 1:patients))
}

# A data frame as the lines of a Markdown table, its cells as they stand.
markdown_table <- function(df) {
  header <- paste0("| ", paste(names(df), collapse = " | "), " |")
  rule <- paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|")
  body <- apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  c(header, rule, body)
}
