\name{exact_test}
\alias{exact_test}
\alias{exact_test.default}
\alias{exact_test.matrix}
\alias{exact_test.data.frame}
\alias{exact_test.DGEList}
\alias{exact_test.SummarizedExperiment}
\title{Exact Negative Binomial Test of Two Groups, From a Count Table}
\description{
  Tests every feature (row) of a count table for a difference between two
  groups of samples with the exact negative binomial test of
  \code{\link{nbinom_exact_test_counts}}, and returns a table with the fold
  change, the average abundance, the p-value and the FDR of each feature.
  Counts can be a matrix or data.frame with a \code{group} per column, an
  edgeR \code{DGEList} or a \code{SummarizedExperiment}.
}
\usage{
exact_test(x, ...)

\method{exact_test}{matrix}(x, group, pair = NULL, dispersion = NULL,
           size_factors = NULL, normalize = c("TMM", "none"), filter = TRUE,
           annotation = NULL, method = c("exact", "walk"), eps = 0,
           log.p = FALSE, mid.p = FALSE,
           rejection.region = c("smallp", "doubletail", "deviance"),
           threads = 1L, BPPARAM = NULL, block = NULL,
           model = c("moments", "samples"), ...)

\method{exact_test}{data.frame}(x, group, pair = NULL, ...)

\method{exact_test}{DGEList}(x, pair = NULL, dispersion = NULL, group = NULL,
           method = c("exact", "walk"), eps = 0, log.p = FALSE,
           mid.p = FALSE,
           rejection.region = c("smallp", "doubletail", "deviance"),
           threads = 1L, BPPARAM = NULL, block = NULL,
           model = c("moments", "samples"), ...)

\method{exact_test}{SummarizedExperiment}(x, group = "group", pair = NULL,
           assay = "counts", block = NULL, ...)
}
\arguments{
  \item{x}{the counts, one row per feature and one column per sample: a
    numeric matrix, a data.frame of numeric columns (feature names as row
    names), an edgeR \code{DGEList}, or a \code{SummarizedExperiment}.
    Counts must be whole numbers of at least 0, or \code{NA}.}
  \item{group}{the group of each column (a factor or a vector). For a
    \code{SummarizedExperiment}, one name picks a column of its
    \code{colData}. A \code{DGEList} brings its own,
    \code{x$samples$group}.}
  \item{pair}{the two groups to compare: two levels of \code{group}, or two
    positions among its levels. The first is the reference, group A; the
    second is group B, so a positive \code{logFC} means more in B. With
    \code{NULL}, \code{group} must have exactly two levels, taken in the
    order of \code{levels(factor(group))}.}
  \item{dispersion}{the negative binomial dispersion, one number or one per
    feature: a sample's count has variance \eqn{\mu + \phi\mu^2}{mu +
    dispersion * mu^2}, and 0 is the Poisson limit. With \code{NULL} it is
    taken from the \code{DGEList} (tagwise, else trended, else common, the
    order of edgeR's \code{exactTest}) or, if none is stored there or
    \code{x} is not a \code{DGEList}, estimated with
    \code{edgeR::estimateDisp} from all samples and their groups, with a
    message. For a \code{DGEList}, \code{"tagwise"}, \code{"trended"} or
    \code{"common"} picks a stored kind.}
  \item{size_factors}{positive numbers, one per column of \code{x}: each
    sample's effective library size. The default is the column sums of
    \code{x} (for a \code{DGEList}, \code{lib.size * norm.factors}).}
  \item{method, eps, log.p, mid.p, rejection.region, threads, BPPARAM}{passed
    on to \code{\link{nbinom_exact_test_counts}}: the summation method, its
    tolerance, p-values as natural logarithms, mid-p-values, the rejection
    region, native threads, and a BiocParallel back end to spread the
    features over workers.}
  \item{normalize, filter, annotation}{for a plain count table: TMM
    normalisation or none, edgeR's \code{filterByExpr} or not, and a table
    of feature annotation put in front of the statistics.}
  \item{block}{\code{NULL}, or the block of each column (patient, litter,
    batch) for a paired or blocked design: a factor or vector, one value per
    column; for a \code{DGEList} or \code{SummarizedExperiment} also the
    name of a column of \code{x$samples} or \code{colData(x)}. The test is
    then stratified by block (see
    \code{\link{nbinom_exact_test_counts}}, section Blocks): each block's
    expected level comes from its own samples, so effects of the patient
    do not count as noise. A block without samples of both groups is left
    out, with a message. Dispersions that the workflow estimates are
    estimated again with the design \code{~ block + group}. \code{logFC} is
    then the Mantel-Haenszel estimate of a fold change common to the
    blocks, \eqn{\log_2} of \eqn{\sum_j k_{Bj} S_{Aj}/S_j} over
    \eqn{\sum_j k_{Aj} S_{Bj}/S_j} (summed counts \eqn{k}, summed size
    factors \eqn{S} of each group in block \eqn{j}, \eqn{S_j = S_{Aj} +
    S_{Bj}}), with the same prior counts as without blocks; with one block
    it is the unblocked fold change.}
  \item{model}{\code{"moments"} (the default) or \code{"samples"}: how a
    group's summed count is modelled (see
    \code{\link{nbinom_exact_test_counts}}). \code{"samples"} convolves the
    samples' own negative binomials, which brings the size of the test to
    nominal where library sizes are uneven and dispersion high (see the
    calibration vignette), but it is not the default: on 20,000 features
    with means up to \eqn{10^4} and size factors spread 10x it took some
    30 times the moments model's time, above the 5 times we allow a
    default.}
  \item{assay}{the name of the assay of a \code{SummarizedExperiment} that
    holds the counts.}
  \item{\dots}{for the data.frame and \code{SummarizedExperiment} methods,
    the arguments of the matrix method; otherwise unused (an unknown
    argument is an error).}
}
\details{
  Only the columns of the two groups of \code{pair} are tested; dispersions
  estimated here use all columns, as edgeR does.

  \strong{Size factors.} Each sample's expected count is proportional to
  its size factor. Multiplying every size factor by the same positive
  number changes nothing in the table, neither the p-values nor the fold
  changes, so normalisation factors on any common scale may be passed. The
  default library sizes are the column totals, with \code{NA} counts left
  out; a column without any count is an error.

  \strong{The table.} With \eqn{K_A, K_B} the feature's counts summed over
  each group's samples, \eqn{S_A, S_B} the sums of their size factors,
  \eqn{n} the number of samples tested, \eqn{T} their total count over
  all features and \eqn{\bar s}{mean(s)} their mean size factor, each
  sample gets a prior count of \eqn{0.125\, s_j/\bar s}{0.125 * s_j /
  mean(s)}, summing to \eqn{P_A} and \eqn{P_B} per group, and
  \deqn{logFC = \log_2\frac{K_B + P_B}{S_B} - \log_2\frac{K_A + P_A}{S_A}}{
    logFC = log2((K_B + P_B) / S_B) - log2((K_A + P_A) / S_A)}
  \deqn{logCPM = \log_2\left(10^6 \frac{K_A + K_B + 2n}{T + 4n}
    \right)}{logCPM = log2(1e6 * (K_A + K_B + 2n) / (T + 4n))}
  (a prior of 2 per sample, as edgeR's \code{aveLogCPM}; counts per
  million of the samples' own total, whatever the scale of the size
  factors). Where every sample has the same library size, \eqn{T / n},
  these are edgeR's \code{exactTest} fold change and average log CPM;
  elsewhere edgeR fits each group's mean by its negative binomial model
  with the effective library sizes, and the two differ slightly.

  \code{FDR} is Benjamini and Hochberg's adjustment,
  \code{p.adjust(PValue, "BH")}, over the features whose p-value is not
  \code{NA}. With \code{log.p = TRUE}, \code{PValue} and \code{FDR} are both
  natural logarithms, the adjustment done on the log scale, so that
  p-values too small for a double keep their order.
}
\value{
  An \code{exact_test_results} object: a data.frame with one row per
  feature, in the order of \code{x} and named after its row names (made
  unique), and the columns
  \item{logFC}{the log2 fold change of B over A.}
  \item{logCPM}{the average log2 counts per million over the samples
    tested.}
  \item{PValue}{the p-value of the exact test (its natural logarithm with
    \code{log.p = TRUE}); \code{NA} where a count is \code{NA}.}
  \item{FDR}{the Benjamini-Hochberg adjusted p-value.}
  \item{count_A, count_B}{the feature's counts summed over the samples of
    group A and of group B.}
  Its attributes record the comparison (\code{attr(, "comparison")}, the
  levels of A and B), \code{log.p}, and the test's settings and dispersions
  (\code{attr(, "test")}). See \code{\link{print.exact_test_results}} for
  what \code{print}, \code{summary} and \code{plot} show.
}
\seealso{
  \code{\link{print.exact_test_results}} for the table's methods;
  \code{\link{nbinom_exact_test_counts}} for the test itself; the vignette,
  \code{vignette("zarvo", package = "Zarvo")}.
}
\examples{
set.seed(1)
n <- 200
mu <- exp(runif(n, log(5), log(2000)))
fold <- rep(c(1, 4, 0.25, 1), c(180, 10, 5, 5))
counts <- cbind(matrix(rnbinom(n * 3, mu = mu, size = 10), n),
                matrix(rnbinom(n * 3, mu = mu * fold, size = 10), n))
dimnames(counts) <- list(sprintf("gene\%03d", 1:n), paste0("s", 1:6))
group <- rep(c("kidney", "liver"), each = 3)

res <- exact_test(counts, group, dispersion = 0.1)
res
summary(res)
plot(res)

# The reference group first: liver as A, kidney as B.
head(exact_test(counts, group, pair = c("liver", "kidney"),
                dispersion = 0.1))

if (requireNamespace("edgeR", quietly = TRUE)) {
  y <- edgeR::DGEList(counts, group = group)
  y <- edgeR::estimateDisp(y)
  summary(exact_test(y))
}
}
\keyword{htest}
