# The main job: the exact test of two groups on a generated count table in
# one call (edgeR's filter, TMM normalisation and dispersions, then the
# test), the table's top rows, its summary, and the MA plot written to a
# file.
#
#   R_LIBS=.Rlib Rscript tools/example.R [plot file]
library(Zarvo)
options(width = 100)

plot_file <- commandArgs(trailingOnly = TRUE)
if (length(plot_file) == 0L) plot_file <- file.path("build", "example-ma-plot.png")

# 1,000 genes of 3 kidney and 4 liver samples with different sequencing
# depths, many of them too lowly expressed to test; genes 1 to 50 are four
# times higher in the liver, 51 to 100 four times lower. Every gene has
# dispersion 0.1.
set.seed(42)
n <- 1000
mu <- exp(runif(n, log(0.5), log(5000)))
fold <- rep(c(4, 1 / 4, 1), c(50, 50, n - 100))
depth <- c(0.8, 1.2, 1, 0.7, 1.1, 1.3, 0.9)
group <- rep(c("kidney", "liver"), c(3, 4))
means <- outer(mu, depth) * outer(fold, as.numeric(group == "liver"), `^`)
counts <- matrix(rnbinom(length(means), mu = means, size = 10), n,
                 dimnames = list(sprintf("gene%04d", 1:n),
                                 paste0(group, c(1:3, 1:4))))

# One call: the message says which steps of the edgeR workflow ran.
res <- exact_test(counts, group)
print(res, n = 10)
cat("\n")
print(summary(res))

dir.create(dirname(plot_file), recursive = TRUE, showWarnings = FALSE)
# Cairo draws without an X server; plain png() is the fallback elsewhere.
if (capabilities("cairo")) {
  grDevices::png(plot_file, width = 800, height = 600, res = 110,
                 type = "cairo")
} else {
  grDevices::png(plot_file, width = 800, height = 600, res = 110)
}
plot(res)
invisible(grDevices::dev.off())
cat(sprintf("\nMA plot written to %s\n", plot_file))
