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
  change, the average abundance, the p-value, its logarithm and the FDR of
  each feature.

  A count matrix, data.frame or \code{SummarizedExperiment} goes through the
  steps of the edgeR workflow first, each done by edgeR's own function:
  features filtered by \code{edgeR::filterByExpr}, TMM normalisation by
  \code{edgeR::calcNormFactors} and tagwise dispersions by
  \code{edgeR::estimateDisp}; one message lists what was done. An edgeR
  \code{DGEList} is taken as it is: its user has chosen its features,
  normalisation and dispersions.
}
\usage{
exact_test(x, ...)

\method{exact_test}{matrix}(x, group, pair = NULL, dispersion = NULL,
           size_factors = NULL, normalize = c("TMM", "none"),
           filter = TRUE, annotation = NULL,
           method = c("exact", "walk"), eps = 0, log.p = FALSE,
           mid.p = FALSE,
           rejection.region = c("smallp", "doubletail", "deviance"),
           threads = 1L, BPPARAM = NULL, block = NULL,
           model = c("moments", "samples"),
           block.statistic = c("weighted", "sum"), progress = NULL, ...)

\method{exact_test}{data.frame}(x, group, pair = NULL, ...)

\method{exact_test}{DGEList}(x, pair = NULL, dispersion = NULL,
           group = NULL, method = c("exact", "walk"), eps = 0,
           log.p = FALSE, mid.p = FALSE,
           rejection.region = c("smallp", "doubletail", "deviance"),
           threads = 1L, BPPARAM = NULL, block = NULL,
           model = c("moments", "samples"),
           block.statistic = c("weighted", "sum"), progress = NULL, ...)

\method{exact_test}{SummarizedExperiment}(x, group = "group", pair = NULL,
           assay = "counts", block = NULL, ...)
}
\arguments{
  \item{x}{the counts, one row per feature and one column per sample: a
    numeric matrix, a data.frame of numeric columns (feature names as row
    names), an edgeR \code{DGEList}, or a \code{SummarizedExperiment}.
    Counts must be finite and at least 0; \code{NA} marks a missing count
    (not in a \code{DGEList}). Counts that are not whole numbers, as the
    estimated counts of transcript quantifiers are, are rounded to the
    nearest whole number with a warning (see Details).}
  \item{group}{the group of each column (a factor or a vector). For a
    \code{SummarizedExperiment}, one name picks a column of its
    \code{colData}. A \code{DGEList} brings its own,
    \code{x$samples$group}; \code{group} replaces it (for a \code{DGEList}
    made without groups).}
  \item{pair}{the two groups to compare: two levels of \code{group}, or two
    positions among its levels. The first is the reference, group A; the
    second is group B, so a positive \code{logFC} means more in B. With
    \code{NULL}, \code{group} must have exactly two levels, taken in the
    order of \code{levels(factor(group))}.}
  \item{dispersion}{the negative binomial dispersion, one number or one per
    feature: a sample's count has variance \eqn{\mu + \phi\mu^2}{mu +
    dispersion * mu^2}, and 0 is the Poisson limit. A named vector of one
    per feature is matched to the features' names. With \code{NULL} it is
    taken from the \code{DGEList} (tagwise, else trended, else common, the
    order of edgeR's \code{exactTest}) or, if none is stored there or
    \code{x} is not a \code{DGEList}, estimated with
    \code{edgeR::estimateDisp} from the tested features of all samples and
    their groups. For a \code{DGEList}, \code{"tagwise"}, \code{"trended"}
    or \code{"common"} picks a stored kind.}
  \item{size_factors}{positive numbers, one per column of \code{x}, in
    place of normalisation: each sample's relative depth. Only their ratios
    matter. A named vector is matched to the columns' names.}
  \item{normalize}{\code{"TMM"} (the default) for library sizes that are
    the column totals times \code{edgeR::calcNormFactors}' TMM factors,
    \code{"none"} for the column totals alone. Unused where
    \code{size_factors} is given.}
  \item{filter}{whether to test only the features that
    \code{edgeR::filterByExpr(counts, group = group)} keeps. The others stay
    in the table with \code{PValue} and \code{FDR} \code{NA}.}
  \item{annotation}{a data.frame with one row per feature (gene symbols,
    say), put in front of the table's columns. A \code{DGEList} brings
    \code{x$genes}, a \code{SummarizedExperiment} its \code{rowData}.}
  \item{method, eps, log.p, mid.p, rejection.region, threads, BPPARAM}{passed
    on to \code{\link{nbinom_exact_test_counts}}: the summation method, its
    tolerance, p-values as natural logarithms, mid-p-values, the rejection
    region, the number of native threads, and a BiocParallel back end to
    spread the features over workers.}
  \item{block}{\code{NULL}, or the block of each column (patient, litter,
    batch) for a paired or blocked design: a factor or vector, one value per
    column; for a \code{DGEList} or \code{SummarizedExperiment} also the
    name of a column of \code{x$samples} or \code{colData(x)}. The test is
    then stratified by block (see
    \code{\link{nbinom_exact_test_counts}}, section Blocks): each block's
    expected level comes from its own samples, so effects of the patient
    do not count as noise. A block without samples of both groups is left
    out, with a message. Every \code{rejection.region} applies; the
    deviance region orders the blocked statistic by its profile deviance,
    the least summed deviance of the blocks' splits that give its value
    (the same section). Dispersions that the workflow estimates are
    estimated again with the design \code{~ block + group}. \code{logFC} is
    then the Mantel-Haenszel estimate of a fold change common to the
    blocks, \eqn{\log_2} of \eqn{\sum_j k_{Bj} S_{Aj}/S_j} over
    \eqn{\sum_j k_{Aj} S_{Bj}/S_j} (summed counts \eqn{k}, summed size
    factors \eqn{S} of each group in block \eqn{j}, \eqn{S_j = S_{Aj} +
    S_{Bj}}), with the same prior counts as without blocks; with one block
    it is the unblocked fold change.}
  \item{block.statistic}{with \code{block}, the statistic over the blocks:
    \code{"weighted"} (the default) weights each block's count of group A
    by the information it carries about the fold change, \eqn{\mu_A/v_A +
    \mu_B/v_B}{mu_A / var_A + mu_B / var_B} at the level of the block's
    total, rounded to whole weights; \code{"sum"} adds the blocks' counts
    as they are. Both are exact (the weights depend only on the block
    totals, size factors and dispersion). The sum lets the blocks with the
    most reads drown the others, far beyond what their counts know under
    overdispersion: on the paired design of the calibration vignette it
    lost a fifth of the power of edgeR's \code{glmLRT}, where the weighted
    statistic matched it at the same size (see
    \code{\link{nbinom_exact_test_counts}}, section Blocks, for the
    weights).}
  \item{model}{\code{"moments"} (the default) or \code{"samples"}: how a
    group's summed count is modelled (see
    \code{\link{nbinom_exact_test_counts}}). \code{"samples"} convolves the
    samples' own negative binomials, which brings the size of the test to
    nominal where library sizes are uneven and dispersion high (see the
    calibration vignette), but it is not the default. Up to totals of
    30,000 its recurrence runs over every count up to each feature's
    total; deeper features take each group's sum as a short mixture of
    negative binomials of one probability (some hundreds of terms at 10x
    spread, whatever the depth), whose split distribution is summed from
    a few hundred of its densities, with the recurrence wherever that
    method cannot bound its error. On 20,000 features with size factors
    spread 10x (4 v 4, dispersion 0.2, one core, the median of 9
    interleaved rounds, on a processor with AVX2 and fused
    multiply-adds) it took 2.3 times the moments model's time (2.0 to
    2.5 over the rounds) with per-sample means spread up to \eqn{10^3},
    and 4.3 to 4.4 times (the medians of two runs; single rounds 3.8 to
    6.5) with means up to \eqn{10^4}; with every feature at a mean of \eqn{10^2} about 2
    times, at \eqn{10^3} about 3, at \eqn{10^4} about 11 and at
    \eqn{10^5} (totals near \eqn{10^6}) about 9, some 40-55
    microseconds a feature against the moments model's 3-6. That is
    under the 5 times we allow a default on the deeper row, but with
    little margin on a busy machine, and about 10 times on deep features
    alone; and its rows are tested through the blocked test's routine,
    without the moments model's columns made beside the threads or its
    forked workers' shared rows. So the moments model stays the
    default.}
  \item{progress}{a progress bar over the features' tests (needs cli):
    \code{NULL} shows one in interactive sessions only, and then only once
    the tests have run a couple of seconds; \code{TRUE} everywhere;
    \code{FALSE} never. A serial run with a bar tests the features 50,000
    at a time; with \code{BPPARAM}, the back end's own bar is shown for the
    call. The results are the same with or without it. (The blocked test
    shows none.)}
  \item{assay}{the name of the assay of a \code{SummarizedExperiment} that
    holds the counts. An assay that is a sparse \code{dgCMatrix} or a
    \code{DelayedMatrix} (an HDF5-backed one, say) is not made dense: it goes
    on to the blockwise route (see \code{\link{exact_test.dgCMatrix}}), with
    the \code{rowData} as the annotation, unless \code{block} or
    \code{model} is given, which only the dense route takes.}
  \item{\dots}{for the data.frame and \code{SummarizedExperiment} methods,
    the arguments of the matrix method; otherwise unused (an unknown
    argument is an error).}
}
\details{
  \strong{The steps for a plain count table.} In edgeR's recommended
  order, the same as
  \preformatted{y <- DGEList(counts, group = group)
keep <- filterByExpr(y)
y <- y[keep, , keep.lib.sizes = FALSE]
y <- calcNormFactors(y)
y <- estimateDisp(y)
exact_test(y)}
  so the table's p-values, FDRs, fold changes and abundances of the tested
  features are those of that workflow. Library sizes are the tested
  features' column totals times their TMM factors (\code{normalize =
  "none"}: the totals alone; \code{size_factors}: the given ones, scaled to
  the mean column total of the tested features). Features with an \code{NA} count take no part in
  the filter, the normalisation or the fit; they are reported as
  \code{"NA count"}. The message says what was done, for example
  \dQuote{TMM normalisation by edgeR::calcNormFactors, 12,345 of 20,000
  features kept by edgeR::filterByExpr, tagwise dispersions by
  edgeR::estimateDisp}, and \code{print} repeats it. Where edgeR is not
  installed, these steps cannot run: the error says what to pass instead
  (\code{dispersion}, \code{size_factors} or \code{normalize = "none"},
  \code{filter = FALSE}).

  \strong{Checks.} Every count is checked before any of the steps: a
  negative, \code{NaN} or infinite count is an error that names its row
  and column in \code{x}, by name and position. Counts that are not whole
  numbers are rounded to the nearest one, with one warning that says how
  many changed and the largest change; rounding is what the negative
  binomial model of counts needs, and estimated counts from tximport or a
  quantifier's tables are within 0.5 of the reads they stand for.
  Repeated feature names are made unique with \code{make.unique}, with a
  warning. A \code{DGEList} whose \code{samples} row names are not its
  counts' column names in the same order is an error, since its library
  sizes and groups would go to other samples.

  Only the columns of the two groups of \code{pair} are tested; filtering,
  normalisation and dispersions use all columns, as edgeR does.

  \strong{Size factors.} Each sample's expected count is proportional to
  its size factor. Multiplying every size factor by the same positive
  number changes nothing in the table, at any scale a double holds (they
  are rescaled before the groups' means are formed).

  \strong{The table.} With \eqn{K_A, K_B} the feature's counts summed over
  each group's samples, \eqn{S_A, S_B} the sums of their size factors and
  \eqn{\bar s}{mean(s)} the mean size factor of the samples tested, each
  sample gets a prior count of \eqn{0.125\, s_j/\bar s}{0.125 * s_j /
  mean(s)}, summing to \eqn{P_A} and \eqn{P_B} per group, and
  \deqn{logFC = \log_2\frac{K_B + P_B}{S_B} - \log_2\frac{K_A + P_A}{S_A}}{
    logFC = log2((K_B + P_B) / S_B) - log2((K_A + P_A) / S_A)}
  Where every sample has the same library size this is edgeR's
  \code{exactTest} fold change; elsewhere edgeR fits each group's mean by
  its negative binomial model, and the two differ slightly.
  \code{logCPM} is edgeR's \code{aveLogCPM} of the object: over all samples,
  with the effective library sizes, a prior count of 2 and the common
  dispersion (the one estimated or stored, the one number given, else
  0.05, as \code{aveLogCPM}). The package fits that model itself, on the
  engine's threads or BPPARAM's workers as the test runs, to the same values
  within a few units in the last place.

  \code{logPValue} is the natural logarithm of the p-value, exact where
  \code{PValue} underflows to 0; \code{print} and
  \code{\link{top_features}} rank by it. \code{FDR} is Benjamini and
  Hochberg's adjustment over the tested features. With \code{log.p = TRUE},
  \code{PValue} and \code{FDR} are both natural logarithms, the adjustment
  done on the log scale.
}
\value{
  An \code{exact_test_results} object: a data.frame with one row per
  feature of \code{x}, in its order and named after its row names, and the
  columns
  \item{\dots}{first the annotation, if any.}
  \item{logFC}{the log2 fold change of B over A.}
  \item{logCPM}{the average log2 counts per million (edgeR's
    \code{aveLogCPM}).}
  \item{PValue}{the p-value of the exact test (its natural logarithm with
    \code{log.p = TRUE}); \code{NA} where the feature was not tested.}
  \item{logPValue}{the natural logarithm of the p-value.}
  \item{FDR}{the Benjamini-Hochberg adjusted p-value.}
  \item{count_A_<level>, count_B_<level>}{the feature's counts summed over
    the samples of group A and of group B, named after their groups (for
    example \code{count_A_kidney}), so that a CSV file of the table says
    which is which. They are integer vectors wherever every sum fits an R
    integer, which the rule on each feature's total makes the usual case
    for counts of any type (double otherwise), so the column has one type
    whichever route made the table; a total over many features can pass
    an R integer, so add them up as \code{sum(as.numeric(x))}.}
  \item{status}{a factor with the levels \code{"tested"},
    \code{"filtered by filterByExpr"} and \code{"NA count"}, always these
    three in this order, so that tables of one experiment (a subset, the
    sparse and dense routes, the clusters of a pseudobulk) bind and compare
    as they are; \code{as.character(x$status)} gives the labels.}
  Its attributes record the comparison (\code{attr(, "comparison")}, the
  levels of A and B), \code{log.p}, and the test's settings, steps and
  dispersions (\code{attr(, "test")}). See
  \code{\link{print.exact_test_results}} for what \code{print},
  \code{summary} and \code{plot} show, and \code{\link{as.DGEExact}} for
  edgeR's tools.
}
\seealso{
  \code{\link{print.exact_test_results}} for the table's methods;
  \code{\link{as.DGEExact}} for edgeR's \code{topTags}, \code{decideTests},
  \code{plotMD} and \code{plotSmear}; \code{\link{nbinom_exact_test_counts}}
  for the test itself; the vignette, \code{vignette("zarvo", package =
  "Zarvo")}.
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

# With dispersions, size factors and no filter chosen here, no edgeR step
# runs.
res <- exact_test(counts, group, dispersion = 0.1, normalize = "none",
                  filter = FALSE)
res
summary(res, lfc = 1)
plot(res)

# The reference group first: liver as A, kidney as B.
head(exact_test(counts, group, pair = c("liver", "kidney"),
                dispersion = 0.1, normalize = "none", filter = FALSE))

if (requireNamespace("edgeR", quietly = TRUE)) {
  # The edgeR workflow's steps in one call.
  res <- exact_test(counts, group)
  summary(res)
  # Estimated counts are rounded, with a warning.
  estimated <- counts + runif(length(counts), 0, 0.4)
  summary(exact_test(estimated, group))
}
}
\keyword{htest}
