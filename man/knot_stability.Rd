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
  reports, for each group, covariate and candidate knot, how often the scan
  chose that candidate, together with the distribution of the number of
  knots per group and covariate.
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
    scan), or \code{"bic"} or \code{"aic"}: whose choice is counted.}
  \item{seed}{\code{TRUE} to draw the replicates' random-number streams from
    the current state of the generator (so \code{set.seed()} before the call
    fixes the result), or a whole number that fixes them by itself.}
  \item{chunk_size}{\code{NULL} to hand each parallel worker one block of
    replicates, or the number of replicates per block.}
  \item{x}{a \code{"quelmo_stability"} object.}
  \item{digits}{significant digits of the knots printed.}
  \item{min_frequency}{candidates chosen in a smaller share of the
    resamples are not printed.}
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
  cut-offs), the scan and, when the fit refined its knots, the refinement.
  The candidate knots are held at the fit's: a selection frequency compares
  the replicates' choices on one grid of candidates, which quantile
  candidates recomputed on every resample would not give. The frequencies
  count the scan's choice; with refinement on, the refined knots of every
  replicate are kept as well (component \code{refined}) and drawn as a rug
  in the plot.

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
  \code{"quelmo_stability"}, a list with
  \item{frequencies}{a data frame with one row per group, covariate and
    candidate knot: \code{group} (a factor of the group labels),
    \code{covariate}, \code{knot}, \code{selected} (the number of
    successful replicates that chose it), \code{frequency} (that number
    over the successful replicates) and \code{fit} (whether the fit's scan
    chose it).}
  \item{counts}{a data frame of the distribution of the number of knots,
    the final number as the fit reports it (with the final choice of
    \code{refine = TRUE} that of each replicate's chosen knots, which can
    differ from its scan's grid choice; otherwise the scan's):
    \code{group}, \code{covariate}, \code{knots} (0 up to the number of
    candidates), \code{replicates}, \code{proportion} and \code{fit}
    (whether it is the fit's number).}
  \item{agreement}{a data frame with, for each group and covariate, the
    fit's number of knots (\code{fit_knots}) and the share of replicates
    that chose exactly the fit's knots (\code{same_set}).}
  \item{refined}{with refinement, a data frame of the replicates' final
    knots (\code{replicate}, \code{group}, \code{covariate}, \code{knot});
    otherwise \code{NULL}.}
  \item{B, successful}{the number of replicates and of successful ones.}
  \item{failures}{a data frame of the failed replicates (\code{replicate},
    \code{message}).}
  \item{seeds}{a matrix with one row per replicate: the
    \code{.Random.seed} (L'Ecuyer-CMRG) it started from.}
  \item{criterion, refine, covariates, groups, knots, scan_knots,
    candidates, ranges, call}{the criterion counted, whether refined knots
    were kept, the covariate names, the group labels, the fit's final and
    scan knots, the candidate knots, the range of each covariate in each
    group, and the call.}
  The methods return \code{x} invisibly. \code{plot()} draws one row of
  panels per covariate: the selection frequency of each candidate in each
  group as needles over the covariate's axis (the fit's choice in colour,
  its final knots dashed, the replicates' refined knots as a rug), and the
  distribution of the number of knots of both groups, with the fit's
  number marked.
}
\seealso{\code{\link{select_knots}}, \code{\link{candidate_knots}},
  \code{\link{score_knots}}.}
\examples{
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
set.seed(1)
st <- knot_stability(fit, B = 20)
st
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
