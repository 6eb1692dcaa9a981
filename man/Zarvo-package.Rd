\name{Zarvo-package}
\alias{Zarvo-package}
\alias{Zarvo}
\docType{package}
\title{Exact Test for a Difference Between Two Negative Binomial Counts}
\description{
  Zarvo tests, for each feature (a gene, say), whether the counts of two
  groups differ more than their negative binomial variation allows. Each
  group's count is modelled as a negative binomial variable with a given mean
  and variance; conditioning on the total count \eqn{k_a + k_b}, the p-value
  is the probability of the splits of that total that are no more probable
  than the observed one.

  \code{\link{nbinom_exact_test}} takes the two counts and each group's mean
  and variance; \code{\link{nbinom_exact_test_counts}} derives them from
  count matrices, size factors and dispersions; \code{\link{exact_test}}
  runs the whole two-group comparison from a count table, an edgeR
  \code{DGEList} or a \code{SummarizedExperiment} and returns a table of
  results.

  Two summation methods are offered. The default, \code{method = "exact"},
  sums the splits in log space over the monotone stretches of the split
  probability and stops each stretch where a written bound shows the rest
  to be negligible: it is exact, covers the Poisson limit (variance equal
  to the mean), gives Lancaster's mid-p-value on request, and with
  \code{log.p = TRUE} reports p-values far below the smallest double.
  \code{method = "walk"} is the package's original routine: each half of
  the splits is walked from both of its ends, with a stride that grows
  while the probability changes by less than the fraction \code{eps}, and
  skipped splits are credited from the evaluated points on either side;
  with \code{eps = 0} every split is evaluated once.

  Either method tests all features in one native call, or one call per
  chunk of features on the workers of a \pkg{BiocParallel} back end.
}
\seealso{
  \code{\link{exact_test}}, \code{\link{nbinom_exact_test}},
  \code{\link{nbinom_exact_test_counts}}
}
\keyword{package}
\keyword{htest}
