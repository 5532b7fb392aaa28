# The stepwise knot search of one group, the default score of score_knots().

# Forward stepwise selection over all candidate hinges of the group.
#
# Each step fits the current knots (at their refined places) and adds the
# open candidate with the largest drop of the residual sum of squares, read
# for all candidates of a covariate at once from hinge_rss() (no refit per
# candidate; from basis_min_rows rows on from rows binned once by candidate
# interval, with bin sums carried from step to step, grid_sums()). With `move` the knots of the new knot's covariate are then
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
  bq <- e0 <- NULL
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
  distinct <- lapply(sorted, function(sv) if (all(keep <- c(TRUE, diff(sv) > 0))) sv else sv[keep])  # (no copy without ties)
  # below basis_min_rows, the running sums of each covariate alone, for the
  # candidates' closed form and the moves by QR (move_sums())
  sums <- if (n < basis_min_rows) lapply(seq_along(knots), function(j) move_sums(sorted[[j]], ord[[j]], distinct[[j]]))
  path_knots <- list(where)
  path_rss <- rss
  path <- integer(0)
  logp <- numeric(0)
  best <- 0L
  best_bic <- bic
  moved <- NULL
  # From basis_min_rows rows on the search holds the current design as an
  # orthonormal basis (qr_update.R) from step to step: an accepted step adds
  # one hinge column, a rank-one extension of the basis (basis_extend()),
  # the refinement moves its knots against that basis and hands it back,
  # and the candidates of the next step are scored from it: no QR of the
  # design at any step, where each step cost a QR and its qr.Q at the
  # refinement's start and a QR at its end. A design the basis cannot hold
  # (rank deficient) is fitted by QR and its basis formed anew.
  use_basis <- n >= basis_min_rows
  st <- NULL
  # With the basis, each covariate's rows are binned once by the candidates
  # they lie above (grid_bins()), with the sums of 1, w and w^2 per bin, and
  # the bin sums of Q and w Q are carried from step to step: the basis
  # changes only by rank-one terms (the new column, each kept move), whose
  # bin sums are one rowsum() of two columns per term, where summing Q and
  # w Q anew took 2 r columns per covariate and step.
  gb <- gs <- NULL
  # what every step's refinement reads of the data alone, formed once: the
  # sorted and distinct values and, with the basis, the bins of the moves
  # (each refinement formed them anew, a gather, a diff() and a
  # findInterval() over the rows per covariate)
  prep <- list(sorted = sorted, distinct = distinct,
               layout = if (use_basis) lapply(seq_along(knots), function(j) bin_layout(xk[, j], sorted[[j]], bin_count(n), ord[[j]])))
  if (use_basis) {
    gb <- lapply(seq_along(knots), function(j) {
      grid_bins(xk[, j], sorted[[j]][(n + 1L) %/% 2L], grid[cov_of == j])
    })
    gs <- vector("list", length(knots))
  }
  for (s in seq_len(steps)) {
    df <- n - p0 - s
    if (!any(open) || df < 1L) break
    if (is.null(moved)) {
      cur <- cbind(base, do.call(cbind, lapply(seq_along(knots), function(j) hinge_matrix(xk[, j], where[[j]]))))
      fit <- qr_resid(cur, y, tol)
      st <- NULL
    } else {
      # the design of the knots as the last move left them, already fitted
      cur <- moved$design
      fit <- moved$fit
      st <- moved$state
    }
    moved <- NULL
    if (use_basis && is.null(st)) {
      st <- basis_state(cur, y, fit)
      if (!is.null(st)) st$design <- cur
    }
    cq <- fit$qr
    e <- if (is.null(st)) fit$resid else st$e
    ee <- sum(e^2)
    gain <- rep(-Inf, total)
    if (!is.null(st)) {
      # every covariate with open candidates: its bin sums of e and w e
      # anew, of Q and w Q brought up to the basis (from scratch for a basis
      # formed anew, which has no log of its updates)
      for (j in seq_along(knots)) {
        gs[j] <- list(if (any(open[cov_of == j])) grid_sums(gb[[j]], xk[, j], st, gs[[j]]))
      }
      st$log <- list()
    }
    for (j in unique(cov_of[open])) {
      o <- ord[[j]]
      sel <- which(open & cov_of == j)
      ok <- knots_supported(sorted[[j]], distinct[[j]], where[[j]], min_obs, add = grid[sel])
      sel <- sel[ok]
      if (length(sel)) {
        gain[sel] <- ee - if (!is.null(st)) {
          grid_hinge_rss(gb[[j]], gs[[j]], idx_of[sel], grid[sel], ee)
        } else if (n >= basis_min_rows) {
          binned_hinge_rss(xk[, j], sorted[[j]][(n + 1L) %/% 2L], grid[sel], e, ee, cur, cq)
        } else {
          # the closed form of hinge_rss() at the candidates alone
          hinge_rss_at(grid[sel] - sums[[j]]$c0,
                       qr_coefs(sums[[j]], e, cur, cq$pivot[seq_len(cq$rank)], cq$qr, grid[sel], min(grid[sel])), ee)
        }
      }
    }
    # a hinge the current design already explains adds nothing
    gain[!(gain > 1e-10 * ee)] <- -Inf
    if (!any(is.finite(gain))) break
    k <- which.max(gain)
    j <- cov_of[k]
    o <- order(c(where[[j]], grid[k]))
    # the new knot's column in the design (base, then each covariate's
    # hinges in the order of its knots)
    at <- ncol(base) + sum(lengths(where[seq_len(j - 1L)])) + which(o == length(o))
    where[[j]] <- c(where[[j]], grid[k])[o]
    ids[[j]] <- c(ids[[j]], s)[o]
    if (move) {
      # the knots of the new knot's covariate move; those of the other
      # covariates were placed at earlier steps against fits that differ
      # from this one by a hinge of another covariate
      only <- lapply(seq_along(knots), function(i) integer(0))
      only[[j]] <- seq_along(where[[j]])
      # the last step's design and its decomposition are let go before the
      # refinement forms its own (two n x r matrices fewer at its peak)
      res <- cur <- fit <- cq <- e <- NULL
      if (!is.null(st)) {
        st <- basis_extend(st, pmax(xk[, j] - grid[k], 0), at, y)
        # Q's new column u, a rank-one term u e_r' on [Q, 0], starts the log
        # of the terms that the bin sums of the next step take up
        if (!is.null(st)) {
          r <- ncol(st$Q)
          st$log <- list(list(d = st$Q[, r], w = replace(numeric(r), r, 1)))
        }
      }
      # the new knot and its neighbours first; the covariate's other knots
      # only when a neighbour of theirs moves (refine_core()'s `changed`)
      near <- lapply(seq_along(knots), function(i) integer(0))
      near[[j]] <- which(o == length(o)) + (-1:1)
      res <- refine_core(y, base, xk, where, tol, sweeps = 3L, min_obs = min_obs, settle = 1e-3,
                         start = FALSE, only = only, ord = ord, state = st, qr_end = !use_basis,
                         changed = near, prep = prep, sums = sums)
      st <- NULL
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

# The residual sum of squares after adding the hinge pmax(v - t, 0) to the
# design F (QR fq, residuals e, ee = e'e), at every candidate t (sorted), by
# the closed form of hinge_rss() from sums over the rows above each t. The
# rows are binned once by the candidates they lie above (findInterval()),
# each bin summed by rowsum() in one pass over the data in its own order,
# and the sums above each candidate are those of its bin and the bins
# above: no sorted copy of the design, no running sum per row. c0 is the
# centre of the sums (the median of v).
# With fq NULL, `design` is an orthonormal basis Q of the design (the
# stepwise search's held basis): the projections then need no triangular
# solve, |P h|^2 = |Q'h|^2.
binned_hinge_rss <- function(v, c0, t, e, ee, design, fq = NULL) {
  m <- length(t)
  if (is.null(fq)) {
    rank <- ncol(design)
    piv <- seq_len(rank)
    rfac <- NULL
  } else {
    rank <- fq$rank
    piv <- fq$pivot[seq_len(rank)]
    rfac <- qr.R(fq)[seq_len(rank), seq_len(rank), drop = FALSE]
  }
  w <- v - c0
  # bin k >= 1: the rows above t[k] and at or below t[k + 1]
  bin <- findInterval(v, t, left.open = TRUE)
  # (the design's columns in pivot order, copied only when the pivot moved any)
  dp <- if (identical(piv, seq_len(ncol(design)))) design else design[, piv, drop = FALSE]
  s <- cbind(rowsum(cbind(e, w * e, 1, w, w^2), bin, reorder = TRUE),
             rowsum(dp, bin, reorder = TRUE), rowsum(w * dp, bin, reorder = TRUE))
  dp <- NULL
  full <- matrix(0, m + 1L, ncol(s))
  full[as.integer(rownames(s)) + 1L, ] <- s
  # the sums over the bins k..m, for the candidates k = 1..m
  suf <- full[m + 1L - seq_len(m) + 1L, , drop = FALSE]
  for (i in seq_len(ncol(suf))) suf[, i] <- rev(cumsum(suf[, i]))
  z0 <- t(suf[, 5L + seq_len(rank), drop = FALSE])
  z1 <- t(suf[, 5L + rank + seq_len(rank), drop = FALSE])
  if (!is.null(rfac)) {
    z0 <- backsolve(rfac, z0, transpose = TRUE)
    z1 <- backsolve(rfac, z1, transpose = TRUE)
  }
  cf <- list(a = suf[, 2L], b = suf[, 1L], qa = suf[, 5L] - colSums(z1^2),
             qb = suf[, 4L] - colSums(z1 * z0), qc = suf[, 3L] - colSums(z0^2),
             s3 = suf[, 3L], s4 = suf[, 4L], s5 = suf[, 5L])
  hinge_rss_at(t - c0, cf, ee)
}

# The stepwise search's bins of one covariate (values v, centre c0) by its
# candidates tg (sorted): bin k (0..m) holds the rows above tg[k] and at or
# below tg[k + 1], and const the sums of 1, w and w^2 (w = v - c0) per bin,
# one row per bin, an empty bin a row of zeros.
grid_bins <- function(v, c0, tg) {
  m <- length(tg)
  bin <- findInterval(v, tg, left.open = TRUE)
  w <- v - c0
  list(bin = bin, c0 = c0, m = m, const = bin_rows(rowsum(cbind(1, w, w^2), bin, reorder = TRUE), m))
}

# rowsum()'s result over bins 0..m as m + 1 rows, an empty bin's row zero.
bin_rows <- function(s, m) {
  full <- matrix(0, m + 1L, ncol(s))
  full[as.integer(rownames(s)) + 1L, ] <- s
  full
}

# The bin sums of one covariate at the current basis st: e and w e anew,
# and those of Q and w Q (list(e =, q =), q's columns Q's then w Q's)
# either anew or, when st carries the log of its rank-one terms since the
# sums `old` were formed (Q = [Q0, 0] + sum of d_k w_k'), from `old` and the
# sums of the terms d_k and w d_k.
grid_sums <- function(b, v, st, old) {
  w <- v - b$c0
  Q <- st$Q
  r <- ncol(Q)
  lg <- st$log
  if (is.null(lg) || is.null(old)) {
    s <- bin_rows(rowsum(cbind(st$e, w * st$e, Q, w * Q), b$bin, reorder = TRUE), b$m)
    return(list(e = s[, 1:2, drop = FALSE], q = s[, -(1:2), drop = FALSE]))
  }
  r0 <- ncol(old$q) %/% 2L
  q <- old$q
  if (r0 < r) {
    z <- matrix(0, nrow(q), r - r0)
    q <- cbind(q[, seq_len(r0), drop = FALSE], z, q[, r0 + seq_len(r0), drop = FALSE], z)
  }
  m <- length(lg)
  d <- do.call(cbind, lapply(lg, `[[`, "d"))
  wt <- do.call(rbind, lapply(lg, `[[`, "w"))
  s <- bin_rows(rowsum(cbind(st$e, w * st$e, d, w * d), b$bin, reorder = TRUE), b$m)
  q[, seq_len(r)] <- q[, seq_len(r)] + s[, 2L + seq_len(m), drop = FALSE] %*% wt
  q[, r + seq_len(r)] <- q[, r + seq_len(r)] + s[, 2L + m + seq_len(m), drop = FALSE] %*% wt
  list(e = s[, 1:2, drop = FALSE], q = q)
}

# The residual sums of squares of binned_hinge_rss() at the candidates t,
# at places k (in the covariate's grid) of the bins b, from the bin sums g
# of grid_sums(): the sums above candidate k are those of bins k..m.
grid_hinge_rss <- function(b, g, k, t, ee) {
  r <- ncol(g$q) %/% 2L
  suf <- cbind(g$e, b$const, g$q)
  for (i in seq_len(ncol(suf))) suf[, i] <- rev(cumsum(rev(suf[, i])))
  suf <- suf[k + 1L, , drop = FALSE]
  z0 <- suf[, 5L + seq_len(r), drop = FALSE]
  z1 <- suf[, 5L + r + seq_len(r), drop = FALSE]
  cf <- list(a = suf[, 2L], b = suf[, 1L], qa = suf[, 5L] - rowSums(z1^2),
             qb = suf[, 4L] - rowSums(z1 * z0), qc = suf[, 3L] - rowSums(z0^2),
             s3 = suf[, 3L], s4 = suf[, 4L], s5 = suf[, 5L])
  hinge_rss_at(t - b$c0, cf, ee)
}
