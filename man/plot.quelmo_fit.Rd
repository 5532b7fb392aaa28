\name{plot.quelmo_fit}
\alias{plot.quelmo_fit}
\title{Plot a Fitted Two-Group Spline Model}
\description{
  Draws the criterion that chose the model at each number of knots and,
  for each covariate, both groups' fitted piecewise-linear curves with
  confidence bands, partial residuals and the chosen knots.
}
\usage{
\method{plot}{quelmo_fit}(x, which = c("criteria", "curves"), covariates = NULL,
     truth = NULL, level = 0.95, ask = dev.interactive(),
     knot_intervals = FALSE, ...)
}
\arguments{
  \item{x}{a \code{"quelmo_fit"} object, from the formula method of
    \code{\link{select_knots}}.}
  \item{which}{the panels to draw: \code{"criteria"} (the model's
    criterion by number of knots) and/or \code{"curves"} (one panel per
    covariate).}
  \item{covariates}{the covariates of the curve panels, by name or
    position; \code{NULL} for all.}
  \item{truth}{optional true knots to mark, a list with one element per
    group named \code{group0} and \code{group1}, or by the group values
    (\code{x$groups$levels}), or unnamed in group order; each a list of
    knot vectors named by covariate (covariates left out have no true
    knots) or in covariate order. The \code{"true_knots"} attribute of
    \code{\link{knotdemo}} has this form.}
  \item{level}{the confidence level of the bands (and of the knots'
    intervals when \code{knot_intervals = TRUE}).}
  \item{ask}{ask before each new page (through
    \code{\link[grDevices]{devAskNewPage}}) when the plot takes several;
    by default on interactive devices.}
  \item{knot_intervals}{\code{TRUE} to draw each knot's interval (the
    likelihood-ratio interval, at \code{level}), or a result of
    \code{confint(x, parm = "knots")} (any method and level) to draw; by
    default none. See \link{knot_intervals}.}
  \item{\dots}{not used.}
}
\details{
  The criteria panel shows the criterion by which the knots were chosen,
  \code{BIC(x)} (or \code{AIC(x)} for \code{criterion = "aic"}), at each
  total number of knots of both groups: the lowest value found among the
  candidate knot sets with that many knots, each knot placed by least
  squares and its location counted as a parameter, as \code{BIC(x)}
  counts it. The chosen count is ringed and labelled with its value, which
  is \code{BIC(x)}; every other count is labelled with its difference from
  it. For a model fitted with \code{refine = FALSE} the knots stay at their
  candidate positions and no location is counted; the panel then shows the
  same criterion for the scan's knot sets. The scan's own criteria along
  its score cut-offs are drawn by \code{plot(x$scan)}
  (\code{\link{plot.quelmo_scan}}).

  Each curve panel shows both groups, each in its colour (the same in every
  plot of the package, from a palette that stays distinct for colour-blind
  readers). A group's curve is the fitted mean along the covariate with the
  other covariates held at that group's medians, drawn over the group's
  range of the covariate and through every knot, with a pointwise
  confidence band at \code{level} (from \code{predict(x, newdata, interval
  = "confidence")}). The points are partial residuals: each observation's
  residual plus the curve's value at its covariate value, so that they
  scatter about the curve as the data scatter about the fitted model.
  Filled circles on the curve mark the final knots; when the knots were
  refined, crosses mark the candidate knots the scan chose before. True
  knots, when given, are dotted vertical lines in the group's colour with a
  marker on the upper edge.

  With \code{knot_intervals}, each knot's interval is a faint band across
  its panel and a bar at the panel's foot (one row per group), with a tick
  at the knot. An end the data leave open (infinite) is drawn as an arrow
  to the panel's edge.

  The legend has a strip of its own below the panels, and the panels sit
  in a grid of one row for up to three covariates and two rows for up to
  eight. With more covariates the plot spreads them evenly over several
  pages, the criteria panel heading the first; on an interactive device R
  asks before each new page. \code{\link{autoplot.quelmo_fit}} draws the
  same panels with ggplot2.
}
\value{
  Invisibly, the plotted data as a list of data frames:
  \item{curves}{\code{covariate}, \code{group} (0 or 1), \code{x},
    \code{fit}, \code{lwr}, \code{upr}: the curve points and band.}
  \item{residuals}{\code{covariate}, \code{group}, \code{observation}
    (position within the group's data, as in \code{x$data}), \code{x},
    \code{residual}, \code{partial}: the partial residuals.}
  \item{knots}{\code{covariate}, \code{group}, \code{knot}, \code{type}
    (\code{"final"}, \code{"scan"} for the scan's grid choice where
    refinement moved it, \code{"true"}) and \code{fit}, the curve at the
    knot.}
  \item{intervals}{with \code{knot_intervals}: \code{covariate},
    \code{group}, \code{estimate}, \code{low}, \code{high} (the
    interval, possibly infinite) and \code{fit}, the curve at the knot.}
  \item{criteria}{\code{knots} (the total number of both groups),
    \code{value} (the lowest criterion found with that many knots) and
    \code{chosen}, with the attribute \code{"criterion"} (\code{"bic"} or
    \code{"aic"}).}
  Elements of panels not drawn are \code{NULL}.
}
\seealso{\code{\link{select_knots}}, \code{\link{plot.quelmo_scan}},
  \code{\link{autoplot.quelmo_fit}}}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
plot(fit, truth = attr(knotdemo, "true_knots"))
pd <- plot(fit, which = "curves", covariates = "z1", level = 0.99)
head(pd$curves)
pd$knots
plot(fit, which = "curves", knot_intervals = TRUE)
crit <- plot(fit, which = "criteria")$criteria
crit
}
\keyword{hplot}
