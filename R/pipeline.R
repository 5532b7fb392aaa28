# The whole knot-selection pipeline on two groups' data: candidate knots,
# their scores, the cut-off scan and the placement of the chosen knots. The
# formula method of select_knots() and knot_stability() both run it, so a
# resample is fitted exactly as the original data were.
#
# An engine: its inputs are checked by its callers, once, in their own
# terms (the formula method: check_pipeline_inputs(), formula.R), and it
# calls the engine functions beneath the exported ones (candidates_engine(),
# scores_engine(), scan_engine(), evaluate_knots()), never those exported
# functions themselves. What it still checks is what only shows on the data
# at hand: the results of a user's score function, given scores against the
# candidates (check_scores()), and, in the scan, covariates constant in a
# group and knots outside their covariate's range, which a resample can
# produce from data that had none.
#
#   y0, y1   double response vectors, finite
#   x0, x1   double covariate matrices, finite, with the same column names
#   candidates  NULL (the default density: default_candidates() of each
#            group's rows), one whole number (candidates per covariate and
#            group), or list(group0 = list(<cov> = knots, ...), group1 =
#            list(...)) in the order of the columns, each covariate's knots
#            finite, ascending and without repeats, or NULL for the default
#            grid of that covariate in that group (resolve_candidates())
#   score    a rule name of score_knots() ("stepwise", "single", "local";
#            NULL: the first), a function(y, x, knots, tol) returning one
#            score vector per covariate, or given scores list(group0 =
#            list(...), group1 = ...) of the shape of list candidates
#   criterion  "bic" or "aic": the scan's choice that is kept
#   cutoff   NULL (every distinct score) or ascending cut-offs
#   tol      the rank tolerance, in (0, 1)
#   refine   TRUE: the final knots are chosen by the fitted model's own
#            criterion among the scan's rows, the stepwise path's models,
#            single knots removed and the search around the best sets, each
#            placed continuously (choose_knots(), R/choose.R; with `cutoff`
#            given, among the scan's rows alone); FALSE: keep the scan's
#            knots on the grid
#   chunks   handed to the scan (NULL: its default)
#   share    the covariates whose knots both groups share (R/share.R):
#            "none", "all" (every covariate not in `linear`), "choose" (the
#            final choice decides per covariate, from the choice with
#            separate knots), or the names of the shared covariates (checked
#            by check_share()). A shared covariate has one candidate grid and
#            one score per candidate for both groups, and its knots are the
#            same numbers in both groups. With refine = FALSE or `cutoff`
#            given, "choose" keeps every covariate separate (the decision is
#            the final choice's).
#
# Returns list(scan, criterion, knots, scan_knots, refined, refined_criteria,
# n_refined, choice, variance, shared, settings): `choice` is
# choose_knots()'s record, or its counterpart with shared covariates
# (choose_shared(), share_greedy(); NULL without refinement); `knots` are
# the final knots (chosen and refined, or the scan's choice), `scan_knots`
# the scan's choice for `criterion`, both as list(group0 = list(<cov> =
# sorted knots), group1 = ...), a shared covariate's knots identical in both
# groups; `shared` the names of the covariates whose knots are shared
# (character(0): none); `refined` is TRUE when refinement ran on at least
# one knot; `refined_criteria` is c(bic =, aic =) of the final knot set
# evaluated by the scan itself (NULL without refinement; the scan counts a
# shared knot in each group); `n_refined` the number of knot locations that
# refinement placed (both groups, a shared knot once; each is one more
# estimated parameter of the fitted model, as for any breakpoint estimate);
# `settings` holds the resolved candidate lists, the resolved score (rule
# name, function or given list) and the other arguments (`share` as given),
# so that a rerun can hold the candidates fixed, and `candidate_arg`, the
# `candidates` argument itself, from which a rerun on other data gets the
# default grid of those data where the fit had it and the given knots
# elsewhere.
quelmo_pipeline <- function(y0, x0, y1, x1, candidates = NULL, score = NULL, criterion = "bic",
                            cutoff = NULL, tol = 1e-7, refine = TRUE, chunks = NULL, linear = NULL,
                            w0 = NULL, w1 = NULL, variance = "shared", share = "none") {
  cand <- list(group0 = resolve_candidates(x0, if (is.list(candidates)) candidates$group0 else candidates),
               group1 = resolve_candidates(x1, if (is.list(candidates)) candidates$group1 else candidates))
  # columns that enter without knots (a factor's indicators)
  for (g in names(cand)) for (cv in linear) cand[[g]][[cv]] <- numeric(0)
  names <- covariate_names(x0, x1, cand$group0, cand$group1, ncol(x0))
  # the covariates whose knots both groups share (R/share.R): given, they
  # have one candidate grid and one score per candidate for both groups,
  # and the final choice places their knots in both groups at once; under
  # "choose" the search runs with separate knots and the final choice
  # decides per covariate
  shared <- share_set(share, names, linear)
  choose_share <- identical(shared, "choose")
  js <- if (choose_share) integer(0) else match(shared, names)
  if (length(js)) cand <- shared_candidates(x0, x1, candidates, cand, js)
  if (is.null(score)) score <- score_rules[1L]
  sc <- if (length(js)) shared_scores(score, y0, x0, y1, x1, cand, tol, js) else
    resolve_scores(score, y0, x0, y1, x1, cand, tol)
  joint_path <- attr(sc, "path")
  attr(sc, "path") <- NULL
  if (is.list(score) && !is.function(score)) score <- sc
  # the stepwise rule's path models, for the final choice
  paths <- lapply(sc, attr, "path")
  sc <- lapply(sc, function(s) {
    attr(s, "path") <- NULL
    s
  })
  scan <- scan_engine(y0, x0, y1, x1, candidate_shape(cand$group0, sc$group0),
                      candidate_shape(cand$group1, sc$group1), names, cutoff, tol, chunks,
                      constant_ok = names %in% linear)
  # the prior weights travel with the groups' data (the scan itself is
  # unweighted: it proposes the candidate sets)
  if (!is.null(w0)) scan$data[c("w0", "w1")] <- list(w0, w1)
  scan_knots <- scan[[criterion]]$knots
  knots <- scan_knots
  n_refined <- 0L
  refined_criteria <- NULL
  choice <- NULL
  used <- variance
  if (isTRUE(refine)) {
    # the final choice by the fitted model's own criterion (R/choose.R):
    # with cut-offs given, among those cut-offs' knot sets alone; with
    # variance = "choose", under each variance model, the lower criterion
    # kept (a tie to the one shared variance)
    pd <- if (length(js) || choose_share) share_data(y0, x0, y1, x1, w0, w1, names[js], tol, names)
    N <- length(y0) + length(y1)
    pen <- if (criterion == "bic") log(N) else 2
    wconst <- if (is.null(w0)) 0 else -sum(log(c(w0, w1)))
    rfloor <- rss_floor(y0, y1, w0, w1)
    cands <- NULL
    for (v in if (variance == "choose") c("shared", "group") else variance) {
      ch <- if (length(js)) {
        choose_shared(pd, scan, joint_path, criterion, pair_criterion(pd$n, pen, wconst, v, rfloor),
                      share_objective(pd$n, v), search = is.null(cutoff))
      } else {
        # (the second variance model compares the candidate sets that the
        # first refined)
        choose_knots(y0, x0, y1, x1, scan, paths, criterion, tol, search = is.null(cutoff),
                     w0 = w0, w1 = w1, variance = v, cands = cands)
      }
      cands <- ch$candidates
      ch$candidates <- NULL
      if (is.null(choice) || ch$value < choice$value) {
        choice <- ch
        used <- v
      }
    }
    # share = "choose": from the separate choice, under the variance model
    # it took, each covariate shared where that lowers the criterion (with
    # cut-offs given, the choice stays among their sets)
    if (choose_share && is.null(cutoff))
      choice <- share_greedy(pd, choice, criterion, pair_criterion(pd$n, pen, wconst, used, rfloor),
                             share_objective(pd$n, used), knotted = !(names %in% linear))
    choice$variance <- used
    knots <- choice$knots
    if (choose_share) shared <- if (is.null(choice$shared)) character(0) else choice$shared
    choice$shared <- shared
    # each shared location once
    n_refined <- as.integer(share_locations(knots, names %in% shared))
    if (n_refined > 0L)
      refined_criteria <- evaluate_knots(y0, x0, y1, x1, knots$group0, knots$group1, tol)
  }
  if (!isTRUE(refine) && variance == "choose")
    used <- fixed_knots_variance(y0, x0, y1, x1, knots, criterion, tol, w0, w1)
  if (used == "group") {
    rss <- c(group_fit(y0, x0, knots$group0, tol, refine = FALSE, weights = w0)$rss,
             group_fit(y1, x1, knots$group1, tol, refine = FALSE, weights = w1)$rss)
    if (!all(rss > rss_floor(y0, y1, w0, w1))) stop_exact_group()
  }
  if (identical(shared, "choose")) shared <- character(0)
  list(scan = scan, criterion = criterion, knots = knots, scan_knots = scan_knots,
       refined = n_refined > 0L, refined_criteria = refined_criteria, n_refined = n_refined,
       choice = choice, variance = used, shared = shared,
       settings = list(candidates = cand, candidate_arg = candidates, score = score, criterion = criterion,
                       cutoff = cutoff, tol = tol, refine = refine, chunks = chunks, linear = linear,
                       weighted = !is.null(w0), variance = variance, share = share))
}

# The variance model ("shared" or "group") of the lower criterion for
# knots held where they are (refine = FALSE: no location estimated); a tie
# goes to the one shared variance.
fixed_knots_variance <- function(y0, x0, y1, x1, knots, criterion, tol, w0, w1) {
  m <- list(group_fit(y0, x0, knots$group0, tol, refine = FALSE, weights = w0),
            group_fit(y1, x1, knots$group1, tol, refine = FALSE, weights = w1))
  N <- length(y0) + length(y1)
  pen <- if (criterion == "bic") log(N) else 2
  value <- function(v) pair_criterion(c(length(y0), length(y1)), pen, 0, v, rss_floor(y0, y1, w0, w1))(
    m[[1L]]$rss, m[[2L]]$rss, m[[1L]]$rank + m[[2L]]$rank, 0L)
  if (value("group") < value("shared")) "group" else "shared"
}

# A variance per group asked for where a group's response is fitted
# exactly: it has no variance to estimate.
stop_exact_group <- function() {
  stop_arg(paste("`variance` \"group\" needs residual variation in each group, and a group's response is",
                 "fitted exactly (constant, or on the fitted lines to rounding); use variance = \"shared\"",
                 "or \"choose\""))
}

# Scores of both groups as list(group0 = ..., group1 = ...): given scores
# (checked against the candidates), a function(y, x, knots, tol) applied to
# each group (its result checked), or a rule name of score_knots(). Each
# group's scores are doubles, one per candidate knot (a missing one as NA).
resolve_scores <- function(score, y0, x0, y1, x1, cand, tol) {
  if (is.list(score) && !is.function(score))
    return(list(group0 = check_scores(score$group0, cand$group0, "`score$group0`"),
                group1 = check_scores(score$group1, cand$group1, "`score$group1`")))
  if (is.function(score)) {
    out <- list(group0 = score(y0, x0, cand$group0, tol), group1 = score(y1, x1, cand$group1, tol))
    return(list(group0 = check_scores(out$group0, cand$group0, "the `score` function's result for group0"),
                group1 = check_scores(out$group1, cand$group1, "the `score` function's result for group1")))
  }
  # (a rerun of a fit or a resample hands over a rule as it was stored)
  if (!(is.character(score) && length(score) == 1L && score %in% score_rules))
    stop_arg("`score` must be NULL, one of %s, a function(y, x, knots, tol) or a list of scores",
             paste0("\"", score_rules, "\"", collapse = ", "))
  list(group0 = scores_engine(y0, x0, cand$group0, tol, score),
       group1 = scores_engine(y1, x1, cand$group1, tol, score))
}

# One group's scores against its candidates, by the naming rule of
# per_covariate(): one numeric vector (or a vector of NA) per covariate,
# as long as that covariate's candidates. Returns them as doubles, in the
# order of the candidates' covariates.
check_scores <- function(s, cand, what) {
  covs <- names(cand)
  if (is.null(covs)) covs <- paste0("cov", seq_along(cand))
  s <- per_covariate(s, covs, what, against = "must be the covariates", na_ok = TRUE,
                     bad_element = function(j)
                       sprintf("%s must hold numeric vectors; the one for `%s` is not", what, covs[j]))
  for (j in seq_along(cand)) {
    if (length(s[[j]]) != length(cand[[j]]))
      stop_arg("%s has %d score%s for `%s`, which has %d candidate knot%s: one score per candidate", what,
               length(s[[j]]), if (length(s[[j]]) == 1L) "" else "s", covs[j], length(cand[[j]]),
               if (length(cand[[j]]) == 1L) "" else "s")
  }
  names(s) <- names(cand)
  s
}

# A score function is called as f(y, x, knots, tol), by position: it must
# take four arguments (or `...`), and any further argument must have a
# default. Checked before the first call, so that a wrong signature is
# named as `score` rather than as R's "unused arguments" from inside the
# pipeline.
check_score_function <- function(f, name = "score") {
  fm <- formals(args(f))
  nm <- names(fm)
  dots <- match("...", nm, 0L)
  before <- if (dots) dots - 1L else length(nm)
  no_default <- vapply(fm, function(a) is.name(a) && !nzchar(as.character(a)), NA)
  later <- setdiff(seq_along(nm), c(seq_len(min(before, 4L)), dots))
  if ((dots == 0L && before < 4L) || any(no_default[later]))
    stop_arg(paste("`%s` must be a function(y, x, knots, tol) (or take `...`): it is called with one",
                   "group's response, covariate matrix, candidate knots per covariate and rank tolerance;",
                   "the function given takes (%s)"), name,
             if (length(nm)) paste(nm, collapse = ", ") else "no arguments")
  invisible(TRUE)
}
