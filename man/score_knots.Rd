\name{score_knots}
\alias{score_knots}
\title{Score Candidate Knots by the Evidence for a Change of Slope}
\description{
  Scores the candidate knots of each covariate of one group by the evidence
  for a change of slope there, on the scale of natural-log p-values. Smaller
  scores mean more evidence; \code{\link{select_knots}} chooses knots in
  increasing order of their scores. The default rule enters one candidate
  per bend by forward stepwise selection.
}
\usage{
score_knots(y, x, knots, tol = 1e-7, rule = c("stepwise", "single", "local"),
            max_steps = NULL)
}
\arguments{
  \item{y}{numeric vector: the group's response, one value per row of
    \code{x}.}
  \item{x}{the group's covariates: a numeric matrix or a data frame of
    numeric columns (a numeric vector for a single covariate).}
  \item{knots}{a list with one numeric vector of candidate knots per column
    of \code{x}, as from \code{\link{candidate_knots}} (a numeric vector is
    accepted for a single covariate). Elements may be empty. When both
    \code{knots} and \code{x} carry names, the knots are matched to the
    columns by name (in any order; a different set of names is an error),
    otherwise by position. The scores come back in the order of
    \code{knots}; the search itself runs over the covariates in the order of
    the columns, so the scores do not depend on the order of the list.}
  \item{tol}{the tolerance of the rank decision in the least-squares fits,
    as in \code{\link{lm.fit}}.}
  \item{rule}{the scoring rule: \code{"stepwise"} (the default),
    \code{"single"} or \code{"local"}; see Details.}
  \item{max_steps}{for \code{rule = "stepwise"}: \code{NULL} (no cap) or
    the largest number of knots the search enters.}
}
\details{
  \strong{Scale.} Every rule returns natural logarithms of p-values,
  computed inside \code{\link{pt}} and \code{\link{pf}}
  (\code{log.p = TRUE}), so the scores keep the order of the evidence at
  any sample size: p-values themselves underflow to exactly 0 from a few
  thousand observations on, and tied scores enter the scan together. The
  scan only compares scores with cut-offs, so any increasing transformation
  of the scores gives the same scan.

  \strong{"stepwise"} (the default). Forward selection over the hinges
  \code{pmax(x[, j] - t, 0)} of all candidates of all covariates. The search
  starts from \code{lm(y ~ x)}; each step adds the candidate with the
  largest drop of the residual sum of squares, then moves all knots
  entered so far continuously to their best places (as
  \code{\link{refine_knots}} does), so that a knot entering at the nearest
  grid point leaves no residual bend for a second, spurious knot. The step's
  score is the log p-value of the F test of its drop on the remaining
  residual degrees of freedom, made nondecreasing along the path, so that a
  cut-off takes the first steps. The immediate grid neighbours of an
  entered candidate are withdrawn, so one bend enters once. The search runs
  while the group's BIC, with every knot counted as two parameters (its
  slope change and its location), has improved within the last two steps,
  and the path is cut at its lowest such BIC: a location found by search
  costs a degree of freedom as a breakpoint estimate does, and this keeps
  knots on linear data rare. Each knot of the chosen path is scored on the
  free candidate nearest to its refined place; all other candidates get
  \code{NA}. A candidate enters only where each piece of the fit keeps at
  least three rows and two distinct values of its covariate (see
  \code{\link{refine_knots}}), and the search stops when a further knot
  would leave the group fewer than four residual degrees of freedom per
  covariate after its coefficients and two parameters per knot. The result carries the path as attribute
  \code{"path"}: \code{list(knots =, rss =)}, the knot sets of steps 0, 1,
  \dots (up to the cut) at their refined places and their residual sums of squares, among
  which \code{\link{select_knots}} makes its final choice.

  \strong{"single"} (the rule of earlier versions). Each hinge alone: the
  log of the two-sided p-value of the \eqn{t} test of the coefficient of
  \code{pmax(x[, j] - t, 0)} in \code{lm(y ~ x + pmax(x[, j] - t, 0))}, one
  knot at a time, all other covariates linear. The base fit is factored once
  and each hinge is tested through its residual on that fit, which gives the
  same p-value as refitting. Every candidate near a strong bend gets a tiny
  score, so the whole cluster tends to enter together.

  \strong{"local"}. The \code{"single"} scores, kept only where a score is
  below the scores of both grid neighbours (\code{NA} elsewhere).

  \strong{Order and units.} The candidates of each covariate are scored in
  ascending order (the grid neighbours of the rules are neighbours in
  value), whatever order \code{knots} lists them in; the scores come back
  in the order of \code{knots}. The search runs on the covariates and the
  response centred at their medians and scaled to \eqn{[-1, 1]}, which
  changes no p-value, so the scores are the same for the data in any units
  (times in seconds since 1970, values of \eqn{10^{200}} or
  \eqn{10^{-300}}). \code{x} with no rows is an error. When the linear fit
  or a fit of the search is exact to rounding (residual variance below
  \eqn{10^{-30}} of the mean square of the fitted values, the rule of
  \code{\link{summary.lm}}), a warning says that the scores are unreliable.

  A score is \code{NA} when the hinge adds nothing to the fit (its residual
  is negligible, as for a knot at or beyond an end of the data) and when no
  residual degrees of freedom are left. \code{select_knots} never chooses a
  knot whose score is \code{NA}. Any other scores that rank the candidates
  by their evidence can be used in place of these.
}
\value{
  A list parallel to \code{knots}: for each covariate a numeric vector of
  scores (natural-log p-values, or \code{NA}), one per candidate knot, in
  the order of \code{knots}. Named like \code{knots}, else by the column
  names of \code{x}.
}
\seealso{\code{\link{candidate_knots}}, \code{\link{select_knots}},
  \code{\link{refine_knots}}}
\examples{
g0 <- knotdemo[knotdemo$group == 0, ]
x0 <- as.matrix(g0[c("z1", "z2")])
k0 <- candidate_knots(x0)
score_knots(g0$y, x0, k0)            # one candidate per bend
score_knots(g0$y, x0, k0, rule = "single")

# the single rule is the log of lm()'s p-value for one knot
t <- k0$z1[3]
fit <- lm(g0$y ~ x0 + pmax(x0[, "z1"] - t, 0))
log(coef(summary(fit))[4, 4])
score_knots(g0$y, x0, list(t, numeric(0)), rule = "single")[[1]]
}
\keyword{regression}
