\name{group_test}
\alias{group_test}
\alias{group_test.quelmo_fit}
\title{Tests that the Two Groups Differ}
\description{
  Tests, per covariate and overall, whether the two groups have the same
  curve (\code{"curves"}), and whether their knots are at the same places
  where both groups have the same number of them (\code{"knots"}). Each
  test reruns the knot selection on every permuted or simulated data set,
  so that its null distribution includes the choice of the knots.
}
\usage{
group_test(fit, ...)

\method{group_test}{quelmo_fit}(fit, B = 999, hypothesis = c("curves", "knots"),
           seed = TRUE, batch_size = NULL, ...)
}
\arguments{
  \item{fit}{a \code{"quelmo_fit"}, from the formula method of
    \code{\link{select_knots}}.}
  \item{B}{the number of permutations, and of simulated data sets (per
    covariate and hypothesis).}
  \item{hypothesis}{which tests to run: \code{"curves"}, \code{"knots"} or
    both.}
  \item{seed}{\code{TRUE} to draw the random-number streams from the
    current state of the generator (\code{set.seed()} before the call fixes
    the result), or a whole number that fixes them by itself; passed to
    \code{future.seed} of \code{\link[future.apply]{future_lapply}}.}
  \item{batch_size}{replicates per parallel task and per progress signal;
    \code{NULL} chooses about 20 batches (at most 50 replicates each).}
  \item{\dots}{not used.}
}
\details{
  \strong{Equal curves.} Overall, the statistic is the mean, over all
  observations of both groups, of the squared difference between the two
  groups' fitted curves, divided by the shared residual variance, and the
  p-value comes from a permutation test (Pitman 1937): under the null
  hypothesis the group labels are exchangeable, so the observations are
  permuted (the group sizes kept) and the whole knot selection of the fit
  (its candidates rule, score, criterion, cut-offs and refinement) is rerun
  on each permutation; this test is exact.

  For a covariate \eqn{z}, when there are several, the labels are not
  exchangeable under \dQuote{the same curve in \eqn{z}}, since the groups
  may differ in the other covariates, and the test permutes partial
  residuals (Kennedy 1995; compare Freedman and Lane 1983). The null fit
  of \eqn{z} has one curve in \eqn{z} for both groups (the same knots and
  slopes in \eqn{z}) and each group with its own intercept and its own
  curves in the other covariates at the selected knots; its common knots
  start from each group's knots in \eqn{z} (and their mean, when the
  counts agree), are placed by least squares one at a time, and the start
  whose result has the smaller criterion of the fit is kept. Each group's
  intercept and curves in the other covariates, as this fit estimates
  them, are taken from the response; what is left, \eqn{r}, is the common
  curve in \eqn{z} plus the null fit's residual, so that under the null
  hypothesis the labels of the pairs \eqn{(r, z)} are (nearly)
  exchangeable. The statistic is that of the test with one covariate,
  with the one-covariate selection of \eqn{r} on \eqn{z} rerun in each
  group: the mean squared difference of the two groups' curves in
  \eqn{z}, less its mean (a difference of levels belongs to the
  intercepts), over the residual variance. It is computed on the data and
  on each permutation of the labels (the same permutations as the overall
  row's), so that a difference in the other covariates does not count and
  the permuted sets keep the data's own relationship in \eqn{z}, the real
  strength of its bends. The test is not exact, since the removed part is
  estimated with the real labels (Anderson and Legendre 1999 compare such
  tests in small samples). Its null distribution is a mixture: small where
  the two groups choose the same number of knots in \eqn{z}, large by a
  whole bend where they do not. So the p-value is conditional on that
  agreement: it counts only the permutations whose groups agree, or
  disagree, in their number of knots in \eqn{z} as the data's do (a
  conditional permutation test), and \code{replicates} is the size of that
  reference set. In simulations (\file{BENCHMARKS.md}: two covariates, one
  bend in each, signal-to-noise ratio 2, 400 data sets, \code{B = 199},
  Monte Carlo standard errors 1.0--1.2) its 5\% test rejected 6.2 and
  4.2\% of true nulls (the two covariates) with 50 observations per group,
  and 4.2 and 5.5\% with 200; without the conditioning, 6.5, 5.0, 4.0 and
  7.0\%, the excess in the data sets whose groups chose different numbers
  of knots in \eqn{z}. The reference set is smaller than \code{B}, so with
  few replicates the test is conservative (3.2--4.2\% with \code{B = 39});
  keep the default. Where the groups differ by a bend that one of them has
  and the other has not, few permutations disagree, and the p-value can be
  no smaller than one over one plus their number.
  With group 1's knot in one covariate moved by 10\% of
  its range, at 200 observations per group, that covariate's row found the
  difference in 58.0\% of the data sets (\code{B = 39}; the overall row in
  72.5\%), and the other covariate's row, a true null there, rejected
  3.8\%. A parametric
  bootstrap under the null fit, used before, was more liberal (6.3--7.3\%
  at 200 per group) with about the same power: its simulated groups
  disagree on the number of knots in \eqn{z} less often than the data's
  do, which makes a difference look more unusual than it is. When a
  point or two of size matter, the overall row is exact, though it tests
  a difference anywhere. With one covariate its curve is the group's
  whole curve, so the two hypotheses are one: the covariate's row
  repeats the overall (exact) test, with the same statistic and p-value,
  and no second test is run.

  \strong{Equal knot places.} For each covariate where both groups have the
  same number of knots, the statistic is the Wald statistic \eqn{d^\top
  (V_0 + V_1)^{-1} d} of the differences \eqn{d} of the groups' knots with
  their delta-method covariance (\link{knot_intervals}); the overall
  statistic is the sum over these covariates. Labels are not exchangeable
  under this hypothesis (the slopes may differ), so the null distribution
  comes from a parametric bootstrap (Efron and Tibshirani 1993, ch. 16)
  under the null fit: common knots in these covariates, placed by least
  squares on both groups, each group with its own coefficients. Normal
  errors with its residual variance are added to its fitted values, the
  whole selection is rerun, and a simulated set counts for a covariate
  when it chose the fit's number of knots there in both groups (for the
  overall row, in all of them): the test is conditional on the counts.
  Covariates with different counts, or none, get \code{NA}, with a note
  that says so.

  The null fit is that of knots shared by both groups (\code{share} of
  \code{\link{select_knots}}), so on a fit with separate knots this test
  reads as one of shared against separate knots, which allows for the
  knot search; \code{anova(shared_fit, separate_fit)} is the
  likelihood-ratio comparison of the two fits as chosen. A covariate whose
  knots the fit already shares is not compared (its places are equal by
  construction): its row is \code{NA} with a note.

  The p-values are \eqn{(1 + \#\{T^* \ge T\}) / (1 + B')}, \eqn{B'} the
  replicates that count (Phipson and Smyth 2010). Replicates run in
  batches through \pkg{future.apply} under the caller's
  \code{future::plan()}, with one \pkg{progressr} signal per batch; a
  replicate whose selection fails is left out (not counted in
  \code{replicates}). A row without a statistic, or whose reference set is
  empty (\code{replicates} 0), has \code{p.value} \code{NA} and a
  \code{note} that gives the reason: \eqn{(1 + 0) / (1 + 0) = 1} would
  read as a test that found no difference.
}

\section{Calibrated and conditional p-values}{
  These p-values are calibrated for the choice of the knots: the whole
  selection is rerun on every permuted or simulated data set, so the null
  distribution includes how the chosen knots vary with the data. The
  p-values of \code{summary(fit)} (and of \code{as_lm(fit)}, for instance a
  group's coefficient) hold the chosen knots fixed, as if they had been
  given before the data were seen; they are conditional on the choice and
  can be far too small for a question about the groups. The
  \code{"knots"} test is in addition conditional on the numbers of knots
  (it compares places only where both groups have as many), and the
  per-covariate \code{"curves"} rows on whether the groups agree on the
  number of knots in that covariate; the overall \code{"curves"} row is
  unconditional and exact. For whether a bend is there at all, see
  \code{\link{bend_test}}; for how stable the chosen knots are,
  \code{\link{knot_stability}}.
}
\value{
  A data frame of class \code{"quelmo_test"} (printed as by
  \code{\link[=print.quelmo_test]{print}}: the table, the notes, and what
  each column means) with one row per hypothesis and covariate, the
  overall row first with \code{covariate} \code{NA} (printed as
  \code{(all)}), and columns
  \item{hypothesis}{\code{"curves"} or \code{"knots"};}
  \item{covariate}{the covariate, \code{NA} for the overall row;}
  \item{statistic}{curves: the mean squared difference of the groups'
    curves over the residual variance; knots: the Wald statistic of the
    knot differences; \code{NA} where there is none;}
  \item{replicates}{the permutations or simulated sets that count: those
    whose selection ran and, for the per-covariate curves rows, whose
    groups agree on the covariate's number of knots as the data's do, or,
    for the knots rows, that chose the fit's numbers of knots;}
  \item{p.value}{\eqn{(1 + \#\{T^* \ge T\}) / (1 + B')}, or \code{NA}
    without a statistic or without any replicate that counts;}
  \item{knots}{for \code{"knots"}: the number of knots compared in each
    group (\code{NA} otherwise);}
  \item{note}{why a row has no statistic or no p-value, or that a
    covariate's row repeats the overall test when the fit has one
    covariate; \code{""} where there is nothing to say. For example
    \dQuote{the groups have different numbers of knots in conc (1 and 2),
    so their places are not compared}, \dQuote{no replicate chose the
    fit's counts in conc (1 knot in each group)}, \dQuote{the knot
    selection failed on the data: <message>}.}
}
\references{
  Pitman, E. J. G. (1937). Significance tests which may be applied to
  samples from any populations. \emph{Supplement to the Journal of the
  Royal Statistical Society} \bold{4}, 119--130.

  Freedman, D. and Lane, D. (1983). A nonstochastic interpretation of
  reported significance levels. \emph{Journal of Business and Economic
  Statistics} \bold{1}, 292--298.

  Kennedy, P. E. (1995). Randomization tests in econometrics.
  \emph{Journal of Business and Economic Statistics} \bold{13}, 85--94.

  Anderson, M. J. and Legendre, P. (1999). An empirical comparison of
  permutation methods for tests of partial regression coefficients in a
  linear model. \emph{Journal of Statistical Computation and Simulation}
  \bold{62}, 271--303.

  Efron, B. and Tibshirani, R. J. (1993). \emph{An Introduction to the
  Bootstrap}. Chapman & Hall, New York.

  Phipson, B. and Smyth, G. K. (2010). Permutation p-values should never
  be zero. \emph{Statistical Applications in Genetics and Molecular
  Biology} \bold{9}, article 39.
}
\seealso{
  \code{\link{bend_test}}, \code{\link{knot_stability}}, \link{knot_intervals},
  \code{\link{slopes}}.
}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
\donttest{
group_test(fit, B = 49, seed = 1)
}
}
\keyword{htest}
