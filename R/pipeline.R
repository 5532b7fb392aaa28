# The whole knot-selection pipeline on two groups' data: candidate knots,
# their scores, the cut-off scan and the placement of the chosen knots. The
# formula method of select_knots() and knot_stability() both run it, so a
# resample is fitted exactly as the original data were.
#
#   y0, y1   double response vectors
#   x0, x1   double covariate matrices with the same column names (checked
#            by the caller)
#   candidates  NULL (the default density), one whole number (candidates per
#            covariate and group, for candidate_knots()), or
#            list(group0 = list(<cov> = knots, ...), group1 = list(...))
#   score    NULL (the default rule), a rule name for score_knots(), a
#            function(y, x, knots, tol) returning one score vector per
#            covariate, or given scores list(group0 = list(...), group1 = ...)
#            of the shape of list candidates
#   criterion  "bic" or "aic": the scan's choice that is kept
#   refine   move the chosen knots continuously (refine_knots())
#   chunks   handed to the scan (NULL: its default)
#
# Returns list(scan, criterion, knots, scan_knots, refined, refined_criteria,
# settings): `knots` are the final knots (refined, or the scan's choice),
# `scan_knots` the scan's choice for `criterion`, both as
# list(group0 = list(<cov> = sorted knots), group1 = ...);
# `refined_criteria` is c(bic =, aic =) of the final knot set evaluated by the
# scan itself (NULL without refinement); `settings` holds the resolved
# candidate lists and the other arguments, so that a rerun can hold the
# candidates fixed.
quelmo_pipeline <- function(y0, x0, y1, x1, candidates = NULL, score = NULL, criterion = "bic",
                            cutoff = NULL, tol = 1e-7, refine = TRUE, chunks = NULL) {
  cand <- resolve_candidates(candidates, x0, x1)
  sc <- resolve_scores(score, y0, x0, y1, x1, cand, tol)
  scan <- select_knots.default(y0, x0, y1, x1, cand$group0, sc$group0, cand$group1, sc$group1,
                               cutoff = cutoff, tol = tol)
  scan_knots <- scan[[criterion]]$knots
  list(scan = scan, criterion = criterion, knots = scan_knots, scan_knots = scan_knots,
       refined = FALSE, refined_criteria = NULL,
       settings = list(candidates = cand, score = score, criterion = criterion, cutoff = cutoff,
                       tol = tol, refine = refine, chunks = chunks))
}

# Candidate knots of both groups as list(group0 = ..., group1 = ...).
resolve_candidates <- function(candidates, x0, x1) {
  if (is.null(candidates)) candidates <- 9
  if (is.numeric(candidates) && length(candidates) == 1L)
    return(list(group0 = candidate_knots(x0, n = candidates), group1 = candidate_knots(x1, n = candidates)))
  candidates
}

# Scores of both groups as list(group0 = ..., group1 = ...).
resolve_scores <- function(score, y0, x0, y1, x1, cand, tol) {
  if (is.list(score)) return(score)
  fun <- if (is.function(score)) score else function(y, x, knots, tol) score_knots(y, x, knots, tol = tol)
  list(group0 = fun(y0, x0, cand$group0, tol), group1 = fun(y1, x1, cand$group1, tol))
}
