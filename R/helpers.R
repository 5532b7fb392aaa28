# Helpers that produce the inputs of select_knots(): candidate knots and a
# score for each of them.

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
  if (!is.null(n) && (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 1 || n != round(n)))
    stop_arg("`n` must be NULL or a single whole number, 1 or more")
  one <- function(v, n) {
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
  if (is.numeric(x) && is.null(dim(x))) {
    if (!all_finite(x)) stop_arg("`x` contains missing, NaN or infinite values")
    if (is.null(n)) n <- default_candidates(length(x))
    return(if (length(x) == 0L) numeric(0) else one(as.double(x), n))
  }
  x <- as_covariates(x, "x")
  if (is.null(n)) n <- default_candidates(nrow(x))
  out <- vector("list", ncol(x))
  for (j in seq_len(ncol(x))) out[[j]] <- if (nrow(x) == 0L) numeric(0) else one(x[, j], n)
  names(out) <- colnames(x)
  out
}

# The names of the scoring rules of score_knots(), the first the default.
score_rules <- c("stepwise", "single", "local")

# Scores of candidate knots on the natural-log p-value scale (any n: the
# logarithm is taken inside pt()/pf(), so evidence never underflows to a
# tie at zero). Three rules:
#
#   "stepwise"  forward selection over the hinges of all covariates of the
#               group, each entered knot then moved continuously, the path
#               cut at its lowest BIC with every knot counted as two
#               parameters (see score_stepwise()): one low score per bend.
#   "single"    each hinge alone against the linear fit (the log of the t
#               test p-value of its coefficient): the former rule.
#   "local"     "single", keeping a score only where it is smaller than the
#               scores of both grid neighbours (NA elsewhere).
#
# Knots are matched to the columns of x by name when both carry names (in
# any order; a different set of names is refused), by position otherwise.
score_knots <- function(y, x, knots, tol = 1e-7, rule = c("stepwise", "single", "local"),
                        max_steps = NULL) {
  rule <- match_choice(rule, score_rules, "rule")
  x <- as_covariates(x, "x")
  n <- nrow(x)
  y <- as_response(y, n, "y", "x")
  m <- match_knots(knots, x)
  knots <- m$knots
  tol <- check_tol(tol)
  if (!is.null(max_steps) && (!is.numeric(max_steps) || length(max_steps) != 1L ||
                              is.na(max_steps) || max_steps < 0))
    stop_arg("`max_steps` must be NULL or a single number, 0 or more")
  if (n == 0L) stop_arg("`x` has no rows: scores need at least one observation")
  kn <- names(knots)
  cn <- colnames(x)
  # The search reads the candidates' positions (grid neighbours), so it
  # works on each covariate's candidates in ascending order; the scores are
  # handed back in the order of `knots`.
  ord <- lapply(knots, function(k) order(as.double(k)))
  # In the frame of frame.R every score, a p-value, is that of the data in
  # their own units, computed without cancellation or overflow.
  fx <- search_frame(x)
  xf <- to_frame(x, fx)
  fy <- search_frame(y)
  yf <- to_frame(y, fy)
  kf <- knot_list_frame(Map(function(k, o) as.double(k)[o], knots, ord), fx, m$pos)
  # xk[, j] is the covariate of knots[[j]]
  xk <- xf[, m$pos, drop = FALSE]

  exact <- FALSE
  out <- if (rule == "stepwise") {
    s <- score_stepwise(yf, xf, xk, kf, tol, max_steps)
    exact <- isTRUE(attr(s, "exact"))
    s
  } else {
    s <- score_single(yf, xf, xk, kf, tol)
    exact <- isTRUE(attr(s, "exact"))
    if (rule == "local") lapply(s, local_minima) else s
  }
  path <- attr(out, "path")
  attributes(out) <- NULL
  out <- Map(function(v, o) { v[o] <- v; v }, out, ord)
  if (exact)
    warning("essentially perfect fit: the knot scores, p-values of tests against an error ",
            "variance that is zero to rounding, are unreliable", call. = FALSE)
  names(out) <- if (!is.null(kn)) kn else cn
  # the stepwise path's models, their knots back in the units of x and
  # their residual sums of squares in those of y
  if (!is.null(path)) {
    path$knots <- lapply(path$knots, function(k) stats::setNames(knot_list_frame(k, fx, m$pos, back = TRUE),
                                                                 names(out)))
    path$rss <- path$rss * ss_scale(fy)
    attr(out, "path") <- path
  }
  out
}

# Whether a least-squares fit is exact to rounding, by the rule of
# summary.lm(): a residual variance below 1e-30 of the mean square of the
# fitted values (their squared mean plus their variance).
exact_fit <- function(rss, fitted, df) {
  if (df < 1L || length(fitted) < 2L) return(FALSE)
  resvar <- rss / df
  is.finite(resvar) && resvar < (mean(fitted)^2 + stats::var(fitted)) * 1e-30
}

# Hinge columns pmax(v - t, 0) for the knots t.
hinge_matrix <- function(v, t) {
  h <- outer(v, t, "-")
  h[h < 0] <- 0
  h
}

# Each hinge alone against the linear fit lm(y ~ x). By the
# Frisch-Waugh-Lovell theorem the added term's t statistic follows from its
# residual r on the base design: with e the base residuals, b = r'e / r'r,
# the residual sum of squares drops by (r'e)^2 / r'r, and se(b)^2 = s^2 / r'r
# with s^2 on n - p - 1 degrees of freedom. This gives lm()'s p-value without
# refitting for every knot. A hinge that the base design already explains
# (r'r tiny against h'h, as for a knot outside the data) or a fit without
# residual degrees of freedom gets NA.
score_single <- function(y, x, xk, knots, tol) {
  n <- nrow(x)
  base <- qr(cbind(1, x), tol = tol, LAPACK = FALSE)
  e <- qr.resid(base, y)
  rss <- sum(e^2)
  df <- n - base$rank - 1L
  out <- vector("list", length(knots))
  exact <- exact_fit(rss, y - e, n - base$rank)
  for (j in seq_along(knots)) {
    t <- as.double(knots[[j]])
    if (length(t) == 0L || df < 1L) {
      out[[j]] <- rep(NA_real_, length(t))
      next
    }
    h <- hinge_matrix(xk[, j], t)
    r <- qr.resid(base, h)
    rr <- colSums(r^2)
    hh <- colSums(h^2)
    re <- drop(crossprod(r, e))
    rss1 <- pmax(rss - re^2 / rr, 0)
    # whether the best hinge fits the data exactly: its residuals anew by
    # least squares (the drop above is a difference, exact only to the
    # rounding of rss)
    ok <- which(rr > (tol^2) * hh)
    if (!exact && length(ok)) {
      b <- ok[which.min(rss1[ok])]
      r1 <- qr.resid(qr(cbind(1, x, h[, b]), tol = tol, LAPACK = FALSE), y)
      exact <- exact_fit(sum(r1^2), y - r1, df)
    }
    tstat <- (re / rr) / sqrt(rss1 / df / rr)
    p <- log(2) + stats::pt(-abs(tstat), df, log.p = TRUE)
    p[!(rr > (tol^2) * hh)] <- NA_real_
    out[[j]] <- p
  }
  structure(out, exact = exact)
}

# Keeps a score where it is below the scores of both neighbours on the grid
# (a missing neighbour does not count), NA elsewhere. The grid order is the
# order of the knots.
local_minima <- function(s) {
  k <- length(s)
  if (k < 2L) return(s)
  big <- ifelse(is.na(s), Inf, s)
  left <- c(Inf, big[-k])
  right <- c(big[-1L], Inf)
  s[!(big < left & big < right)] <- NA_real_
  s
}

# Forward stepwise selection over all candidate hinges of the group.
#
# Each step fits the current knots (at their refined places) and adds the
# open candidate with the largest drop of the residual sum of squares, read
# for all candidates of a covariate at once from hinge_rss() (no refit per
# candidate). With `move` the knots of the new knot's covariate are then
# placed anew by coordinate descent (refine_core(), at most 3 sweeps, to
# 1e-3 of the range), so that a knot that entered at the nearest grid point
# leaves no residual bend for a second, spurious knot. The knots of the
# other covariates stay: the fit changed by a hinge of another covariate,
# which moves their best places little, and every move is a pass over the
# data (placing them all anew at every step cost 5-15 moves per step, most
# of the search's time). The final choice refines its knots to convergence. The step's score is the log p-value of
# the F test of its drop on the remaining residual degrees of freedom, made
# nondecreasing along the path. Immediate grid neighbours of an entered
# candidate are withdrawn, so one bend enters once.
#
# With `stop` the search runs while the group's BIC, with every knot counted
# as two parameters (slope change and location), has improved within the
# last `lookahead` steps (a pair of bends of opposite sign can need two steps
# before either pays), and the path is cut at its lowest such BIC: knot
# search fits noise, and a location found by search costs a degree of
# freedom as a breakpoint estimate does. Each knot of the cut path is then
# scored on the free candidate nearest to its refined place, so that the
# scan evaluates the grid's closest version of the refined model; all other
# candidates keep NA. The cut-off scan chooses among the prefixes.
#
# A candidate enters only where every piece of the fit with it stays
# supported (knots_supported(): at least min_obs rows and 2 distinct values
# of the covariate on each piece, so that no slope rests on a single value
# and the knot's position), and the path stops at the group's knot cap
# (max_group_knots()). The result carries the path as attribute "path":
# list(knots = the knot sets of steps 0, 1, ... at their refined places,
# rss = their residual sums of squares) up to its cut, the stepwise models
# among which the pipeline's final choice looks as well as among the scan's
# rows.
score_stepwise <- function(y, x, xk, knots, tol, max_steps, move = TRUE, stop = TRUE, lookahead = 2L) {
  n <- nrow(x)
  counts <- lengths(knots, use.names = FALSE)
  out <- lapply(counts, function(k) rep(NA_real_, k))
  total <- sum(counts)
  if (total == 0L) return(out)
  cov_of <- rep(seq_along(knots), counts)
  idx_of <- sequence(counts)
  grid <- unlist(lapply(knots, as.double), use.names = FALSE)
  base <- cbind(1, x)
  bq <- qr(base, tol = tol, LAPACK = FALSE)
  p0 <- bq$rank
  e0 <- qr.resid(bq, y)
  rss <- sum(e0^2)
  exact <- exact_fit(rss, y - e0, n - p0)
  bic <- n * log(rss / n) + log(n) * p0
  open <- rep(TRUE, total)
  where <- lapply(counts, function(k) numeric(0))  # entered knots, refined places
  ids <- lapply(counts, function(k) integer(0))     # their steps, in the same order
  where_best <- where
  ids_best <- ids
  min_obs <- default_min_obs(n)
  ord <- lapply(seq_along(knots), function(j) order(xk[, j]))
  steps <- if (is.null(max_steps)) total else min(total, floor(max_steps))
  steps <- min(steps, max_group_knots(n, ncol(x)))
  # each covariate sorted once, with its distinct values, for the support rule
  sorted <- lapply(seq_along(knots), function(j) xk[ord[[j]], j])
  distinct <- lapply(sorted, function(sv) sv[c(TRUE, diff(sv) > 0)])
  path_knots <- list(where)
  path_rss <- rss
  path <- integer(0)
  logp <- numeric(0)
  best <- 0L
  best_bic <- bic
  moved <- NULL
  for (s in seq_len(steps)) {
    df <- n - p0 - s
    if (!any(open) || df < 1L) break
    if (is.null(moved)) {
      cur <- cbind(base, do.call(cbind, lapply(seq_along(knots), function(j) hinge_matrix(xk[, j], where[[j]]))))
      fit <- qr_resid(cur, y, tol)
    } else {
      # the design of the knots as the last move left them, already fitted
      cur <- moved$design
      fit <- moved$fit
    }
    cq <- fit$qr
    e <- fit$resid
    ee <- sum(e^2)
    gain <- rep(-Inf, total)
    for (j in unique(cov_of[open])) {
      o <- ord[[j]]
      sel <- which(open & cov_of == j)
      ok <- vapply(grid[sel], function(t) {
        knots_supported(sorted[[j]], distinct[[j]], sort(c(where[[j]], t)), min_obs)
      }, NA)
      sel <- sel[ok]
      if (length(sel)) gain[sel] <- ee - hinge_rss(xk[o, j], e, cur, cq, ee, o, from = min(grid[sel]))$at(grid[sel])
    }
    # a hinge the current design already explains adds nothing
    gain[!(gain > 1e-10 * ee)] <- -Inf
    if (!any(is.finite(gain))) break
    k <- which.max(gain)
    j <- cov_of[k]
    o <- order(c(where[[j]], grid[k]))
    where[[j]] <- c(where[[j]], grid[k])[o]
    ids[[j]] <- c(ids[[j]], s)[o]
    if (move) {
      # the knots of the new knot's covariate move; those of the other
      # covariates were placed at earlier steps against fits that differ
      # from this one by a hinge of another covariate
      only <- lapply(seq_along(knots), function(i) integer(0))
      only[[j]] <- seq_along(where[[j]])
      res <- refine_core(y, base, xk, where, tol, sweeps = 3L, min_obs = min_obs, settle = 1e-3,
                         start = FALSE, only = only, ord = ord)
      moved <- res
      where <- res$knots
      rss_new <- res$rss
      exact <- exact || exact_fit(rss_new, y - res$fit$resid, df)
    } else {
      rss_new <- max(ee - gain[k], 0)
    }
    f <- (rss - rss_new) / (rss_new / df)
    path <- c(path, k)
    logp <- c(logp, stats::pf(max(f, 0), 1, df, lower.tail = FALSE, log.p = TRUE))
    rss <- rss_new
    path_knots[[s + 1L]] <- where
    path_rss[s + 1L] <- rss
    bic <- n * log(rss / n) + log(n) * (p0 + 2 * s)
    if (bic < best_bic) {
      best <- s
      best_bic <- bic
      where_best <- where
      ids_best <- ids
    } else if (stop && s - best >= lookahead) {
      break
    }
    open[k] <- FALSE
    open[cov_of == cov_of[k] & abs(idx_of - idx_of[k]) == 1L] <- FALSE
  }
  keep <- if (stop) best else length(path)
  level <- cummax(logp[seq_len(keep)])
  # the path's models up to its cut: the steps beyond it are ones the
  # group's own criterion rejected
  path_attr <- list(knots = path_knots[seq_len(keep + 1L)], rss = path_rss[seq_len(keep + 1L)])
  if (!move || !stop) {
    for (s in seq_len(keep)) out[[cov_of[path[s]]]][idx_of[path[s]]] <- level[s]
    return(structure(out, exact = exact, path = path_attr))
  }
  # Each knot of the chosen path state goes to the free candidate nearest
  # to its refined place, so that the scan evaluates the grid's closest
  # version of the refined model, and takes the score of the step that
  # entered it.
  for (j in seq_along(knots)) {
    kj <- as.double(knots[[j]])
    for (m in seq_along(where_best[[j]])) {
      free <- which(is.na(out[[j]]))
      if (!length(free)) break
      c_ <- free[which.min(abs(kj[free] - where_best[[j]][m]))]
      out[[j]][c_] <- level[ids_best[[j]][m]]
    }
  }
  structure(out, exact = exact, path = path_attr)
}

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
