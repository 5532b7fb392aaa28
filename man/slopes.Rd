\name{slopes}
\alias{slopes}
\alias{slopes.quelmo_fit}
\title{Slopes of the Segments of the Fitted Curves}
\description{
  The slope of every linear piece of each group's fitted curve in each
  covariate, from the smallest observed value to the first knot, between
  neighbouring knots and from the last knot to the largest value, with
  standard errors and confidence intervals.
}
\usage{
slopes(fit, ...)

\method{slopes}{quelmo_fit}(fit, level = 0.95, method = c("profile", "delta", "lm"), ...)
}
\arguments{
  \item{fit}{a \code{"quelmo_fit"}, from the formula method of
    \code{\link{select_knots}}.}
  \item{level}{the confidence level.}
  \item{method}{how the intervals are formed: \code{"profile"} (the
    default, the likelihood ratio with the knots as nuisance parameters),
    \code{"delta"} or \code{"lm"}; see Details.}
  \item{\dots}{not used.}
}
\details{
  The coefficients of the fit are the linear slope \eqn{b} of a covariate
  and the slope changes \eqn{c_1, \ldots, c_K} at its knots \eqn{t_1 <
  \cdots < t_K}; the slope of segment \eqn{s + 1}, between \eqn{t_s} and
  \eqn{t_{s+1}}, is \eqn{b + c_1 + \cdots + c_s}, a linear combination
  \eqn{L^\top\beta} with variance \eqn{L^\top V L}.

  The standard error is the delta method's for every \code{method} but
  \code{"lm"}: \eqn{V} is the coefficients' block of the joint covariance
  of coefficients and knots (\link{knot_intervals}; Muggeo 2003), with the
  shared residual variance \eqn{\hat\sigma^2} on \eqn{\nu = N - p - K}
  degrees of freedom. It allows for the knots having been estimated from
  the same data: a slope next to a knot moves with it.

  With \code{method = "profile"} (the default) the interval is the profile
  likelihood interval of the slope (Venzon and Moolgavkar 1988), with the
  knots as nuisance parameters, as the knots' own likelihood-ratio intervals
  (Hinkley 1969; Feder 1975): the values \eqn{s_0} for which the smallest
  residual sum of squares with the slope held at \eqn{s_0} (knots and
  coefficients re-estimated) exceeds the fit's by at most
  \eqn{\hat\sigma^2 F_{1,\nu}(\code{level})}. For fixed knots \eqn{t} the
  constraint \eqn{L^\top\beta = s_0} raises the residual sum of squares by
  \eqn{(L^\top\hat\beta(t) - s_0)^2 / L^\top(X_t^\top X_t)^{-1}L}, so the
  interval is the union over \eqn{t} of
  \deqn{L^\top\hat\beta(t) \pm \sqrt{L^\top(X_t^\top X_t)^{-1}L \,
    (\hat\sigma^2 F_{1,\nu} - (\mathrm{RSS}(t) - \mathrm{RSS}_{\min}))}}
  over the knots where the bracket is not negative. The knots \eqn{t} run
  along the profile of each knot that bounds the segment (that knot held at
  each place of its own likelihood-ratio interval, the group's other knots
  re-estimated) and, where a covariate has several knots, over each pair
  of neighbouring knots held together on a grid of their two intervals (for
  the segments touching the pair: the slope between two knots moves most
  when both move at once). Since these are part of all knot vectors, the
  interval lies inside the exact profile interval over all knots at once;
  with one covariate and up to two knots it is that interval. A covariate
  without knots in its group gets the interval at the fit's knots.

  An end is \code{-Inf} or \code{Inf}, with a \code{note} that says why,
  where the data do not bound it: a knot at an end of the segment has a
  profile that stays under its level up to the last place the fit's
  support rule allows a knot (see \link{knot_intervals}), and beyond that
  place the slope grows without bound (its variance at fixed knots more
  than four times that at the limit); or the segment rests on fewer than
  two distinct values of its covariate (for every \code{method}). On
  \code{CO2} (\code{uptake ~ conc}, \code{group = Type}) Mississippi's
  first segment is of the first kind: every knot between 95 and 175 fits
  the data equally well, and the slope of a segment on the one value 95 can
  be anything. Where the interval is more than 3 times as wide as the
  delta interval, or less than a third of it, \code{note} says so.

  The interval need not be symmetric about the estimate; where the
  profile is quadratic it is the delta interval, and under a weak bend it
  follows the knot's skewed uncertainty, which the delta interval cannot.
  In simulations it covers 93.5--94.9\% with 200 or 1000 observations per
  group at signal-to-noise ratios of 2 and 4, where the delta interval
  covers 91.5--94.7\%; but where a single
  bend is weak against the noise it covers less than the delta interval
  (69\% against 85\% with 50 observations per group at a signal-to-noise
  ratio of 1), so there the two should be read side by side (see
  \file{BENCHMARKS.md}). For the first segment, in the simulations of
  \file{bench/r/coverage.R} (slope changes 1 and 2, one or two bends,
  100 to 1 000 observations per group) it covers 93.2--95.3\% wherever
  the slope change is 2 or the signal-to-noise ratio 4, at 1.04--1.11
  times the width of segmented's \code{slope()}, which covers 90.9--94.8\%,
  as the delta interval does; the exceptions are two bends at a
  signal-to-noise ratio of 2 with 100 observations per group (89.0\%,
  segmented 90.9\%) and one bend with 50 (89.2\% against 91.9\%), where
  the count is right in 56 and 61\% of the groups.
  It costs a few dozen least-squares fits per knot, and a grid of a
  hundred or so per pair of neighbouring knots (each a refinement of the
  group's other knots where it has more): in the benchmarks under a fit's
  time with one knot per group, 6 to 8 fits' with two, 20 on
  \code{knotdemo}, where the delta method costs 2--3\% of a fit.

  With \code{method = "delta"} the interval is the estimate plus or minus
  the \eqn{t_\nu} quantile times the delta standard error, as segmented's
  \code{slope()}; it costs a few milliseconds. With \code{method = "lm"},
  \eqn{V} is \code{vcov(fit)}, the covariance of the linear model with the
  knots held fixed; its intervals are those of \code{lm()} on a design
  whose coefficients are the segment slopes themselves, and in simulations
  they cover less than their level. Coverage of the three methods is in
  \file{BENCHMARKS.md}.

  With prior weights (\code{weights} of \code{\link{select_knots}}) every
  fit above is weighted least squares, as \code{lm(weights = )}, the
  profiles' refinements of the knots included. With a variance per group
  (\code{variance = "group"}, or \code{"choose"} where it chose one per
  group) a slope is a quantity of one group: its standard error takes that
  group's residual variance (as \code{vcov(fit)} does), and its interval
  the group's own residual degrees of freedom \eqn{\nu_g = n_g - p_g -
  K_g}, in the \eqn{t} quantile and in the profile's bound
  \eqn{\hat\sigma_g^2 F_{1,\nu_g}}, which only that group's residual sum of
  squares can reach. \code{method = "lm"} is the lm of the fit, weighted as
  it is (the prior weights over each group's variance), with its one
  residual scale on \eqn{N - p}. For a fit whose knots were kept at the
  scan's grid places (\code{refine = FALSE}) the knots are constants, and
  the \code{"profile"} and \code{"delta"} intervals are those at the fit's
  knots.

  Where the groups share the knots of a covariate (\code{share} of
  \code{\link{select_knots}}), that covariate's slopes are profiled over
  its shared knots moved in both groups at once: each shared knot walks 16
  places on either side out to the end of its own likelihood-ratio
  interval (\link{knot_intervals}), the groups' other knots re-estimated
  at each, and the interval is the union over those places of
  \eqn{c(t)^\top\hat\beta(t) \pm \sqrt{\hat\sigma_g^2\, c^\top (X_t^\top W
  X_t)^{-1} c\, (F_{1,\nu}(level) - \Delta D(t))}}, \eqn{\Delta D(t)} the rise
  of the deviance of both groups and \eqn{\nu} the fit's residual
  degrees of freedom.

  Like the knots' intervals, the slopes are conditional on the chosen
  number of knots.
}
\value{
  A data frame with one row per group, covariate and segment and columns
  \code{group} (the group value), \code{covariate}, \code{segment} (1 for
  the leftmost), \code{from} and \code{to} (the segment's ends: the
  group's range of the covariate and the knots), \code{estimate},
  \code{std.error}, \code{conf.low} and \code{conf.high} (\code{-Inf} or
  \code{Inf} where the data do not bound that end) and \code{note} (why an
  end is infinite or missing, and where the likelihood-ratio interval is
  more than 3 times as wide as the delta interval or less than a third of
  it; \code{""} where there is nothing to say); attributes
  \code{"method"}, \code{"level"} and \code{"df"} (\eqn{\nu = N - p - K}
  for \code{"profile"} and \code{"delta"}, with a variance per group each
  group's \eqn{\nu_g} named by the group values; \eqn{N - p} for
  \code{"lm"}).
  \code{tidy(fit, what = "slopes")} gives the same data frame.
}
\references{
  Feder, P. I. (1975). The log likelihood ratio in segmented regression.
  \emph{The Annals of Statistics} \bold{3}, 84--97.

  Hinkley, D. V. (1969). Inference about the intersection in two-phase
  regression. \emph{Biometrika} \bold{56}, 495--504.

  Muggeo, V. M. R. (2003). Estimating regression models with unknown
  break-points. \emph{Statistics in Medicine} \bold{22}, 3055--3071.

  Venzon, D. J. and Moolgavkar, S. H. (1988). A method for computing
  profile-likelihood-based confidence intervals. \emph{Applied
  Statistics} \bold{37}, 87--94.
}
\seealso{
  \link{knot_intervals}, \code{\link{bend_test}}, \code{\link{group_test}}.
}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
slopes(fit)
slopes(fit, method = "delta")
slopes(fit, method = "lm", level = 0.9)
}
\keyword{regression}
