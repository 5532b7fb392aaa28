\name{knot_stability}
\alias{knot_stability}
\alias{knot_stability.quelmo_fit}
\alias{knot_stability.quelmo_scan}
\alias{knot_stability.default}
\alias{quelmo_stability}
\alias{print.quelmo_stability}
\alias{plot.quelmo_stability}
\title{Stability of the Chosen Knots under Bootstrap Resampling}
\description{
  Reruns the knot selection of a fit on bootstrap resamples of its data and
  reports, for each group and covariate, how the resamples' final knots
  compare with the fit's own: how often they have the fit's number of
  knots, how often and where they put a knot near each of the fit's knots,
  near which candidate knots their knots fall, and how often they
  reproduce the fit's set.
}
\usage{
knot_stability(fit, ...)

\method{knot_stability}{quelmo_fit}(fit, B = 200, score = NULL, criterion = NULL,
               seed = TRUE, chunk_size = NULL, ...)

\method{knot_stability}{quelmo_scan}(fit, B = 200, score = NULL, criterion = NULL,
               seed = TRUE, chunk_size = NULL, ...)

\method{print}{quelmo_stability}(x, digits = max(3L, getOption("digits") - 3L),
      min_frequency = 0.1, ...)

\method{plot}{quelmo_stability}(x, covariates = x$covariates, per_page = 3,
     ask = NULL, ...)
}
\arguments{
  \item{fit}{a result of \code{\link{select_knots}}: a fit of the formula
    method (\code{"quelmo_fit"}), whose settings (candidates, score rule,
    criterion, cut-offs, tolerance, refinement) are reused, or a scan
    (\code{"quelmo_scan"}) of the matrix interface or a fit's own
    \code{fit$scan} (see Details). Any other object is refused.}
  \item{B}{the number of bootstrap replicates, a whole number, 1 or more.}
  \item{score}{\code{NULL} to score each resample as the fit did, or a score
    rule that replaces it: a rule name accepted by the fit's scoring, or a
    \code{function(y, x, knots, tol)} returning one score vector per
    covariate, as \code{\link{score_knots}} does. Required for a scan of
    the matrix interface and for a fit made with given scores.}
  \item{criterion}{\code{NULL} for the fit's criterion (\code{"bic"} for a
    scan), or \code{"bic"} or \code{"aic"}: the criterion by which each
    resample chooses its knots. With the other criterion than the fit's,
    the resamples are compared with the knots that the fit's selection
    gives by that criterion on the fit's own data.}
  \item{seed}{\code{TRUE} to draw the replicates' random-number streams from
    the current state of the generator (so \code{set.seed()} before the call
    fixes the result), or a whole number that fixes them by itself.}
  \item{chunk_size}{\code{NULL} to hand each parallel worker one block of
    replicates, or the number of replicates per block.}
  \item{x}{a \code{"quelmo_stability"} object.}
  \item{digits}{significant digits of the knots printed.}
  \item{min_frequency}{candidates nearest to the knots of a smaller share
    of the resamples are not printed.}
  \item{covariates}{the covariates to plot, by name.}
  \item{per_page}{the number of covariates (rows of panels) per page.}
  \item{ask}{whether to ask before a new page; by default when the plot
    takes several pages on an interactive device.}
  \item{...}{not used by \code{knot_stability()} (a warning names any
    argument given there); ignored by the methods.}
}
\details{
  Each replicate draws the observations of each group with replacement,
  as many as the group has, keeping the groups apart, and runs the whole
  selection again: scores, score cut-offs (unless the fit was given its
  cut-offs), the scan and, when the fit made its final choice of knots
  with their places estimated (\code{refine = TRUE}), that choice. The
  candidate knots are held at the fit's, so that every resample's knots
  are read on one grid of candidates, which quantile candidates recomputed
  on every resample would not give.

  Everything is about final knots: the resamples' final knots against the
  fit's final knots and number of knots, the ones that \code{print(fit)},
  \code{knots(fit)} and \code{predict()} use. With the final choice on,
  these can differ from the scan's choice on the candidate grid (kept as
  \code{fit$refinement$scan_knots}), in their places and in their
  number; that grid choice is kept in the result (\code{scan_knots}) for
  reference only. For each group and covariate:
  \itemize{
    \item the distribution of the number of knots (\code{counts});
    \item for each of the fit's knots \eqn{t}, the share of resamples with
      a knot in its stretch, the part of the axis nearer to \eqn{t} than to
      the fit's other knots in that covariate (with one knot, the whole
      axis), and where the resample's knot nearest \eqn{t} lies: its
      median and middle 95\% over those resamples (\code{placement}). This
      range is a bootstrap spread of the knot with its selection rerun,
      conditional on a knot being there; the intervals of
      \code{\link[=knot_intervals]{confint(fit, "knots")}} are given the
      number of knots instead;
    \item for each candidate, the share of resamples with a knot nearer to
      it than to any other candidate (\code{frequencies}): where the knots
      go, to the resolution of the candidate grid. Without refinement each
      knot is a candidate and this is the share that chose it;
    \item the share with the fit's number of knots, and with the fit's set:
      that number, each knot nearest the same candidate as the fit's
      (\code{agreement}).
  }

  \code{knot_stability()} gives no p-values. It shows how much the choice
  of the knots varies, which the standard errors and p-values of
  \code{summary(fit)} do not count: these are conditional on the chosen
  knots. For tests whose p-values allow for the search over the knots, see
  \code{\link{bend_test}} (is there a bend) and \code{\link{group_test}}
  (do the groups differ).

  A scan of the matrix interface (or the scan a fit holds, \code{fit$scan})
  holds its candidates but not its scores' rule (the scores were given), so
  it is resampled only with a
  \code{score} rule; it is then scanned as it was (its tolerance, and its
  cut-offs when the call named any) without refinement.

  The replicates run through \code{\link[future.apply]{future_lapply}},
  so \code{future::plan()} decides where: sequentially by default, or, for
  example, on background R sessions after
  \code{future::plan(future::multisession, workers = 4)}. Every replicate
  has its own parallel-safe random-number stream (L'Ecuyer-CMRG) derived
  from \code{seed} (handed on as \code{future.seed = seed}), so a seeded
  result is the same under
  every plan and every \code{chunk_size}. The stream each replicate started from is kept
  (component \code{seeds}), so a single replicate can be redrawn. Progress
  is reported through the \pkg{progressr} package, one step per replicate,
  and is silent unless progress reporting is switched on (for example by
  \code{progressr::with_progress()} or \code{progressr::handlers(global =
  TRUE)}).

  The replicates are handed out in one block per worker (or blocks of
  \code{chunk_size}), one future per block carrying the fit's data, so the
  cost of a parallel run beyond the replicates themselves is a few
  messages per worker. On background R sessions (\code{multisession}) R's
  socket connections hold back small sends by default: each block can then
  wait some 40 ms to be delivered, which matters when a replicate takes
  only a few milliseconds. Setting \code{options(socketOptions =
  "no-delay")} before \code{future::plan()} starts the workers removes that
  wait.

  The generator kinds of \code{RNGkind()} are restored after the run (the
  streams are drawn under L'Ecuyer-CMRG); with a whole-number \code{seed}
  the session's random-number stream is left exactly where it was (also
  when no random number had been drawn yet), while \code{seed = TRUE}
  draws the streams from it, so it moves on as after any draw.

  An interrupt (Ctrl-C) returns within about a second under every plan:
  sequentially it waits for the replicate in progress; under a plan with
  background workers the plan is set anew with the same settings
  (\code{future::plan(future::plan("list"))}), so that workers that a
  terminal's Ctrl-C interrupted as well, or that would go on through their
  block of replicates, are shut down and the next call has fresh ones
  (workers on this machine skip the rest of their block). A single
  replicate larger than that second (see \sQuote{Parallel and long scans}
  in \code{\link{select_knots}}) keeps a sequential interrupt waiting for
  it.

  A replicate in which the selection fails (for instance when a covariate
  is constant in a resample of a small group, or when the scan could not
  obtain its working memory and returned NaN criteria) is recorded as failed and
  left out; the frequencies are shares of the successful replicates, and a
  single warning gives the number of failures and the first message. All
  replicates failing is an error. Warnings of the replicates are collected
  into a single warning in the same way.
}
\value{
  \code{knot_stability()} returns an object of class
  \code{"quelmo_stability"}, a list with the data frames below, in which
  \code{group} is a factor of the group values (the values of the fit's
  group variable; \code{"0"} and \code{"1"} for a scan) and
  \code{covariate} the covariate's name; the print and the plot name a
  group as \dQuote{variable = value} (\dQuote{group 0} for a scan):
  \item{placement}{one row per knot of the fit: \code{group},
    \code{covariate}, \code{knot} (its number within the covariate),
    \code{estimate} (the fit's knot), \code{frequency} (the share of the
    successful replicates with a knot in its stretch), and \code{median},
    \code{lower}, \code{upper} (the median, 2.5\% and 97.5\% quantiles of
    those replicates' knot nearest to it; \code{NA} when there are none).}
  \item{counts}{the distribution of the number of knots per group and
    covariate: \code{knots} (0 up to the number of candidates, or the
    fit's number if larger), \code{replicates}, \code{proportion} and
    \code{fit} (whether it is the fit's number).}
  \item{frequencies}{one row per group, covariate and candidate knot:
    \code{knot} (the candidate), \code{selected} (the number of successful
    replicates with a knot nearer to it than to any other candidate; a
    knot halfway between two counts for the lower), \code{frequency} (that
    number over the successful replicates) and \code{fit} (whether a knot
    of the fit is nearest to it).}
  \item{agreement}{per group and covariate: \code{fit_knots} (the fit's
    number of knots), \code{same_count} (the share of replicates with
    that number) and \code{same_set} (the share with that number and each
    knot nearest the same candidate as the fit's).}
  \item{replicates}{the final knots of every successful replicate:
    \code{replicate}, \code{group}, \code{covariate}, \code{knot}.}
  \item{B, successful}{the number of replicates and of successful ones.}
  \item{failures}{a data frame of the failed replicates (\code{replicate},
    \code{message}).}
  \item{seeds}{a matrix with one row per replicate: the
    \code{.Random.seed} (L'Ecuyer-CMRG) it started from.}
  \item{criterion, refine, source, covariates, groups, group_labels, knots,
    scan_knots, candidates, ranges, call}{the criterion by which the
    replicates chose, whether the final choice placed their knots, whether
    a \code{"fit"} or a \code{"scan"} was resampled, the covariate names,
    the group values and their labels, the final knots compared with, the
    scan's grid choice (for reference), the candidate knots, the range of
    each covariate in each group, and the call.}
  The methods return \code{x} invisibly. \code{print()} shows a block per
  group and covariate, each kind of line explained at the top.
  \code{plot()} draws one row of panels per covariate: for each group the
  share of resamples with a knot nearest each candidate as needles in the
  group's colour, the fit's knots as dashed lines and the resamples' knots
  as a rug, and the distribution of the number of knots of both groups,
  with the fit's numbers marked.
}
\seealso{\code{\link{select_knots}}, \code{\link{candidate_knots}},
  \code{\link{score_knots}}, \link{knot_intervals}, \code{\link{bend_test}},
  \code{\link{group_test}}.}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
set.seed(1)
st <- knot_stability(fit, B = 20)
st
st$placement
head(st$frequencies)
plot(st)

# A scan of the matrix interface: its scores were given, so the rule that
# made them is passed on.
g0 <- knotdemo[knotdemo$group == 0, ]
g1 <- knotdemo[knotdemo$group == 1, ]
x0 <- as.matrix(g0[c("z1", "z2")])
x1 <- as.matrix(g1[c("z1", "z2")])
k0 <- candidate_knots(x0, n = 7)
k1 <- candidate_knots(x1, n = 7)
scan <- select_knots(g0$y, x0, g1$y, x1, k0, score_knots(g0$y, x0, k0),
                     k1, score_knots(g1$y, x1, k1))
rule <- function(y, x, knots, tol) score_knots(y, x, knots, tol = tol)
set.seed(1)
knot_stability(scan, B = 10, score = rule)

\dontrun{
# The same replicates on four background R sessions, with a progress bar.
options(socketOptions = "no-delay")  # before the workers start; see Details
future::plan(future::multisession, workers = 4)
set.seed(1)
st4 <- progressr::with_progress(knot_stability(fit, B = 20))
identical(st4$frequencies, st$frequencies)  # TRUE: same streams under every plan
future::plan(future::sequential)
}
}
\keyword{regression}
