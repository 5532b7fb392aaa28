\name{select_knots}
\alias{select_knots}
\alias{quelmo_scan}
\alias{select_knots.default}
\title{Choose Spline Knots for Two Groups by Scanning Score Cut-offs}
\description{
  Fits a piecewise-linear spline regression of the response on every
  covariate, separately in two groups of observations, for a sequence of
  knot choices, and scores each choice for both groups together by BIC and
  AIC. At each cut-off every candidate knot whose score is at or below the
  cut-off is chosen. The result holds the criteria of every model and the
  knots of the models with the lowest BIC and the lowest AIC.
}
\usage{
select_knots(y0, ...)

\method{select_knots}{default}(y0, x0, y1, x1, knots0, score0, knots1, score1,
             cutoff = NULL, tol = 1e-7, chunks = NULL, ...)
}
\arguments{
  \item{y0, y1}{numeric vectors: the responses of group 0 and group 1, one
    per row of \code{x0} and \code{x1}. Missing, NaN and infinite values are
    not allowed.}
  \item{x0, x1}{the covariates of group 0 and group 1: numeric matrices or
    data frames of numeric columns (a numeric vector for a single
    covariate), one row per observation and one column per covariate. Both
    need the same number of columns, in the same order (when both have
    column names, the names must agree); missing, NaN and
    infinite values are not allowed. Each group needs at least one row, and
    no covariate may be constant within a group (its slope could not be
    estimated).}
  \item{knots0, knots1}{the candidate knots of each group: lists with one
    numeric vector per covariate (a plain numeric vector is accepted when
    there is one covariate). An element may be empty (\code{numeric(0)} or
    \code{NULL}): that covariate then enters the group's fit through its
    linear term only. When the list and \code{x0} both carry names, the
    elements are matched to the covariates by name, in any order (a name
    that is not a column of \code{x0} is an error), as
    \code{\link{score_knots}} and \code{\link{refine_knots}} match them;
    otherwise by position. The scores follow the same rule. Knots
    must be finite and distinct within a covariate; they need not be sorted
    (see Details). A knot at or outside the range of its covariate in its
    group changes no fit (its basis column is constant or zero there); such
    knots are never chosen, with a warning naming them, and keep their
    place in the tables with an \code{NA} score.}
  \item{score0, score1}{the scores of the candidate knots: lists of the same
    shape as \code{knots0} and \code{knots1}, each element as long as the
    corresponding element of the knots. Smaller scores choose a knot
    earlier. \code{NA} and \code{NaN} scores are allowed and never choose
    their knot (a logical vector of \code{NA} counts as missing scores);
    infinite scores are allowed.}
  \item{cutoff}{the score cut-offs, in ascending order (equal neighbours
    allowed; \code{-Inf} and \code{Inf} allowed, missing values not). The
    default is every distinct score of both groups that is not \code{NA}
    or \code{NaN}, ascending and including \code{-Inf} (the strongest
    evidence, chosen first) and \code{Inf}, which visits every distinct knot
    choice that the scores allow. A zero-length
    vector scores the model without knots only.}
  \item{tol}{the tolerance of the rank decision in each least-squares fit,
    as in \code{\link{lm.fit}}; a single number strictly between 0 and 1.}
  \item{chunks}{\code{NULL} (the default: chosen from the estimated time of
    the scan and the current \code{future} plan, see \sQuote{Parallel and
    long scans}) or a whole number: split the cut-offs into that many
    chunks of consecutive cut-offs of about equal cost (at most one chunk
    per cut-off; more chunks than cut-offs give one cut-off each). The
    result does not depend on it.}
  \item{\dots}{not used by the default method: an argument given here is
    an error that names it.}
}
\details{
  For each cut-off \eqn{c}, the knots of covariate \eqn{j} in group
  \eqn{g} are the candidates whose score is at most \eqn{c}. Each group's
  fit regresses its response on an intercept and, for every covariate, a
  continuous piecewise-linear basis with the chosen knots (a covariate
  without chosen knots enters linearly). Both groups are scored as one
  normal model with a single error variance: with \eqn{N} observations in
  all, residual sum of squares \eqn{RSS} and \eqn{M} the two fits' ranks
  plus one, \eqn{K = N(1 + \log 2\pi + \log(RSS/N))}, AIC \eqn{= 2M + K}
  and BIC \eqn{= M \log N + K}. Three steps of that computation run in
  single precision, so the values differ slightly from a double-precision
  evaluation (in the sixth decimal place for 100 observations).

  Candidate knots are sorted within each covariate, each score moving with
  its knot; the chosen knots are reported as knot values, so the input
  order does not matter. Repeated knots are an error. Unsorted cut-offs are
  an error too: each row of the criteria table belongs to the knots chosen
  at its cut-off only when the cut-offs ascend.

  When several cut-offs reach the same lowest value of a criterion, the last
  of them supplies that criterion's knots; a cut-off whose model is as good
  as the model without knots replaces it.

  The compiled scan cannot report a bad input; this function checks every
  input before it is called. Warnings are given when criteria make the
  choice meaningless: \code{-Inf} criteria (models that fit both groups
  exactly, with a residual sum of squares of zero, so that the choice among
  them is arbitrary), \code{+Inf} criteria (the residual sum of squares
  overflows) and NaN criteria, which the scan returns (for every model at
  once) when it cannot obtain its working memory.
}
\section{Parallel and long scans}{
  The scan may be split into chunks of consecutive cut-offs, each one call
  of the compiled scan; the chunks are merged into exactly (bit for bit) the
  result of one call over all cut-offs. The chunks run through
  \code{\link[future.apply]{future_lapply}}, one future per chunk, under the
  plan the user sets with
  \code{\link[future]{plan}}; the package sets no plan of its own, and the
  default plan, \code{sequential}, runs them one after the other in the
  current R session.

  With \code{chunks = NULL} the number of chunks follows the estimated time
  of the scan (from the number of observations and of columns of each
  model, calibrated on the machine described in the package's benchmark
  notes): under a sequential plan a scan estimated under half a second is
  one call, and a longer one is split into chunks of at most about a
  second, run one after the other in the session, so that an interrupt
  (Ctrl-C) stops it within about that time and leaves nothing behind.
  Under a plan with several workers a scan estimated under 0.15 seconds is
  one call, since launching a future costs several milliseconds of the
  session's time; a longer one is split into as many chunks as pay for
  their launches (at most one per worker) or, beyond a second per worker,
  into a whole number of rounds of chunks, one chunk per worker and round,
  each about a second at most.

  An interrupt waits for the call of the compiled scan in progress, which
  cannot be stopped part-way: a chunk, and at least one model, since a
  chunk cannot be smaller than the fit of one cut-off's model. A model of
  \eqn{n} rows and \eqn{p} columns (the covariates, the intercept and the
  knots chosen at that cut-off, per group) costs about \eqn{n p^2} floating
  point operations, some \eqn{7.5 \times 10^{-10} n p^2}{7.5e-10 n p^2}
  seconds on the benchmark machine: with \eqn{2 \times 10^5}{2e5} rows and
  160 knots in each group, the largest model alone takes several seconds,
  and Ctrl-C then waits for it whatever \code{chunks} is. Fewer candidate
  knots, or cut-offs that stop short of choosing them all, keep the
  largest model small.

  Under a plan with background workers (\code{multisession}, \code{cluster}
  on this machine) a Ctrl-C at a terminal reaches the workers as well,
  since they run in R's process group: they drop their chunks and never
  answer, and the next future would wait for them for ever. An interrupt
  that arrives while the chunks run therefore sets the plan anew with the
  same settings (\code{future::plan(future::plan("list"))}): the old
  workers are shut down (each as soon as it finishes its chunk in
  progress, at once when the interrupt reached it) and fresh ones are
  started, which takes about half a second at the next parallel call.
  The prompt is back within about a second. Should a plan still be stuck
  after an interrupt that arrived elsewhere (for instance in your own
  \code{future_lapply()} call), run
  \code{future::plan(future::plan("list"))} yourself.

  Progress is reported once per chunk through \pkg{progressr}: it is
  silent unless requested, e.g. with
  \code{progressr::with_progress(select_knots(...))} or
  \code{progressr::handlers(global = TRUE)}.

  Workers need \pkg{quelmo} installed. On one machine use
  \code{future::plan(future::multisession, workers = 4)} or, outside
  RStudio and Windows, \code{future::plan(future::multicore, workers = 4)}.
  For background sessions (\code{multisession}, \code{cluster}), set
  \code{options(socketOptions = "no-delay")} before \code{future::plan()}
  starts the workers: R's socket connections otherwise hold back small
  writes, and each chunk's data can then wait tens of milliseconds to be
  delivered (the package cannot set this for the connections the plan
  makes). The workers of such a plan stay up between calls, so their
  start-up (about half a second) is paid once.
  Across machines use \code{future::plan(future::cluster, workers =
  c("host1", "host2"))} (R sessions started over SSH) or, on a cluster with
  a job scheduler, a \pkg{future.batchtools} plan such as
  \code{future::plan(future.batchtools::batchtools_slurm)}, where each
  chunk becomes one job; with such slow-starting workers, set
  \code{chunks} to a small multiple of the number of jobs wanted. The data
  (responses and covariates) travel to every chunk; what comes back is
  small.
}
\value{
  An object of class \code{"quelmo_scan"}, a list with
  \item{criteria}{a data frame with one row per model: row 1 is the model
    without knots (\code{cutoff} is \code{NA}), row \eqn{i + 1} the model of
    cut-off \eqn{i}. Columns \code{cutoff}, \code{knots0} and \code{knots1}
    (the number of knots chosen in each group), \code{bic} and \code{aic}.}
  \item{bic, aic}{the model with the lowest BIC (in \code{bic}) and the
    one with the lowest AIC (in \code{aic}), each a list
    with \code{row} (its row of \code{criteria}), \code{cutoff},
    \code{value} (the criterion) and \code{knots}, a list with elements
    \code{group0} and \code{group1}, each a list with the chosen knot values
    of every covariate (named by covariate).}
  \item{selection}{the raw selection tables of the scan:
    \code{selection$bic$group0}, \code{selection$bic$group1},
    \code{selection$aic$group0} and \code{selection$aic$group1}, integer
    matrices with one column per covariate whose column \eqn{j} lists the
    numbers of the chosen knots of covariate \eqn{j} (positions in
    \code{candidates$group0$knots[[j]]} for group 0, in
    \code{candidates$group1$knots[[j]]} for group 1) from row 1 on,
    followed by zeros.}
  \item{candidates}{the candidate knots and scores as used, sorted:
    \code{candidates$group0$knots}, \code{candidates$group0$score} and the
    same for \code{group1}.}
  \item{data}{the responses and covariate matrices, \code{y0}, \code{x0},
    \code{y1}, \code{x1}, as passed to the scan.}
  \item{covariates}{the covariate names: the column names of \code{x0}
    (else \code{x1}), else the names of \code{knots0} (else \code{knots1}),
    else \code{cov1}, \code{cov2}, \ldots}
  \item{tol, call}{the rank tolerance and the matched call.}
}
\seealso{
  \code{\link{candidate_knots}} and \code{\link{score_knots}} for inputs,
  \code{\link[=print.quelmo_scan]{print}}, \code{summary} and \code{plot}
  methods for the result, and \code{\link{knotdemo}} for example data.
}
\examples{
g0 <- knotdemo[knotdemo$group == 0, ]
g1 <- knotdemo[knotdemo$group == 1, ]
x0 <- as.matrix(g0[c("z1", "z2")])
x1 <- as.matrix(g1[c("z1", "z2")])
k0 <- candidate_knots(x0, n = 5)
k1 <- candidate_knots(x1, n = 5)
scan <- select_knots(g0$y, x0, g1$y, x1,
                     knots0 = k0, score0 = score_knots(g0$y, x0, k0),
                     knots1 = k1, score1 = score_knots(g1$y, x1, k1))
scan
scan$criteria
scan$bic$knots

# Hand-made candidates and scores; a covariate may have none.
scan2 <- select_knots(g0$y, x0, g1$y, x1,
                      knots0 = list(z1 = c(6, 4, 2), z2 = 6),
                      score0 = list(z1 = c(0.3, 0.1, 0.5), z2 = 0.2),
                      knots1 = list(z1 = 7, z2 = numeric(0)),
                      score1 = list(z1 = 0.1, z2 = numeric(0)),
                      cutoff = c(0.1, 0.2, 0.3))
scan2$aic$knots

# The same scan in four chunks of cut-offs: the result is identical.
scan4 <- select_knots(g0$y, x0, g1$y, x1,
                      knots0 = k0, score0 = score_knots(g0$y, x0, k0),
                      knots1 = k1, score1 = score_knots(g1$y, x1, k1),
                      chunks = 4)
identical(scan4$criteria, scan$criteria)

\dontrun{
# Chunks on two local worker processes, with a progress bar
future::plan(future::multisession, workers = 2)
progressr::with_progress(
  scan <- select_knots(g0$y, x0, g1$y, x1, k0, score_knots(g0$y, x0, k0),
                       k1, score_knots(g1$y, x1, k1), chunks = 8))
future::plan(future::sequential)
}
}
\keyword{regression}
\keyword{smooth}
