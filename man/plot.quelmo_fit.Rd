\name{plot.quelmo_fit}
\alias{plot.quelmo_fit}
\title{Plot a Fitted Two-Group Spline Model}
\description{
  Draws the information criteria over the score cut-offs and, for each
  covariate, both groups' fitted piecewise-linear curves with confidence
  bands, partial residuals and the chosen knots.
}
\usage{
\method{plot}{quelmo_fit}(x, which = c("criteria", "curves"), covariates = NULL,
     truth = NULL, level = 0.95, log = NULL, ask = dev.interactive(),
     knot_intervals = FALSE, ...)
}
\arguments{
  \item{x}{a \code{"quelmo_fit"} object, from the formula method of
    \code{\link{select_knots}}.}
  \item{which}{the panels to draw: \code{"criteria"} (BIC and AIC against
    the cut-off) and/or \code{"curves"} (one panel per covariate).}
  \item{covariates}{the covariates of the curve panels, by name or
    position; \code{NULL} for all.}
  \item{truth}{optional true knots to mark, a list with one element per
    group named \code{group0} and \code{group1}, or by the group values
    (\code{x$groups$levels}), or unnamed in group order; each a list of
    knot vectors named by covariate (covariates left out have no true
    knots) or in covariate order. The \code{"true_knots"} attribute of
    \code{\link{knotdemo}} has this form.}
  \item{level}{the confidence level of the bands.}
  \item{log}{the cut-off axis: \code{TRUE} logarithmic, \code{FALSE}
    linear, \code{NULL} logarithmic when the finite cut-offs are positive
    and span more than three orders of magnitude.}
  \item{ask}{ask before each new page (through
    \code{\link[grDevices]{devAskNewPage}}) when the plot takes several;
    by default on interactive devices.}
  \item{knot_intervals}{\code{TRUE} to draw each knot's interval (the
    likelihood-ratio interval, at \code{level}) as a bar in the group's colour along the
    bottom of its curve panel, with a tick at the knot; or a result of
    \code{confint(x, parm = "knots")} (any method and level) to draw; by
    default none. See \link{knot_intervals}.}
  \item{\dots}{not used.}
}
\details{
  The criteria panel is that of \code{\link{plot.quelmo_scan}}, with the
  criterion the model uses named in the legend and, when the knots were
  refined, the criterion of the refined knots as a dashed horizontal line.

  Each curve panel shows both groups in two colours. A group's curve is
  the fitted mean along the covariate with the other covariates held at
  that group's medians, drawn over the group's range of the covariate and
  through every knot, with a pointwise confidence band at \code{level}
  (from \code{predict(x, newdata, interval = "confidence")}). The points
  are partial residuals: each observation's residual plus the curve's
  value at its covariate value, so that they scatter about the curve as
  the data scatter about the fitted model. Filled circles on the curve
  mark the final knots; when the knots were refined, crosses mark the
  knots the scan chose on its candidate grid. True knots, when given, are
  dotted vertical lines in the group's colour with a marker on the upper
  edge.

  The legend has a strip of its own below the panels, and the panels sit
  in a grid of one row for up to three covariates and two rows for up to
  eight. With more covariates the plot spreads them evenly over several
  pages, the criteria panel heading the first; on an interactive device R
  asks before each new page.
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
  \item{criteria}{the criteria path: \code{row}, \code{cutoff},
    \code{position} on the cut-off axis, \code{bic}, \code{aic} and the
    flags \code{lowest_bic}, \code{lowest_aic}.}
  Elements of panels not drawn are \code{NULL}.
}
\seealso{\code{\link{select_knots}}, \code{\link{plot.quelmo_scan}}}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
plot(fit, truth = attr(knotdemo, "true_knots"))
pd <- plot(fit, which = "curves", covariates = "z1", level = 0.99)
head(pd$curves)
pd$knots
}
\keyword{hplot}
