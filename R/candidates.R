# Candidate knots: the grid of interior quantiles of each covariate.

# The default number of candidates per covariate for n observations:
# round(2 * n^(1/3)) held between 8 and 25 (8 at n = 50, 15 at n = 400,
# 25 from n = 2000 on). The stepwise score enters one candidate per bend and
# refine_knots() then moves each chosen knot continuously, so the grid only
# has to put a candidate close enough to every bend for the stepwise search
# to see it; a finer grid buys little location and costs scan columns.
default_candidates <- function(n) {
  as.integer(min(25, max(8, round(2 * n^(1 / 3)))))
}

# Candidate knots at the interior quantiles of a covariate: the quantiles at
# probabilities 1/(n+1), ..., n/(n+1) (type 7, as quantile()'s default),
# without repeats and strictly inside the range of the data (a knot at or
# beyond an end of the data adds a column that is constant or aliased with
# the linear term). A covariate with at most n + 2 distinct values gets its
# interior values instead. n = NULL takes default_candidates(number of rows).
candidate_knots <- function(x, n = NULL) {
  if (!is.null(n) && !is_count(n))
    stop_arg("`n` must be NULL or a single whole number, 1 or more")
  if (is.numeric(x) && is.null(dim(x))) {
    if (!all_finite(x)) stop_arg("`x` contains missing, NaN or infinite values")
    if (is.null(n)) n <- default_candidates(length(x))
    return(if (length(x) == 0L) numeric(0) else candidate_grid(as.double(x), n))
  }
  candidates_engine(as_covariates(x, "x"), n)
}

# candidate_knots() of a checked covariate matrix (finite doubles): one
# vector per column, named by the columns. n = NULL takes
# default_candidates(number of rows).
candidates_engine <- function(x, n = NULL) {
  if (is.null(n)) n <- default_candidates(nrow(x))
  out <- vector("list", ncol(x))
  for (j in seq_len(ncol(x))) out[[j]] <- if (nrow(x) == 0L) numeric(0) else candidate_grid(x[, j], n)
  names(out) <- colnames(x)
  out
}

# The candidates of one group as the pipeline takes them (checked by its
# caller): NULL or a whole number is the default grid of every covariate (at
# that number of candidates); a list in column order holds, per covariate,
# NULL for its default grid or the knots themselves (numeric(0): none, so
# the covariate enters linearly). The default grid is that of the rows at
# hand, so a rerun on resampled data places it on the resample, where given
# knots stay as they were given.
resolve_candidates <- function(x, arg) {
  if (!is.list(arg)) return(candidates_engine(x, arg))
  n <- default_candidates(nrow(x))
  for (j in which(vapply(arg, is.null, NA)))
    arg[j] <- list(if (nrow(x) == 0L) numeric(0) else candidate_grid(x[, j], n))
  arg
}

# The candidates of one covariate v (finite doubles, at least one value).
candidate_grid <- function(v, n) {
  u <- unique(v)
  # Few distinct values: each interior value is a candidate. An
  # interpolated quantile between two of them would name a knot the data
  # cannot place (between the two highest values every knot gives the
  # same fit as a knot at the lower one).
  if (length(u) <= n + 2L) return(sort(u[u > min(v) & u < max(v)]))
  q <- stats::quantile(v, probs = seq_len(n) / (n + 1), names = FALSE, type = 7)
  q <- unique(q)
  q[q > min(v) & q < max(v)]
}
