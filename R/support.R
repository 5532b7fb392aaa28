# Which knot sets a group's data can carry: the cap on the number of knots
# of a group, and the support of every piece between knots.

# The most knots a group of n rows with ncov covariates may carry: its
# parameters, 1 + ncov coefficients of the linear fit and two per knot (the
# slope change and the estimated location, as the fitted model's logLik()
# counts them), are held to two fifths of its rows (knot_share). Then
#   n - (1 + ncov + k) >= 1.5 (1 + ncov) + 4 k,
# so every knot is backed by at least four residual degrees of freedom
# beyond those of the line, and no small group can fit itself nearly exactly
# and so drive down the variance that both groups share: 11 rows with two
# covariates get no knot (the mtcars group that once gave 4 knots and a
# prediction of 538 mpg), 10 rows with one covariate get one. The share
# decides only in small groups, and there it should not overrule plain
# evidence: at a third, a group of 10 or 11 rows with one covariate could
# carry no knot, so the bends of Puromycin's two dose-response curves (11
# and 12 rows; with a knot in each, BIC 196.5 against 228.3 for the lines)
# were forbidden in one group and in every training fold of a
# cross-validation; at a fifth a knot on one covariate would need 20 rows.
# From about 30 rows on, the criterion, not the cap, is what decides. The
# linear fit itself is always allowed.
knot_share <- 2 / 5

max_group_knots <- function(n, ncov) {
  as.integer(max(0, floor((floor(n * knot_share) - 1 - ncov) / 2)))
}

# Whether the sorted knots t of one covariate leave every piece of the fit
# supported: each piece (between two neighbouring knots, or between a knot
# and an end of the data) holds at least min_obs rows, counted as
# refine_core() counts them (the rows between a knot and its neighbour,
# those at the knot included), and at least min_distinct distinct values of
# the covariate in the closed piece (a value at a knot lies on both of its
# pieces, and the fitted line passes through it). sv are the covariate's
# values sorted, u its distinct values sorted.
#
# With `add`, the same for every set sort(c(t, add[i])) at once, one
# logical per element of add (the stepwise search asks it of all open
# candidates of a covariate at a step): an added knot splits the one piece
# of t that holds it, so the set is supported when t's other pieces are and
# both halves of the split one are; a candidate at a knot of t is not.
knots_supported <- function(sv, u, t, min_obs, min_distinct = 2L, add = NULL) {
  if (!is.null(add)) return(knots_supported_added(sv, u, t, add, min_obs, min_distinct))
  k <- length(t)
  if (k == 0L) return(TRUE)
  if (is.unsorted(t, strictly = TRUE)) return(FALSE)
  le <- function(v) findInterval(t, v)                    # values <= t[l]
  lt <- function(v) findInterval(t, v, left.open = TRUE)  # values < t[l]
  n <- length(sv)
  rows_ok <- all(diff(c(0L, le(sv))) >= min_obs) && all(diff(c(lt(sv), n)) >= min_obs)
  rows_ok && all(c(le(u), length(u)) - c(0L, lt(u)) >= min_distinct)
}

# The pieces [a, b] as knots_supported() counts them, elementwise, from the
# counts at their ends (le: sorted values <= the end, lt: < the end, ule and
# ult the same among the distinct values): the rows in (a, b] unless b is
# the top end, the rows in [a, b) unless a is the bottom end, and the
# distinct values in [a, b]. The bottom end has counts 0, the top end n
# (and the number of distinct values).
pieces_supported <- function(a, b, top, bottom, min_obs, min_distinct) {
  (top | b$le - a$le >= min_obs) & (bottom | b$lt - a$lt >= min_obs) & b$ule - a$ult >= min_distinct
}

knots_supported_added <- function(sv, u, t, add, min_obs, min_distinct) {
  if (!length(add)) return(logical(0))
  if (is.unsorted(t, strictly = TRUE)) return(rep(FALSE, length(add)))
  k <- length(t)
  # the counts at t's knots and at the added ones, one findInterval() each
  # (each call checks the sorted values once: a pass over the data)
  pts <- c(t, add)
  cnt <- list(le = findInterval(pts, sv), lt = findInterval(pts, sv, left.open = TRUE),
              ule = findInterval(pts, u), ult = findInterval(pts, u, left.open = TRUE))
  at <- function(i) lapply(cnt, `[`, i)
  ends <- lapply(cnt, function(v) c(0L, v[seq_len(k)], NA))
  ends$le[k + 2L] <- ends$lt[k + 2L] <- length(sv)
  ends$ule[k + 2L] <- ends$ult[k + 2L] <- length(u)
  lower <- lapply(ends, `[`, seq_len(k + 1L))
  upper <- lapply(ends, `[`, seq_len(k + 1L) + 1L)
  top <- c(rep(FALSE, k), TRUE)
  bottom <- c(TRUE, rep(FALSE, k))
  # t's own pieces, and the one that holds each added knot
  old_ok <- pieces_supported(lower, upper, top, bottom, min_obs, min_distinct)
  p <- findInterval(add, t) + 1L
  new <- at(k + seq_along(add))
  others_ok <- sum(!old_ok) == as.integer(!old_ok[p])
  others_ok & !(add %in% t) &
    pieces_supported(lapply(lower, `[`, p), new, FALSE, bottom[p], min_obs, min_distinct) &
    pieces_supported(new, lapply(upper, `[`, p), top[p], FALSE, min_obs, min_distinct)
}
