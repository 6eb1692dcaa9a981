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
  count matrices, size factors and dispersions.

  A native routine computes the two sums behind the p-value (over every split,
  and over the splits no more probable than the observed one). It does not
  evaluate the density at every split: each half of the splits is walked from
  both of its ends, with a stride that grows while the probability changes by
  less than the fraction \code{eps}, and skipped splits are credited from the
  evaluated points on either side. With \code{eps = 0} every split is
  evaluated once and the sums are exact.
}
\seealso{
  \code{\link{nbinom_exact_test}}, \code{\link{nbinom_exact_test_counts}}
}
\keyword{package}
\keyword{htest}
