# The pipeline's final choice of the knots: among candidate knot sets, each
# with its knots placed by refinement, the one with the lowest value of the
# criterion that AIC()/BIC() of the fitted model report.
#
# That criterion is the one of the lm that new_quelmo_fit() fits: both
# groups' rows with one residual variance, so that for a knot set with
# residual sums of squares RSS0, RSS1 and design ranks r0, r1 in the groups
# (N rows in all)
#   -2 logLik = N (log(2 pi) + 1 + log((RSS0 + RSS1) / N)),
#   df        = r0 + r1 + 1 + k0 + k1,
# the variance counted once and every knot's location counted as one more
# estimated parameter (logLik.quelmo_fit()). The cut-off scan counts one
# parameter per knot in its own criteria (and in single precision), so the
# row it picks can be one that the fitted model's own criterion rejects;
# the scan's choice is therefore one candidate among several here, not the
# answer.
#
# Candidates, per group: the knot sets of the scan's rows (the knots whose
# score is at or below the row's cut-off, the scan's own rule) and, when the
# scores came from the stepwise rule, the models along its path (steps 0, 1,
# ...). Each is refined (refine_core(); the path's sets are already placed
# by the stepwise search) and fitted by .lm.fit(); candidates are compared
# after the short refinement of the stepwise search, and the chosen sets
# are then refined to convergence: the moves of refine_knots() and joint
# Gauss-Newton steps in turn (settle_fit()). A set is
# admissible when every piece of the fit is supported (knots_supported())
# and the group stays within its knot cap (max_group_knots()); the set
# without knots always is. The criterion is not a sum over the groups (the
# variance is shared), so every pair of one group's and the other group's
# admissible candidates is scored, from the groups' RSS and ranks alone.
# From the best pair, single knots are then removed (the other knots of the
# same covariate refined again, the rest left in place) while that lowers
# the criterion, so that no knot of the result is one whose removal the
# criterion prefers; then the search around the best sets
# (widen_choice()) starts from other places and counts. Ties go to fewer
# knots.
#
# `search = FALSE` (cut-offs given by the user): the scan's rows and the
# set without knots alone, each refined; no stepwise path models, no
# removals, no further starts.
#
# Returns list(knots = list(group0, group1), value, criterion, source,
# dropped, n_candidates, n_starts, by_count), `source` naming where each
# group's set came from ("scan row 3", "stepwise step 2", "no knots", "a
# knot moved", ...), `dropped` the number of knots removed by the backward
# steps, `n_starts` the starts of the search per group and `by_count` the
# lowest value found at each total number of knots (a data frame of knots,
# value and chosen; the chosen count's value is `value`), and `candidates`,
# the groups' refined candidate sets, which a second call on the same data
# under the other variance model takes as `cands` instead of refining them
# again. `w0`, `w1`: the groups' prior weights (NULL: none).
choose_knots <- function(y0, x0, y1, x1, scan, paths, criterion, tol, search = TRUE, w0 = NULL, w1 = NULL,
                         variance = "shared", cands = NULL) {
  N <- length(y0) + length(y1)
  pen <- if (criterion == "bic") log(N) else 2
  covs <- scan$covariates
  groups <- list(group0 = list(y = y0, x = x0, w = w0), group1 = list(y = y1, x = x1, w = w1))
  for (g in names(groups)) groups[[g]]$prep <- group_prep(groups[[g]]$y, groups[[g]]$x, groups[[g]]$w)
  # with prior weights the likelihood's constant, -sum(log w), which no
  # choice changes but which makes the value that of logLik() of the fit
  wconst <- if (is.null(w0)) 0 else -sum(log(c(w0, w1)))
  # (each group's candidates do not depend on the variance model: a caller
  # that chooses under both hands the first choice's `candidates` on)
  given <- !is.null(cands)
  if (!given) cands <- list()
  for (g in if (!given) names(groups)) {
    d <- groups[[g]]
    sets <- list(stats::setNames(rep(list(numeric(0)), length(covs)), covs))
    src <- "no knots"
    cand <- scan$candidates[[g]]
    for (r in seq_along(scan$criteria$cutoff)[-1L]) {
      cut <- scan$criteria$cutoff[r]
      sets[[length(sets) + 1L]] <- stats::setNames(
        Map(function(k, s) sort(k[!is.na(s) & s <= cut]), cand$knots, cand$score), covs)
      src <- c(src, sprintf("scan row %d", r))
    }
    path <- if (search) paths[[g]]
    if (!is.null(path)) {
      for (s in seq_along(path$knots)[-1L]) {
        sets[[length(sets) + 1L]] <- stats::setNames(lapply(path$knots[[s]], sort), covs)
        src <- c(src, sprintf("stepwise step %d", s - 1L))
      }
    }
    # the path's sets were placed by the stepwise search already
    cands[[g]] <- group_candidates(d$y, d$x, sets, src, tol, placed = startsWith(src, "stepwise"),
                                   prep = d$prep)
  }
  crit <- pair_criterion(c(length(y0), length(y1)), pen, wconst, variance, rss_floor(y0, y1, w0, w1))
  c0 <- cands$group0
  c1 <- cands$group1
  i0 <- rep(seq_along(c0$rss), times = length(c1$rss))
  i1 <- rep(seq_along(c1$rss), each = length(c0$rss))
  v <- crit(c0$rss[i0], c1$rss[i1], c0$rank[i0] + c1$rank[i1], c0$k[i0] + c1$k[i1])
  v[!is.finite(v)] <- Inf
  best <- order(v, c0$k[i0] + c1$k[i1])[1L]
  cur <- list(group0 = group_model(c0, i0[best]), group1 = group_model(c1, i1[best]))
  value <- v[best]
  # the lowest value found at each number of knots (both groups), for the
  # criterion panel of plot(fit): the pairs, then the removals below
  seen <- count_record(NULL, c0$k[i0] + c1$k[i1], v)
  source <- c(group0 = c0$source[i0[best]], group1 = c1$source[i1[best]])

  # Backward steps: each single knot of either group removed, the rest of
  # that group refined, the best removal kept while it lowers the criterion.
  # A group's removals depend on its own set alone: those of the group whose
  # set a step did not change are the ones refined at the step before
  # (tried[[g]], in the same order, NULL for an inadmissible one), scored
  # again against the other group's new set.
  dropped <- 0L
  tried <- list(group0 = NULL, group1 = NULL)
  repeat {
    if (!search) break
    trial <- NULL
    for (g in names(groups)) {
      other <- cur[[setdiff(names(groups), g)]]
      kn <- cur[[g]]$knots
      if (is.null(tried[[g]])) {
        ms <- list()
        # the basis of the group's set, from which each removal's basis is
        # its design less one column (basis_drop())
        st <- group_state(groups[[g]]$prep, kn, tol)
        for (j in seq_along(kn)) for (l in seq_along(kn[[j]])) {
          k2 <- kn
          k2[[j]] <- k2[[j]][-l]
          # the other knots of the covariate move; those of the other
          # covariates stay where the chosen set placed them
          only <- lapply(k2, function(k) integer(0))
          only[[j]] <- seq_along(k2[[j]])
          col <- ncol(groups[[g]]$x) + 1L + sum(lengths(kn)[seq_len(j - 1L)]) + l
          ms[length(ms) + 1L] <- list(group_fit(groups[[g]]$y, groups[[g]]$x, k2, tol, quick = TRUE,
                                                only = only, prep = groups[[g]]$prep,
                                                state = if (!is.null(st)) basis_drop(st, col)))
        }
        st <- NULL
        tried[[g]] <- ms
      }
      for (m in tried[[g]]) {
        if (is.null(m)) next
        val <- crit_of(crit, g, m$rss, other$rss, m$rank + other$rank, m$k + other$k)
        seen <- count_record(seen, m$k + other$k, val)
        if (is.finite(val) && val < value && (is.null(trial) || val < trial$value))
          trial <- list(group = g, model = m, value = val)
      }
    }
    if (is.null(trial)) break
    cur[[trial$group]] <- trial$model
    tried[trial$group] <- list(NULL)
    value <- trial$value
    dropped <- dropped + 1L
  }
  n_starts <- c(group0 = 0L, group1 = 0L)
  if (search) {
    # the search around the best sets (widen_choice() below)
    # a covariate's room: its candidates strictly inside its range in the
    # group (one outside changes no fit, and the scan never chooses it)
    room <- lapply(c(group0 = 1L, group1 = 2L), function(g) {
      x <- groups[[g]]$x
      vapply(seq_len(ncol(x)), function(j) {
        k <- scan$candidates[[g]]$knots[[j]]
        sum(k > min(x[, j]) & k < max(x[, j]))
      }, 0L)
    })
    w <- widen_choice(groups, cands, cur, source, value, crit, pen, tol, seen, room)
    cur <- w$cur
    source <- w$source
    seen <- w$seen
    n_starts <- w$n_starts
  }
  # The candidates were compared at places found with a short refinement;
  # the chosen sets are now refined to convergence (settle_fit()), which can
  # only lower the residual sums of squares (a move or a step is kept only
  # when it does) and so the criterion.
  # From basis_min_rows rows on (where the search around the best sets does
  # not run either), the refinement of refine_knots() alone, whose moves
  # there go through the updated basis: the joint steps, each a
  # least-squares fit of all rows, would cost more than the fit.
  for (g in names(groups)) {
    if (cur[[g]]$k == 0L) next
    if (length(groups[[g]]$y) < basis_min_rows) {
      cur[[g]] <- settle_fit(groups[[g]], cur[[g]], tol)
    } else if (!isTRUE(cur[[g]]$converged)) {
      m <- group_fit(groups[[g]]$y, groups[[g]]$x, cur[[g]]$knots, tol, prep = groups[[g]]$prep)
      if (!is.null(m) && m$rss <= cur[[g]]$rss) cur[[g]] <- m
    }
  }
  value <- crit(cur$group0$rss, cur$group1$rss, cur$group0$rank + cur$group1$rank, cur$group0$k + cur$group1$k)
  total <- cur$group0$k + cur$group1$k
  seen <- count_record(seen, total, value)
  # (the chosen set's value is its final one, which the refinement to
  # convergence lowered below the short refinement's)
  seen$value[seen$knots == total] <- value
  seen$chosen <- seen$knots == total
  list(knots = list(group0 = cur$group0$knots, group1 = cur$group1$knots), value = value,
       criterion = criterion, source = source, dropped = dropped,
       n_candidates = c(group0 = length(c0$rss), group1 = length(c1$rss)), n_starts = n_starts,
       by_count = seen, candidates = cands)
}

# The search around the best sets. The scan's rows and the stepwise path
# give a few knot sets per group, and the best pair of them can still lie
# above the criterion's lowest value: a count that no row holds (the
# stepwise path stopped before it), or the right count in a worse local
# optimum of the places (coordinate descent moves one knot at a time and
# stays in the basin it starts in). A breakpoint method meets the same
# problem with several starts per count; here, per group, the search starts
# from
#   - each covariate with as many knots as the best set has there, or one
#     or two more (at most 3), at its quantiles (where segmented starts its
#     breakpoints), the other covariates' knots where the best set has them.
#     Fewer knots are the removals' business: on the real-data benchmark,
#     its training folds and the recovery cells (233 data sets), none of
#     the 159 starts with fewer knots than the best set lowered the best
#     value, nor any of the 246 with three knots more (leaving them out
#     changed one result, by 0.17);
#   - the best sets' neighbours: one knot added (on each piece of each
#     covariate, at the best place for one hinge with the other knots held),
#     one knot removed, and one knot moved (removed, and the best hinge of a
#     covariate added in its place, on another covariate or on another piece
#     of its own),
# each then refined. The neighbours start where a neighbouring count already
# placed its knots, so that their refinements are short.
#
# What is compared is the criterion of the pair: for a group's set, its
# value with the best of the other group's sets, the variance being shared.
# A start is not pursued once it cannot come within `reach` of the best
# value found (pen, the price of one parameter): neither at its screen (the
# residual sum of squares of the added hinge with the other knots held, or
# of the design less the removed knot's column, read from one least-squares
# fit) nor after the short refinement; a start that does is refined to
# convergence by Gauss-Newton steps (converge_fit()). The sets searched
# around are those within reach, the best first; each group's set is
# searched around once, at most max_rounds sets per group, in the groups of
# fewer than basis_min_rows rows. A covariate carries at most as many knots
# as it has candidates in the group (`room`, their numbers per group), as
# the scan's rows do: one without candidates gets none. Every set refined
# is recorded in the criterion's value by count (count_record()); ties go
# to fewer knots.
widen_choice <- function(groups, cands, cur, source, value, crit, pen, tol, seen, room) {
  gn <- names(groups)
  reach <- pen
  max_rounds <- 4L
  # (from basis_min_rows rows on a group is not searched around: each
  # refinement there is a pass over many rows, and the search cost five
  # times the whole fit at 1e4 rows and three covariates per group)
  active <- vapply(groups, function(d) length(d$y) < basis_min_rows, NA)
  if (!any(active)) return(list(cur = cur, source = source, value = value, seen = seen,
                                n_starts = c(group0 = 0L, group1 = 0L)))
  pool <- list()
  for (g in gn) {
    ms <- cands[[g]]$models
    for (i in seq_along(ms)) ms[[i]]$src <- cands[[g]]$source[i]
    mk <- vapply(ms, function(m) knot_key(m$knots), "")
    pool[[g]] <- list(models = ms, keys = mk, mkeys = mk, done = rep(FALSE, length(ms)),
                      rss = vapply(ms, `[[`, 0, "rss"), rank = vapply(ms, `[[`, 0L, "rank"),
                      k = vapply(ms, `[[`, 0L, "k"))
    cur[[g]]$src <- source[[g]]
    pool[[g]] <- pool_add(pool[[g]], cur[[g]])
  }
  n_starts <- c(group0 = 0L, group1 = 0L)
  rounds <- c(group0 = 0L, group1 = 0L)
  searched <- list(group0 = character(0), group1 = character(0))
  # the pair values of a group's set against every set of the other group
  pair_values <- function(m, g) {
    o <- pool[[setdiff(gn, g)]]
    v <- crit_of(crit, g, m$rss, o$rss, m$rank + o$rank, m$k + o$k)
    v[!is.finite(v)] <- Inf
    list(v = v, k = m$k + o$k)
  }
  # the lowest pair value of each of the sets (rss, rank, k) of group g
  best_pair <- function(rss, rank, k, g) {
    o <- pool[[setdiff(gn, g)]]
    no <- length(o$rss)
    v <- crit_of(crit, g, rep(rss, each = no), rep(o$rss, length(rss)), rep(rank, each = no) + o$rank,
                 rep(k, each = no) + o$k)
    v[!is.finite(v)] <- Inf
    apply(matrix(v, no), 2L, min)
  }
  # a set refined: recorded, kept when within reach, and taken when it
  # lowers the best value (or ties it with fewer knots)
  consider <- function(g, m) {
    pv <- pair_values(m, g)
    seen <<- count_record(seen, pv$k, pv$v)
    b <- order(pv$v, pv$k)[1L]
    total <- cur$group0$k + cur$group1$k
    if (pv$v[b] < value || (pv$v[b] == value && pv$k[b] < total)) {
      og <- setdiff(gn, g)
      cur[[g]] <<- m
      cur[[og]] <<- pool[[og]]$models[[b]]
      value <<- pv$v[b]
    }
    min(pv$v)
  }
  # a start: the short refinement, and while within reach, the refinement
  # to convergence (converge_fit()); a start at the quantiles of one
  # covariate moved that covariate's knots alone at first, and now all of
  # them move
  try_start <- function(g, knots, src, only = NULL) {
    key <- knot_key(knots)
    if (key %in% pool[[g]]$keys) return(invisible(NULL))
    d <- groups[[g]]
    n_starts[[g]] <<- n_starts[[g]] + 1L
    m <- group_fit(d$y, d$x, knots, tol, quick = TRUE, only = only, prep = d$prep)
    pool[[g]]$keys <<- c(pool[[g]]$keys, key)
    if (is.null(m)) return(invisible(NULL))
    m$src <- src
    if (consider(g, m) > value + reach) return(invisible(NULL))
    if (!is.null(only)) {
      mq <- group_fit(d$y, d$x, m$knots, tol, quick = TRUE, prep = d$prep)
      if (!is.null(mq) && mq$rss <= m$rss) m <- mq
    }
    m <- converge_fit(d, m, tol)
    m$src <- src
    consider(g, m)
    pool[[g]] <<- pool_add(pool[[g]], m)
    invisible(NULL)
  }
  # the starts at the quantiles, around each group's best set
  for (g in gn[active]) {
    d <- groups[[g]]
    base <- cur[[g]]$knots
    cap <- max_group_knots(length(d$y), ncol(d$x))
    for (j in seq_along(base)) {
      b <- length(base[[j]])
      for (m in seq_len(min(3L, b + 2L, room[[g]][j]))) {
        if (m < b || sum(lengths(base)) - b + m > cap) next
        kn <- base
        kn[[j]] <- unique(stats::quantile(d$x[, j], seq_len(m) / (m + 1), names = FALSE))
        only <- lapply(kn, function(k) integer(0))
        only[[j]] <- seq_along(kn[[j]])
        try_start(g, kn, "a start at the quantiles", only = only)
      }
    }
  }
  repeat {
    # the set to search around: the one with the lowest pair value within
    # reach that has not been searched around
    pick <- NULL
    for (g in gn[active]) {
      if (rounds[[g]] >= max_rounds) next
      open <- which(!pool[[g]]$done)
      if (!length(open)) next
      v <- best_pair(pool[[g]]$rss[open], pool[[g]]$rank[open], pool[[g]]$k[open], g)
      i <- which.min(v)
      if (v[i] <= value + reach && (is.null(pick) || v[i] < pick$v)) pick <- list(g = g, i = open[i], v = v[i])
    }
    if (is.null(pick)) break
    g <- pick$g
    d <- groups[[g]]
    pool[[g]]$done[pick$i] <- TRUE
    m <- pool[[g]]$models[[pick$i]]
    if (!isTRUE(m$converged)) {
      m <- converge_fit(d, m, tol)
      pool[[g]] <- pool_set(pool[[g]], pick$i, m)
      consider(g, m)
    }
    # a set that converged to one searched around already (its knots the
    # same to 6 digits: a scan row and the best set it became, say) is not
    # searched around again, nor does it count as a round
    near <- knot_key(m$knots, 6L)
    if (near %in% searched[[g]]) next
    searched[[g]] <- c(searched[[g]], near)
    rounds[[g]] <- rounds[[g]] + 1L
    starts <- neighbour_starts(d$prep, m$knots, tol, max_group_knots(length(d$y), ncol(d$x)), room[[g]])
    if (!length(starts)) next
    sv <- best_pair(vapply(starts, `[[`, 0, "rss"), vapply(starts, `[[`, 0L, "rank"),
                    vapply(starts, `[[`, 0L, "k"), g)
    sv[is.na(vapply(starts, `[[`, 0, "rss"))] <- NA
    # the screened starts within reach of the best value, the best first,
    # then the unscreened
    for (i in order(sv, na.last = TRUE)) {
      if (!is.na(sv[i]) && sv[i] > value + reach) next
      try_start(g, starts[[i]]$knots, starts[[i]]$src)
    }
  }
  for (g in gn) source[[g]] <- cur[[g]]$src
  cur <- lapply(cur, function(m) {
    m$src <- NULL
    m
  })
  list(cur = cur, source = source, value = value, seen = seen, n_starts = n_starts)
}

# A knot set written as one string, to tell repeats apart: its counts and
# its knots to `digits` significant digits (9: the refinements of two
# starts that converge to the same places, to rounding, are one set).
knot_key <- function(knots, digits = 9L)
  paste(c(lengths(knots), signif(unlist(sort_knots(knots), use.names = FALSE), digits)), collapse = ",")

# One group's refined sets in the search (models, with their keys, rss,
# rank and k side by side for the pair values, and whether each was
# searched around) and the keys of every start tried (keys): m added, or
# in place of the same set when it is better or converged.
pool_add <- function(pool, m) {
  key <- knot_key(m$knots)
  at <- match(key, pool$mkeys)
  if (!is.na(at)) {
    if (m$rss < pool$models[[at]]$rss || isTRUE(m$converged)) pool <- pool_set(pool, at, m)
    return(pool)
  }
  i <- length(pool$models) + 1L
  pool$keys <- union(pool$keys, key)
  pool$mkeys <- c(pool$mkeys, key)
  pool$done <- c(pool$done, FALSE)
  pool_set(pool, i, m)
}

pool_set <- function(pool, i, m) {
  pool$models[[i]] <- m
  pool$rss[i] <- m$rss
  pool$rank[i] <- m$rank
  pool$k[i] <- m$k
  pool
}

# The neighbours of one group's knot set (in the units of x) for
# widen_choice(), each with its screen: list(knots, rss, rank, k, src). One
# knot added: on each piece of each covariate, the best place of one hinge
# with the other knots held (hinge_screen() at the covariate's distinct
# values, at most 400 of them, those that leave every piece supported). One
# knot removed: the design less its column. One knot moved: removed, and on
# each covariate the best added hinge against the design less its column,
# outside the removed knot's own piece (a place there is a move of that
# knot with the others held, which its refinement has weighed already).
# Within the cap, and each covariate within its `room` (its number of
# candidates); in the search frame, the residual sums of squares back in
# the response's units.
neighbour_starts <- function(prep, knots, tol, cap, room) {
  xf <- prep$xf
  yf <- prep$yf
  n <- length(yf)
  pos <- seq_len(ncol(xf))
  kf <- knot_list_frame(sort_knots(knots), prep$fx, pos)
  k <- sum(lengths(kf))
  min_obs <- default_min_obs(n)
  sc <- ss_scale(prep$fy, prep$fw)
  design <- cbind(1, xf, do.call(cbind, lapply(pos, function(j) hinge_matrix(xf[, j], kf[[j]]))))
  # with weights the rows are scaled by their root weights, and an added
  # knot's screen is left unknown (NA: the start is tried); a removal's is
  # exact
  rw <- prep$fw$rw
  if (!is.null(rw)) {
    design <- design * rw
    yf <- yf * rw
  }
  cov_of <- rep(pos, lengths(kf))
  idx_of <- sequence(lengths(kf))
  out <- list()
  start <- function(kn, rss, rank, src) {
    kn <- stats::setNames(sort_knots(knot_list_frame(kn, prep$fx, pos, back = TRUE)), names(knots))
    out[[length(out) + 1L]] <<- list(knots = kn, rss = rss * sc, rank = rank, k = sum(lengths(kn)), src = src)
  }
  # the best added hinge of covariate j on each piece of its knots t (in
  # the frame), against the design dm and its fit f, but on piece `skip`
  inserts <- function(j, t, dm, f, skip = -1L) {
    u <- prep$distinct[[j]]
    pts <- if (length(u) > 400L) u[unique(round(seq(1, length(u), length.out = 400L)))] else u
    ok <- knots_supported(prep$sorted[[j]], u, t, min_obs, add = pts)
    piece <- findInterval(pts, t)
    ok <- ok & piece != skip
    if (!any(ok)) return(NULL)
    pts <- pts[ok]
    piece <- piece[ok]
    if (!is.null(rw)) {
      # unscreened: one start per piece, at the middle of its admissible values
      mid <- vapply(split(seq_along(pts), piece), function(i) i[(length(i) + 1L) %/% 2L], 1L)
      return(list(t = pts[mid], rss = rep(NA_real_, length(mid)), rank = f$qr$rank + 1L))
    }
    r <- hinge_screen(xf[, j], pts, f, dm, prep$sorted[[j]][(n + 1L) %/% 2L])
    best <- vapply(split(seq_along(pts), piece), function(i) i[which.min(r[i])], 1L)
    list(t = pts[best], rss = r[best], rank = f$qr$rank + 1L)
  }
  f <- qr_resid(design, yf, tol)
  if (k + 1L <= cap) {
    for (j in which(lengths(kf) < room)) {
      a <- inserts(j, kf[[j]], design, f)
      for (i in seq_along(a$t)) {
        kn <- kf
        kn[[j]] <- append(kn[[j]], a$t[i], findInterval(a$t[i], kn[[j]]))
        start(kn, a$rss[i], a$rank, "a knot added")
      }
    }
  }
  for (c in seq_len(k)) {
    dm <- design[, -(1L + length(pos) + c), drop = FALSE]
    fm <- qr_resid(dm, yf, tol)
    j0 <- cov_of[c]
    less <- kf
    less[[j0]] <- less[[j0]][-idx_of[c]]
    start(less, sum(fm$resid^2), fm$qr$rank, "a knot removed")
    for (j in which(lengths(less) < room)) {
      a <- inserts(j, less[[j]], dm, fm, skip = if (j == j0) idx_of[c] - 1L else -1L)
      if (is.null(a)) next
      b <- if (anyNA(a$rss)) 1L else which.min(a$rss)
      kn <- less
      kn[[j]] <- append(kn[[j]], a$t[b], findInterval(a$t[b], kn[[j]]))
      start(kn, a$rss[b], a$rank, "a knot moved")
    }
  }
  out
}

# The residual sum of squares of the fit f of y on the design dm (qr_resid())
# after adding the hinge pmax(v - t, 0) at each t of pts: with e the
# residuals and r the hinge's residual on the design, e'e - (h'e)^2 / r'r
# (r'e = h'e, e being orthogonal to the design), or e'e for a hinge that the
# design spans to rounding. For small data all the hinges' residuals come
# from one qr.resid() (n x length(pts) values); for larger ones, the binned
# sums of binned_hinge_rss() (c0 its centre), whose cost does not grow with
# the product.
hinge_screen <- function(v, pts, f, dm, c0) {
  e <- f$resid
  ee <- sum(e^2)
  if (as.double(length(v)) * length(pts) > 1e4) return(binned_hinge_rss(v, c0, pts, e, ee, dm, f$qr))
  h <- v - rep(pts, each = length(v))
  h[h < 0] <- 0
  dim(h) <- c(length(v), length(pts))
  r <- qr.resid(f$qr, h)
  rr <- colSums(r * r)
  he <- drop(crossprod(h, e))
  out <- ee - he^2 / rr
  out[!(rr > 1e-12 * pmax(colSums(h * h), 1e-300))] <- ee
  out
}

# Each covariate's knots in increasing order (sort() only where they are
# not: the search's sets are nearly always sorted already).
sort_knots <- function(knots) lapply(knots, function(v) if (is.unsorted(v)) sort(v) else v)

# The criterion of a pair of group models, as a function of the groups'
# residual sums of squares (rss0, rss1, in the order of the groups), their
# ranks (summed) and their knots (summed), for groups of n = c(n0, n1) rows:
# the fitted model's -2 logLik plus pen per parameter, the variance(s) and
# every knot location counted. "shared": one variance for both groups,
#   N (log(2 pi) + 1 + log((rss0 + rss1) / N)), df = rank + 1 + k;
# "group": a variance per group, each at its maximum likelihood,
#   N (log(2 pi) + 1) + n0 log(rss0 / n0) + n1 log(rss1 / n1), df = rank + 2 + k.
# wconst is the constant -sum(log w) of prior weights (0 without).
#
# Under "group" a group whose residual sum of squares is at or below its
# `floor` (rss_floor(): the rounding error of an exact fit) has no variance
# to estimate: its log-likelihood would grow without bound as the fit gets
# exact, so that a constant response, or one a set of knots interpolates,
# would win every comparison. Such a pair is not admissible (Inf).
pair_criterion <- function(n, pen, wconst, variance, floor = c(0, 0)) {
  N <- sum(n)
  if (identical(variance, "group"))
    return(function(rss0, rss1, rank, k) {
      v <- N * (log(2 * pi) + 1) + n[1L] * log(rss0 / n[1L]) + n[2L] * log(rss1 / n[2L]) + wconst +
        pen * (rank + 2 + k)
      v[!(rss0 > floor[1L] & rss1 > floor[2L])] <- Inf
      v
    })
  function(rss0, rss1, rank, k) N * (log(2 * pi) + 1 + log((rss0 + rss1) / N)) + wconst + pen * (rank + 1 + k)
}

# Each group's residual sum of squares below which its fit is exact to
# rounding: n_g (1e-8 max|y_g|)^2, times the largest prior weight where
# the rows are weighted (0 for a response of zeros, whose RSS is then 0).
rss_floor <- function(y0, y1, w0 = NULL, w1 = NULL) {
  f <- function(y, w) if (!length(y)) 0 else length(y) * (1e-8 * max(abs(y)))^2 * (if (is.null(w)) 1 else max(w))
  c(f(y0, w0), f(y1, w1))
}

# The criterion crit (pair_criterion()) of group g's residual sum of
# squares rss_g with the other group's rss_o.
crit_of <- function(crit, g, rss_g, rss_o, rank, k) {
  if (identical(g, "group0")) crit(rss_g, rss_o, rank, k) else crit(rss_o, rss_g, rank, k)
}

# The lowest criterion value at each total number of knots: `rec` (NULL or
# a data frame of knots and value) updated by the values v of knot sets
# with k knots in all; infinite values (inadmissible pairs) are left out.
count_record <- function(rec, k, v) {
  ok <- is.finite(v)
  kk <- c(rec$knots, k[ok])
  vv <- c(rec$value, v[ok])
  # (called for every set refined: the lowest value of each count by one
  # order(), and the data frame made without data.frame()'s checks)
  o <- order(kk, vv)
  first <- o[!duplicated(kk[o])]
  structure(list(knots = as.integer(kk[first]), value = as.numeric(vv[first])), class = "data.frame",
            row.names = .set_row_names(length(first)))
}

# One group's candidate knot sets, without repeats, each refined and fitted;
# the ones that are not admissible are left out.
group_candidates <- function(y, x, sets, src, tol, placed = rep(FALSE, length(sets)),
                             prep = group_prep(y, x)) {
  keys <- vapply(sets, function(s) paste(vapply(s, function(v) paste(format(v, digits = 17), collapse = ","), ""),
                                         collapse = ";"), "")
  keep <- !duplicated(keys)
  sets <- sets[keep]
  src <- src[keep]
  placed <- placed[keep]
  cap <- max_group_knots(length(y), ncol(x))
  models <- list()
  out_src <- character(0)
  # the grid knots of the last refined set and where its refinement placed
  # them (warm_start()), with the basis of its final design when the
  # refinement held one (extend_state())
  last <- NULL
  for (i in seq_along(sets)) {
    if (sum(lengths(sets[[i]])) > cap) next
    start <- if (!placed[i]) warm_start(sets[[i]], last) else sets[[i]]
    ext <- if (!placed[i]) extend_state(start, last, prep)
    # (the last row's basis is let go once extended: one basis held at a time)
    if (!is.null(ext)) last$state <- NULL
    m <- group_fit(y, x, start, tol, quick = TRUE, refine = !placed[i], prep = prep,
                   state = ext$state, frame_knots = ext$knots,
                   keep_state = !placed[i])
    ext <- NULL
    if (!placed[i] && !is.null(m) && m$k > 0L) {
      last <- list(grid = sets[[i]], knots = m$knots, state = m$state, frame_knots = m$frame_knots)
    }
    if (is.null(m)) next
    m$state <- m$frame_knots <- NULL
    models[[length(models) + 1L]] <- m
    out_src <- c(out_src, src[i])
  }
  list(models = models, source = out_src,
       rss = vapply(models, `[[`, 0, "rss"), rank = vapply(models, `[[`, 0L, "rank"),
       k = vapply(models, `[[`, 0L, "k"))
}

group_model <- function(cands, i) cands$models[[i]]

# The basis of a scan row's starting design from the basis that the last
# refined row's refinement ended with: where every covariate's knots of the
# last row start at that row's places (warm_start()), the row's design is
# the last row's final design with the hinges of its new knots added, each
# one Gram-Schmidt step against the basis (basis_extend()), in O(n r),
# where a QR of the design and its basis took O(n r^2) each. The knots in
# the search frame come back with it: the last row's own for the knots it
# placed (so that the design's columns are those of the basis), the grid's
# for the new ones. NULL when the last row held no basis, when a
# covariate's knots start at their grid places, or when the basis cannot
# take a new hinge (the refinement then forms its basis by QR).
extend_state <- function(start, last, prep) {
  if (is.null(last) || is.null(last$state) || is.null(last$frame_knots)) return(NULL)
  set_at <- attr(start, "from_last")
  if (is.null(set_at) || !all(set_at)) return(NULL)
  fx <- prep$fx
  pos <- seq_along(start)
  kf <- lapply(pos, function(j) {
    g <- start[[j]]
    if (!length(g)) return(numeric(0))
    new <- attr(start, "new")[[j]]
    out <- numeric(length(g))
    out[!new] <- last$frame_knots[[j]]
    if (any(new)) out[new] <- knot_list_frame(list(g[new]), fx, j)[[1L]]
    out
  })
  if (any(vapply(kf, is.unsorted, NA, strictly = TRUE))) return(NULL)
  st <- last$state
  nbase <- 1L + length(pos)
  first <- nbase + c(0L, cumsum(lengths(kf)))[pos]
  for (j in pos) {
    for (l in which(attr(start, "new")[[j]])) {
      st <- basis_extend(st, pmax(prep$xf[, j] - kf[[j]][l], 0), first[j] + l, prep$yf)
      if (is.null(st)) return(NULL)
    }
  }
  list(state = st, knots = kf)
}

# Where the refinement of a scan row's knot set starts: the scan's rows are
# nested (a higher cut-off adds knots), so most of a row's grid knots were
# in the row refined before it, whose refinement placed them already. Each
# covariate's knots start there (the l-th sorted grid knot of the last set
# at the l-th refined knot, the order of the knots being kept by the
# moves), the knots new to the row at their grid places; a covariate whose
# knots would then be out of order starts at its grid knots. `last` is
# list(grid =, knots =) of the last refined set, or NULL.
# Attributes "from_last" (per covariate: whether its knots are the last
# set's as that refinement left them, with the new ones added) and "new"
# (per covariate, which knots are new to the row) tell extend_state()
# whether the row's design is the last one's with columns added.
warm_start <- function(set, last) {
  from_last <- rep(is.null(last), length(set))
  new_at <- lapply(set, function(g) rep(TRUE, length(g)))
  if (!is.null(last)) {
    for (j in seq_along(set)) {
      g <- set[[j]]
      at <- match(g, last$grid[[j]])
      # (the rows are nested; a knot of the last set missing here would
      # have changed its neighbours' places too)
      nested <- all(last$grid[[j]] %in% g)
      if (!length(g) || all(is.na(at))) {
        from_last[j] <- nested && !length(last$grid[[j]])
        next
      }
      s <- g
      s[!is.na(at)] <- last$knots[[j]][at[!is.na(at)]]
      if (!is.unsorted(s, strictly = TRUE)) {
        set[[j]] <- s
        new_at[[j]] <- is.na(at)
        if (nested) from_last[j] <- TRUE
      }
    }
  }
  attr(set, "from_last") <- from_last
  attr(set, "new") <- new_at
  set
}

# One group's knot set refined (from the given places) and fitted: its
# knots, residual sum of squares, design rank and knot count, or NULL when
# the refined set leaves a piece unsupported or exceeds the group's cap.
# `quick`: the short refinement of the stepwise search (3 sweeps, to 1e-3
# of the range), for comparing candidates; `only` as for refine_core() (the
# knots that may move; NULL: all); `refine = FALSE` fits the knots
# where they are. The refinement and the fit run in the search frame of
# frame.R, as the stepwise search and refine_knots() do, so that the
# choice is the same in any units; the knots go back to the units of x and
# the residual sum of squares to those of y.
# `prep` is group_prep() of the same y and x, made once by a caller that
# fits many knot sets of one group.
# `state`, when given, is the basis of the design of these knots
# (basis_state() in refine_core()'s layout, without the design, which is
# formed here), from which the refinement starts instead of a QR of its own.
# `frame_knots`, given with a state that holds its design (extend_state()),
# are the knots in the search frame that the design's columns were formed
# at. `keep_state`: the result also holds the basis that the refinement
# ended with (`state`, with its design) and the knots in the search frame
# (`frame_knots`), for the next scan row's extend_state().
# `weights`: the group's row weights (NULL: none), read from `prep` when
# that is given. The knots then minimise, and `rss` is, the weighted
# residual sum of squares; the support rule still counts rows. A weighted
# fit neither takes nor hands back a basis: the ones group_state() and
# extend_state() form are of the unweighted rows.
group_fit <- function(y, x, knots, tol, quick = FALSE, refine = TRUE, only = NULL,
                      prep = group_prep(y, x, weights), state = NULL, frame_knots = NULL,
                      keep_state = FALSE, weights = NULL) {
  n <- length(y)
  k <- sum(lengths(knots))
  if (k > max_group_knots(n, ncol(x))) return(NULL)
  fx <- prep$fx
  fy <- prep$fy
  xf <- prep$xf
  yf <- prep$yf
  pos <- seq_len(ncol(x))
  base <- cbind(1, xf)
  rw <- prep$fw$rw
  if (!is.null(rw)) state <- NULL
  if (k == 0L) {
    f <- if (is.null(rw)) qr_resid(base, yf, tol) else qr_resid(rw * base, rw * yf, tol)
    return(list(knots = knots, rss = sum(f$resid^2) * ss_scale(fy, prep$fw), rank = f$qr$rank, k = 0L))
  }
  min_obs <- default_min_obs(n)
  kf <- if (!is.null(frame_knots)) frame_knots else knot_list_frame(sort_knots(knots), fx, pos)
  if (!is.null(state)) {
    # the design of the basis, and the basis handed on to refine_core()
    # without a reference kept here, so that the first kept move's update
    # of Q lets the old one go
    if (is.null(state$design)) {
      state$design <- cbind(base, do.call(cbind, lapply(seq_along(kf), function(j) hinge_matrix(xf[, j], kf[[j]]))))
    }
    held <- new.env()
    held$st <- state
    state <- NULL
  }
  res <- if (refine) {
    refine_core(yf, base, xf, kf, tol, sweeps = if (quick) 3L else 5L, min_obs = min_obs,
                settle = if (quick) 1e-3 else 1e-6, start = FALSE, only = only, ord = prep$ord, qr_end = FALSE,
                prep = prep, state = if (exists("held", inherits = FALSE)) hand_over(held),
                sums = prep$sums, rw = rw)
  } else {
    design <- cbind(base, do.call(cbind, lapply(seq_along(kf), function(j) hinge_matrix(xf[, j], kf[[j]]))))
    list(knots = kf, fit = if (is.null(rw)) qr_resid(design, yf, tol) else qr_resid(rw * design, rw * yf, tol))
  }
  nudged <- FALSE
  for (j in seq_along(knots)) {
    if (!length(res$knots[[j]])) next
    if (knots_supported(prep$sorted[[j]], prep$distinct[[j]], res$knots[[j]], min_obs)) next
    t <- if (refine) nudge_knots(prep$sorted[[j]], prep$distinct[[j]], res$knots[[j]], min_obs)
    if (is.null(t)) return(NULL)
    res$knots[[j]] <- t
    nudged <- TRUE
  }
  if (nudged) {
    # (the knots moved off the data values that their pieces needed: the
    # fit at their new places, and no basis to hand on)
    design <- cbind(base, do.call(cbind, lapply(seq_along(res$knots), function(j) hinge_matrix(xf[, j], res$knots[[j]]))))
    res$fit <- if (is.null(rw)) qr_resid(design, yf, tol) else qr_resid(rw * design, rw * yf, tol)
    res$state <- NULL
  }
  out <- sort_knots(knot_list_frame(res$knots, fx, pos, back = TRUE))
  list(knots = stats::setNames(out, names(knots)), rss = sum(res$fit$resid^2) * ss_scale(fy, prep$fw),
       rank = res$fit$qr$rank, k = k, state = if (keep_state && is.null(rw)) res$state,
       frame_knots = if (keep_state && is.null(rw) && !is.null(res$state)) res$knots)
}

# What an environment holds under `st`, taken out of it.
hand_over <- function(held) {
  st <- held$st
  held$st <- NULL
  st
}

# The basis of one group's knot set (in the units of x) for refine_core()'s
# `state`: basis_state() of the QR of its design in refine_core()'s layout
# (without the design, which group_fit() forms again for each removal), or
# NULL below basis_min_rows rows (where the moves take a QR per move) or for
# a rank-deficient design.
group_state <- function(prep, knots, tol) {
  n <- length(prep$yf)
  # (a weighted fit forms its basis in the refinement itself)
  if (n < basis_min_rows || sum(lengths(knots)) == 0L || !is.null(prep$fw)) return(NULL)
  kf <- knot_list_frame(sort_knots(knots), prep$fx, seq_along(knots))
  design <- cbind(1, prep$xf, do.call(cbind, lapply(seq_along(kf), function(j) hinge_matrix(prep$xf[, j], kf[[j]]))))
  st <- basis_state(design, prep$yf, qr_resid(design, prep$yf, tol))
  # the bin sums of the covariates whose other knots a removal refines
  # (two knots or more), from which every removal's are read (basis_drop())
  many <- which(lengths(knots) >= 2L)
  if (!is.null(st) && length(many)) st <- basis_bins(st, prep$xf, many, prep$ord, bin_count(n), prep$layout)
  st
}

# One group's data in the search frame, each covariate's order, its sorted
# values, its distinct values and the bins of the knot moves (bin_layout(),
# from basis_min_rows rows on, where the moves use them) or, below, the
# running sums of the moves by QR (move_sums()): what every
# group_fit() of the group reads, so that they are formed (and the
# covariates sorted and binned) once. With `weights` (checked: one
# positive finite number per row), their frame (weight_frame(): fw), and
# the bins and sums of the weighted rows.
group_prep <- function(y, x, weights = NULL) {
  fx <- search_frame(x)
  fy <- search_frame(y)
  xf <- to_frame(x, fx)
  ord <- lapply(seq_len(ncol(x)), function(j) order(xf[, j]))
  sorted <- lapply(seq_len(ncol(x)), function(j) xf[ord[[j]], j])
  out <- list(fx = fx, fy = fy, xf = xf, yf = to_frame(y, fy), ord = ord, sorted = sorted,
       # without ties the distinct values are the sorted ones, not a copy
       distinct = lapply(sorted, function(sv) if (all(keep <- c(TRUE, diff(sv) > 0))) sv else sv[keep]))
  fw <- weight_frame(weights)
  out$fw <- fw
  out$layout <- if (is.null(fw) || nrow(xf) < basis_min_rows) group_layout(out) else
    lapply(seq_len(ncol(x)), function(j) bin_layout(xf[, j], sorted[[j]], bin_count(nrow(xf)), ord[[j]], fw$rw))
  # below basis_min_rows, the running sums of each covariate alone of the
  # moves by QR (move_sums())
  if (nrow(xf) < basis_min_rows)
    out$sums <- lapply(seq_len(ncol(x)), function(j) move_sums(sorted[[j]], ord[[j]], out$distinct[[j]], fw$rw))
  out
}

# The bins of every covariate for group_prep(), or NULL below
# basis_min_rows rows (the moves there take a QR per move, without bins).
group_layout <- function(prep) {
  n <- nrow(prep$xf)
  if (n < basis_min_rows) return(NULL)
  lapply(seq_len(ncol(prep$xf)), function(j) bin_layout(prep$xf[, j], prep$sorted[[j]], bin_count(n), prep$ord[[j]]))
}

# The refinement to convergence of one group's knot set m (group_fit()'s
# list) for the final choice: the Gauss-Newton iterations of polish_fit()
# from where the short refinement left it. Coordinate descent moves one
# knot at a time to the best place of its whole interval, which finds the
# basin; inside it, where the knots' best places depend on one another, its
# sweeps converge slowly (a knot of k2k3 at n = 30 still moved by 0.7 of
# the range's 10 after five sweeps), while the joint steps of Gauss-Newton
# converge in a few least-squares fits. Marked `converged`.
converge_fit <- function(d, m, tol) {
  if (is.null(m)) return(m)
  m <- polish_fit(d$prep, m, tol)
  m$converged <- TRUE
  m
}

# The chosen set's last refinement: the joint steps, then the short
# refinement's moves of one knot over its whole interval, in turn until the
# moves no longer lower the residual sum of squares (each kept only when it
# does). At most `rounds` turns.
settle_fit <- function(d, m, tol, rounds = 5L) {
  if (m$k == 0L) return(m)
  m <- polish_fit(d$prep, m, tol)
  for (i in seq_len(rounds)) {
    mq <- group_fit(d$y, d$x, m$knots, tol, quick = TRUE, prep = d$prep)
    if (is.null(mq) || !(mq$rss < m$rss * (1 - 1e-10))) break
    m <- polish_fit(d$prep, mq, tol)
  }
  m
}

# Gauss-Newton steps on all knots of one group's set m (group_fit()'s list)
# jointly, in the search frame. With the hinge coefficients b_l held, the
# fit's derivative in the knot t_l is -b_l 1(x > t_l); the least-squares
# fit of y on the design and the columns v_l = -1(x > t_l) gives, besides
# the linear coefficients and b_l, the coefficients g_l = b_l d_l, and the
# step d_l = g_l / b_l (the linearisation that breakpoint methods iterate).
# A step is halved until the knots stay admissible (knots_supported(), in
# order) and the residual sum of squares drops, at most 8 times; the
# iterations stop when no step is taken, when the knots move by less than
# 1e-12 of the frame (whose columns lie in [-1, 1]), or after max_iter. The
# residual sum of squares is piecewise smooth in the knots, with kinks
# where a knot crosses a data value, so that steps across a kink are taken
# only when they lower it. With row weights (prep$fw) every row is scaled
# by its root weight, as in group_fit(). Returns m, with the new knots, rss
# and rank when a step was taken.
polish_fit <- function(prep, m, tol, max_iter = 30L) {
  if (is.null(m) || m$k == 0L) return(m)
  xf <- prep$xf
  n <- nrow(xf)
  rw <- prep$fw$rw
  pos <- seq_len(ncol(xf))
  kf <- knot_list_frame(sort_knots(m$knots), prep$fx, pos)
  cov_of <- rep(pos, lengths(kf))
  t <- unlist(kf, use.names = FALSE)
  k <- length(t)
  base <- cbind(1, xf)
  yw <- prep$yf
  if (!is.null(rw)) {
    base <- rw * base
    yw <- rw * yw
  }
  nb <- ncol(base)
  min_obs <- default_min_obs(n)
  hinges <- function(t) {
    h <- xf[, cov_of, drop = FALSE] - rep(t, each = n)
    h[h < 0] <- 0
    if (is.null(rw)) h else rw * h
  }
  admissible <- function(t) {
    for (j in unique(cov_of)) {
      tj <- t[cov_of == j]
      if (is.unsorted(tj, strictly = TRUE) ||
          !knots_supported(prep$sorted[[j]], prep$distinct[[j]], tj, min_obs)) return(FALSE)
    }
    TRUE
  }
  f <- stats::.lm.fit(cbind(base, hinges(t)), yw, tol = tol)
  rss <- sum(f$residuals^2)
  rank <- f$rank
  moved <- FALSE
  # the step of the knots `free`, the others held
  gn_step <- function(t, free) {
    h <- hinges(t)
    v <- -(h[, free, drop = FALSE] > 0)
    if (!is.null(rw)) v <- rw * v
    a <- stats::.lm.fit(cbind(base, h, v), yw, tol = tol)
    # (a rank-deficient linearisation has no step for every knot)
    if (a$rank < nb + k + sum(free)) return(NULL)
    cf <- a$coefficients
    cf[a$pivot] <- cf
    step <- numeric(k)
    step[free] <- cf[nb + k + seq_len(sum(free))] / cf[nb + seq_len(k)][free]
    if (!all(is.finite(step))) NULL else step
  }
  for (it in seq_len(max_iter)) {
    step <- gn_step(t, rep(TRUE, k))
    took <- FALSE
    for (try in 1:2) {
      if (try == 2L) {
        # a knot at a data value sits on a kink of the residual sum of
        # squares, where the derivative above it misleads the joint step:
        # the others step without it
        at <- vapply(seq_len(k), function(l) t[l] %in% prep$distinct[[cov_of[l]]], NA)
        if (!any(at) || all(at)) break
        step <- gn_step(t, !at)
      }
      if (is.null(step)) next
      alpha <- 1
      for (half in 1:8) {
        t2 <- t + alpha * step
        if (admissible(t2)) {
          f2 <- stats::.lm.fit(cbind(base, hinges(t2)), yw, tol = tol)
          r2 <- sum(f2$residuals^2)
          # (a step of less than 1e-7 of the frame changes the residual sum
          # of squares by less than its rounding: it is taken unless the
          # sum grows beyond that, so that the knots settle to the same
          # digits for the data in any units)
          if (r2 < rss || (max(abs(alpha * step)) < 1e-7 && r2 <= rss * (1 + 1e-10))) {
            took <- TRUE
            break
          }
        }
        alpha <- alpha / 2
      }
      if (took) break
    }
    if (!took) break
    small <- max(abs(t2 - t)) < 1e-12
    t <- t2
    rss <- r2
    rank <- f2$rank
    moved <- TRUE
    if (small) break
  }
  rss <- rss * ss_scale(prep$fy, prep$fw)
  if (!moved || !(rss <= m$rss * (1 + 1e-10))) return(m)
  kn <- split(t, factor(cov_of, levels = pos))
  kn <- sort_knots(knot_list_frame(unname(kn), prep$fx, pos, back = TRUE))
  m$knots <- stats::setNames(kn, names(m$knots))
  m$rss <- rss
  m$rank <- rank
  m
}
