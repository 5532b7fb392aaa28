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
\alias{weights.quelmo_fit}
\alias{formula.quelmo_fit}
\alias{terms.quelmo_fit}
\alias{model.frame.quelmo_fit}
\alias{na.action.quelmo_fit}
\alias{model.matrix.quelmo_fit}
\alias{logLik.quelmo_fit}
\alias{extractAIC.quelmo_fit}
\alias{hatvalues.quelmo_fit}
\alias{cooks.distance.quelmo_fit}
\alias{knots.quelmo_fit}
\alias{predict.quelmo_fit}
\alias{tidy.quelmo_fit}
\alias{glance.quelmo_fit}
\alias{augment.quelmo_fit}
\title{The Fitted Two-Group Spline Model and its Methods}
\description{
  The result of the formula method of \code{\link{select_knots}}: the chosen
  model, refitted by \code{\link{lm}} on both groups' rows with one residual
  variance. Its estimates are the coefficients of that linear model
  \emph{and} the locations of the knots, each estimated by least squares;
  \code{coef}, \code{vcov}, \code{confint}, \code{summary}, \code{tidy},
  \code{predict} and \code{sigma} account for both. \code{knots = "fixed"}
  gives the numbers of the linear model alone, which hold the knots fixed at
  their estimates. \code{\link{as_lm}} gives that linear model as an
  \code{"lm"} object in the user's own variables.
}
\usage{
\method{print}{quelmo_fit}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{quelmo_fit}(object, knots = c("estimated", "fixed"),
        inference = FALSE, level = 0.95, ...)
\method{print}{summary.quelmo_fit}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), ...)
\method{coef}{quelmo_fit}(object, knots = c("estimated", "fixed"), ...)
\method{vcov}{quelmo_fit}(object, knots = c("estimated", "fixed"), ...)
\method{confint}{quelmo_fit}(object, parm, level = 0.95,
        knots = c("estimated", "fixed"), ...)
\method{fitted}{quelmo_fit}(object, ...)
\method{residuals}{quelmo_fit}(object, ...)
\method{deviance}{quelmo_fit}(object, ...)
\method{df.residual}{quelmo_fit}(object, ...)
\method{sigma}{quelmo_fit}(object, ...)
\method{nobs}{quelmo_fit}(object, ...)
\method{weights}{quelmo_fit}(object, ...)
\method{formula}{quelmo_fit}(x, ...)
\method{terms}{quelmo_fit}(x, ...)
\method{model.frame}{quelmo_fit}(formula, ...)
\method{na.action}{quelmo_fit}(object, ...)
\method{model.matrix}{quelmo_fit}(object, ...)
\method{logLik}{quelmo_fit}(object, ...)
\method{extractAIC}{quelmo_fit}(fit, scale = 0, k = 2, ...)
\method{hatvalues}{quelmo_fit}(model, ...)
\method{cooks.distance}{quelmo_fit}(model, ...)
\method{knots}{quelmo_fit}(Fn, ...)
\method{predict}{quelmo_fit}(object, newdata,
        interval = c("none", "confidence", "prediction"), level = 0.95,
        se.fit = FALSE, na.action = stats::na.pass,
        knots = c("estimated", "fixed"), method = c("profile", "delta"), ...)
\method{tidy}{quelmo_fit}(x, conf.int = FALSE, conf.level = 0.95,
     what = "coefficients", knots = c("estimated", "fixed"), ...)
\method{glance}{quelmo_fit}(x, ...)
\method{augment}{quelmo_fit}(x, data = NULL, newdata = NULL, se_fit = FALSE, ...)
}
\arguments{
  \item{x, object, Fn, formula, fit, model}{a \code{"quelmo_fit"} object
    (for \code{print.summary.quelmo_fit}, its summary).}
  \item{knots}{\code{"estimated"} (the default): standard errors,
    intervals and tests account for the estimated knot locations (see
    Details); \code{coef} and \code{vcov} then include the knots.
    \code{"fixed"}: those of the linear model with the knots held fixed at
    their estimates, conditional on them (the numbers of
    \code{summary(as_lm(fit))}).}
  \item{digits}{significant digits of the printed numbers.}
  \item{signif.stars}{whether to show significance stars, as in
    \code{\link{printCoefmat}}.}
  \item{parm, level}{estimates (names or positions; all by default) and
    confidence level, as in \code{\link{confint}}. \code{parm = "knots"}
    gives the knots' own table instead (see \link{knot_intervals}; its
    \code{method}, \code{B}, \code{seed} and \code{batch_size} go through
    \code{\dots}). For \code{summary}, the level of the intervals that
    \code{inference = TRUE} adds.}
  \item{inference}{for \code{summary}: \code{TRUE} adds the knots'
    likelihood-ratio intervals and the segment slopes with theirs to the
    summary and its print.}
  \item{what}{for \code{tidy}: \code{"coefficients"} (one row per
    estimate, the default), \code{"knots"} (the data frame of
    \code{confint(x, parm = "knots", level = conf.level, ...)}) or
    \code{"slopes"} (that of \code{\link{slopes}(x, level = conf.level,
    ...)}). The name may also be given second, as in \code{tidy(x,
    "knots")}.}
  \item{newdata}{a data frame with the variables of the covariate terms and
    the group variable (a column named \code{group} when the group was not
    given by name). Without it, the fitted values.}
  \item{interval, se.fit}{as in \code{\link{predict.lm}}: confidence or
    prediction intervals, and standard errors.}
  \item{method}{for \code{predict} with \code{interval = "confidence"}
    and estimated knots: \code{"profile"} (the default) gives the
    likelihood-ratio interval of the mean, which follows the skewed
    uncertainty of a nearby knot; \code{"delta"} the symmetric interval
    from \code{vcov(fit)}. Prediction intervals and \code{se.fit} always use
    the delta method.}
  \item{na.action}{how rows of \code{newdata} with missing values are
    treated; by default they are kept and predicted as \code{NA}.}
  \item{scale, k}{for \code{extractAIC}: \code{k} is the penalty per
    parameter (2 for AIC, \code{log(nobs(fit))} for BIC); \code{scale} is
    not used.}
  \item{conf.int, conf.level}{whether \code{tidy} adds confidence limits,
    and their level.}
  \item{data}{for \code{augment}: the data frame the model was fitted to;
    its rows that did not enter the fit get \code{NA}. By default the model
    frame.}
  \item{se_fit}{for \code{augment}: add the standard errors of the fitted
    values (\code{.se.fit}).}
  \item{\dots}{passed to the corresponding method of the \code{"lm"}
    object (\code{fitted}, \code{residuals}, \code{weights}); otherwise
    unused.}
}
\details{
  \strong{The model.} As \code{lm(y ~ group / (z1 + z2))} codes a nested
  model, the design has a common intercept (the first group's), the second
  group's indicator (the treatment-coded difference of its intercept) and,
  in each group, for every covariate \eqn{z} its linear column and one hinge
  column \eqn{\max(z - t, 0)} for each knot \eqn{t} of that group, zero on
  the other group's rows; a factor covariate enters each group as its
  treatment-coded indicators, without knots. So each group's fitted curve is
  that of a separate fit of the group, and the residual variance is shared.
  Coefficients are named \code{"(Intercept)"}, \code{"group1"} (the
  difference) and, by the group variable and value as R names those of a
  nested term, then the column, \code{"group0:z1"},
  \code{"group0:(z1-4.03)+"} for the hinge at knot 4.03 (a negative knot
  reads \code{"(z1+1.5)+"}; knots show at least four significant digits
  and as many as it takes to tell them apart). The knot locations follow,
  named \code{"group0:knot1(z1)"}, \code{"group0:knot2(z1)"}, \dots{} in
  increasing order within each group and covariate; a knot that both groups
  share (\code{share} of \code{\link{select_knots.formula}}) is one
  location, \code{"shared:knot1(z1)"}, whose derivative moves both groups'
  hinges. With a variance per group (\code{variance = "group"})
  \code{sigma} gives each group's residual standard error, the covariance
  uses each group's own variance, and the t quantiles are on
  \eqn{N - p - K - 1} degrees of freedom.

  \strong{What the standard errors account for.} The mean of the model is
  continuous in every knot \eqn{t}, with derivative
  \eqn{-\beta_t 1(z > t)} on that knot's group's rows, \eqn{\beta_t} the
  hinge's coefficient (its slope change). \code{vcov} is the covariance of
  all estimates by the linearisation of nonlinear least squares,
  \eqn{\hat\sigma^2 (J'J)^{-1}}, with \eqn{J} the design with those columns
  added and \eqn{\hat\sigma^2 = RSS/(N - p - K)}: \eqn{N} rows, \eqn{p} the
  rank of the linear design and \eqn{K} the estimated knot locations. This
  one convention for the residual degrees of freedom, \eqn{N - p - K}, is
  that of \code{df.residual}, \code{sigma}, \code{summary}, \code{confint},
  \code{tidy}, \code{glance}, the intervals of \code{predict},
  \code{\link{slopes}} and the knots' intervals. Its dimension is that of
  \code{logLik}'s degrees of freedom less the variance. \code{confint}
  gives the intercepts and slope changes the \eqn{t} interval of their
  joint standard error, and each covariate's first slope and the knots
  their likelihood-ratio interval (for the knots as
  \code{confint(fit, "knots")}), which cover better than the delta method
  under a weak bend (\link{knot_intervals}, \code{\link{slopes}}); the
  \code{conf.method} column of \code{tidy(fit, conf.int = TRUE)} says
  which. \code{predict} takes the standard error of the fitted mean from
  the same covariance, the mean's gradient in the knots included
  (\code{interval = "prediction"} adds the residual variance of one new
  observation of unit weight), and by default gives the mean's
  likelihood-ratio confidence interval. Where every knot is shared by both
  groups, the first slopes and the means are profiled over the shared
  knots moved in both groups at once; where the groups share some knots
  and not others, the first slopes are those of \code{\link{slopes}} and
  the means take the delta interval.
  All of this holds the number of knots as chosen: the p-values of
  \code{summary} are conditional on that choice (and with
  \code{knots = "fixed"} on the knots' places too); \code{\link{bend_test}}
  and \code{\link{group_test}} account for the knot search. Where a knot's
  slope change is zero its column vanishes and its variances are \code{NA},
  as for an aliased coefficient.

  \code{summary} shows the estimates with their standard errors, t values
  and p-values (none for a knot location: a test of a knot against zero
  would mean nothing), a header saying what the standard errors account
  for, the residual standard error on \eqn{N - p - K} degrees of freedom,
  the R-squared against one overall mean (adjusted on those degrees of
  freedom), the log-likelihood, AIC and BIC, and how the knots were chosen.
  \code{print} shows the knots, the residual standard error, the
  R-squared, the log-likelihood, AIC and BIC and that sentence. Both show
  one AIC and one BIC, those of \code{AIC()} and \code{BIC()}; the score
  scan's own criteria, another quantity, are in \code{print(fit$scan)}.

  \code{fitted}, \code{residuals} and \code{predict} without
  \code{newdata} follow the data's rows, padded with \code{NA} at rows
  dropped by \code{na.exclude}. \code{predict} with \code{newdata}
  evaluates the covariate terms on it (so \code{log(z)} is recomputed) and
  builds the same columns with the fitted knots; group values or factor
  levels that the model does not know are an error. At an infinite
  covariate value the prediction is the limit of the fitted line:
  \code{Inf} or \code{-Inf} by the sign of the outermost slope, or, for a
  slope of zero, the value of the outermost piece (where \code{predict.lm}
  would give \code{NaN} for a zero coefficient); the standard error is then
  \code{Inf} and the interval limits are the limits of the interval's
  lines. A date or time covariate is given in its own class (see
  \code{\link{select_knots.formula}}); its knots show as dates in the
  coefficient names, and \code{tidy}'s \code{knot} column is then text,
  each knot formatted in its covariate's class.

  \code{hatvalues} and \code{cooks.distance} are those of the linearised
  model (the tangent plane of the mean at the estimates, the knots
  included): the diagonal of \eqn{J(J'J)^{-1}J'}, which sums to the number
  of estimates, and \eqn{r^2 h / (q s^2 (1 - h)^2)} with \eqn{q} the number
  of estimates and \eqn{s} = \code{sigma(fit)}. Those of
  \code{as_lm(fit)} hold the knots fixed.

  \code{extractAIC} gives the fit's own criterion, each knot location
  counted: \code{extractAIC(fit, k = 2)[2]} is \code{AIC(fit)} and
  \code{k = log(nobs(fit))} gives \code{BIC(fit)}. So \code{\link{drop1}},
  \code{\link{add1}} and \code{\link{step}} work over covariates, refitting
  each model they try with \code{update()}, which reruns the knot choice;
  \code{drop1} does not drop the last numeric covariate, since a fit needs
  one. See \code{\link{anova.quelmo_fit}} for tests.

  \strong{Information criteria.} \code{logLik} is the normal
  log-likelihood of the lm (weighted, with prior weights), with
  \code{nobs} \eqn{N} and \code{df} = the lm's rank + 1 (the variance) +
  the number of estimated knot locations (\code{fit$refinement$count}).
  So \code{AIC()} and \code{BIC()} are R's double-precision values of the
  chosen model, each knot location a parameter; the knots were chosen by
  the lowest of the same criterion among the candidate knot sets the final
  choice compared (see \code{\link{select_knots.formula}}).

  The \code{bic} and \code{aic} columns of the scan's criteria table
  (\code{fit$scan$criteria}) are another quantity: the criteria by which
  the score scan ranks its candidate sets, with the knots held at their
  candidate places (not counted), in single precision (\eqn{\log N}
  rounded to single precision; \eqn{M} = the groups' ranks + 1,
  AIC \eqn{= 2M + K} and BIC \eqn{= M \log N + K}, \eqn{K = N(1 + \log
  2\pi + \log(RSS/N))}). With \code{refine = FALSE} the fit's knots are the
  scan's choice, no location is estimated, and \code{AIC(fit)} equals the
  table's value of the chosen row up to those rounding steps.
}
\value{
  \code{coef}: the estimates, coefficients then knot locations (with
  \code{knots = "fixed"} the coefficients alone, \code{NA} where aliased).
  \code{vcov}: their covariance. \code{confint}: a matrix of lower and
  upper limits, one row per estimate. \code{df.residual}: \eqn{N - p - K};
  \code{sigma}: \eqn{\sqrt{RSS/(N - p - K)}}. \code{fitted},
  \code{residuals}, \code{deviance}, \code{nobs}, \code{weights}: as the
  \code{"lm"} methods. \code{predict}: as \code{\link{predict.lm}}, with
  \code{df} and \code{residual.scale} those of the fit.
  \code{logLik}: a \code{"logLik"} object with \code{df} and \code{nobs}.
  \code{extractAIC}: \code{c(edf, criterion)}.
  \code{hatvalues}, \code{cooks.distance}: one value per row of the data
  (padded with \code{NA} for \code{na.exclude}).
  \code{knots}: a list with one element per group, named by the group
  values, each a named list with one increasing numeric vector per
  covariate (\code{numeric(0)} where there are no knots), in the
  covariate's class for a date or time covariate.
  \code{formula}, \code{terms}, \code{model.frame}: those of the formula
  method's model frame (with the group in column \code{"(group)"}).
  \code{model.matrix}: the design of the linear model, its columns named as
  the coefficients.
  \code{summary}: an object of class \code{"summary.quelmo_fit"}, with
  \code{coefficients} (the table), \code{sigma}, \code{df}, \code{knots}
  (the knots by group and covariate), \code{logLik}, \code{AIC}, \code{BIC}.
  \code{tidy}: a data frame with one row per estimate and columns
  \code{term}, \code{group}, \code{covariate} (\code{NA} for intercepts),
  \code{knot} (the knot of a hinge or a knot location, \code{NA}
  otherwise), \code{type} (\code{"coefficient"} or \code{"knot location"}),
  \code{estimate}, \code{std.error}, \code{statistic}, \code{p.value} (and
  \code{conf.low}, \code{conf.high}).
  \code{glance}: a one-row data frame with \code{n}, \code{df} (that of
  \code{logLik}), \code{df.residual} (\eqn{N - p - K}), \code{logLik},
  \code{AIC}, \code{BIC}, \code{sigma}, \code{r.squared},
  \code{adj.r.squared}, \code{criterion}, \code{knot_locations}
  (\eqn{K}) and the number of knots of each group, named by its value
  (\code{knots_Quebec}).
  \code{augment}: the data with \code{.fitted}, \code{.resid} and, when
  asked, \code{.se.fit}; without \code{data}, the model frame with its
  group column named as the group variable (\code{group} when the group
  was not a variable) and the prior weights as \code{.weights}.
}
\seealso{
  \code{\link{select_knots.formula}}, \code{\link{as_lm}},
  \code{\link{anova.quelmo_fit}}, \link{knot_intervals},
  \code{\link{slopes}}, \code{\link{bend_test}}, \code{\link{group_test}}.
}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
summary(fit)
coef(fit)
confint(fit, level = 0.9)
summary(fit, knots = "fixed")
knots(fit)

new <- data.frame(z1 = c(2, 8), z2 = c(5, 5), group = c(0, 1))
predict(fit, new, interval = "confidence")

c(AIC = AIC(fit), BIC = BIC(fit), df = df.residual(fit))

tidy(fit, conf.int = TRUE)
glance(fit)
head(augment(fit))

fit_z1 <- update(fit, . ~ . - z2)
drop1(fit)
}
\keyword{regression}
\keyword{models}
