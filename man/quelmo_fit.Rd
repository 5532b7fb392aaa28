\name{quelmo_fit}
\alias{quelmo_fit}
\alias{print.quelmo_fit}
\alias{summary.quelmo_fit}
\alias{print.summary.quelmo_fit}
\alias{coef.quelmo_fit}
\alias{vcov.quelmo_fit}
\alias{confint.quelmo_fit}
\alias{fitted.quelmo_fit}
\alias{residuals.quelmo_fit}
\alias{deviance.quelmo_fit}
\alias{df.residual.quelmo_fit}
\alias{sigma.quelmo_fit}
\alias{nobs.quelmo_fit}
\alias{formula.quelmo_fit}
\alias{terms.quelmo_fit}
\alias{model.frame.quelmo_fit}
\alias{model.matrix.quelmo_fit}
\alias{logLik.quelmo_fit}
\alias{knots.quelmo_fit}
\alias{predict.quelmo_fit}
\alias{tidy.quelmo_fit}
\alias{glance.quelmo_fit}
\alias{augment.quelmo_fit}
\title{The Fitted Two-Group Spline Model and its Methods}
\description{
  The result of the formula method of \code{\link{select_knots}} holds the
  chosen model refitted by \code{\link{lm}} as one linear model on both
  groups' rows. Its methods give the coefficients, their covariance,
  predictions, the log-likelihood and the knots; \code{\link{as_lm}}
  gives the \code{"lm"} object itself, for R's own \code{summary},
  \code{anova} and the rest.
}
\usage{
\method{print}{quelmo_fit}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{quelmo_fit}(object, inference = FALSE, level = 0.95, ...)
\method{print}{summary.quelmo_fit}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), ...)
\method{coef}{quelmo_fit}(object, ...)
\method{vcov}{quelmo_fit}(object, ...)
\method{confint}{quelmo_fit}(object, parm, level = 0.95, ...)
\method{fitted}{quelmo_fit}(object, ...)
\method{residuals}{quelmo_fit}(object, ...)
\method{deviance}{quelmo_fit}(object, ...)
\method{df.residual}{quelmo_fit}(object, ...)
\method{sigma}{quelmo_fit}(object, ...)
\method{nobs}{quelmo_fit}(object, ...)
\method{formula}{quelmo_fit}(x, ...)
\method{terms}{quelmo_fit}(x, ...)
\method{model.frame}{quelmo_fit}(formula, ...)
\method{model.matrix}{quelmo_fit}(object, ...)
\method{logLik}{quelmo_fit}(object, ...)
\method{knots}{quelmo_fit}(Fn, ...)
\method{predict}{quelmo_fit}(object, newdata,
        interval = c("none", "confidence", "prediction"), level = 0.95,
        se.fit = FALSE, na.action = stats::na.pass, ...)
\method{tidy}{quelmo_fit}(x, conf.int = FALSE, conf.level = 0.95,
     what = "coefficients", ...)
\method{glance}{quelmo_fit}(x, ...)
\method{augment}{quelmo_fit}(x, data = NULL, newdata = NULL, se_fit = FALSE, ...)
}
\arguments{
  \item{x, object, Fn, formula}{a \code{"quelmo_fit"} object (for
    \code{print.summary.quelmo_fit}, its summary).}
  \item{digits}{significant digits of the printed numbers.}
  \item{signif.stars}{whether to show significance stars, as in
    \code{\link{printCoefmat}}.}
  \item{parm, level}{coefficients (names or positions; all by default) and
    confidence level, as in \code{\link{confint}}. \code{parm = "knots"}
    gives the knots' intervals instead (see \link{knot_intervals}; its
    \code{method}, \code{B}, \code{seed} and \code{batch_size} go through
    \code{\dots}). For \code{summary}, the level of the intervals that
    \code{inference = TRUE} adds.}
  \item{inference}{for \code{summary}: \code{TRUE} adds the knots'
    likelihood-ratio intervals and the segment slopes with theirs (over
    the knots; neither resamples) to the summary and its print.}
  \item{what}{for \code{tidy}: \code{"coefficients"} (one row per
    coefficient, the default), \code{"knots"} (the data frame of
    \code{confint(x, parm = "knots", level = conf.level, ...)}) or
    \code{"slopes"} (that of \code{\link{slopes}(x, level = conf.level,
    ...)}). The name may also be given second, as in \code{tidy(x,
    "knots")}.}
  \item{newdata}{a data frame with the variables of the covariate terms and
    the group variable (a column named \code{group} when the group was not
    given by name). Without it, the fitted values.}
  \item{interval, se.fit}{as in \code{\link{predict.lm}}: confidence or
    prediction intervals, and standard errors.}
  \item{na.action}{how rows of \code{newdata} with missing values are
    treated; by default they are kept and predicted as \code{NA}.}
  \item{conf.int, conf.level}{whether \code{tidy} adds confidence limits,
    and their level.}
  \item{data}{for \code{augment}: the data frame the model was fitted to;
    its rows that did not enter the fit get \code{NA}. By default the model
    frame.}
  \item{se_fit}{for \code{augment}: add the standard errors of the fitted
    values (\code{.se.fit}).}
  \item{\dots}{passed to the corresponding method of the \code{"lm"}
    object (\code{fitted}, \code{residuals}, \code{predict}, \dots);
    otherwise unused.}
}
\details{
  \strong{The linear model.} The design, coded as
  \code{lm(y ~ group / (z1 + z2))} codes a nested model, has a common
  intercept (the first group's), the second group's indicator (the
  treatment-coded difference of its intercept) and, in each group, for every
  covariate \eqn{z} its linear column and one hinge column
  \eqn{\max(z - t, 0)} for each knot \eqn{t} of that group, zero on the
  other group's rows. The model is fitted once on all rows, in the order of
  the data, so each group's fitted curve is that of a separate fit of the
  group, and the residual variance is shared. Coefficients are named
  \code{"(Intercept)"}, \code{"group1"} (the difference) and, by the group
  variable and value as R names those of a nested term, then the column,
  \code{"group0:z1"}, \code{"group0:(z1-4.03)+"} for the hinge at knot 4.03
  (a negative knot reads \code{"(z1+1.5)+"}); knots show at least four
  significant digits
  and as many as it takes to tell them apart. \code{tidy} gives the group,
  covariate and exact knot of each coefficient.

  \code{fitted}, \code{residuals} and \code{predict} without
  \code{newdata} follow the data's rows, padded with \code{NA} at rows
  dropped by \code{na.exclude}. \code{predict} with \code{newdata}
  evaluates the covariate terms on it (so \code{log(z)} is recomputed),
  builds the same columns with the fitted knots and calls
  \code{\link{predict.lm}}; group values that the model does not know are
  an error. At an infinite covariate value the prediction is the limit of
  the fitted line: \code{Inf} or \code{-Inf} by the sign of the outermost
  slope, or, for a slope of zero, the value of the outermost piece (where
  \code{predict.lm} would give \code{NaN} for a zero coefficient); the
  standard error is then \code{Inf} and the interval limits are the limits
  of the interval's lines. A date or time covariate is given in its own
  class (see \code{\link{select_knots.formula}}); its knots show as dates
  in the coefficient names, and \code{tidy}'s \code{knot} column is then
  text, each knot formatted in its covariate's class. \code{summary} reports the coefficient table of
  \code{\link{summary.lm}}, the knots and the criteria; its R-squared and F
  test are those of \code{summary(as_lm(fit))}: against one overall mean and
  the intercept-only model, since the lm has a common intercept and a
  treatment-coded group difference (coefficient \code{"group1"}), followed
  by each group's slopes and hinges. \code{print} and \code{summary} show
  the fitted model's AIC and BIC once (those of \code{AIC()}, \code{BIC()},
  \code{logLik()} and \code{glance()}), and apart from them the scan's
  selection criteria, the values by which the scan chose its knots, in
  single precision and with the knot locations held fixed (see below).

  \strong{Information criteria.} \code{logLik} is the normal
  log-likelihood of the lm, \eqn{-\frac{N}{2}(1 + \log 2\pi + \log(RSS/N))},
  with \code{nobs} \eqn{N} and \code{df} = the lm's rank + 1 (the variance)
  + the number of refined knots (\code{fit$refinement$count}: each knot whose
  position was estimated is a parameter). So \code{AIC()} and \code{BIC()}
  are R's double-precision values of the chosen model.

  The \code{bic} and \code{aic} columns of the scan's criteria table
  (\code{fit$scan$criteria}) are the same quantities with three steps in single
  precision: there \eqn{K = N(1 + \log 2\pi + \log(RSS/N))} is evaluated with
  \eqn{\log N} rounded to single precision, \eqn{M} = rank of group 0 + rank
  of group 1 + 1, AIC \eqn{= 2M + K} and BIC \eqn{= P + K} with
  \eqn{P = M \log N} multiplied in single precision. So \code{AIC(fit)}
  equals the table's \code{aic} of the chosen row
  (\code{fit$scan$criteria[fit$scan[[fit$settings$criterion]]$row, ]}) up to those rounding
  steps (about \eqn{N} times the rounding error of \eqn{\log N}), plus 2 per
  refined knot, and \code{BIC(fit)} its \code{bic} up to rounding plus
  \eqn{\log N} per refined knot. With refinement the table's row is that of
  the scan's (unrefined) knots; \code{fit$refinement$criteria} gives the
  table's values for the refined knots.
}
\value{
  \code{coef}, \code{vcov}, \code{confint}, \code{fitted},
  \code{residuals}, \code{deviance}, \code{df.residual}, \code{sigma},
  \code{nobs}, \code{predict}: as the \code{"lm"} methods.
  \code{logLik}: a \code{"logLik"} object with \code{df} and \code{nobs}.
  \code{knots}: a list with one element per group, named by the group
  values, each a named list with one increasing numeric vector per
  covariate (\code{numeric(0)} where there are no knots), in the
  covariate's class for a date or time covariate.
  \code{formula}, \code{terms}, \code{model.frame}: those of the formula
  method's model frame (with the group in column \code{"(group)"}).
  \code{model.matrix}: the design of the refitted linear model, each
  group's intercept, covariates and hinge columns (zero on the other
  group's rows).
  \code{summary}: an object of class \code{"summary.quelmo_fit"}.
  \code{tidy}: a data frame with one row per coefficient and columns
  \code{term}, \code{group}, \code{covariate} (\code{NA} for intercepts),
  \code{knot} (\code{NA} but for hinges), \code{estimate},
  \code{std.error}, \code{statistic}, \code{p.value} (and
  \code{conf.low}, \code{conf.high}).
  \code{glance}: a one-row data frame with \code{n}, \code{df},
  \code{df.residual}, \code{logLik}, \code{AIC}, \code{BIC}, \code{sigma},
  \code{r.squared}, \code{adj.r.squared}, \code{criterion}, the knot counts
  \code{knots0} and \code{knots1}, \code{refined} and \code{refined_knots}.
  \code{augment}: the data with \code{.fitted}, \code{.resid} and, when
  asked, \code{.se.fit}.
}
\seealso{
  \code{\link{select_knots.formula}}, \code{\link{as_lm}},
  \link{knot_intervals}, \code{\link{slopes}}, \code{\link{bend_test}},
  \code{\link{group_test}}.
}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
summary(fit)
coef(fit)
confint(fit, level = 0.9)[1:4, ]
knots(fit)

new <- data.frame(z1 = c(2, 8), z2 = c(5, 5), group = c(0, 1))
predict(fit, new, interval = "prediction")

c(AIC = AIC(fit), BIC = BIC(fit))
fit$scan$criteria[fit$scan$bic$row, ]

tidy(fit, conf.int = TRUE)[1:3, ]
tidy(fit, what = "knots")
tidy(fit, what = "slopes")
glance(fit)
head(augment(fit))

fit_z1 <- update(fit, . ~ . - z2)
formula(fit_z1)
}
\keyword{regression}
\keyword{models}
