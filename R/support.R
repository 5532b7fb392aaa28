# Which knot sets a group's data can carry: the cap on the number of knots
# of a group, and the support of every piece between knots.

# The most knots a group of n rows with ncov covariates may carry: its
# parameters are 1 + ncov coefficients of the linear fit and two per knot
# (the slope change and the estimated location, as the fitted model's
# logLik() counts them), and the residual degrees of freedom left after
# them must be at least four per covariate:
#   n - (1 + ncov + 2 k) >= 4 ncov.
# So no small group can fit itself nearly exactly and drive down the
# variance that both groups share. The rule is tied to the residual degrees
# of freedom rather than to a share of the rows because what goes wrong is
# a fit with too few of them: the mtcars group of 11 rows with two
# covariates that once took 4 knots (no residual degree of freedom left) and
# predicted 538 mpg gets none, and its training folds of 11 and 12 rows
# none either, while the 13 rows of the full data may carry one. With one
# covariate 8 rows carry one knot, 10 two: Puromycin's treated group (12
# rows, 6 concentrations) may take the second bend that the criterion
# prefers on the full data (BIC 192.0 against 196.5 with one knot) and in
# its training folds of 10 and 11 rows, which a cap of the parameters at
# two fifths of the rows (one knot below 15 rows) forbade. From about 20 rows on the pieces'
# support and the criterion, not the cap, decide. Measured on the
# real-data benchmark and the small-group cells (BENCHMARKS.md, "The final
# choice against its own criterion"). The linear fit is always allowed.
cap_df_per_covariate <- 4

max_group_knots <- function(n, ncov) {
  as.integer(max(0, floor((n - 1 - ncov - cap_df_per_covariate * ncov) / 2)))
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

# A refined set that knots_supported() refuses for want of one side's rows:
# the moves of refine_core() count a piece's rows with the moving knot's own
# rows and without its neighbour's, so that a knot can end on a data value
# whose rows its neighbouring piece needs (two of three rows strictly inside,
# the third at the knot). Such a knot is taken just off the value, half way
# to the next distinct value on the side away from that piece, so that its
# rows join the piece; then the set is checked again, at most `rounds`
# times. Returns the sorted knots t (in the units of sv and u) when they are
# supported, else NULL. The residual sum of squares of the moved knots is
# the caller's to compute.
nudge_knots <- function(sv, u, t, min_obs, rounds = 3L) {
  for (r in seq_len(rounds)) {
    if (knots_supported(sv, u, t, min_obs)) return(t)
    k <- length(t)
    n <- length(sv)
    le <- findInterval(t, sv)
    lt <- findInterval(t, sv, left.open = TRUE)
    moved <- FALSE
    for (l in seq_len(k)) {
      at <- le[l] - lt[l]   # rows at the knot
      if (at == 0L) next
      # rows strictly above the knot up to the next knot (or the end), and
      # strictly below it down to the previous one
      above <- (if (l < k) le[l + 1L] else n) - le[l]
      below <- lt[l] - (if (l > 1L) lt[l - 1L] else 0L)
      i <- match(t[l], u)
      if (above < min_obs && above + at >= min_obs && i > 1L) {
        t[l] <- (u[i - 1L] + u[i]) / 2
        moved <- TRUE
      } else if (below < min_obs && below + at >= min_obs && i < length(u)) {
        t[l] <- (u[i] + u[i + 1L]) / 2
        moved <- TRUE
      }
    }
    if (!moved || is.unsorted(t, strictly = TRUE)) return(NULL)
  }
  if (knots_supported(sv, u, t, min_obs)) t
}
