\name{autoplot.quelmo_fit}
\alias{autoplot.quelmo_fit}
\alias{autoplot.quelmo_scan}
\title{Plot a Fitted Model or a Scan with ggplot2}
\description{
  The panels of \code{\link{plot.quelmo_fit}} and
  \code{\link{plot.quelmo_scan}} as ggplot objects: the same curves,
  bands, partial residuals, knots and criteria, in the same colours, for
  users who add their own layers, scales and themes.
}
\usage{
\method{autoplot}{quelmo_fit}(object, which = c("curves", "criteria"),
     covariates = NULL, truth = NULL, level = 0.95,
     knot_intervals = FALSE, ...)

\method{autoplot}{quelmo_scan}(object, which = c("data", "criteria"),
     covariates = NULL, truth = NULL, log = NULL, ...)
}
\arguments{
  \item{object}{a \code{"quelmo_fit"} object (from the formula method of
    \code{\link{select_knots}}) or a \code{"quelmo_scan"} object.}
  \item{which}{the panel to draw, one of: for a fit \code{"curves"} (one
    facet per covariate) or \code{"criteria"} (the model's criterion by
    number of knots); for a scan \code{"data"} (one facet per group and
    covariate) or \code{"criteria"} (BIC and AIC against the score
    cut-off).}
  \item{covariates}{the covariates to draw, by name or position;
    \code{NULL} for all.}
  \item{truth}{optional true knots to mark, as for
    \code{\link{plot.quelmo_fit}}.}
  \item{level}{the confidence level of the bands (and of the knots'
    intervals when \code{knot_intervals = TRUE}).}
  \item{knot_intervals}{\code{TRUE} to draw each knot's likelihood-ratio
    interval at \code{level}, or a result of \code{confint(object, parm =
    "knots")} to draw; by default none.}
  \item{log}{the scan's cut-off axis, as for
    \code{\link{plot.quelmo_scan}}.}
  \item{\dots}{not used.}
}
\details{
  The methods are registered for \code{\link[ggplot2]{autoplot}} when
  ggplot2 is loaded, so ggplot2 need only be installed: call them as
  \code{ggplot2::autoplot(fit)}, or as \code{autoplot(fit)} after
  \code{library(ggplot2)}.

  For a fit, \code{which = "curves"} draws one facet per covariate with
  free scales: each group's fitted mean with the other covariates at the
  group's medians and its pointwise confidence band, the partial
  residuals, the chosen knots (filled circles), the candidate knots the
  scan chose before refinement (crosses) and the true knots (dotted
  lines). With \code{knot_intervals}, each knot's interval is a faint band
  across its facet and a bar at the facet's foot; an end the data leave
  open (infinite) is an arrow to the facet's edge. \code{which =
  "criteria"} draws \code{BIC(object)}'s quantity (or AIC's) at each total
  number of knots, the lowest found among the candidate knot sets, the
  chosen count ringed and labelled with its value, \code{BIC(object)}.

  For a scan, \code{which = "data"} draws the responses of each group
  against each covariate, with the knots of the lowest BIC and AIC and the
  true knots as vertical lines; \code{which = "criteria"} draws the scan's
  criteria along its score cut-offs.

  The groups have the colours of \code{plot()}; the legend stands below
  the facets.
}
\value{
  A ggplot object.
}
\seealso{\code{\link{plot.quelmo_fit}}, \code{\link{plot.quelmo_scan}}}
\examples{
if (requireNamespace("ggplot2", quietly = TRUE)) {
  fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
  print(ggplot2::autoplot(fit, truth = attr(knotdemo, "true_knots")))
  print(ggplot2::autoplot(fit, which = "criteria"))
  print(ggplot2::autoplot(fit$scan, truth = attr(knotdemo, "true_knots")))
}
}
\keyword{hplot}
