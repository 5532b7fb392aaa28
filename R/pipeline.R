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
#   refine   TRUE: move the chosen knots continuously (refine_knots(), per
#            group; the number of knots per group and covariate is the
#            scan's); FALSE: keep the scan's knots
#   chunks   handed to the scan (NULL: its default)
#
# Returns list(scan, criterion, knots, scan_knots, refined, refined_criteria,
# n_refined, settings): `knots` are the final knots (refined, or the scan's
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
  if (is.null(score)) score <- score_rules[1L]
  sc <- resolve_scores(score, y0, x0, y1, x1, cand, tol)
  scan <- select_knots.default(y0, x0, y1, x1, cand$group0, sc$group0, cand$group1, sc$group1,
                               cutoff = cutoff, tol = tol, chunks = chunks)
  scan_knots <- scan[[criterion]]$knots
  knots <- scan_knots
  n_refined <- 0L
  refined_criteria <- NULL
  if (isTRUE(refine)) {
    n_refined <- sum(lengths(scan_knots$group0)) + sum(lengths(scan_knots$group1))
    if (n_refined > 0L) {
      knots <- list(group0 = unclass_knots(refine_knots(y0, x0, scan_knots$group0, tol = tol)),
                    group1 = unclass_knots(refine_knots(y1, x1, scan_knots$group1, tol = tol)))
      refined_criteria <- evaluate_knots(y0, x0, y1, x1, knots$group0, knots$group1, tol = tol)
    }
  }
  list(scan = scan, criterion = criterion, knots = knots, scan_knots = scan_knots,
       refined = n_refined > 0L, refined_criteria = refined_criteria, n_refined = n_refined,
       settings = list(candidates = cand, score = score, criterion = criterion, cutoff = cutoff,
                       tol = tol, refine = refine, chunks = chunks))
}

unclass_knots <- function(k) {
  attributes(k) <- list(names = names(k))
  k
}

# Candidate knots of both groups as list(group0 = ..., group1 = ...).
resolve_candidates <- function(candidates, x0, x1) {
  if (is.null(candidates) || (is.numeric(candidates) && length(candidates) == 1L))
    return(list(group0 = candidate_knots(x0, n = candidates), group1 = candidate_knots(x1, n = candidates)))
  candidates
}

# Scores of both groups as list(group0 = ..., group1 = ...): given scores as
# they are, a function(y, x, knots, tol) applied to each group, or a rule
# name of score_knots().
resolve_scores <- function(score, y0, x0, y1, x1, cand, tol) {
  if (is.list(score)) return(score)
  fun <- if (is.function(score)) {
    score
  } else if (is.character(score) && length(score) == 1L && score %in% score_rules) {
    function(y, x, knots, tol) score_knots(y, x, knots, tol = tol, rule = score)
  } else {
    stop_arg("`score` must be NULL, one of %s, a function(y, x, knots, tol) or a list of scores",
             paste0("\"", score_rules, "\"", collapse = ", "))
  }
  list(group0 = fun(y0, x0, cand$group0, tol), group1 = fun(y1, x1, cand$group1, tol))
}
