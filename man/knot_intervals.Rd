\name{knot_intervals}
\alias{knot_intervals}
\title{Confidence Intervals for the Knots}
\description{
  \code{confint(fit, parm = "knots")} gives, for every knot of a fit, its
  estimate, standard error and confidence interval, by group and
  covariate; \code{tidy(fit, what = "knots")} gives the same data frame.
}
\section{Usage}{
\preformatted{
confint(fit, parm = "knots", level = 0.95,
        method = c("profile", "delta", "bootstrap"),
        B = 999, seed = TRUE, batch_size = NULL)
tidy(fit, what = "knots", conf.level = 0.95, ...)
}
}
\section{Arguments}{
  \describe{
    \item{\code{fit}}{a \code{"quelmo_fit"}, from the formula method of
      \code{\link{select_knots}}.}
    \item{\code{level}}{the confidence level.}
    \item{\code{method}}{\code{"profile"} (the default: the
      likelihood-ratio interval), \code{"delta"} or \code{"bootstrap"};
      see Details.}
    \item{\code{B}}{the number of bootstrap replicates of
      \code{method = "bootstrap"}.}
    \item{\code{seed}}{\code{TRUE} to draw the replicates' random-number
      streams from the current state of the generator, or a whole number
      that fixes them by itself (as \code{future.seed} of
      \code{\link[future.apply]{future_lapply}}).}
    \item{\code{batch_size}}{replicates per parallel task and per progress
      signal; \code{NULL} chooses about 20 batches (at most 50 replicates
      each).}
  }
}
\details{
  The intervals are conditional on the chosen number of knots: they
  describe where each knot is, given that the group has that many knots in
  that covariate, and do not carry the uncertainty of the number itself
  (\code{\link{knot_stability}} shows that).

  What they account for: each knot is a parameter estimated from the same
  data as the coefficients. The likelihood-ratio interval re-estimates the
  coefficients and the group's other knots at every place it tries for the
  knot; the delta interval reads the joint covariance of coefficients and
  knots (\code{vcov(fit)}). Both use the one residual variance of the fit
  on \eqn{\nu = N - p - K} degrees of freedom (\eqn{N} rows, \eqn{p} the
  rank of the linear design, \eqn{K} the knot locations estimated), the
  convention of every interval of the package; for a fit with a variance
  per group, the knot's group's own (see below).

  \strong{Likelihood ratio (the default).} For each knot \eqn{t_k}, the
  profile residual sum of squares \eqn{RSS(t)} is the smallest residual sum
  of squares of the joint model of both groups with \eqn{t_k} held at
  \eqn{t} and everything else re-estimated: all coefficients, and the
  group's other knots (in every covariate), which the refinement of
  \code{\link{refine_knots}} moves again at each \eqn{t}. The interval is
  \deqn{\{t : RSS(t) - RSS(\hat t_k) \le \hat\sigma^2 F_{1,\nu}(level)\},}{{t : RSS(t) - RSS(t_k) <= sigma^2 F(1, nu; level)},}
  with the shared residual variance \eqn{\hat\sigma^2 = RSS / \nu},
  \eqn{\nu = N - p - K} (\eqn{p} coefficients and \eqn{K} knots
  estimated): the likelihood-ratio interval for the join point of a
  segmented regression of Hinkley (1969) and Feder (1975), in the
  \eqn{F} form of nonlinear least squares (Seber and Wild 1989). For a
  continuous broken line the likelihood ratio of a knot is asymptotically
  \eqn{\chi^2_1} (Feder 1975), but its finite-sample profile is skewed and
  flat-topped when the bend is weak against the noise, which the interval
  follows and the symmetric delta interval does not. Each end is found by
  walking out from the estimate and solving \eqn{RSS(t) - RSS(\hat t_k)
  = \hat\sigma^2 F} by \code{\link{uniroot}}, so the interval is the
  connected part of the set around the estimate. The knot goes only where
  the fit itself may place one: at least 3 observations (or 1\% of the
  group) and two distinct values of the covariate on every piece, closed at
  the knots, with room for the group's other knots of the covariate. Where
  the profile stays below the bound up to that limit, the data do not
  bound the interval on that side: the end is \code{-Inf} or \code{Inf},
  and \code{note} says so. The limit is not printed as an end: it is where
  the model stops, not where the data stop the knot (on \code{CO2}, every
  knot of Mississippi's weak bend between the two lowest values of
  \code{conc}, 95 and 175, fits the data exactly as well). Where the
  interval is more than 3 times as wide as the delta interval, or less than
  a third of it, \code{note} says so too: the profile is then far from the
  quadratic that the delta method assumes (a flat or two-valleyed profile),
  and the delta interval misdescribes the uncertainty. The
  \code{std.error} column is the delta method's. The cost is a few dozen
  refits per knot, each a refinement of the group's other knots: in
  \file{BENCHMARKS.md}, 0.7 to 1 times the fit's time for one or two knots
  per group, twice it on \code{knotdemo} (three knots in one group).

  \strong{Delta method.} The fitted mean is \eqn{X(t)\beta}, where the
  hinge columns \eqn{\max(z - t_k, 0)} depend on the knots. Treating the
  knots as parameters of a nonlinear least-squares fit, the derivative of
  the mean in \eqn{t_k} is \eqn{-\beta_k 1(z > t_k)} on the group's rows,
  \eqn{\beta_k} the slope change at the knot. With \eqn{J = [X(t),
  -\beta_k 1(z > t_k), \ldots]} the Jacobian, the covariance of
  \eqn{(\beta, t)} is \eqn{\hat\sigma^2 (J^\top J)^{-1}}, with the shared
  residual variance \eqn{\hat\sigma^2 = RSS / (N - p - K)} of both groups
  (\eqn{p} coefficients and \eqn{K} knots estimated); the interval is the
  estimate \eqn{\pm} the \eqn{t} quantile on \eqn{N - p - K} degrees of
  freedom times the standard error. Where it reaches past the place where
  the fit's support rule would let the knot go, its ends are kept and
  \code{note} says so. This is the interval for a breakpoint
  of Muggeo (2003), after the asymptotics of nonlinear least squares (Seber
  and Wild 1989, ch. 9). It assumes the knots are least-squares estimates,
  i.e. the fit refined them (\code{refine = TRUE}, the default); for a fit
  on grid knots it treats the grid choice as the estimate.

  \strong{Bootstrap.} Each replicate draws the observations of each group
  with replacement (as many as the group has; groups kept apart) and moves
  the fit's knots by the refinement of the pipeline
  (\code{\link{refine_knots}}), started at the fit's knots, so the number
  of knots per group and covariate is held at the fit's. The standard
  error is the replicates' standard deviation, the interval their
  percentile interval (Efron and Tibshirani 1993, ch. 13). Replicates run
  through \pkg{future.apply} under the caller's \code{future::plan()},
  with one progress signal (\pkg{progressr}) per batch; a replicate that
  fails is left out, and the attribute \code{"replicates"} counts those
  that succeeded.

  \strong{Prior weights and a variance per group.} For a fit with
  \code{weights}, every method is that of weighted least squares, as
  \code{lm(weights = )}: the residual sums of squares of the profile, its
  refinements of the other knots and the Jacobian of the delta method weigh
  each row by its weight, and the bootstrap draws rows together with their
  weights. The support rule still counts rows, whatever their weights. For
  a fit with a variance per group (\code{variance = "group"}, or
  \code{"choose"} where it chose one per group), a knot of group \eqn{g}
  moves that group's residual sum of squares alone, and its intervals use
  the group's own residual variance \eqn{\hat\sigma_g^2 = RSS_g / \nu_g} on
  its own \eqn{\nu_g = n_g - p_g - K_g} degrees of freedom (its rows, its
  coefficients, its estimated knots), the variance that \code{vcov(fit)}
  gives the group's rows: the profile's bound is \eqn{\hat\sigma_g^2
  F_{1,\nu_g}(level)}, the delta interval's quantile \eqn{t_{\nu_g}}. The
  bootstrap needs no variance: each group's knots are placed by its own
  rows, which carry their group's noise.

  \strong{Knots held on the grid.} A fit with \code{refine = FALSE} kept
  its knots at the scan's grid places: they are chosen, not estimated, are
  not parameters of its model (\code{logLik()} counts none, and
  \code{vcov(fit)} holds them fixed), and the fit's knots are not where
  the profile is lowest. Every method then gives \code{NA} intervals and
  standard errors, with a \code{note} that says why; refit with
  \code{refine = TRUE} for intervals.

  \strong{A knot both groups share} (\code{share} of
  \code{\link{select_knots}}) is one location and has one row, with
  \code{group} \code{"both"}. Its likelihood-ratio interval holds the knot
  at \eqn{t} in both groups at once, every other knot re-estimated (the
  other shared knots in both groups together): the profile adds the two
  groups' residual sums of squares (each over its own variance, where
  there is one per group) and is bounded by \eqn{F_{1,\nu}(level)} in those
  units. Its
  delta interval is that of \code{vcov(fit)}, whose column for the knot
  sums both groups' hinges. The bootstrap refits each group on its own,
  which cannot keep a knot shared, and gives it no interval.

  In simulations (\file{bench/r/inference.R}, results in
  \file{BENCHMARKS.md}) at 200 observations per group and more, 95\%
  delta intervals cover 93--94\% when the bends are strong against the
  noise, as segmented's default intervals do with the same widths, but
  only 74--91\% for a weak one (a slope change of 1 against a noise
  standard deviation of 0.7 to 3). The likelihood-ratio intervals cover
  93--95\% in both cases, widening only where the delta ones fall short,
  and are no wider than the score-based intervals of segmented where the
  two cover alike; the bootstrap intervals cover 93--95\% too, and are
  wider still.

  In the later simulations of \file{bench/r/coverage.R} (1 000 data sets
  per cell; one covariate, one bend per group at 4 and 6 or two at 3, 6 and
  4, 7, slope changes 1 and 2, signal-to-noise ratios 2 and 4, 50 to 1 000
  observations per group; the groups whose count is right) the 95\%
  likelihood-ratio interval covers 92.1--94.9\% wherever the slope change
  is 2 or the signal-to-noise ratio 4 with 100 or more observations per
  group, at 0.79--0.98 times the width of segmented's score interval, and
  the delta interval 84.5--93.0\%. The exceptions are where the count
  itself is chosen right only in about half of the groups or fewer: two
  bends at a signal-to-noise ratio of 2 and 100 observations per group
  (84.3\%, segmented's score interval 89.9\%), one bend with 50 observations
  (84.9\% against 91.5\%) and at a signal-to-noise ratio of 1; there the
  groups kept are those whose bends look stronger than they are, and the
  interval, read after the count was chosen, is too short.
}
\value{
  A data frame with one row per knot and columns \code{group} (the group
  value; \code{"both"} for a knot both groups share), \code{covariate}, \code{knot} (its number within the covariate,
  in increasing order), \code{estimate}, \code{std.error},
  \code{conf.low} and \code{conf.high} (\code{-Inf} or \code{Inf} where
  the data do not bound that end, \code{NA} where there is no interval) and
  \code{note} (why an end is infinite or missing, and where the
  likelihood-ratio and delta intervals differ in width by more than a
  factor of 3; \code{""} where there is nothing to say); attributes \code{"method"},
  \code{"level"} and \code{"df"} (\eqn{\nu}, of the \eqn{F} and \eqn{t}
  quantiles; with a variance per group, each group's \eqn{\nu_g}, named
  by the group values).
}
\references{
  Feder, P. I. (1975). The log likelihood ratio in segmented regression.
  \emph{The Annals of Statistics} \bold{3}, 84--97.

  Hinkley, D. V. (1969). Inference about the intersection in two-phase
  regression. \emph{Biometrika} \bold{56}, 495--504.

  Muggeo, V. M. R. (2003). Estimating regression models with unknown
  break-points. \emph{Statistics in Medicine} \bold{22}, 3055--3071.

  Seber, G. A. F. and Wild, C. J. (1989). \emph{Nonlinear Regression}.
  Wiley, New York.

  Efron, B. and Tibshirani, R. J. (1993). \emph{An Introduction to the
  Bootstrap}. Chapman & Hall, New York.
}
\seealso{
  \code{\link{slopes}}, \code{\link{bend_test}}, \code{\link{group_test}},
  \code{\link{knot_stability}}, \code{\link[=plot.quelmo_fit]{plot}} (its
  \code{knot_intervals} argument).
}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
confint(fit, parm = "knots")
confint(fit, parm = "knots", method = "delta")
tidy(fit, what = "knots", conf.level = 0.9)
\donttest{
set.seed(1)
confint(fit, parm = "knots", method = "bootstrap", B = 99)
}
}
\keyword{regression}
