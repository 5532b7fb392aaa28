\name{select_knots.formula}
\alias{select_knots.formula}
\alias{select_knots.character}
\title{Choose Spline Knots for Two Groups from a Model Formula}
\description{
  The formula interface of \code{\link{select_knots}}: builds the model
  frame as \code{\link{lm}} does, splits its rows into two groups, chooses
  candidate knots and their scores, scans the score cut-offs for the knots
  of the lowest BIC (or AIC), and refits the chosen model as one linear
  model. The result is a fitted model (class \code{"quelmo_fit"}) with the
  usual methods (\code{\link[=quelmo_fit]{predict}}, \code{summary},
  \code{coef}, \code{AIC}, \dots).
}
\usage{
\method{select_knots}{formula}(formula, data, group, subset, weights, na.action,
             candidates = NULL, score = NULL, criterion = c("bic", "aic"),
             cutoff = NULL, tol = 1e-7, refine = TRUE, chunks = NULL,
             variance = c("shared", "group", "choose"), share = "none", ...)
\method{select_knots}{character}(y0, ...)
}
\arguments{
  \item{y0}{for the character method: the formula written as one string,
    \code{"y ~ z1 + z2"}, as \code{\link{lm}} takes it; the other arguments
    are those of the formula method.}
  \item{formula}{a two-sided formula \code{response ~ covariate + ...}. The
    right-hand side lists numeric covariates; \code{.} stands for every
    column of \code{data} except the response and the group variable. See
    Details for the terms that are accepted.}
  \item{data}{a data frame (or list or environment) holding the variables of
    the formula and the group; as for \code{\link{lm}}, variables not found
    there are taken from the environment of \code{formula}.}
  \item{group}{the variable that splits the rows into the two groups,
    evaluated in \code{data} like the formula's variables (so \code{subset}
    and \code{na.action} apply to it): a factor, logical, numeric or
    character vector with exactly two distinct values (a single string
    that names a column of \code{data} stands for that column, also when
    it is held in a variable, as in \code{for (v in names(d))
    select_knots(y ~ z, data = d, group = v)}). The first group
    (group 0) is the first level of a factor (levels without rows are
    dropped), \code{FALSE} for a logical, the smaller number, or the first
    string in the order of \code{\link{factor}}.}
  \item{subset}{an optional expression or vector choosing the rows to use,
    as in \code{\link{lm}}.}
  \item{weights}{optional prior weights, evaluated in \code{data} as in
    \code{\link{lm}}: positive finite numbers, one per row (leave out rows
    of weight zero with \code{subset}). The fit is then weighted least
    squares: see Details.}
  \item{na.action}{what to do with rows that have missing values in the
    response, a covariate or the group, as in \code{\link{lm}}: by default
    \code{getOption("na.action")}, normally \code{\link{na.omit}}. With
    \code{\link{na.exclude}} the fitted values and residuals are padded with
    \code{NA} at the dropped rows.}
  \item{candidates}{the candidate knots. \code{NULL} uses the package's
    default number per covariate and group; a whole number asks for that many
    candidates per covariate and group (at interior quantiles, see
    \code{\link{candidate_knots}}). Or a list, in one of two forms:
    \describe{
      \item{per covariate:}{\code{list(<covariate> = knots, ...)}, the same
        knots for both groups, named by the covariate terms (\code{"z1"},
        \code{"log(z1)"}; a name that the formula writes in backticks,
        \code{`dose (mg)`}, with or without them), in any order;}
      \item{per group:}{a list with one element per group, named by the
        group values (\code{"0"}, \code{"1"}, or \code{"ctl"},
        \code{"trt"}, \dots) or \code{group0} and \code{group1} in any
        order, each a list of knots per covariate as above.}
    }
    In both forms an element \code{NULL}, or a covariate (or group) that a
    named list leaves out, takes the default candidates of that covariate
    in that group, and \code{numeric(0)} gives it no knots: the covariate
    enters linearly (see Details). Any other element is the knots
    themselves, finite and distinct, in any order; a single number is one
    knot, not a number of candidates. The two forms are told apart by their
    names; when names are both covariate terms and group values, the list
    is taken per group if its every element is a list (or \code{NULL}).
    Unnamed, a list with one element per covariate, none of them a list, is
    taken per covariate, in the order of the formula's terms; otherwise it
    must have two elements, the first group's first, each a list per
    covariate (named or in the terms' order). (The matrix interface has
    no default grid: there \code{NULL}, like \code{numeric(0)}, is no
    knots.)}
  \item{score}{the scores of the candidates: \code{NULL} for the package's
    default rule, a rule name or a function \code{function(y, x, knots, tol)}
    returning one score vector per covariate (see \code{\link{score_knots}}):
    it is called by position with one group's response, covariate matrix,
    candidate knots and tolerance, so it must take four arguments (or
    \code{...}), and this is checked before it is called;
    or given scores as a list per group, of the shape of a per-group list
    of \code{candidates} (one score per candidate knot, default
    candidates included).}
  \item{criterion}{\code{"bic"} or \code{"aic"}: the criterion whose choice
    of knots is fitted. The scan (and its criteria table) covers both.}
  \item{cutoff}{the score cut-offs of the scan, as in
    \code{\link{select_knots}}; \code{NULL} for every distinct score.
    With cut-offs given, the final knots (\code{refine = TRUE}) are chosen
    among those cut-offs' knot sets alone, each refined, and the set
    without knots; the stepwise path's models, the further starts around
    the best sets and the removal of single knots belong to the default
    search (\code{cutoff = NULL}). \code{numeric(0)}, or a cut-off below
    every score, gives the fit without knots.}
  \item{tol}{the rank tolerance of the least-squares fits.}
  \item{refine}{\code{TRUE}: the final knots are placed continuously and
    their number is chosen by the fitted model's own criterion (see
    Details; the final knots may differ from the scan's in place and
    number). \code{FALSE}: the scan's knots on the candidate grid.}
  \item{chunks}{how the cut-offs are split for the scan (\code{NULL}: the
    default); the results do not depend on it.}
  \item{variance}{the error variance of the criterion that chooses the
    knots and of the fitted model: \code{"shared"} (the default), one for
    both groups; \code{"group"}, one per group; \code{"choose"}, whichever
    of the two gives the lower criterion at its own chosen knots (a tie to
    \code{"shared"}). See Details.}
  \item{share}{whose knots both groups share: \code{"none"} (the
    default: every group its own knots), \code{"all"} (every numeric
    covariate's), \code{"choose"} (the fit's own criterion decides, per
    covariate) or the names of the covariates whose knots are shared. See
    Details.}
  \item{\dots}{not used: every argument given here is an error that names
    it (with the closest argument of this method when the name looks like a
    misspelling of one), never a warning followed by a fit that ignored
    it. Two arguments of \code{\link{lm}} and \code{\link{glm}} have no
    place in this model and are refused with what to do instead:
    \code{offset} (and an \code{offset()} term in the formula): subtract
    the offset from the response, as in \code{I(y - o) ~ z1 + z2};
    \code{family}: the model is Gaussian least squares with one error
    variance shared by both groups, so fit a transformed response
    (\code{log(y) ~ z}) for another scale.}
}
\details{
  \strong{Covariate terms.} Every term of the right-hand side must be a
  single numeric column: a variable, or an elementwise function of
  variables such as \code{log(z)}, \code{sqrt(z)} or \code{I(z^2)}, which
  \code{\link{predict}} re-evaluates on new data through the model's terms.
  The knots of such a term are on its scale (knots of \code{log(z)} are
  values of \code{log(z)}). The response may be transformed too
  (\code{log(y) ~ z}). A factor, character or logical covariate enters
  each group linearly, without knots, as its treatment-coded indicators
  (the first level, \code{FALSE}, or the first string in the order of
  \code{\link{factor}} is the reference; columns named as R names them,
  \code{Treatmentchilled}); a level missing from one group leaves its
  coefficient there aliased (\code{NA}), as in \code{lm()}. The model
  needs at least one numeric covariate. The following stop with an error
  that names the term: interactions
  (\code{z1:z2}, \code{z1 * z2}), matrix-valued terms such as
  \code{poly()}, \code{splines::ns()}, \code{splines::bs()} or
  \code{scale()} (several columns, or a transformation that depends on the
  data it was computed from), offsets (subtract them from the response
  instead), a formula without covariates and a formula without intercept
  (each group always has its own intercept). A covariate that is constant
  within a group, and a group with fewer than two rows, are errors too.

  \strong{A covariate without knots.} \code{candidates = list(age =
  numeric(0))} enters \code{age} linearly in both groups, with one slope
  per group, while the other covariates get their default candidates;
  \code{list(ctl = list(age = numeric(0)))} does so in the group
  \code{ctl} only. The covariate is then in the fitted model as in
  \code{\link{lm}}: its linear term, without hinges.

  \strong{Knots shared by both groups.} A shared covariate has the same
  knot locations in both groups, each group keeping its own slope changes
  (its own hinge coefficients): one location parameter per knot in place of
  two, estimated from both groups' rows. Its candidate knots are one grid
  of both groups' values (inside the range both groups cover), its scores
  use both groups' evidence (the stepwise rule adds a knot to both groups
  at once, its score the 2-df F test of the two hinges), the scan gets the
  same candidates and scores in both groups, and the refinement moves each
  shared knot in both groups at once. With \code{share = "choose"} the
  final choice starts from separate knots and takes a covariate shared
  where that lowers the criterion or ties it (a tie goes to sharing, the
  smaller model), each shared location counted once. Where the groups' bends
  are close against their standard errors, the criterion cannot tell them
  from one shared bend (see BENCHMARKS.md): \code{\link{group_test}}'s
  knots test and \code{anova()} of the two fits compare them.

  \strong{A variance per group.} With \code{variance = "group"} the
  criterion is the normal log-likelihood with one variance per group,
  \eqn{N(\log 2\pi + 1) + n_0 \log(RSS_0/n_0) + n_1 \log(RSS_1/n_1)},
  with one parameter more; the fitted lm is weighted by the reciprocals of
  the groups' variances (at their maximum likelihood), and the fit's
  standard errors use each group's residual variance on its own residual
  degrees of freedom (\code{sigma(fit)} has one per group). It lets a
  quieter group's bends be judged on its own noise where one shared
  variance would judge them on the noisier group's. The default stays one
  shared variance: in the benchmark (BENCHMARKS.md, "One variance or one
  per group") \code{"choose"} finds the quieter group's bends more often
  where the noise differs and is no worse in false knots where it does not,
  but cross-validates more than 1\% worse on five of fifteen real data
  sets.

  \strong{Weights.} With \code{weights}, every least-squares fit of the
  final choice and the refinement of its knots weight each row (the row,
  its hinges and its intercept scaled by the square root of its weight),
  the fitted model is \code{lm(..., weights = )} of the chosen knots and its
  criteria are those of the weighted normal likelihood; the score scan,
  which is unweighted, only proposes the candidate knot sets. The scores
  are unweighted too.

  \strong{Dates and times.} A \code{Date}, \code{POSIXct} or
  \code{difftime} covariate enters on its numeric scale, as in
  \code{\link{lm}} (days since 1970-01-01, seconds since 1970-01-01 UTC, or
  the difftime's units; the coefficients are per day, second or unit). Its
  knots are found there and are returned by \code{knots()} and shown by
  \code{print}, \code{summary}, \code{tidy} and \code{plot} in the
  covariate's class; \code{fit$knots} keeps the numbers. \code{predict}
  takes new values of the same class (a \code{difftime} in any unit).

  \strong{Units.} The knots do not depend on the units of the data: for a
  covariate changed to \eqn{a z + b} (\eqn{a > 0}) the knots become
  \eqn{a t + b}, and a response multiplied by \eqn{c > 0} leaves them in
  place, to within about \eqn{10^{-8}} of the covariate's range, wherever
  the changed data are finite. The scores and the refinement run on
  covariates and response centred and scaled (see
  \code{\link{score_knots}}); the candidates and the scan use the data as
  given, where the scan is exact, so the criteria are those of the model in
  the data's own units. Candidate knots are used in ascending order (given
  scores move with them), so their order in \code{candidates} does not
  matter.

  \strong{The model.} Within each group the response is an intercept plus,
  for every covariate, a continuous piecewise-linear function with the
  group's knots; both groups share one error variance. The knots are chosen
  by the scan of \code{\link{select_knots}} on the two groups' rows (in the
  order of \code{data}), and the chosen model is refitted by
  \code{\link{lm}}: see \code{\link{quelmo_fit}} for its coefficients and
  methods.

  \strong{The final choice.} The scan scores its rows with one parameter
  per knot, in single precision. With \code{refine = TRUE} the fitted model
  counts each knot's estimated location as one more parameter
  (\code{\link[=quelmo_fit]{logLik}}), so the knots returned are those with
  the lowest value of the criterion that \code{AIC()} or \code{BIC()} of
  the fit report, among: the knot sets of the scan's rows, the models along
  the stepwise rule's path (\code{\link{score_knots}}), any pairing of one
  group's candidate with the other's, each refined by
  \code{\link{refine_knots}}; then single knots are removed (the others
  refined again) as long as that lowers the criterion. A candidate is left
  out when a piece of its fit holds fewer than three rows or two distinct
  values of its covariate, or when it leaves a group fewer than four
  residual degrees of freedom per covariate after its parameters (its
  \eqn{1 + p} linear coefficients and two per knot, \eqn{n - (1 + p +
  2k) \ge 4p}); the model without knots always competes, so \code{BIC(fit)} (or
  \code{AIC(fit)}) is never above that of the two straight fits.
  \code{print()} and \code{summary()} name the criterion and where each
  group's knots came from.

  \strong{Messages.} Errors and warnings name what the call named:
  \code{candidates}, \code{score}, the covariate's term and the group by
  its variable and value (\code{`candidates$ctrl$z1` contains repeated
  knots}, \code{`arm` = ctrl}), also when they arise in the scan shared
  with the matrix interface. A variable that is neither in \code{data}
  nor in the formula's environment is named with the argument that used
  it and the names of \code{data} closest to it (\code{`data` has no
  variable `Tpye` (named by `group`); did you mean `Type`?}). A scan that failed (its criteria are NaN,
  as when the compiled scan cannot obtain its working memory) is an error
  that says so, not a model without knots.
}
\value{
  An object of class \code{"quelmo_fit"}, a list with
  \item{call, formula, terms, model}{as for an \code{"lm"}: the call, the
    formula (with \code{.} expanded), its terms and the model frame, with
    the group in column \code{"(group)"} and the frame's \code{na.action}
    as its attribute (\code{na.action(fit)} gives it).}
  \item{scan}{the \code{"quelmo_scan"} the knots came from, as documented
    in \code{\link{select_knots}} (its \code{criteria}, \code{bic},
    \code{aic}, \code{candidates}, \code{data}, \code{covariates} and
    \code{tol}; \code{call} is the call of this function), so that
    \code{print}, \code{summary} and \code{plot} of \code{fit$scan} show
    the scan itself. A fit is not a scan: the scan's methods take
    \code{fit$scan}.}
  \item{knots}{the final knots, \code{list(group0 = list(<covariate> =
    knots, ...), group1 = ...)}, each vector sorted, \code{numeric(0)} where
    there are none; \code{\link[=quelmo_fit]{knots}()} gives them named by
    the group values.}
  \item{refinement}{the record of the refinement and the final choice,
    \code{list(refined, scan_knots, criteria, count, choice)}: whether the
    knots were refined; the scan's choice for \code{criterion}, in the shape
    of \code{knots} (equal to it without refinement); the scan's
    \code{c(bic =, aic =)} of the refined knots (\code{NULL} without
    refinement); the number of knots whose position was estimated; and,
    with \code{refine = TRUE}, the record of the final choice,
    \code{list(knots, value, criterion, source, dropped, n_candidates)},
    \code{value} being the fitted model's criterion, \code{source} where
    each group's set came from and \code{dropped} the number of knots then
    removed (\code{NULL} otherwise).}
  \item{lm}{the refitted \code{"lm"} object (see \code{\link{as_lm}}).}
  \item{groups}{\code{list(var, levels, values, expr)}: the name of the
    group variable (\code{NULL} when \code{group} was not a name), the two
    group values as strings and in their original type, group 0 first, and
    the \code{group} expression as written.}
  \item{settings}{the resolved settings of the run (candidates, score,
    criterion, cutoff, tol, refine, chunks); \code{settings$criterion} is
    the criterion whose knots were fitted. \code{settings$candidate_arg}
    is \code{candidates} as checked: \code{NULL} or a number, or
    \code{list(group0 = list(<covariate> = knots), group1 = ...)} with
    \code{NULL} where the default candidates were used, so that a rerun
    on resampled data (\code{\link{group_test}}) places the default
    candidates on those data and keeps the given ones.}
  \item{frame_rows}{the rows of \code{data} of the model frame (those of a
    group are \code{frame_rows} where the group column of \code{model}
    holds its value).}
  \item{data_vars, covariate_classes}{the names of \code{data} (new data
    for \code{predict} need only those of them the formula uses) and the
    classes of date and time covariates.}

  The data are held once by group, in \code{scan$data}; the lm keeps no
  model frame of its own (see \code{\link{as_lm}}).

  The \code{bic} and \code{aic} columns of \code{scan$criteria} are those of the
  scan, which takes three steps of their computation in single precision;
  \code{\link{AIC}} and \code{\link{BIC}} of the fit give the same
  quantities in double precision (see \code{\link{quelmo_fit}}).
}
\seealso{
  \code{\link{quelmo_fit}} for the methods of the result,
  \code{\link{select_knots}} for the matrix interface and the scan,
  \code{\link{knotdemo}} for the example data.
}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
fit
knots(fit)
head(predict(fit, knotdemo))
AIC(fit); BIC(fit)

# The group may be any two-valued variable; covariates may be transformed.
d <- transform(knotdemo, arm = ifelse(group == 0, "control", "treated"))
fit2 <- select_knots(y ~ sqrt(z1) + z2, data = d, group = arm,
                     subset = z2 > 1, criterion = "aic", candidates = 5)
knots(fit2)

# Given candidate knots, named by the group values.
fit3 <- select_knots(y ~ z1 + z2, data = knotdemo, group = group, refine = FALSE,
                     candidates = list("0" = list(z1 = c(2, 4, 6), z2 = c(4, 6)),
                                       "1" = list(z1 = c(5, 7), z2 = 5)))
fit3$scan$criteria

# z2 enters linearly, without knots; z1 gets the default candidates.
fit4 <- select_knots(y ~ z1 + z2, data = knotdemo, group = group,
                     candidates = list(z2 = numeric(0)))
knots(fit4)
}
\keyword{regression}
\keyword{smooth}
