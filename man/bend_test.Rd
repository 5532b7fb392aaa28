\name{bend_test}
\alias{bend_test}
\alias{bend_test.quelmo_fit}
\alias{print.quelmo_test}
\title{Test for a Bend, Calibrated for the Search over its Position}
\description{
  For each group and covariate of a fit, a test of \dQuote{no knot in this
  covariate} against \dQuote{at least one knot}, whose p-value allows for
  the search over the knot's position.
}
\usage{
bend_test(fit, ...)

\method{bend_test}{quelmo_fit}(fit, method = c("simulation", "davies"), k = 30,
          B = 999, seed = TRUE, batch_size = NULL, ...)

\method{print}{quelmo_test}(x, digits = getOption("digits"), ...)
}
\arguments{
  \item{fit}{a \code{"quelmo_fit"}, from the formula method of
    \code{\link{select_knots}}.}
  \item{method}{\code{"simulation"} (the default, a parametric
    bootstrap) or \code{"davies"} (an upper bound, no random numbers); see
    Details.}
  \item{k}{the number of knot positions searched, 2 or more.}
  \item{B}{the number of simulated data sets of \code{method =
    "simulation"}.}
  \item{seed}{\code{TRUE} to draw the simulation's random-number streams
    from the current state of the generator, or a whole number that fixes
    them by itself (as \code{future.seed} of
    \code{\link[future.apply]{future_lapply}}); the caller's generator is
    left as it was, advanced by one draw with \code{TRUE}.}
  \item{batch_size}{simulated data sets per parallel task and per progress
    signal; \code{NULL} chooses about 20 batches (at most 50 sets each). A
    seeded result depends on it, not on the plan.}
  \item{x}{a \code{"quelmo_test"}, the result of \code{bend_test} or
    \code{\link{group_test}}.}
  \item{digits}{significant digits printed.}
  \item{\dots}{not used.}
}
\details{
  The null model of a group \eqn{g} and covariate \eqn{z} is the fit with
  the knots of \eqn{g} in \eqn{z} removed; every other knot stays, and the
  residual variance is shared by both groups, as in the fit. The
  alternative adds one hinge \eqn{\max(z - t, 0)} on the rows of \eqn{g},
  for \eqn{t} on \code{k} equally spaced points between the \eqn{m}-th
  smallest and the \eqn{m}-th largest value of \eqn{z} in the group
  (\eqn{m} = \code{max(3, floor(n_g / 100))}, as for the refinement of the
  knots). At each \eqn{t} the statistic is the \eqn{t} value of the hinge's
  coefficient; the test statistic is the largest absolute value \eqn{M}
  over the grid.

  Where the bend would be, \code{at}, is the knot that the fit would place
  for it: the grid point of \eqn{M} (for one added column, the largest
  \eqn{|t|} is the smallest residual sum of squares) moved to the
  least-squares place of the one added knot, by the refinement that
  places the fit's knots, with the group's knots in the other covariates
  held at the fit's (those of the null model). It is thus the knot of the
  test's own alternative, not a grid point: with one covariate, or where
  the group has one knot in the covariate, it is the fit's knot (to the
  refinement's precision), and where the group has several there it is
  the single knot that best stands in for them. The statistic stays the
  grid's \eqn{M}, which is what the p-value is calibrated for.

  Because \eqn{t} exists only under the alternative, \eqn{M} is not
  \eqn{t}-distributed: the largest of \code{k} correlated \eqn{t} values is
  larger. \code{method = "davies"} uses the upper bound of Davies (1987) for
  the probability that such a process exceeds \eqn{M}, in the form for
  \eqn{t} statistics of the linear model (Davies 2002):
  \deqn{P(|T_\nu| > M) + \frac{V}{\sqrt{2\pi}} (1 + M^2/\nu)^{-(\nu - 1)/2},}{P(|T| > M) + V / sqrt(2 pi) (1 + M^2 / nu)^(-(nu - 1) / 2),}
  with \eqn{V} the total variation of \eqn{|t(\cdot)|} over the grid
  (\code{variation}) and \eqn{\nu} the residual degrees of freedom with the
  hinge (\code{df}). \code{method = "simulation"} is a parametric
  bootstrap under the null model: normal errors with its residual
  variance, the same search over the grid on each simulated data set, and
  the p-value \eqn{(1 + \#\{M^* \ge M\}) / (B + 1)}. The null model's
  columns are the same for every simulated set, so each costs a few matrix
  products. It runs through \pkg{future.apply} under the caller's
  \code{future::plan()}, one progress signal (\pkg{progressr}) per batch,
  though a sequential plan is usually the faster for it.

  Under normal errors, the t values, and so \eqn{M}, have a null
  distribution that depends neither on the null model's coefficients nor
  on its variance (given the design and the rest of the fit's knots), so
  the simulation is an exact Monte Carlo test (Barnard 1963; Dufour 2006):
  at level \eqn{\alpha} with \eqn{(B + 1)\alpha} whole, it rejects a true
  null hypothesis with probability \eqn{\alpha} exactly, whatever
  \eqn{B}.

  The simulation is the default because its size is the level: in
  simulations (\file{bench/r/inference.R}, results in
  \file{BENCHMARKS.md}) it rejected 4.9--5.0\% of true null hypotheses at
  5\%, at 50 to 1000 observations per group, and was at least as powerful
  as the bound and as \code{davies.test} of \pkg{segmented}. The bound,
  being an upper bound of the tail probability, rejected 3.8--4.2\%: a
  conservative test. Its p-values need no random numbers and are those of
  the literature, for comparison.

  The covariate's other knots in the other group, and all other
  covariates' knots, are the fit's; they were chosen on the same data, as
  \code{davies.test} of \pkg{segmented} takes the rest of the model as
  given.
}
\value{
  A data frame of class \code{"quelmo_test"} with one row per group and
  covariate and columns
  \item{group}{the group value, in the type of the fit's group variable;}
  \item{covariate}{the covariate;}
  \item{knots}{the fit's number of knots in that covariate for that group
    (the null model has none there);}
  \item{statistic}{\eqn{M}, the largest \eqn{|t|} of the one added hinge
    over the \code{k} places (\eqn{t} its coefficient over its standard
    error, with the shared residual variance);}
  \item{at}{where one added knot fits best, as above;}
  \item{variation}{\eqn{V}, the total variation of \eqn{|t|} along the
    grid, \eqn{\sum_i ||t_{i+1}| - |t_i||}{sum |(|t[i+1]| - |t[i]|)|},
    which only the Davies bound uses: it is kept in the data frame for
    both methods but printed only with \code{method = "davies"};}
  \item{df}{\eqn{\nu}, the residual degrees of freedom of the model with
    the added hinge (both groups' observations less its coefficients);}
  \item{p.value}{the probability without a knot of a statistic at least
    \eqn{M}, by the simulation or the bound; \code{NA} where the group's
    data leave no room for a knot (so are \code{statistic} and
    \code{at}).}
  Its print method shows, in the manner of \code{"htest"}, the method,
  the hypotheses and the table, then what each printed column means. The
  test results of \code{\link{group_test}} print the same way; there a
  column \code{note}, where a row has one, is printed as a numbered marker
  with the note written out below the table.
}

\section{Calibrated and conditional p-values}{
  These p-values are calibrated for the search over the knot's place: the
  null distribution of \eqn{M} is that of the largest \eqn{|t|} over the
  grid, so a bend found by searching is not taken as significant merely
  because the search found the best place for it. The p-values of the
  hinge coefficients in \code{summary(fit)} (and of \code{as_lm(fit)})
  treat the chosen knots as known, as if they had been fixed before the
  data were seen; they are conditional on the choice and smaller than
  these. Use \code{bend_test()} to ask whether a bend is there at all,
  and \code{\link{group_test}} whether the groups differ. The other knots
  of the fit are held where the fit put them (see Details).
}
\references{
  Barnard, G. A. (1963). Discussion of M. S. Bartlett, The spectral
  analysis of point processes. \emph{Journal of the Royal Statistical
  Society B} \bold{25}, 294.

  Davies, R. B. (1987). Hypothesis testing when a nuisance parameter is
  present only under the alternative. \emph{Biometrika} \bold{74}, 33--43.

  Davies, R. B. (2002). Hypothesis testing when a nuisance parameter is
  present only under the alternative: linear model case.
  \emph{Biometrika} \bold{89}, 484--489.

  Dufour, J.-M. (2006). Monte Carlo tests with nuisance parameters: a
  general approach to finite-sample inference and nonstandard asymptotics
  in econometrics. \emph{Journal of Econometrics} \bold{133}, 443--477.
}
\seealso{
  \code{\link{group_test}}, \code{\link{knot_stability}}, \link{knot_intervals},
  \code{\link{slopes}}.
}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
bend_test(fit, seed = 1)
bend_test(fit, method = "davies")$p.value
}
\keyword{htest}
