# The whole knot-selection pipeline on two groups' data: candidate knots,
# their scores, the cut-off scan and the placement of the chosen knots. The
# formula method of select_knots() and knot_stability() both run it, so a
# resample is fitted exactly as the original data were.
#
#   y0, y1   double response vectors
#   x0, x1   double covariate matrices with the same column names (checked
#            by the caller)
#   candidates  NULL (the default density: candidate_knots(x, n = NULL),
#            default_candidates() of each group's rows), one whole number
#            (candidates per covariate and group, for candidate_knots()), or
#            list(group0 = list(<cov> = knots, ...), group1 = list(...))
#   score    NULL (the default rule, "stepwise"), a rule name of
#            score_knots() ("stepwise", "single", "local"), a
#            function(y, x, knots, tol) returning one score vector per
#            covariate, or given scores list(group0 = list(...), group1 = ...)
#            of the shape of list candidates
#   criterion  "bic" or "aic": the scan's choice that is kept
#   refine   TRUE: the final knots are chosen by the fitted model's own
#            criterion among the scan's rows, the stepwise path's models and
#            single knots removed, each placed continuously (choose_knots(),
#            R/choose.R); FALSE: keep the scan's knots on the grid
#   chunks   handed to the scan (NULL: its default)
#
# Returns list(scan, criterion, knots, scan_knots, refined, refined_criteria,
# n_refined, choice, settings): `choice` is choose_knots()'s record (NULL
# without refinement); `knots` are the final knots (chosen and refined, or the scan's
# choice), `scan_knots` the scan's choice for `criterion`, both as
# list(group0 = list(<cov> = sorted knots), group1 = ...); `refined` is TRUE
# when refinement ran on at least one knot; `refined_criteria` is
# c(bic =, aic =) of the final knot set evaluated by the scan itself (NULL
# without refinement); `n_refined` the number of knots that refinement
# placed (both groups; each is one more estimated parameter of the fitted
# model, as for any breakpoint estimate); `settings` holds the resolved
# candidate lists, the resolved score (rule name, function or given list)
# and the other arguments, so that a rerun can hold the candidates fixed.
quelmo_pipeline <- function(y0, x0, y1, x1, candidates = NULL, score = NULL, criterion = "bic",
                            cutoff = NULL, tol = 1e-7, refine = TRUE, chunks = NULL) {
  cand <- resolve_candidates(candidates, x0, x1)
  ord <- attr(cand, "order")
  attr(cand, "order") <- NULL
  if (is.null(score)) score <- score_rules[1L]
  sc <- resolve_scores(score, y0, x0, y1, x1, cand, tol, ord)
  # given scores are kept in the order of the sorted candidates
  if (is.list(score) && !is.function(score)) score <- sc
  # the stepwise rule's path models, for the final choice
  paths <- lapply(sc, attr, "path")
  sc <- lapply(sc, function(s) {
    attr(s, "path") <- NULL
    s
  })
  scan <- select_knots.default(y0, x0, y1, x1, cand$group0, sc$group0, cand$group1, sc$group1,
                               cutoff = cutoff, tol = tol, chunks = chunks)
  scan_knots <- scan[[criterion]]$knots
  knots <- scan_knots
  n_refined <- 0L
  refined_criteria <- NULL
  choice <- NULL
  if (isTRUE(refine)) {
    # the final choice by the fitted model's own criterion (R/choose.R)
    choice <- choose_knots(y0, x0, y1, x1, scan, paths, criterion, tol)
    knots <- choice$knots
    n_refined <- sum(lengths(knots$group0)) + sum(lengths(knots$group1))
    if (n_refined > 0L)
      refined_criteria <- evaluate_knots(y0, x0, y1, x1, knots$group0, knots$group1, tol = tol)
  }
  list(scan = scan, criterion = criterion, knots = knots, scan_knots = scan_knots,
       refined = n_refined > 0L, refined_criteria = refined_criteria, n_refined = n_refined,
       choice = choice,
       settings = list(candidates = cand, score = score, criterion = criterion, cutoff = cutoff,
                       tol = tol, refine = refine, chunks = chunks))
}

unclass_knots <- function(k) {
  attributes(k) <- list(names = names(k))
  k
}

# Candidate knots of both groups as list(group0 = ..., group1 = ...), each
# with one finite numeric vector per covariate (NULL: none), so that a
# wrong list is named as `candidates` here and not as the inner arguments
# of score_knots() or the scan. Given candidates come back in ascending
# order, so that nothing downstream (the grid neighbours of the stepwise
# score, the "local" rule, the scan's tables) depends on the order they
# were written in; attribute "order" holds, per group and covariate, the
# permutation that sorted them (for given scores), NULL when none was
# needed.
resolve_candidates <- function(candidates, x0, x1) {
  if (is.null(candidates) || (is.numeric(candidates) && length(candidates) == 1L && is.null(dim(candidates)))) {
    if (!is.null(candidates) && (!is.finite(candidates) || candidates < 1 || candidates != round(candidates)))
      stop_arg("`candidates` must be NULL, a single whole number (1 or more) or a list of candidate knots per group")
    return(list(group0 = candidate_knots(x0, n = candidates), group1 = candidate_knots(x1, n = candidates)))
  }
  if (!is.list(candidates) || is.data.frame(candidates) ||
      !identical(names(candidates), c("group0", "group1")))
    stop_arg("`candidates` must be NULL, a single whole number (1 or more) or a list of candidate knots per group")
  covs <- colnames(x0)
  if (is.null(covs)) covs <- paste0("cov", seq_len(ncol(x0)))
  ord <- list(group0 = NULL, group1 = NULL)
  for (g in c("group0", "group1")) {
    e <- candidates[[g]]
    if (!is.list(e) || length(e) != length(covs))
      stop_arg("`candidates$%s` must be a list with one numeric vector per covariate (%s)", g,
               paste(covs, collapse = ", "))
    for (j in seq_along(covs)) {
      v <- e[[j]]
      if (is.null(v)) v <- numeric(0)
      if (!is.numeric(v) || !is.null(dim(v)))
        stop_arg("`candidates$%s$%s` must be a numeric vector", g, covs[j])
      if (!all_finite(v)) stop_arg("`candidates$%s$%s` contains missing, NaN or infinite values", g, covs[j])
      v <- as.double(v)
      if (anyDuplicated(v)) stop_arg("`candidates$%s$%s` contains repeated knots", g, covs[j])
      o <- order(v)
      ord[[g]][j] <- list(o)
      e[j] <- list(v[o])
    }
    candidates[[g]] <- e
  }
  structure(candidates, order = ord)
}

# Scores of both groups as list(group0 = ..., group1 = ...): given scores as
# they are, a function(y, x, knots, tol) applied to each group, or a rule
# name of score_knots(). Given scores and a function's result must hold one
# score per candidate knot (a missing one as NA).
resolve_scores <- function(score, y0, x0, y1, x1, cand, tol, ord = NULL) {
  if (is.list(score) && !is.data.frame(score)) {
    if (!identical(names(score), c("group0", "group1")))
      stop_arg("`score` given as scores must be a list with one element per group")
    check_scores(score$group0, cand$group0, "`score$group0`")
    check_scores(score$group1, cand$group1, "`score$group1`")
    # each score moves with its candidate into ascending order
    for (g in c("group0", "group1")) {
      s <- score[[g]]
      if (length(cand[[g]]) == 1L && !is.list(s)) s <- list(s)
      s <- lapply(s, function(v) if (is.null(v)) numeric(0) else as.double(v))
      o <- ord[[g]]
      if (!is.null(o)) s <- Map(function(v, k) v[k], s, o)
      names(s) <- names(cand[[g]])
      score[[g]] <- s
    }
    return(score)
  }
  fun <- if (is.function(score)) {
    check_score_function(score)
    score
  } else if (is.character(score) && length(score) == 1L && score %in% score_rules) {
    function(y, x, knots, tol) score_knots(y, x, knots, tol = tol, rule = score)
  } else {
    stop_arg("`score` must be NULL, one of %s, a function(y, x, knots, tol) or a list of scores",
             paste0("\"", score_rules, "\"", collapse = ", "))
  }
  out <- list(group0 = fun(y0, x0, cand$group0, tol), group1 = fun(y1, x1, cand$group1, tol))
  if (is.function(score)) {
    check_scores(out$group0, cand$group0, "the `score` function's result for group0")
    check_scores(out$group1, cand$group1, "the `score` function's result for group1")
  }
  out
}

# One group's scores against its candidates: one numeric vector (or a
# vector of NA) per covariate, as long as that covariate's candidates.
check_scores <- function(s, cand, what) {
  covs <- names(cand)
  if (is.null(covs)) covs <- paste0("cov", seq_along(cand))
  if (length(cand) == 1L && (is.numeric(s) || is_logical_na(s)) && is.null(dim(s))) s <- list(s)
  if (!is.list(s) || is.data.frame(s) || length(s) != length(cand))
    stop_arg("%s must be a list with one numeric vector per covariate (%s)", what, paste(covs, collapse = ", "))
  for (j in seq_along(cand)) {
    v <- s[[j]]
    if (is.null(v)) v <- numeric(0)
    if (!(is.numeric(v) || is_logical_na(v)) || !is.null(dim(v)))
      stop_arg("%s must hold numeric vectors; the one for `%s` is not", what, covs[j])
    if (length(v) != length(cand[[j]]))
      stop_arg("%s has %d score%s for `%s`, which has %d candidate knot%s: one score per candidate", what,
               length(v), if (length(v) == 1L) "" else "s", covs[j], length(cand[[j]]),
               if (length(cand[[j]]) == 1L) "" else "s")
  }
  invisible(TRUE)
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
