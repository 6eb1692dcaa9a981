#!/usr/bin/env bash
# Where the exact engine's time goes: counts the instructions of the engine's
# .Call routine with callgrind on the features of bench/exact_engine.R (both
# designs, one callgrind run each) and writes bench/engine_profile.md.
#
#   bash bench/callgrind-engine.sh [N] [REV]
#
# N: features of each design (default 20,000, the whole benchmark set; they
# are the first N of bench/exact_engine.R's features). REV: profile the
# package as committed at REV (git archive) instead of the working tree.
# Takes about five minutes at N = 20,000: code runs some 50 times slower
# under callgrind. Instruction counts do not depend on the machine's load.
#
# The package is built with R's own flags (-g -O2), so the profile is of the
# code that runs. Only the routine nbinom_test_features is collected
# (--toggle-collect). The engine's small helpers are inlined at -O2, so the
# report attributes cost by source line as well (read from callgrind's own
# output file): every line of the engine's sources is charged to the function
# it is written in, wherever it was inlined, together with the calls into R's
# math library and libm made from it.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-20000}
rev=${2:-}
root=$(pwd)
out_md=$root/bench/engine_profile.md
work=$(mktemp -d /tmp/zarvo-callgrind.XXXXXX)
src=$work/pkg
lib=$work/lib
mkdir -p "$src" "$lib"

if [ -n "$rev" ]; then
  git archive "$rev" | tar -x -C "$src"
  source_note="commit $(git rev-parse --short "$rev") (REV $rev)"
else
  cp -r DESCRIPTION NAMESPACE R src man "$src"/
  if [ -n "$(git status --porcelain -- DESCRIPTION NAMESPACE R src)" ]; then
    source_note="the working tree at commit $(git rev-parse --short HEAD), with uncommitted changes under R/, src/, DESCRIPTION or NAMESPACE"
  else
    source_note="the working tree at commit $(git rev-parse --short HEAD), no uncommitted changes to the package"
  fi
fi
# A copied tree may carry another build's objects.
find "$src/src" \( -name '*.o' -o -name '*.so' \) -delete
R CMD INSTALL --no-test-load -l "$lib" "$src" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}

Rscript bench/exact_engine.R --save-features "$work/features.rds" "$n"

cat >"$work/driver.R" <<'EOF'
# One call of the engine's routine (the exact method) on one design.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(Zarvo))
f <- readRDS(args[2])[[args[3]]]
r <- .Call(Zarvo:::C_nbinom_test_features, as.double(f$k_a),
           as.double(f$k_b), f$mu_a, f$var_a, f$mu_b, f$var_b, 0L, 0, FALSE,
           FALSE)
writeLines(format(c(length(f$k_a), sum(r$terms), sum(is.na(r$p))),
                  scientific = FALSE, trim = TRUE), args[4])
EOF

for design in equal unequal; do
  echo "callgrind: design $design, $n features"
  R --vanilla --slave \
    -d "valgrind --tool=callgrind --toggle-collect=nbinom_test_features --callgrind-out-file=$work/callgrind.$design" \
    -f "$work/driver.R" \
    --args "$lib" "$work/features.rds" "$design" "$work/counts.$design" \
    >"$work/valgrind.$design.log" 2>&1
  callgrind_annotate --inclusive=yes --auto=no --threshold=100 \
    "$work/callgrind.$design" >"$work/inclusive.$design.txt" 2>/dev/null
  callgrind_annotate --auto=no --threshold=100 \
    "$work/callgrind.$design" >"$work/self.$design.txt" 2>/dev/null
  callgrind_annotate --tree=caller --auto=no --threshold=100 \
    "$work/callgrind.$design" >"$work/callers.$design.txt" 2>/dev/null
done

Rscript - "$work" "$src" "$out_md" "$source_note" "$n" <<'EOF'
args <- commandArgs(trailingOnly = TRUE)
work <- args[1]
src <- args[2]
out_md <- args[3]
source_note <- args[4]
labels <- c(equal = "3 vs 3, equal size factors",
            unequal = "3 vs 5, unequal size factors")
engine_dir <- file.path(src, "src", "engine")

num <- function(x) as.numeric(gsub(",", "", x))
fmt <- function(x) format(round(x), big.mark = ",", scientific = FALSE,
                          trim = TRUE)
pct <- function(x, total) sprintf("%.1f%%", 100 * x / total)

# "cost (pct)  file:function [object]" lines of callgrind_annotate.
function_pattern <- paste0("^\\s*([0-9,]+) \\([ 0-9.]+%\\)  ([<*] +)?",
                           "([^:]*):(.*?)(?: \\(([0-9,]+)x\\))?",
                           "(?: \\[([^]]*)\\])?$")

# "cost (pct)  file:function [object]" lines of callgrind_annotate; with
# --tree=caller, marked "<" (a caller) or "*" (the function itself).
read_functions <- function(file) {
  lines <- readLines(file)
  hit <- regmatches(lines, regexec(function_pattern, lines, perl = TRUE))
  hit <- hit[lengths(hit) > 0]
  hit <- hit[!vapply(hit, `[`, "", 4) %in% c("PROGRAM TOTALS")]
  data.frame(cost = num(vapply(hit, `[`, "", 2)),
             mark = trimws(vapply(hit, `[`, "", 3)),
             file = vapply(hit, `[`, "", 4),
             fn = vapply(hit, `[`, "", 5),
             object = vapply(hit, `[`, "", 7), stringsAsFactors = FALSE)
}

short_name <- function(fn) {
  fn <- gsub("zarvo::engine::|\\(anonymous namespace\\)::", "", fn)
  fn <- sub("\\(.*$", "", fn)
  trimws(sub("@@GLIBC.*$", "", fn))
}

# libR's static functions have no symbol; name them by their callers.
unnamed_labels <- function(file) {
  f <- read_functions(file)
  labels <- character()
  callers <- character()
  for (i in seq_len(nrow(f))) {
    if (f$mark[i] == "<") {
      callers <- c(callers, short_name(f$fn[i]))
    } else if (f$mark[i] == "*") {
      name <- short_name(f$fn[i])
      if (startsWith(name, "0x") && length(callers) > 0) {
        labels[name] <- sprintf("%s (unnamed, called from %s)", name,
                                paste(unique(callers), collapse = ", "))
      }
      callers <- character()
    }
  }
  labels
}
relabel <- function(names, labels) {
  ifelse(names %in% names(labels), labels[names], names)
}

# Top-level functions (and the methods of top-level classes) of a source
# file with the lines they span.
definitions <- function(path) {
  code <- readLines(path)
  start <- integer()
  name <- character()
  in_class <- NA_character_
  for (i in seq_along(code)) {
    line <- code[i]
    cls <- regmatches(line, regexec("^(class|struct) (\\w+)", line))[[1]]
    if (length(cls) > 0) {
      in_class <- if (grepl("\\{\\s*$", line) && !grepl("};", line)) cls[3]
                  else NA_character_
      start <- c(start, i)
      name <- c(name, cls[3])
      next
    }
    if (grepl("^};", line)) in_class <- NA_character_
    indent <- if (is.na(in_class)) "" else "  "
    pattern <- sprintf(
      "^%s(?!return |else |delete |case |using |namespace )[A-Za-z][\\w:<>]*(?:\\s+[\\w:<>*&]+)*\\s+[*&]?(\\w+)\\(",
      indent)
    m <- regmatches(line, regexec(pattern, line, perl = TRUE))[[1]]
    if (length(m) > 0 && !grepl("=[^=]*\\(", sub("\\(.*", "(", line))) {
      start <- c(start, i)
      name <- c(name, if (is.na(in_class)) m[2]
                      else paste0(in_class, "::", m[2]))
    }
  }
  data.frame(start = start, name = name, stringsAsFactors = FALSE)
}

# Per source line of the engine's files: self cost, and the cost of calls
# made from it to functions outside the engine's library (R's math library,
# libm). Read from callgrind's own file: callgrind_annotate's annotated
# source shows one caller's calls per line where a line is inlined into
# several functions, so it undercounts calls from inlined helpers. Calls into
# the engine's own out-of-line functions are left out: their cost is on
# their own lines.
line_costs <- function(file) {
  lines <- readLines(file)
  ids <- new.env()
  resolve <- function(kind, compressed) {
    m <- regmatches(compressed, regexec("^\\((\\d+)\\)(?: (.*))?$", compressed,
                                  perl = TRUE))[[1]]
    if (length(m) == 0) return(compressed)
    key <- paste(kind, m[2])
    if (nzchar(m[3])) assign(key, m[3], envir = ids)
    get0(key, envir = ids, ifnotfound = compressed)
  }
  n <- length(lines)
  out_file <- character(n)
  out_line <- integer(n)
  out_self <- numeric(n)
  out_call <- numeric(n)
  out_callee <- character(n)
  out_fn <- character(n)
  k <- 0L
  ob <- fl <- fi <- fn <- ""
  cob <- cfn <- NA_character_
  in_call <- FALSE
  last <- 0L
  for (l in lines) {
    if (!nzchar(l)) next
    c1 <- substr(l, 1, 1)
    if (grepl("^[0-9+*-]", c1)) {
      parts <- strsplit(l, " ", fixed = TRUE)[[1]]
      p <- parts[1]
      pos <- if (p == "*") last else if (c1 %in% c("+", "-")) last + as.integer(p)
             else as.integer(p)
      last <- pos
      cost <- if (length(parts) > 1) as.numeric(parts[2]) else 0
      here <- if (nzchar(fi)) fi else fl
      if (startsWith(here, engine_dir)) {
        if (in_call) {
          callee_ob <- if (is.na(cob)) ob else cob
          if (!grepl("ZarvoEngine", callee_ob, fixed = TRUE)) {
            k <- k + 1L
            out_file[k] <- here; out_line[k] <- pos; out_call[k] <- cost
            out_callee[k] <- short_name(cfn)
            out_fn[k] <- short_name(fn)
          }
        } else {
          k <- k + 1L
          out_file[k] <- here; out_line[k] <- pos; out_self[k] <- cost
          out_callee[k] <- NA_character_
          out_fn[k] <- short_name(fn)
        }
      }
      if (in_call) {
        in_call <- FALSE
        cob <- cfn <- NA_character_
      }
      next
    }
    key <- sub("=.*$", "", l)
    value <- sub("^[^=]*=", "", l)
    switch(key,
           ob = { ob <- resolve("ob", value) },
           fl = { fl <- resolve("fl", value); fi <- "" },
           fi = , fe = { fi <- resolve("fl", value) },
           fn = { fn <- resolve("fn", value); fi <- "" },
           cob = { cob <- resolve("ob", value) },
           cfi = , cfl = { resolve("fl", value) },
           cfn = { cfn <- resolve("fn", value) },
           calls = { in_call <- TRUE },
           NULL)
  }
  data.frame(file = out_file[seq_len(k)], line = out_line[seq_len(k)],
             self = out_self[seq_len(k)], callee = out_callee[seq_len(k)],
             calls = out_call[seq_len(k)], compiled_in = out_fn[seq_len(k)],
             stringsAsFactors = FALSE)
}

attribute <- function(costs) {
  costs$fn <- NA_character_
  for (path in unique(costs$file)) {
    defs <- definitions(path)
    here <- costs$file == path
    idx <- findInterval(costs$line[here], defs$start)
    costs$fn[here] <- ifelse(idx > 0, defs$name[pmax(idx, 1)], "(file scope)")
    costs$fn[here] <- paste0(basename(path), ": ", costs$fn[here])
  }
  costs
}

md <- c("# Where the exact engine's time goes",
        "",
        sprintf(paste0("Written by `bash bench/callgrind-engine.sh %s` on %s ",
                       "(valgrind's callgrind; R %s; package: %s). Instructions ",
                       "(Ir) of the engine's routine `nbinom_test_features` only ",
                       "(`--toggle-collect`), the exact method, on the first %s ",
                       "features of each design of `bench/exact_engine.R`; the ",
                       "package built with R's flags (-g -O2)."),
                args[5], format(Sys.Date()),
                paste(R.version$major, R.version$minor, sep = "."),
                source_note, fmt(as.numeric(args[5]))),
        "")

for (design in names(labels)) {
  counts <- as.numeric(readLines(file.path(work, paste0("counts.", design))))
  inc <- read_functions(file.path(work, paste0("inclusive.", design, ".txt")))
  self <- read_functions(file.path(work, paste0("self.", design, ".txt")))
  unnamed <- unnamed_labels(file.path(work, paste0("callers.", design,
                                                  ".txt")))
  total <- inc$cost[inc$fn == "nbinom_test_features"][1]
  # What encloses the routine (R's evaluator, main) is left out.
  inc <- inc[inc$cost < total, ]
  inc$name <- relabel(short_name(inc$fn), unnamed)
  inc <- aggregate(cost ~ name, inc, max)
  inc <- inc[order(-inc$cost), ]
  inc <- inc[inc$cost >= 0.005 * total, ]
  self$name <- relabel(short_name(self$fn), unnamed)
  self$where <- ifelse(self$object == "", basename(self$file),
                       basename(self$object))
  self <- aggregate(cost ~ name + where, self, sum)
  self <- self[order(-self$cost), ]
  self <- self[self$cost >= 0.005 * total, ]

  costs <- attribute(line_costs(file.path(work, paste0("callgrind.",
                                                      design))))
  costs$callee <- relabel(costs$callee, unnamed)
  by_fn <- aggregate(cbind(self, calls) ~ fn, costs, sum)
  by_fn$both <- by_fn$self + by_fn$calls
  by_fn <- by_fn[order(-by_fn$both), ]
  callees <- aggregate(calls ~ fn + callee, costs[!is.na(costs$callee), ], sum)
  callee_note <- vapply(by_fn$fn, function(f) {
    cc <- callees[callees$fn == f & callees$calls >= 0.001 * total, ]
    cc <- cc[order(-cc$calls), ]
    if (nrow(cc) == 0) return("")
    paste(sprintf("%s %s", cc$callee, pct(cc$calls, total)), collapse = ", ")
  }, "")
  # The same calls out by the function they were compiled into.
  out_calls <- costs[!is.na(costs$callee), ]
  by_caller <- aggregate(calls ~ compiled_in + callee, out_calls, sum)
  by_caller <- by_caller[order(-by_caller$calls), ]
  by_caller <- by_caller[by_caller$calls >= 0.001 * total, ]
  attributed <- sum(by_fn$both)
  shown <- by_fn$both >= 0.001 * total
  code <- lapply(unique(costs$file), readLines)
  names(code) <- unique(costs$file)
  top_lines <- aggregate(cbind(self, calls) ~ file + line + fn, costs, sum)
  top_lines$both <- top_lines$self + top_lines$calls
  top_lines <- top_lines[order(-top_lines$both), ][1:min(12, nrow(top_lines)), ]
  top_lines$text <- mapply(function(f, l) trimws(code[[f]][l]),
                           top_lines$file, top_lines$line)

  md <- c(md,
    sprintf("## %s", labels[[design]]),
    "",
    sprintf(paste0("%s features, %s split probabilities summed (terms), %s NA ",
                   "results; %s instructions in the routine, %.1f per term."),
            fmt(counts[1]), fmt(counts[2]), fmt(counts[3]), fmt(total),
            total / counts[2]),
    "",
    "By source function: the instructions of every line written in it, wherever the compiler inlined it, plus the calls from those lines into R's math library and libm (the calls' share is broken down on the right).",
    "",
    "| source function | own lines | with its calls out | calls out |",
    "|---|---:|---:|---|",
    sprintf("| %s | %s | %s | %s |", by_fn$fn[shown],
            pct(by_fn$self[shown], total), pct(by_fn$both[shown], total),
            callee_note[shown]),
    "",
    sprintf("These lines account for %s of the routine's instructions (the rest is in lines below 0.1%% and outside the engine's sources).",
            pct(attributed, total)),
    "",
    "The calls out of the engine by the function they were compiled into (where inlined helpers' calls land):",
    "",
    "| compiled into | callee | share |",
    "|---|---|---:|",
    sprintf("| %s | %s | %s |", by_caller$compiled_in, by_caller$callee,
            pct(by_caller$calls, total)),
    "",
    "The costliest source lines (own instructions plus calls out):",
    "",
    "| line | in | share | code |",
    "|---|---|---:|---|",
    sprintf("| %s:%d | %s | %s | `%s` |", basename(top_lines$file),
            top_lines$line, sub("^[^:]*: ", "", top_lines$fn),
            pct(top_lines$both, total), gsub("\\|", "\\\\|", top_lines$text)),
    "",
    "Inclusive shares of the functions the compiler kept (callgrind's own attribution; inlined helpers count in their caller):",
    "",
    "| function | inclusive share |",
    "|---|---:|",
    sprintf("| %s | %s |", inc$name, pct(inc$cost, total)),
    "",
    "Self shares (at least 0.5%):",
    "",
    "| function | object | self share |",
    "|---|---|---:|",
    sprintf("| %s | %s | %s |", self$name, self$where, pct(self$cost, total)),
    "")
}
writeLines(md, out_md)
cat(sprintf("wrote %s\n", out_md))
EOF
# ZARVO_KEEP_WORK=1 keeps the callgrind files and annotations for a look.
if [ "${ZARVO_KEEP_WORK:-0}" = 1 ]; then
  echo "kept $work"
else
  rm -rf "$work"
fi
