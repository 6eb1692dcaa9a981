\name{nbinom_exact_test}
\alias{nbinom_exact_test}
\title{Exact Test for a Difference Between Two Negative Binomial Counts}
\description{
  For each feature, tests whether the count of group A, \code{k_a}, and the
  count of group B, \code{k_b}, are consistent with the two groups' negative
  binomial models, conditioning on the total \code{k_a + k_b}.
}
\usage{
nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b, eps = 0,
                  BPPARAM = NULL)
}
\arguments{
  \item{k_a, k_b}{counts of group A and group B: finite, non-negative whole
    numbers (integers or doubles holding whole numbers) whose sum fits an R
    integer (at most \code{.Machine$integer.max}). \code{NA} is allowed.}
  \item{mu_a, var_a}{mean and variance of group A's count.}
  \item{mu_b, var_b}{mean and variance of group B's count.}
  \item{eps}{a single number: the relative change of the split probability
    between two evaluated splits below which the stride of the walk grows.
    \code{0} (or any value \eqn{\le 0}) evaluates every split and gives the
    exact p-value, and is the default; larger values evaluate fewer splits
    and approximate. The default was chosen by measurement (see Accuracy).}
  \item{BPPARAM}{\code{NULL} (the default) to run serially, or a
    \pkg{BiocParallel} back end (for example
    \code{BiocParallel::MulticoreParam(8)} or \code{BiocParallel::SnowParam(4)})
    to spread the features over its workers in a few large chunks. The
    p-values are identical to the serial ones whatever the back end.
    Needs the \pkg{BiocParallel} package, which is otherwise not required.}
}
\details{
  Group A's count is negative binomial with mean \code{mu_a} and variance
  \code{var_a}, that is with \code{size = mu_a^2 / (var_a - mu_a)} and
  \code{prob = mu_a / var_a}; likewise group B. Given the total
  \eqn{n = k_a + k_b}, a split gives \eqn{k} to group A and \eqn{n - k} to
  group B with probability proportional to
  \deqn{P(k) = f_A(k) f_B(n - k),}{P(k) = f_A(k) * f_B(n - k),}
  where \eqn{f_A} and \eqn{f_B} are the two densities. The p-value is the
  sum of \eqn{P(k)} over the splits no more probable than the observed one,
  divided by the sum over all splits \eqn{k = 0, \dots, n}, and is capped at
  1 (with \code{eps > 0} the approximated tail can come out slightly above
  the approximated total).

  \strong{Ties.} The observed split's probability \eqn{p_{obs}}{p_obs} is
  computed in R with the same parametrisation and order of operations as the
  native code, and a split counts in the tail when
  \eqn{P(k) \le p_{obs} (1 + 10^{-7})}{P(k) <= p_obs * (1 + 1e-7)}, the
  relative tolerance of \code{\link{binom.test}} and \code{\link{fisher.test}}.
  Splits whose probability equals the observed one up to rounding (the mirror
  split of a symmetric comparison, say) therefore count, and the observed
  split always counts.

  \strong{Recycling.} Every argument but \code{eps} has length 1 or the
  common length \eqn{m}; arguments of length 1 are recycled. Other lengths
  are an error. A zero-length argument gives \code{numeric(0)}.

  \strong{Special values}, in this order for each feature:
  \itemize{
    \item \code{NA} (not \code{NaN}) in any argument gives \code{NA}, without
      a warning.
    \item A total \code{k_a + k_b} of 0 gives 1: there is nothing to test,
      whatever the moments.
    \item Moments outside the model (a mean not above 0, a variance not above
      its mean, or a \code{NaN} or infinite value) give \code{NA}, and one
      warning says how many features were affected.
    \item If the split probability underflows to 0 at every split, the
      p-value is undefined: \code{NA}, with a warning.
  }
  Counts that are negative, not whole, \code{NaN} or infinite, or whose sum
  exceeds the integer range, are an error naming the argument and the first
  offending element.

  \strong{Accuracy.} On a simulated set of 20,000 features per design
  (per-sample means log-uniform from 1 to \eqn{10^5}, dispersion
  \eqn{0.02 + 1/\mu}{0.02 + 1/mean}, size factors around 1, 10\% of features
  changed, 3 vs 3 and 3 vs 5 samples), against exact summation
  (\code{eps = 0}, every split evaluated once, itself checked against a plain
  R sum over every split to \eqn{10^{-13}}{1e-13}). "Largest rel. error" is the
  largest relative p-value error over features with exact
  \eqn{p \ge 10^{-10}}{p >= 1e-10}; "exact p there" the exact p-value of that
  feature; "p below exact" the share of features whose p-value is below the
  exact one (anti-conservative); an evaluation is one split probability (two
  density calls); "seconds" is the whole set on one core (12 such runs side
  by side on a 15-core machine).
  \tabular{llrrrrrr}{
    design \tab eps \tab largest rel. error \tab exact p there \tab 99\% rel. error \tab median evaluations \tab p below exact \tab seconds \cr
    3 vs 3 \tab 0 \tab 0 \tab - \tab 0 \tab 1,822 \tab 0.0\% \tab 378.4 \cr
    3 vs 3 \tab 1e-06 \tab 0.017 \tab 0.0013 \tab 0.0025 \tab 1,820 \tab 0.7\% \tab 160.0 \cr
    3 vs 3 \tab 1e-05 \tab 0.057 \tab 0.0062 \tab 0.0078 \tab 1,784 \tab 1.3\% \tab 68.2 \cr
    3 vs 3 \tab 1e-04 \tab 0.11 \tab 3.5e-09 \tab 0.024 \tab 1,576 \tab 1.2\% \tab 18.9 \cr
    3 vs 3 \tab 1e-03 \tab 0.18 \tab 3e-10 \tab 0.066 \tab 851 \tab 0.6\% \tab 6.8 \cr
    3 vs 3 \tab 1e-02 \tab 0.71 \tab 6.5e-05 \tab 0.23 \tab 358 \tab 0.1\% \tab 2.5 \cr
    3 vs 5 \tab 0 \tab 0 \tab - \tab 0 \tab 2,588 \tab 0.0\% \tab 563.8 \cr
    3 vs 5 \tab 1e-06 \tab 0.024 \tab 0.51 \tab 0.0022 \tab 2,574 \tab 1.4\% \tab 390.5 \cr
    3 vs 5 \tab 1e-05 \tab 0.18 \tab 0.13 \tab 0.0069 \tab 2,532 \tab 3.0\% \tab 144.5 \cr
    3 vs 5 \tab 1e-04 \tab 0.28 \tab 0.04 \tab 0.028 \tab 2,188 \tab 5.1\% \tab 32.7 \cr
    3 vs 5 \tab 1e-03 \tab 0.33 \tab 0.029 \tab 0.081 \tab 1,248 \tab 2.0\% \tab 7.8 \cr
    3 vs 5 \tab 1e-02 \tab 0.45 \tab 2.2e-05 \tab 0.21 \tab 458 \tab 1.1\% \tab 3.1
  }

  No \code{eps > 0} kept the largest error at or below 1\% in both designs
  (the smallest tried, \eqn{10^{-6}}{1e-6}, reached 1.7\% and 2.4\%), so the
  default is exact summation, \code{eps = 0}. A larger \code{eps} buys speed
  (17 to 20 times faster at \eqn{10^{-4}}{1e-4}) at the price of errors of
  2 to 3\% at the 99th percentile and 11 to 28\% at worst;
  bench/eps_accuracy.R in the source repository regenerates the table.
}
\value{
  A numeric vector of p-values, one per feature, named after \code{k_a} when
  \code{k_a} has the common length and names.
}
\seealso{
  \code{\link{nbinom_exact_test_counts}} for count matrices with size factors
  and dispersions.
}
\examples{
# Three features, the same model in both groups: mean 25, variance 90.
nbinom_exact_test(k_a = c(gene1 = 30, gene2 = 40, gene3 = 8),
                  k_b = c(28, 10, 45), mu_a = 25, var_a = 90,
                  mu_b = 25, var_b = 90)

# The default eps = 0 sums every split exactly; eps > 0 evaluates fewer
# splits and approximates (see Accuracy).
nbinom_exact_test(40, 10, 25, 90, 25, 90)
nbinom_exact_test(40, 10, 25, 90, 25, 90, eps = 1e-4)

# Moments outside the model give NA and a warning; a zero total gives 1.
nbinom_exact_test(c(3, 0), c(7, 0), mu_a = c(10, 10), var_a = c(5, 5),
                  mu_b = 10, var_b = 25)
}
\keyword{htest}
