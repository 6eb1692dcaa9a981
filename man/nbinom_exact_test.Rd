\name{nbinom_exact_test}
\alias{nbinom_exact_test}
\title{Exact Test for a Difference Between Two Negative Binomial Counts}
\description{
  For each feature, tests whether the count of group A, \code{k_a}, and the
  count of group B, \code{k_b}, are consistent with the two groups' negative
  binomial models, conditioning on the total \code{k_a + k_b}.
}
\usage{
nbinom_exact_test(k_a, k_b, mu_a, var_a, mu_b, var_b,
                  method = c("exact", "walk"), eps = 0, log.p = FALSE,
                  mid.p = FALSE,
                  rejection.region = c("smallp", "doubletail", "deviance"),
                  threads = 1L, BPPARAM = NULL)
}
\arguments{
  \item{k_a, k_b}{counts of group A and group B: finite, non-negative whole
    numbers (integers or doubles holding whole numbers) whose sum fits an R
    integer (at most \code{.Machine$integer.max}). \code{NA} is allowed.}
  \item{mu_a, var_a}{mean and variance of group A's count.}
  \item{mu_b, var_b}{mean and variance of group B's count.}
  \item{method}{how the splits of the total are summed: \code{"exact"} (the
    default) or \code{"walk"}; see Methods.}
  \item{eps}{a single number (double or integer, not \code{NA}), used by
    \code{method = "walk"} only: the relative change of the split
    probability between two evaluated splits below which the walk's stride
    grows. \code{0} (the default, or any value \eqn{\le 0}) evaluates every
    split; larger values evaluate fewer splits and approximate (see
    Accuracy of the walk). The exact method does not use \code{eps}: its
    result is the same whatever the value.}
  \item{log.p}{\code{TRUE} to return the natural logarithm of the p-value.
    Under the exact method it is finite and accurate, to about
    \eqn{10^{-10} \max(1, |\log p|)}{1e-10 * max(1, |log p|)} (relative
    where p is small: no double holds a log p of \eqn{-2 \times
    10^7}{-2e7} to 1e-10 absolute), even where the p-value itself is below
    the smallest double and would print as 0.}
  \item{mid.p}{\code{TRUE} for Lancaster's mid-p-value (exact method only;
    with \code{method = "walk"} it is an error): the splits tied with the
    observed one count half. See Mid-p and Rejection regions for what ties
    in each region.}
  \item{rejection.region}{which splits count as at least as extreme as the
    observed one: \code{"smallp"} (the default, the published comparison),
    the splits no more probable than the observed one; \code{"doubletail"},
    twice the smaller of the two one-sided tails; \code{"deviance"}, the
    splits whose deviance is at least the observed one's. See Rejection
    regions. The walk method has the small-p region only.}
  \item{threads}{the number of native threads that test the features of one
    call (a whole number from 1, the default). The p-values are identical
    whatever the number; a user interrupt is honoured within about a second
    even inside one long feature. With \code{BPPARAM}, each worker runs this
    many threads.}
  \item{BPPARAM}{\code{NULL} (the default) to run serially, or a
    \pkg{BiocParallel} back end (for example
    \code{BiocParallel::MulticoreParam(8)} or \code{BiocParallel::SnowParam(4)})
    to spread the features over its workers in a few large chunks, one per
    task the back end makes (one per worker unless its \code{tasks} says
    otherwise). Workers of a \code{MulticoreParam} that is not started are
    forked when the call starts: they read their rows from the caller's
    tables in place and write their results into memory shared with the
    caller, so nothing is copied or sent for them; started workers and
    other back ends are sent their chunks. The p-values are identical to the
    serial ones whatever the back end; socket workers load the package from
    the library the caller loaded it from. Needs the \pkg{BiocParallel}
    package, which is otherwise not required.}
}
\details{
  Group A's count is negative binomial with mean \code{mu_a} and variance
  \code{var_a}, that is with \code{size = mu_a^2 / (var_a - mu_a)} and
  \code{prob = mu_a / var_a}; likewise group B. Given the total
  \eqn{n = k_a + k_b}, a split gives \eqn{k} to group A and \eqn{n - k} to
  group B with probability proportional to
  \deqn{P(k) = f_A(k) f_B(n - k),}{P(k) = f_A(k) * f_B(n - k),}
  where \eqn{f_A} and \eqn{f_B} are the two densities. The p-value is the
  sum of \eqn{P(k)} over the splits no more probable than the observed one
  (in the default region; see Rejection regions for the others), divided by
  the sum over all splits \eqn{k = 0, \dots, n}, and is capped at 1.

  \strong{Poisson limit.} A variance equal to its mean (\code{var == mu},
  dispersion 0) is the Poisson limit of the negative binomial. Where both
  groups are Poisson, the split is binomial with group A's share
  \code{mu_a / (mu_a + mu_b)} of the mean, and the exact method gives the
  p-value of \code{\link{binom.test}}. A group may also be Poisson beside a
  negative binomial one.

  \strong{Ties.} A split counts in the tail when
  \eqn{P(k) \le P_{obs} (1 + 10^{-7})}{P(k) <= P_obs * (1 + 1e-7)}, where
  \eqn{P_{obs}}{P_obs} is the observed split's probability: the relative
  tolerance of \code{\link{binom.test}} and \code{\link{fisher.test}}.
  Splits whose probability equals the observed one up to rounding (the
  mirror split of a symmetric comparison, say) therefore count, and the
  observed split always counts.

  \strong{Mid-p.} With \code{mid.p = TRUE} the splits tied with the
  observed one (within the relative tolerance \eqn{10^{-7}}{1e-7} on either
  side, the observed split included) count half:
  \eqn{p_{mid} = p - \frac{1}{2} P(\mathrm{ties}) / P(\mathrm{all})}{p_mid
  = p - (ties / total) / 2}. The exact test is conservative on low counts,
  because the p-value can only take the values of the discrete splits;
  mid-p gives back part of the power this takes. Measured by brute force on
  null low-count data (4,000 features, means 0.5 to 200, true
  dispersions), the share of p-values below 0.05 was 0.0345 for the exact
  test and 0.0442 with mid-p: closer to the nominal level and still below
  it there. Mid-p is not guaranteed to stay below the nominal level in
  every design.

  \strong{Rejection regions.} Write \eqn{K} for group A's count given the
  total and \eqn{k} for the observed one.
  \itemize{
    \item \code{"smallp"}: the splits no more probable than the observed
      one (see Ties); in the Poisson limit the p-value of
      \code{\link{binom.test}}. Where the split distribution is skewed
      (groups of different sizes, large dispersions) or U-shaped (sizes
      below 1), improbable splits on the long side, or in the middle,
      count against a split on the short side, so the region need not be
      two tails.
    \item \code{"doubletail"}:
      \eqn{p = \min(1, 2 \min(P(K \le k), P(K \ge k)))}{p = min(1, 2 *
      min(P(K <= k), P(K >= k)))}, each side judged on its own. This is
      edgeR's default region (\code{exactTestDoubleTail}); where the split
      is so skewed that the observed count lies between its median and its
      mean, edgeR doubles the tail on the far side of the mean, the larger
      one, and reports 1 where this gives twice the smaller tail.
    \item \code{"deviance"}: the splits whose deviance is at least the
      observed one's: a conditional likelihood-ratio test. Each group's
      summed count is negative binomial with its mean \eqn{\mu}{mu} and
      size \eqn{s = \mu^2 / (var - \mu)}{s = mu^2 / (var - mu)}; its unit
      deviance at a count \eqn{y} is
      \eqn{d(y) = 2 [y \log(y / \mu) - (y + s) \log((y + s) / (\mu + s))]}{d(y)
      = 2 * (y * log(y / mu) - (y + s) * log((y + s) / (mu + s)))}
      (\eqn{2 [y \log(y / \mu) - (y - \mu)]}{2 * (y * log(y / mu) - (y - mu))}
      in the Poisson limit), and a split's deviance is
      \eqn{D(k) = d_A(k) + d_B(n - k)}{D(k) = d_A(k) + d_B(n - k)}. \eqn{D}
      is convex in \eqn{k}, so the region is always two tails, cut where
      the deviance says. Splits whose deviance equals the observed one's
      within a relative \eqn{10^{-10}}{1e-10} are ties and count. Where both groups have the same moments (in
      \code{\link{nbinom_exact_test_counts}}, groups of equal size with
      equal size factors) the split is symmetric and this region is the
      double tail. edgeR's \code{exactTest(rejection.region = "deviance")}
      is the same test where it is exact (equal library sizes, no beta
      approximation).
  }
  Which to use: \code{"smallp"} to reproduce the published comparison and
  earlier results; \code{"doubletail"} to match edgeR's default
  \code{exactTest}; \code{"deviance"} where the groups differ in size or
  the split is skewed, for a region that does not depend on how the
  probabilities fall on the long side. All three are exact, with
  \code{log.p} accurate far below the smallest double. On simulated designs
  (20,000 features, 3 vs 3 and 3 vs 5, one thread) the double tail took 0.5
  to 0.9 times the small-p region's time and the deviance region 0.9 to 1.6
  times (bench/rejection_regions.md in the source repository).

  \strong{Mid-p in each region.} The splits tied with the observed one
  count half. Small-p: the splits within the tie band of the observed
  probability (see Mid-p). Double tail: only the observed split ties with
  itself, and it counts half in each tail,
  \eqn{p_{mid} = \min(1, 2 \min(P(K \le k), P(K \ge k)) - P(K = k))}{p_mid
  = min(1, 2 * min(P(K <= k), P(K >= k)) - P(K = k))}. Deviance: the splits
  whose deviance ties with the observed one's (the observed split and, in a
  symmetric design, its mirror image) count half.

  \strong{Methods.} \code{method = "exact"} sums the splits in log space,
  relative to the largest split probability, over the monotone stretches of
  \eqn{P(k)}, and stops each stretch where a bound shows that the rest
  cannot change the sums beyond rounding. It is exact whatever the counts,
  and its \code{log.p} stays accurate far below the smallest double. Its
  model: finite means above 0 and finite variances at or above their
  means, where the mean and the size \code{mu^2 / (var - mu)} are normal
  doubles (at least about \eqn{2.2 \times 10^{-308}}{2.2e-308}: a
  subnormal number carries too few digits, and a size that underflows would
  make the count 0 for certain). Means whose square overflows a double are
  fine.

  \code{method = "walk"} is the package's original summation, the routine
  \code{calc_pvals} called once per feature: each half of the splits is
  walked from both of its ends, with a stride that grows while the
  probability changes by less than the fraction \code{eps}, and skipped
  splits are credited from the evaluated points on either side; with
  \code{eps = 0} every split is evaluated once. It works with plain
  probabilities, so its model is narrower: finite means above 0 whose
  squares are finite, and finite variances strictly above their means (no
  Poisson limit). Where every split probability is tiny its sums fall below
  the smallest normal double (about \eqn{2.2 \times 10^{-308}}{2.2e-308})
  and their ratio is rounding noise: such features are \code{NA}, with a
  warning suggesting \code{method = "exact"}.

  \strong{Recycling.} Every argument from \code{k_a} to \code{var_b} has
  length 1 or the common length \eqn{m}; arguments of length 1 are
  recycled, and other lengths are an error naming the argument. If any of
  them has length 0 the result is \code{numeric(0)}, provided all the
  others have length 0 or 1; a zero-length argument beside a longer one is
  an error.

  \strong{Special values}, in this order for each feature:
  \itemize{
    \item \code{NA} in any argument gives \code{NA}, without a warning.
    \item A total \code{k_a + k_b} of 0 gives 1 (0 with \code{log.p}):
      there is nothing to test, whatever the moments.
    \item Moments outside the method's model (see Methods), \code{NaN}
      and infinite ones among them, give \code{NA},
      and one warning says how many features were affected and shows the
      first one's moments.
    \item Under the walk, sums below the smallest normal double give
      \code{NA}, with one warning.
  }
  Counts that are negative, not whole, \code{NaN} or infinite, or whose sum
  exceeds the integer range, are an error naming the argument and the first
  offending element, printed with enough digits to show what is wrong.

  \strong{Accuracy of the walk.} On a simulated set of 20,000 features per
  design (per-sample means log-uniform from 1 to \eqn{10^5}, dispersion
  \eqn{0.02 + 1/\mu}{0.02 + 1/mean}, size factors around 1, 10\% of
  features changed, 3 vs 3 and 3 vs 5 samples), against the walk with
  \code{eps = 0} (every split evaluated once, itself checked against a
  plain R sum over every split to \eqn{10^{-13}}{1e-13}). "Largest rel.
  error" is the largest relative p-value error over features with exact
  \eqn{p \ge 10^{-10}}{p >= 1e-10}; "exact p there" the exact p-value of
  that feature; "p below exact" the share of features whose p-value is below
  the exact one (anti-conservative); an evaluation is one split probability
  (two density calls); "seconds" is the whole set on one core (12 such runs
  side by side on a 15-core machine).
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
  walk's default is \code{eps = 0}, every split. A larger \code{eps} buys
  speed (17 to 20 times faster at \eqn{10^{-4}}{1e-4}) at the price of
  errors of 2 to 3\% at the 99th percentile and 11 to 28\% at worst;
  bench/eps_accuracy.R in the source repository regenerates the table.
}
\value{
  A numeric vector of p-values (their natural logarithms with
  \code{log.p = TRUE}), one per feature, named after \code{k_a} when
  \code{k_a} has the common length and names.
}
\seealso{
  \code{\link{nbinom_exact_test_counts}} for count tables with size factors
  and dispersions.
}
\examples{
# Three features, the same model in both groups: mean 25, variance 90.
nbinom_exact_test(k_a = c(gene1 = 30, gene2 = 40, gene3 = 8),
                  k_b = c(28, 10, 45), mu_a = 25, var_a = 90,
                  mu_b = 25, var_b = 90)

# A p-value far below the smallest double, as a logarithm.
nbinom_exact_test(3000, 0, 1000, 1100, 1000, 1100, log.p = TRUE)

# The Poisson limit (var == mu) is the binomial test of the split.
nbinom_exact_test(4, 12, 6, 6, 9, 9)
binom.test(4, 16, p = 6 / 15)$p.value

# Mid-p counts the observed split and its tied mirror, 10 vs 40, half.
nbinom_exact_test(40, 10, 25, 90, 25, 90)
nbinom_exact_test(40, 10, 25, 90, 25, 90, mid.p = TRUE)

# The walk: eps = 0 sums every split; eps > 0 evaluates fewer splits and
# approximates (see Accuracy of the walk).
nbinom_exact_test(40, 10, 25, 90, 25, 90, method = "walk")
nbinom_exact_test(40, 10, 25, 90, 25, 90, method = "walk", eps = 1e-4)

# Moments outside the model give NA and a warning; a zero total gives 1.
nbinom_exact_test(c(3, 0), c(7, 0), mu_a = c(10, 10), var_a = c(5, 5),
                  mu_b = 10, var_b = 25)
}
\keyword{htest}
