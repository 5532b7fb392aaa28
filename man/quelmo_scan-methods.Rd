\name{quelmo_scan-methods}
\alias{print.quelmo_scan}
\alias{summary.quelmo_scan}
\alias{print.summary.quelmo_scan}
\alias{plot.quelmo_scan}
\title{Print, Summarise and Plot a Knot Selection Scan}
\description{
  Methods for the result of \code{\link{select_knots}}.
}
\usage{
\method{print}{quelmo_scan}(x, digits = max(3L, getOption("digits") - 3L), ...)

\method{summary}{quelmo_scan}(object, ...)

\method{print}{summary.quelmo_scan}(x, digits = max(3L, getOption("digits") - 3L), ...)

\method{plot}{quelmo_scan}(x, which = c("criteria", "data"), truth = NULL, log = NULL,
     covariates = NULL, ask = dev.interactive(), ...)
}
\arguments{
  \item{x, object}{a \code{"quelmo_scan"} object (for
    \code{print.summary.quelmo_scan}, its summary).}
  \item{digits}{significant digits of cut-offs and knots.}
  \item{which}{the panels to draw: \code{"criteria"} (BIC and AIC against
    the cut-off) and/or \code{"data"} (each group's response against each
    covariate with the chosen knots).}
  \item{truth}{optional true knots to draw as well, a list with elements
    \code{group0} and \code{group1} (or \code{"0"} and \code{"1"}, or
    two unnamed elements in group order), each a list of knot vectors
    named by covariate (covariates left out have no true knots) or in
    covariate order, as the \code{"true_knots"} attribute of
    \code{\link{knotdemo}}.}
  \item{log}{\code{TRUE} for a logarithmic cut-off axis (taken as
    \code{FALSE} when a finite cut-off is zero or negative), \code{FALSE}
    for a linear one; \code{NULL} chooses a log axis when all finite cut-offs are
    positive and span more than three orders of magnitude (as p-values
    do).}
  \item{covariates}{the covariates of the data panels, by name or
    position; \code{NULL} for all.}
  \item{ask}{ask before each new page (through
    \code{\link[grDevices]{devAskNewPage}}) when the plot takes several;
    by default on interactive devices.}
  \item{\dots}{not used.}
}
\details{
  \code{print} shows the sizes of the problem, the two best models and their
  knots. \code{summary} returns an object of class
  \code{"summary.quelmo_scan"} holding the full criteria table
  (\code{criteria}), the rows of the two best models (\code{best}), the
  number of candidate and chosen knots of every group and covariate
  (\code{knots}) and the chosen knots (\code{chosen}); its print method shows
  them all.

  \code{plot} uses base graphics. The criteria panel draws BIC and AIC
  against the cut-off with the lowest value of each ringed; the model
  without knots stands at the left edge, labelled \dQuote{none}, and
  infinite cut-offs at the edges. The data panels, one row per group and
  one column per covariate, draw the response against the covariate (as
  points in the group's colour, the same in every plot of the package) with
  the knots of the lowest BIC as solid lines (marked on the lower edge),
  those of the lowest AIC as dashed lines (marked on the upper edge) and
  the true knots, if given, as dotted lines. The legend has a strip of its
  own below the panels. A page holds the data panels of at most four
  covariates (a single covariate's two panels stand side by side); with
  more, the covariates are spread evenly over several
  pages and the criteria panel heads the first.

  For a fitted model (\code{"quelmo_fit"}) see \code{\link{plot.quelmo_fit}};
  for the same panels with ggplot2 see \code{\link{autoplot.quelmo_scan}}.
}
\value{
  \code{print} and \code{plot} return their argument invisibly;
  \code{summary} returns a \code{"summary.quelmo_scan"} object.
}
\seealso{\code{\link{select_knots}}}
\examples{
g0 <- knotdemo[knotdemo$group == 0, ]
g1 <- knotdemo[knotdemo$group == 1, ]
x0 <- as.matrix(g0[c("z1", "z2")])
x1 <- as.matrix(g1[c("z1", "z2")])
k0 <- candidate_knots(x0, n = 5)
k1 <- candidate_knots(x1, n = 5)
scan <- select_knots(g0$y, x0, g1$y, x1, k0, score_knots(g0$y, x0, k0),
                     k1, score_knots(g1$y, x1, k1))
print(scan)
summary(scan)
plot(scan, truth = attr(knotdemo, "true_knots"))
plot(scan, which = "criteria")
plot(scan, which = "data", covariates = "z1")
}
\keyword{hplot}
