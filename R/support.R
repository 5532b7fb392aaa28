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
knots_supported <- function(sv, u, t, min_obs, min_distinct = 2L) {
  k <- length(t)
  if (k == 0L) return(TRUE)
  if (is.unsorted(t, strictly = TRUE)) return(FALSE)
  le <- function(v) findInterval(t, v)                    # values <= t[l]
  lt <- function(v) findInterval(t, v, left.open = TRUE)  # values < t[l]
  n <- length(sv)
  rows_ok <- all(diff(c(0L, le(sv))) >= min_obs) && all(diff(c(lt(sv), n)) >= min_obs)
  rows_ok && all(c(le(u), length(u)) - c(0L, lt(u)) >= min_distinct)
}
