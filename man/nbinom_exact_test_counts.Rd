\name{nbinom_exact_test_counts}
\alias{nbinom_exact_test_counts}
\title{Exact Negative Binomial Test on Count Matrices}
\description{
  Runs \code{\link{nbinom_exact_test}} for each row of two count matrices
  (features x samples, one matrix per group), deriving each group's mean and
  variance from a pooled mean, the samples' size factors and a dispersion per
  feature.
}
\usage{
nbinom_exact_test_counts(counts_a, counts_b, dispersion,
                         size_factors_a = 1, size_factors_b = 1,
                         eps = 0, BPPARAM = NULL)
}
\arguments{
  \item{counts_a, counts_b}{numeric matrices of counts, one row per feature
    and one column per sample, with the same number of rows; a vector is one
    feature. Counts must be finite, non-negative whole numbers or \code{NA}.}
  \item{dispersion}{negative binomial dispersion per feature (length 1 or
    the number of rows): a sample's count has variance
    \eqn{\mu + \phi \mu^2}{mu + dispersion * mu^2}.}
  \item{size_factors_a, size_factors_b}{positive, finite size factors
    (library sizes or normalisation factors) of the samples of each group, of
    length 1 (recycled) or the number of columns.}
  \item{eps, BPPARAM}{passed on to \code{\link{nbinom_exact_test}}.}
}
\details{
  For each feature, \eqn{q} is the pooled mean of count / size factor over
  all samples of both groups. A sample \eqn{j} with size factor \eqn{s_j}
  then has mean \eqn{q s_j}, and the sum of group \eqn{g}'s counts has mean
  \eqn{\mu_g = q \sum_j s_j}{mu_g = q * sum(s_j)} and variance
  \eqn{\mu_g + \phi q^2 \sum_j s_j^2}{mu_g + dispersion * q^2 * sum(s_j^2)}
  over its samples. The group sums and these moments are handed to
  \code{\link{nbinom_exact_test}}, whose rules for \code{NA}, zero totals
  and moments outside the model apply (a dispersion of 0 or below gives a
  variance not above the mean, hence \code{NA} with a warning).

  With unit size factors this is the exact small-p test used for two groups
  of different sizes by edgeR's \code{exactTestBySmallP}.
}
\value{
  A numeric vector of p-values, one per row, named after the row names of
  \code{counts_a}.
}
\seealso{\code{\link{nbinom_exact_test}}}
\examples{
set.seed(1)
mu <- c(5, 50, 500)
counts_a <- matrix(rnbinom(9, mu = mu, size = 10), nrow = 3,
                   dimnames = list(c("geneA", "geneB", "geneC"), NULL))
counts_b <- matrix(rnbinom(12, mu = mu * c(1, 3, 1), size = 10), nrow = 3)
nbinom_exact_test_counts(counts_a, counts_b, dispersion = 0.1,
                         size_factors_a = c(0.9, 1, 1.1),
                         size_factors_b = c(1, 1.2, 0.8, 1))
}
\keyword{htest}
