# Which knot sets a group's data can carry: the cap on the number of knots
# of a group, and the support of every piece between knots.

# The most knots a group of n rows with ncov covariates may carry: its
# parameters, 1 + ncov coefficients of the linear fit and two per knot (the
# slope change and the estimated location, as the fitted model's logLik()
# counts them), are held to a third of its rows (knot_share), so that at
# least two residual degrees of freedom stand behind every parameter and no
# small group can fit itself nearly exactly and so drive down the variance
# that both groups share. A fifth would forbid any knot in groups of 10 to
# 14 rows with one covariate, where one bend of a dose-response curve is
# plain to see (Puromycin); the criterion, not the cap, is what decides in
# groups of ordinary size. The linear fit itself is always allowed.
knot_share <- 1 / 3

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
