# The median feature against its floor: the depth sweep's x1 draws (both
# designs, bench/depth_draw.R), every feature timed alone through the exact
# engine (bench/cpp/feature_timer, pinned to one core), and in the same
# rounds, interleaved, the parts of the floor (bench/cpp/density_floor): an
# anchor (one split's exact log probability, two log densities) and a
# recurrence step. A feature's floor is three anchors plus its own terms at
# the step's cost:
#
#   floor = 3 * anchor + terms * step.
#
# Per design: the median feature (the one whose time, its fastest round, is
# the draw's median) with its own terms and floor; the mean over the 200
# features nearest the median time, as a steadier figure; and the median of
# every feature's time over its own floor. Both programs are built with
# CMake's Release flags (-O3) in build/bench-release.
#
#   Rscript bench/median_floor.R [--rounds R] [--out FILE]
#
# Writes bench/median_floor.md (or FILE). BENCH_CORE picks the core (14).

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[at + 1L]
}
rounds <- as.integer(opt("--rounds", "5"))
out_md <- opt("--out", file.path("bench", "median_floor.md"))
seed <- 20240611L  # bench/depth_sweep.R's
started <- Sys.time()
source(file.path("bench", "common.R"))
source(file.path("bench", "depth_draw.R"))
load_average <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = ", ")
}
load_at_start <- load_average()
commit <- system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE)
dirty <- length(system2("git", c("status", "--porcelain", "--", "src"),
                        stdout = TRUE)) > 0L

build <- file.path("build", "bench-release")
stopifnot(system2("cmake", c("-S", "bench/cpp", "-B", build,
                             "-DCMAKE_BUILD_TYPE=Release"),
                  stdout = FALSE) == 0L,
          system2("cmake", c("--build", build, "-j2", "--target",
                             "feature_timer", "density_floor"),
                  stdout = FALSE) == 0L)
core <- Sys.getenv("BENCH_CORE", "14")
pinned <- function(program, ...) {
  system2("taskset", c("-c", core, file.path(build, program)), stdout = TRUE,
          ...)
}

floor_parts <- function() {
  line <- pinned("density_floor")
  parts <- regmatches(line, regexpr(
    "anchor \\(two log densities\\) [0-9.]+ ns, recurrence step [0-9.]+", line))
  nums <- as.numeric(regmatches(parts, gregexpr("[0-9]+\\.?[0-9]*", parts))[[1]])
  c(anchor = nums[length(nums) - 1L], step = nums[length(nums)])
}

features_file <- function(d) {
  input <- tempfile(fileext = ".txt")
  write.table(cbind(d$k_a, d$k_b, sprintf("%.17g", d$mu_a),
                    sprintf("%.17g", d$var_a), sprintf("%.17g", d$mu_b),
                    sprintf("%.17g", d$var_b)),
              input, quote = FALSE, row.names = FALSE, col.names = FALSE)
  input
}
time_alone <- function(input) {
  out <- pinned("feature_timer", stdin = input)
  m <- do.call(rbind, lapply(strsplit(out, " "), as.numeric))
  data.frame(ns = m[, 1], terms = m[, 2], status = m[, 3], log_p = m[, 4])
}

designs <- list(
  list(label = "3 vs 3, equal size factors", equal = TRUE, n_a = 3L, n_b = 3L),
  list(label = "3 vs 5, unequal size factors", equal = FALSE, n_a = 3L,
       n_b = 5L))
inputs <- lapply(seq_along(designs), function(di) {
  des <- designs[[di]]
  features_file(simulate(des$equal, des$n_a, des$n_b, 1, seed + di - 1L))
})

# Rounds: the floor's parts, then each design's features, so that a burst of
# load on the machine shows in both. Each feature keeps its fastest round.
parts <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("anchor", "step")))
alone <- vector("list", length(designs))
# Per round and design: that round's median feature over its own floor from
# the same round's parts, and the same for the 200 features nearest it.
round_ratio <- matrix(NA_real_, rounds, length(designs))
round_near_ratio <- matrix(NA_real_, rounds, length(designs))
nearest <- function(ns, count = 200L) {
  rank_ns <- rank(ns, ties.method = "first")
  which(abs(rank_ns - length(ns) / 2) <= count / 2)
}
for (r in seq_len(rounds)) {
  parts[r, ] <- floor_parts()
  for (di in seq_along(designs)) {
    t <- time_alone(inputs[[di]])
    stopifnot(all(t$status == 0L))
    at <- order(t$ns)[ceiling(nrow(t) / 2)]
    near <- nearest(t$ns)
    round_floor <- function(terms) 3 * parts[r, "anchor"] + terms * parts[r, "step"]
    round_ratio[r, di] <- t$ns[at] / round_floor(t$terms[at])
    round_near_ratio[r, di] <- mean(t$ns[near]) / round_floor(mean(t$terms[near]))
    if (is.null(alone[[di]])) {
      alone[[di]] <- t
    } else {
      stopifnot(identical(t$log_p, alone[[di]]$log_p))
      alone[[di]]$ns <- pmin(alone[[di]]$ns, t$ns)
    }
  }
}
invisible(lapply(inputs, unlink))
anchor <- min(parts[, "anchor"])
step <- min(parts[, "step"])
floor_of <- function(terms) 3 * anchor + terms * step

rows <- lapply(seq_along(designs), function(di) {
  t <- alone[[di]]
  n <- nrow(t)
  at <- order(t$ns)[ceiling(n / 2)]
  near <- nearest(t$ns)
  data.frame(
    design = designs[[di]]$label, median_ns = t$ns[at],
    median_terms = t$terms[at], median_floor = floor_of(t$terms[at]),
    near_ns = mean(t$ns[near]), near_terms = mean(t$terms[near]),
    near_floor = floor_of(mean(t$terms[near])),
    ratio_median = median(t$ns / floor_of(t$terms)),
    round_ratio = median(round_ratio[, di]),
    round_low = min(round_ratio[, di]), round_high = max(round_ratio[, di]),
    round_near = median(round_near_ratio[, di]))
})
res <- do.call(rbind, rows)
cat(sprintf("%s: median feature %.0f ns, %g terms, floor %.0f ns, %.2f times\n",
            res$design, res$median_ns, res$median_terms, res$median_floor,
            res$median_ns / res$median_floor), sep = "")

md <- c(
  "# The median feature against its floor",
  "",
  sprintf("Written by `Rscript bench/median_floor.R%s` on %s (UTC %s); the run took %.1f minutes.",
          if (length(args)) paste0(" ", paste(args, collapse = " ")) else "",
          format(Sys.Date()), format(Sys.time(), "%H:%M", tz = "UTC"),
          as.numeric(difftime(Sys.time(), started, units = "mins"))),
  sprintf("Package code: the working tree at commit %s%s; CMake Release build (-O3), core %s. Load average at the start: %s; at the end: %s (15 cores, shared).",
          commit, if (dirty) " (with uncommitted changes under src/)" else "",
          core, load_at_start, load_average()),
  "",
  paste0("The depth sweep's x1 draws (20,000 features each). ", rounds,
         " interleaved rounds of the floor's parts (bench/cpp/density_floor) and of every ",
         "feature timed alone (bench/cpp/feature_timer, its fastest of three runs); each feature ",
         "keeps its fastest round, and the floor's parts (each the fastest of five loops) theirs."),
  "",
  sprintf("Floor parts: anchor (two log densities) %.1f ns, recurrence step %.2f ns (rounds: anchor %s; step %s).",
          anchor, step, paste(sprintf("%.1f", parts[, "anchor"]), collapse = ", "),
          paste(sprintf("%.2f", parts[, "step"]), collapse = ", ")),
  "",
  "A feature's floor: 3 anchors + its own terms x the step.",
  "",
  "Over the rounds' fastest times (each feature's, and the parts'):",
  "",
  "| design | median feature ns | its terms | its floor ns | time / floor | 200 nearest the median: ns | terms | floor ns | time / floor | median over all features of time / own floor |",
  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %.0f | %g | %.0f | %.2f | %.0f | %.1f | %.0f | %.2f | %.2f |",
          res$design, res$median_ns, res$median_terms, res$median_floor,
          res$median_ns / res$median_floor,
          res$near_ns, res$near_terms, res$near_floor,
          res$near_ns / res$near_floor, res$ratio_median),
  "",
  "Within each round (that round's median feature, or its 200 nearest, over the floor from that round's parts), the median over the rounds:",
  "",
  "| design | median feature: time / floor | lowest .. highest round | 200 nearest: time / floor |",
  "|---|---:|---|---:|",
  sprintf("| %s | %.2f | %.2f .. %.2f | %.2f |", res$design, res$round_ratio,
          res$round_low, res$round_high, res$round_near),
  "",
  paste0("The times near the median depend only weakly on the terms, so which feature lands ",
         "at the median (its terms, so its floor) changes from run to run; the 200 nearest are ",
         "the steadier figure. The within-round figures show how far the machine's speed moves ",
         "between the parts' loops and the features' runs a few seconds later (the parts' rounds ",
         "above). Goal: the median feature within 2 times its floor."))
writeLines(md, out_md)
cat(md, sep = "\n")
