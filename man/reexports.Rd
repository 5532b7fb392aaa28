\docType{import}
\name{reexports}
\alias{reexports}
\alias{tidy}
\alias{glance}
\alias{augment}
\title{Objects Exported from Other Packages}
\description{
  These generics are imported from \pkg{generics} and exported again, so
  that \code{tidy()}, \code{glance()} and \code{augment()} of a fitted
  model work after \code{library(quelmo)} alone. Follow the links for
  their documentation; the methods for fitted spline models are
  described in \code{\link{quelmo_fit}}.
  \describe{
    \item{generics}{\code{\link[generics]{tidy}}, \code{\link[generics]{glance}},
      \code{\link[generics]{augment}}}
  }
}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
tidy(fit)[1:3, ]
glance(fit)
head(augment(fit), 3)
}
\keyword{internal}
