# Knots shared by both groups: the same locations in both groups, each
# group with its own slope changes (its own hinge coefficients).
#
# A shared knot t of covariate z enters group 0's design as pmax(z - t, 0)
# on group 0's rows and group 1's design as the same hinge on group 1's
# rows: two coefficients, one location. It costs one estimated parameter
# fewer than two separate knots and its location is estimated from both
# groups' rows. What changes in the search:
#   - a shared covariate has the same candidates in both groups (the default
#     grid of the pooled values where both groups have data) and one score
#     per candidate from both groups' evidence (the joint stepwise search,
#     joint_stepwise(); or the joint F test of the hinge added in both
#     groups), so that every cut-off of the scan gives it the same knots in
#     both groups;
#   - its knots move in both groups at once (shared_move()), to the lowest
#     value of the pair criterion, the separate knots of the other
#     covariates as refine_core() moves them in each group;
#   - the final choice counts each shared location once (choose_shared(),
#     and share_greedy() for share = "choose", which decides per covariate).
#
# Everything runs in the search frame of frame.R: each group's data in its
# own frame, as the per-group search has them, and a shared knot in the
# frame of both groups' values pooled (one place for both groups, from
# which each group's place in its own frame follows by the two maps). The
# knots come back in the units of x, a shared knot as one number in both
# groups.

# The covariates whose knots are shared, from the pipeline's `share`:
# "none", "all" (every covariate with knots: those not in `linear`), or the
# names of the shared covariates (those in `linear` dropped: a factor's
# indicators have no knots). "choose" is kept as it is (the final choice
# decides per covariate).
share_set <- function(share, covs, linear = NULL) {
  if (identical(share, "choose")) return("choose")
  if (is.null(share) || identical(share, "none")) return(character(0))
  knotted <- setdiff(covs, linear)
  if (identical(share, "all")) return(knotted)
  intersect(knotted, share)
}

# The `share` argument of the formula method against its covariates: one of
# "none", "all", "choose", or the names of covariates (numeric ones: a
# factor's columns have no knots). Returns it unchanged.
check_share <- function(share, covs, linear = NULL) {
  if (is.null(share)) return("none")
  if (!is.character(share) || !length(share) || anyNA(share))
    stop_arg("`share` must be \"none\", \"all\", \"choose\" or the names of covariates whose knots both groups share")
  if (length(share) == 1L && share %in% c("none", "all", "choose")) return(share)
  bad <- setdiff(share, covs)
  if (length(bad))
    stop_arg("`share` names %s, which %s not among the covariates (%s)", paste0("'", bad, "'", collapse = ", "),
             if (length(bad) == 1L) "is" else "are", paste(covs, collapse = ", "))
  lin <- intersect(share, linear)
  if (length(lin))
    stop_arg("`share` names %s, which %s no knots (a factor enters linearly)", paste0("'", lin, "'", collapse = ", "),
             if (length(lin) == 1L) "has" else "have")
  unique(share)
}

# ---- the groups' data ------------------------------------------------------------

# The two groups as the shared search reads them: per group its prep
# (group_prep(), with the prior weights), the response and the base design
# (intercept and covariates in the group's frame) with their rows scaled by
# the root weights as the refinement fits them, the group's size, its
# support rule, its knot cap and the factor that takes its sums of squares
# back to the response's units; the pooled frame of every covariate (where a
# shared knot is placed) and which covariates are shared (a logical per
# column; `shared` may name them or be that logical).
share_data <- function(y0, x0, y1, x1, w0, w1, shared, tol, covs = colnames(x0)) {
  if (is.null(covs)) covs <- paste0("cov", seq_len(ncol(x0)))
  groups <- list(group0 = list(y = y0, x = x0, w = w0), group1 = list(y = y1, x = x1, w = w1))
  for (g in names(groups)) {
    d <- groups[[g]]
    prep <- group_prep(d$y, d$x, d$w)
    rw <- prep$fw$rw
    d$prep <- prep
    d$rw <- rw
    d$base <- cbind(1, prep$xf)
    d$yr <- prep$yf
    if (!is.null(rw)) {
      d$base <- rw * d$base
      d$yr <- rw * d$yr
    }
    d$n <- length(d$y)
    d$min_obs <- default_min_obs(d$n)
    d$cap <- max_group_knots(d$n, ncol(d$x))
    d$scale <- ss_scale(prep$fy, prep$fw)
    # move_sums() of a covariate, formed at its first shared move
    d$sums <- new.env(parent = emptyenv())
    groups[[g]] <- d
  }
  fp <- search_frame(rbind(x0, x1))
  # each covariate's pooled range in its pooled frame
  width <- vapply(seq_along(covs), function(j) {
    r <- range(c(x0[, j], x1[, j]))
    w <- diff(knots_to_frame(r, fp, j))
    if (w > 0) w else 1
  }, 0)
  list(groups = groups, fp = fp, width = width, shared = if (is.logical(shared)) shared else covs %in% shared,
       covs = covs, tol = tol,
       n = c(length(y0), length(y1)))
}

# The pair objective of the knot moves, from the groups' residual sums of
# squares in the response's units: under one variance their sum, under a
# variance per group n0 log RSS0 + n1 log RSS1 (the terms of -2 logLik that
# the knots change).
share_objective <- function(n, variance) {
  if (identical(variance, "group")) return(function(r0, r1) n[1L] * log(r0) + n[2L] * log(r1))
  function(r0, r1) r0 + r1
}

# A shared knot's place in the pooled frame (tau) and in group g's frame,
# both ways: through the knot in the units of x, so that every place in a
# group's frame is the one its knot in x has.
tau_to_group <- function(pd, g, tau, j) knots_to_frame(knots_from_frame(tau, pd$fp, j), pd$groups[[g]]$prep$fx, j)
group_to_tau <- function(pd, g, v, j) knots_to_frame(knots_from_frame(v, pd$groups[[g]]$prep$fx, j), pd$fp, j)

# The search's state of a pair of knot sets (list(group0 =, group1 =), each
# one vector per covariate in the units of x; a shared covariate's the same
# in both): every knot in its group's frame (kf), a shared covariate's in the
# pooled frame as well (tau), and where each covariate's hinges start in
# the design (first).
share_state <- function(pd, kn) {
  ncov <- length(pd$covs)
  tau <- vector("list", ncov)
  kf <- list(group0 = vector("list", ncov), group1 = vector("list", ncov))
  for (j in seq_len(ncov)) {
    if (pd$shared[j]) {
      tau[[j]] <- sort(knots_to_frame(as.double(kn$group0[[j]]), pd$fp, j))
      for (g in names(kf)) kf[[g]][j] <- list(tau_to_group(pd, g, tau[[j]], j))
    } else {
      for (g in names(kf)) kf[[g]][j] <- list(sort(knots_to_frame(as.double(kn[[g]][[j]]), pd$groups[[g]]$prep$fx, j)))
    }
  }
  st <- list(kf = kf, tau = tau, D = list(group0 = NULL, group1 = NULL))
  st$first <- lapply(kf, function(k) ncol(pd$groups$group0$base) + c(0L, cumsum(lengths(k)))[seq_len(ncov)])
  st
}

# The knots of a state in the units of x: a shared knot as one number in
# both groups.
share_knots <- function(pd, st) {
  out <- list(group0 = NULL, group1 = NULL)
  for (g in names(out)) {
    out[[g]] <- lapply(seq_along(pd$covs), function(j)
      if (pd$shared[j]) sort(knots_from_frame(st$tau[[j]], pd$fp, j)) else
        sort(knots_from_frame(st$kf[[g]][[j]], pd$groups[[g]]$prep$fx, j)))
    names(out[[g]]) <- pd$covs
  }
  out
}

# Group g's design at the knots kf (its frame): the base, then each
# covariate's hinges in the order of its knots, the rows scaled by the root
# weights.
share_design <- function(d, kf) {
  xf <- d$prep$xf
  nb <- ncol(d$base)
  D <- matrix(0, nrow(xf), nb + sum(lengths(kf)))
  D[, seq_len(nb)] <- d$base
  at <- nb
  for (j in seq_along(kf)) for (t in kf[[j]]) {
    at <- at + 1L
    D[, at] <- hinge_col(xf[, j], t, d$rw)
  }
  D
}

# The admissible interval of knot l of the sorted knots k of covariate j in
# group d's frame, by refine_core()'s rule: at least min_obs rows and two
# distinct values of the covariate on each piece beside it. NULL when the
# knot has no room.
knot_room <- function(d, j, k, l) {
  sv <- d$prep$sorted[[j]]
  u <- d$prep$distinct[[j]]
  n <- length(sv)
  nu <- length(u)
  kj <- length(k)
  m <- d$min_obs
  lo_idx <- if (l > 1L) findInterval(k[l - 1L], sv) + m else m
  hi_idx <- if (l < kj) findInterval(k[l + 1L], sv, left.open = TRUE) - m + 1L else n - m + 1L
  lo_u <- if (l > 1L) findInterval(k[l - 1L], u, left.open = TRUE) + 2L else 2L
  hi_u <- if (l < kj) findInterval(k[l + 1L], u) - 1L else nu - 1L
  if (lo_idx >= hi_idx || lo_idx > n || hi_idx < 1L || lo_u > nu || hi_u < 1L) return(NULL)
  lo <- max(sv[lo_idx], u[lo_u])
  hi <- min(sv[hi_idx], u[hi_u])
  if (!(lo < hi)) return(NULL)
  c(lo, hi)
}

# The running sums of the closed form of hinge_rss() for one group and
# covariate, over the rows above `from` (sc: move_sums(); e the residuals of
# y on the fixed columns fs, whose QR has the columns piv of its rank and
# the compact decomposition qr): formed once, in one pass of the rows per
# column, and read at any points at or above `from` by the function
# returned, which gives the closed form's coefficients there (the same sums
# and solves as qr_coefs(), which forms them anew for each set of points).
# A point's coefficients hold for every knot between it and the next data
# value above it.
closed_form_reader <- function(sc, e, fs, piv, qr, from) {
  sv <- sc$sv
  n <- length(sv)
  ra <- rows_above(sc, from)
  er <- e[ra$ro]
  rank <- length(piv)
  c0 <- matrix(0, ra$top, rank)
  c1 <- matrix(0, ra$top, rank)
  for (i in seq_len(rank)) {
    fi <- fs[ra$ro, piv[i]]
    c0[, i] <- cumsum(if (is.null(ra$ar)) fi else ra$ar * fi)
    c1[, i] <- cumsum(ra$wr * fi)
  }
  cb <- cumsum(if (is.null(ra$ar)) er else ra$ar * er)
  ca <- cumsum(ra$wr * er)
  rfac <- qr[seq_len(rank), seq_len(rank), drop = FALSE]
  function(pts) {
    r <- n - findInterval(pts, sv)
    nil <- r == 0L
    r[nil] <- 1L
    z0 <- t(c0[r, , drop = FALSE])
    z1 <- t(c1[r, , drop = FALSE])
    ps <- list(cb = cb[r], ca = ca[r], s3 = sc$c1[r], s4 = sc$cw[r], s5 = sc$cw2[r])
    if (any(nil)) {
      z0[, nil] <- 0
      z1[, nil] <- 0
      for (nm in names(ps)) ps[[nm]][nil] <- 0
    }
    z1 <- backsolve(rfac, z1, transpose = TRUE)
    z0 <- backsolve(rfac, z0, transpose = TRUE)
    closed_form(ps, colSums(z1^2), colSums(z1 * z0), colSums(z0^2))
  }
}

# The move of shared knot l of covariate j in both groups at once, every
# other column of both designs held (st$D, the designs of the state).
#
# Each group's residual sum of squares as a function of the knot, RSS_g(t),
# has the closed form of hinge_rss() between that group's data values: a
# ratio of polynomials in t whose coefficients are running sums over the rows
# above t (closed_form_reader(), from one QR of the group's fixed columns).
# The objective obj(RSS0, RSS1) (share_objective()) of the two has no
# closed-form minimiser, but between two neighbouring values of the union of
# both groups' data values both sums are smooth in t with fixed
# coefficients. So obj is read at the values of the union inside the
# admissible interval (the intersection of the groups' intervals,
# knot_room()) and, in each interval between them, at each group's own
# stationary point there; in the three intervals of lowest values
# optimize() runs on the exact closed forms. With more than
# 400 values, obj is read first at 256 of them spread evenly, then at every
# value beside its three lowest local minima there (as basis_move() reads
# bin edges first: obj is smooth across a few hundredths of the rows). The
# move is kept only if the exact objective, from the residuals of both
# hinges on each group's fixed columns, drops. Returns list(tau, kf (the
# knot in each group's frame), h (each group's new column)), or NULL when
# the knot stays.
shared_move <- function(pd, st, j, l, obj) {
  gn <- c("group0", "group1")
  lim <- c(-Inf, Inf)
  room <- list()
  for (g in gn) {
    r <- knot_room(pd$groups[[g]], j, st$kf[[g]][[j]], l)
    if (is.null(r)) return(NULL)
    room[[g]] <- r
    lim <- c(max(lim[1L], group_to_tau(pd, g, r[1L], j)), min(lim[2L], group_to_tau(pd, g, r[2L], j)))
  }
  if (!(lim[1L] < lim[2L])) return(NULL)
  t0 <- st$tau[[j]][l]
  fits <- list()
  pts <- lim
  for (g in gn) {
    d <- pd$groups[[g]]
    col <- st$first[[g]][j] + l
    sc <- covariate_sums(d, j)
    from <- min(room[[g]][1L], tau_to_group(pd, g, lim[1L], j))
    fits[[g]] <- if (!is.null(st$B[[g]])) basis_view(st$B[[g]], col, sc, from)
    if (is.null(fits[[g]])) fits[[g]] <- qr_view(d, st$D[[g]], col, sc, from, pd$tol)
    u <- sc$u
    inside <- u[u > room[[g]][1L] & u < room[[g]][2L]]
    if (length(inside)) pts <- c(pts, group_to_tau(pd, g, inside, j))
  }
  pts <- sort(unique(pts[pts >= lim[1L] & pts <= lim[2L]]))
  # each group's RSS (in the response's units) at taus (sorted); with
  # `coefs`, the closed form's coefficients there
  rss_at <- function(g, taus, coefs = FALSE) {
    fg <- fits[[g]]
    tg <- tau_to_group(pd, g, taus, j)
    cf <- fg$read(tg)
    if (coefs) return(cf)
    hinge_rss_at(tg - fg$c0, cf, fg$ee) * pd$groups[[g]]$scale
  }
  value <- function(taus) {
    v <- obj(rss_at("group0", taus), rss_at("group1", taus))
    v[!is.finite(v)] <- Inf
    v
  }
  # the lowest local minima of v (at most three)
  lows <- function(v) {
    m <- length(v)
    i <- which(v <= c(Inf, v[-m]) & v <= c(v[-1L], Inf))
    i[order(v[i])][seq_len(min(3L, length(i)))]
  }
  np <- length(pts)
  # which points are neighbours in the union (an interval of the thinned
  # set between two that are not holds data values: it is not one interval
  # of the closed forms)
  whole <- rep(TRUE, max(np - 1L, 0L))
  if (np > 400L) {
    at <- unique(round(seq(1, np, length.out = 256L)))
    lm_ <- lows(value(pts[at]))
    keep <- logical(np)
    for (i in lm_) keep[at[max(1L, i - 1L)]:at[min(length(at), i + 1L)]] <- TRUE
    idx <- which(keep)
    pts <- pts[idx]
    np <- length(pts)
    whole <- diff(idx) == 1L
  }
  v <- value(pts)
  best <- which.min(v)
  best_tau <- pts[best]
  best_v <- v[best]
  if (np > 1L) {
    # Between two neighbouring points each group's RSS is one closed form,
    # with its own stationary point (hinge_best()'s); the objective's
    # lowest value in the interval lies near the groups' stationary points
    # or at its ends. The three intervals of lowest objective at these
    # points are searched by optimize().
    iv <- which(whole)
    if (length(iv)) {
      a_ <- pts[iv]
      b_ <- pts[iv + 1L]
      mid <- (a_ + b_) / 2
      cf <- lapply(gn, function(g) rss_at(g, mid, coefs = TRUE))
      names(cf) <- gn
      # each group's RSS at taus (one per interval) by the interval's form
      by_form <- function(g, taus, cfg) {
        hinge_rss_at(tau_to_group(pd, g, taus, j) - fits[[g]]$c0, cfg, fits[[g]]$ee) * pd$groups[[g]]$scale
      }
      score <- pmin(v[iv], v[iv + 1L])
      for (g in gn) {
        c_ <- cf[[g]]
        den <- c_$b * c_$qb - c_$a * c_$qc
        u <- (c_$b * c_$qa - c_$a * c_$qb) / den
        ts <- group_to_tau(pd, g, u + fits[[g]]$c0, j)
        ts[!is.finite(ts)] <- mid[!is.finite(ts)]
        ts <- pmin(pmax(ts, a_), b_)
        vs <- obj(by_form("group0", ts, cf$group0), by_form("group1", ts, cf$group1))
        vs[!is.finite(vs)] <- Inf
        score <- pmin(score, vs)
      }
      for (i in order(score)[seq_len(min(3L, length(iv)))]) {
        one <- lapply(gn, function(g) lapply(cf[[g]], `[`, i))
        names(one) <- gn
        f1 <- function(tau) obj(by_form("group0", tau, one$group0), by_form("group1", tau, one$group1))
        o <- stats::optimize(f1, c(a_[i], b_[i]), tol = (b_[i] - a_[i]) * 1e-8)
        if (is.finite(o$objective) && o$objective < best_v) {
          best_v <- o$objective
          best_tau <- o$minimum
        }
      }
    }
  }
  if (best_tau == t0) return(NULL)
  # each group's place, inside its own admissible interval (the maps
  # between the frames round: a place at an end can fall an ulp outside)
  place <- function(tau) vapply(gn, function(g) tau_to_group(pd, g, tau, j), 0)
  outside <- function(kf) vapply(gn, function(g) kf[[g]] < room[[g]][1L] || kf[[g]] > room[[g]][2L], NA)
  kf <- place(best_tau)
  for (k in 1:8) {
    out <- outside(kf)
    if (!any(out)) break
    g <- gn[which(out)[1L]]
    inward <- if (kf[[g]] < room[[g]][1L]) 1 else -1
    best_tau <- best_tau + inward * 4^k * .Machine$double.eps * max(abs(best_tau), 1e-300)
    kf <- place(best_tau)
  }
  if (any(outside(kf))) return(NULL)
  # the exact residual sums of squares of the new and the held hinge on each
  # group's fixed columns (where the basis cannot tell, by a QR of them)
  h <- list()
  ex <- list()
  rs <- matrix(0, 2L, 2L)
  for (k in 1:2) {
    g <- gn[k]
    d <- pd$groups[[g]]
    h[[g]] <- hinge_col(d$prep$xf[, j], kf[[g]], d$rw)
    ex[[g]] <- fits[[g]]$exact(h[[g]])
    if (is.null(ex[[g]])) {
      fits[[g]] <- qr_view(d, st$D[[g]], st$first[[g]][j] + l, covariate_sums(d, j), room[[g]][1L], pd$tol)
      ex[[g]] <- fits[[g]]$exact(h[[g]])
    }
    rs[k, ] <- ex[[g]]$rss * d$scale
  }
  if (!(obj(rs[1L, 1L], rs[2L, 1L]) < obj(rs[1L, 2L], rs[2L, 2L]))) return(NULL)
  list(tau = best_tau, kf = kf, h = h, B = lapply(gn, function(g) fits[[g]]$commit(h[[g]], ex[[g]])))
}

# move_sums() of covariate j in group d, formed at its first use.
covariate_sums <- function(d, j) {
  sc <- d$sums[[as.character(j)]]
  if (is.null(sc)) {
    p <- d$prep
    sc <- move_sums(p$sorted[[j]], p$ord[[j]], p$distinct[[j]], d$rw)
    assign(as.character(j), sc, envir = d$sums)
  }
  sc
}

# What a shared move reads of one group's fixed columns (its design D less
# column col) for the hinge of a covariate whose move_sums() are sc, over
# the rows above `from`: ee (the residual sum of squares of y on them), c0
# (the covariate's centre), read(pts) (the closed form's coefficients at
# pts), exact(h) (list(rss = c(new, held)): the residual sums of squares of
# the hinge h and of the held column on the fixed columns, with what commit
# needs) and commit(h, x) (the group's basis after the move, NULL here).
# By a QR of the fixed columns (.lm.fit()).
qr_view <- function(d, D, col, sc, from, tol) {
  fixed <- D[, -col, drop = FALSE]
  f <- stats::.lm.fit(fixed, d$yr, tol = tol)
  e <- f$residuals
  ee <- sum(e^2)
  fq <- structure(list(qr = f$qr, rank = f$rank, qraux = f$qraux, pivot = f$pivot), class = "qr")
  exact <- function(h) {
    r <- qr.resid(fq, cbind(h, D[, col]))
    rr <- colSums(r^2)
    re <- drop(crossprod(r, e))
    list(rss = ifelse(rr > 0, ee - re^2 / rr, ee))
  }
  list(ee = ee, c0 = sc$c0, read = closed_form_reader(sc, e, fixed, f$pivot[seq_len(f$rank)], f$qr, from),
       exact = exact, commit = function(h, x) NULL)
}

# The same from the orthonormal basis B of the whole design (basis_state()
# of qr_update.R, with a count of its updates n_upd), as basis_move() reads
# it: the fixed columns span Q's space less the direction q = Q w (w solves
# C'w = e_col), so their residuals are e + q (q'y), and for a hinge h,
# |P h|^2 = |Q'h|^2 - (q'h)^2. The closed form's sums over the rows above t
# are those of Q and w Q (running sums down the covariate's rows, read at
# any point), with no QR and no triangular solve; a kept move updates Q by
# the rank-one term of basis_move() (commit). NULL when C cannot be
# solved; exact() is NULL where the new hinge's residual has lost too many
# digits to one projection (the caller then takes qr_view()).
basis_view <- function(B, col, sc, from) {
  Q <- B$Q
  r <- ncol(Q)
  ec <- numeric(r)
  ec[col] <- 1
  w <- tryCatch(solve(t(B$C), ec), error = function(err) NULL)
  if (is.null(w) || !all(is.finite(w))) return(NULL)
  w <- w / sqrt(sum(w^2))
  q <- drop(Q %*% w)
  qyq <- sum(w * B$qy)
  ef <- B$e + q * qyq
  eef <- sum(ef^2)
  sv <- sc$sv
  n <- length(sv)
  ra <- rows_above(sc, from)
  qs <- Q[ra$ro, , drop = FALSE]
  cq <- matrix(0, ra$top, r)
  cwq <- matrix(0, ra$top, r)
  for (i in seq_len(r)) {
    qi <- qs[, i]
    cq[, i] <- cumsum(if (is.null(ra$ar)) qi else ra$ar * qi)
    cwq[, i] <- cumsum(ra$wr * qi)
  }
  qs <- NULL
  er <- ef[ra$ro]
  cb <- cumsum(if (is.null(ra$ar)) er else ra$ar * er)
  ca <- cumsum(ra$wr * er)
  read <- function(pts) {
    k <- n - findInterval(pts, sv)
    nil <- k == 0L
    k[nil] <- 1L
    z0 <- cq[k, , drop = FALSE]
    z1 <- cwq[k, , drop = FALSE]
    ps <- list(cb = cb[k], ca = ca[k], s3 = sc$c1[k], s4 = sc$cw[k], s5 = sc$cw2[k])
    if (any(nil)) {
      z0[nil, ] <- 0
      z1[nil, ] <- 0
      for (nm in names(ps)) ps[[nm]][nil] <- 0
    }
    z0q <- drop(z0 %*% w)
    z1q <- drop(z1 %*% w)
    closed_form(ps, rowSums(z1^2) - z1q^2, rowSums(z1 * z0) - z1q * z0q, rowSums(z0^2) - z0q^2)
  }
  exact <- function(h) {
    qh <- drop(crossprod(Q, h))
    qw <- sum(w * qh)
    rh <- h - drop(Q %*% qh) + q * qw
    rr <- sum(rh^2)
    ch <- B$C[, col]
    if (!(rr > 1e-8 * sum(h^2)) || !(sum(w * ch)^2 > 1e-8 * sum(ch^2))) return(NULL)
    re <- sum(rh * ef)
    list(rss = c(eef - re^2 / rr, eef - sum(q * ef)^2), rh = rh, rr = rr, re = re, qh = qh, qw = qw)
  }
  commit <- function(h, x) {
    if (is.null(x$rh)) return(NULL)
    u <- x$rh / sqrt(x$rr)
    ue <- x$re / sqrt(x$rr)
    C <- B$C
    C[, col] <- x$qh + w * (sum(u * h) - x$qw)
    list(Q = Q + tcrossprod(u - q, w), C = C, e = B$e + q * qyq - u * ue, qy = B$qy + w * (ue - qyq),
         n_upd = B$n_upd + 1L)
  }
  list(ee = eef, c0 = sc$c0, read = read, exact = exact, commit = commit)
}

# The basis of group g's design in a state, for the shared moves (from
# basis_min_rows rows on, where it costs less than a QR of the fixed
# columns per move; NULL below, or for a rank-deficient design).
share_basis <- function(pd, g, D) {
  d <- pd$groups[[g]]
  if (d$n < basis_min_rows) return(NULL)
  B <- basis_state(D, d$yr, qr_resid(D, d$yr, pd$tol))
  if (!is.null(B)) B$n_upd <- 0L
  B
}

# The coordinate descent of a pair of knot sets with shared covariates
# (share_state()), to lower the pair objective `obj`. Each round places the
# separate knots of each group by refine_core() in that group's frame, the
# shared columns held (the objective is a sum over the groups of terms in
# each group's RSS, so each group's separate knots minimise its own RSS),
# then moves each shared knot in both groups at once (shared_move()).
# Rounds repeat until no shared knot moves by more than `settle` times the
# covariate's pooled range, at most `sweeps` times. `only`, when given:
# list(group0 =, group1 =, shared =), per covariate the positions of the
# knots that may move (the separate ones of each group, the shared ones);
# NULL: all. `changed`, of the same shape, as refine_core()'s: only these
# knots are visited at first, and a knot again only when a neighbour of its
# own covariate moved by more than `settle` (the stepwise steps and the
# scan's nested rows, whose other knots stay where an earlier refinement
# placed them). Returns the state with the designs of its final knots
# (st$D).
share_refine <- function(pd, st, obj, sweeps = 5L, settle = 1e-6, only = NULL, changed = NULL) {
  gn <- c("group0", "group1")
  ncov <- length(pd$covs)
  sep_only <- lapply(gn, function(g) lapply(seq_len(ncov), function(j)
    if (pd$shared[j]) integer(0) else if (is.null(only)) seq_along(st$kf[[g]][[j]]) else
      intersect(only[[g]][[j]], seq_along(st$kf[[g]][[j]]))))
  names(sep_only) <- gn
  sh_only <- lapply(seq_len(ncov), function(j)
    if (!pd$shared[j]) integer(0) else if (is.null(only)) seq_along(st$tau[[j]]) else
      intersect(only$shared[[j]], seq_along(st$tau[[j]])))
  local <- !is.null(changed)
  if (local) {
    sep_dirty <- lapply(gn, function(g) lapply(seq_len(ncov), function(j)
      intersect(changed[[g]][[j]], sep_only[[g]][[j]])))
    names(sep_dirty) <- gn
    sh_dirty <- lapply(seq_len(ncov), function(j)
      seq_along(st$tau[[j]]) %in% intersect(changed$shared[[j]], sh_only[[j]]))
  }
  any_sep <- vapply(sep_only, function(o) sum(lengths(o)) > 0L, NA)
  for (g in gn) if (is.null(st$D[[g]])) st$D[[g]] <- share_design(pd$groups[[g]], st$kf[[g]])
  if (is.null(st$B)) st$B <- list(group0 = NULL, group1 = NULL)
  redo <- any_sep
  for (sweep in seq_len(sweeps)) {
    for (g in gn) {
      if (local) {
        if (!sum(lengths(sep_dirty[[g]]))) next
      } else if (!redo[[g]]) next
      d <- pd$groups[[g]]
      p <- d$prep
      res <- refine_core(p$yf, cbind(1, p$xf), p$xf, st$kf[[g]], pd$tol, sweeps = sweeps, min_obs = d$min_obs,
                         settle = settle, start = FALSE, only = sep_only[[g]], ord = p$ord, prep = p,
                         sums = p$sums, rw = d$rw, changed = if (local) sep_dirty[[g]])
      st$kf[[g]] <- res$knots
      st$D[[g]] <- res$design
      st$B[g] <- list(NULL)
      if (local) sep_dirty[[g]] <- lapply(seq_len(ncov), function(j) integer(0))
    }
    step <- 0
    for (j in which(lengths(sh_only) > 0L)) {
      for (l in sh_only[[j]]) {
        if (local) {
          if (!sh_dirty[[j]][l]) next
          sh_dirty[[j]][l] <- FALSE
        }
        # each group's basis, formed anew after the separate knots moved
        # and every 16 kept moves (the rank-one updates keep it orthonormal
        # to rounding over that many)
        for (g in gn) if (is.null(st$B[[g]]) || st$B[[g]]$n_upd >= 16L) st$B[g] <- list(share_basis(pd, g, st$D[[g]]))
        mv <- shared_move(pd, st, j, l, obj)
        if (is.null(mv)) next
        sj <- abs(mv$tau - st$tau[[j]][l]) / pd$width[j]
        step <- max(step, sj)
        st$tau[[j]][l] <- mv$tau
        for (k in 1:2) {
          g <- gn[k]
          st$kf[[g]][[j]][l] <- mv$kf[[g]]
          st$D[[g]][, st$first[[g]][j] + l] <- mv$h[[g]]
          st$B[g] <- list(mv$B[[k]])
        }
        if (local && sj > settle) sh_dirty[[j]][intersect(c(l - 1L, l + 1L), sh_only[[j]])] <- TRUE
      }
    }
    if (local) {
      if (!any(unlist(sh_dirty))) break
    } else if (step <= settle || !any(lengths(sh_only) > 0L)) break
    redo <- any_sep
  }
  st
}

# The number of estimated knot locations of a pair of knot sets: a shared
# covariate's knots once, a separate covariate's in both groups.
share_locations <- function(kn, shared) {
  sum(vapply(seq_along(shared), function(j)
    if (shared[j]) length(kn$group0[[j]]) else length(kn$group0[[j]]) + length(kn$group1[[j]]), 0))
}

# A pair of knot sets refined (from the given places) and fitted, as
# group_fit() does for one group: list(knots (list(group0, group1), in the
# units of x), rss (both groups', in the response's units, weighted with
# weights), rank (both designs'), k (both groups' knot counts), loc (the
# estimated locations)), or NULL when a group exceeds its knot cap or a
# piece of its fit is unsupported (knots_supported(), in each group). `quick`:
# the short refinement of the comparisons (3 rounds, to 1e-3 of the range);
# `refine = FALSE` fits the knots where they are; `only` and `changed` as
# for share_refine().
share_fit <- function(pd, kn, obj, quick = FALSE, refine = TRUE, only = NULL, changed = NULL) {
  gn <- c("group0", "group1")
  k <- c(sum(lengths(kn$group0)), sum(lengths(kn$group1)))
  if (k[1L] > pd$groups$group0$cap || k[2L] > pd$groups$group1$cap) return(NULL)
  st <- share_state(pd, kn)
  if (refine && sum(k) > 0L)
    st <- share_refine(pd, st, obj, sweeps = if (quick) 3L else 5L, settle = if (quick) 1e-3 else 1e-6, only = only,
                       changed = changed)
  rss <- rank <- c(0, 0)
  for (i in 1:2) {
    d <- pd$groups[[gn[i]]]
    D <- if (!is.null(st$D[[gn[i]]])) st$D[[gn[i]]] else share_design(d, st$kf[[gn[i]]])
    f <- qr_resid(D, d$yr, pd$tol)
    rss[i] <- sum(f$resid^2) * d$scale
    rank[i] <- f$qr$rank
    for (j in which(lengths(st$kf[[gn[i]]]) > 0L)) {
      if (!knots_supported(d$prep$sorted[[j]], d$prep$distinct[[j]], st$kf[[gn[i]]][[j]], d$min_obs)) return(NULL)
    }
  }
  out <- share_knots(pd, st)
  list(knots = out, rss = rss, rank = rank, k = k, loc = share_locations(out, pd$shared))
}

# The state's column offsets and designs anew (after a knot entered or
# left).
share_restate <- function(pd, st) {
  ncov <- length(pd$covs)
  st$first <- lapply(st$kf, function(k) ncol(pd$groups$group0$base) + c(0L, cumsum(lengths(k)))[seq_len(ncov)])
  for (g in names(st$kf)) st$D[[g]] <- share_design(pd$groups[[g]], st$kf[[g]])
  st$B <- NULL
  st
}

# A knot added to a state: a shared one of covariate j at tau (pooled
# frame; g NULL), or a separate one of group g at t (that group's frame).
# Returns the state (its designs anew) with the knot's position among its
# covariate's sorted knots as attribute "at".
share_insert <- function(pd, st, j, tau, g = NULL) {
  if (is.null(g)) {
    o <- order(c(st$tau[[j]], tau))
    st$tau[[j]] <- c(st$tau[[j]], tau)[o]
    for (h in names(st$kf)) st$kf[[h]][j] <- list(tau_to_group(pd, h, st$tau[[j]], j))
  } else {
    o <- order(c(st$kf[[g]][[j]], tau))
    st$kf[[g]][[j]] <- c(st$kf[[g]][[j]], tau)[o]
  }
  st <- share_restate(pd, st)
  attr(st, "at") <- which(o == length(o))
  st
}

# The residual sum of squares (in group g's frame) of group g's design
# with one hinge of covariate j added at each of the places tg (that
# group's frame, sorted): the closed form of hinge_rss() read at them, from
# the QR fit `fit` (qr_resid()) of the design D. Weighted rows as the
# design has them.
hinge_added_rss <- function(pd, g, D, fit, j, tg) {
  d <- pd$groups[[g]]
  sc <- d$sums[[as.character(j)]]
  if (is.null(sc)) {
    p <- d$prep
    sc <- move_sums(p$sorted[[j]], p$ord[[j]], p$distinct[[j]], d$rw)
    assign(as.character(j), sc, envir = d$sums)
  }
  e <- fit$resid
  q <- fit$qr
  read <- closed_form_reader(sc, e, D, q$pivot[seq_len(q$rank)], q$qr, min(tg))
  hinge_rss_at(tg - sc$c0, read(tg), sum(e^2))
}

# ---- candidates ------------------------------------------------------------------

# The default candidates of a shared covariate: the grid of candidate_grid()
# on both groups' values pooled, at default_candidates() of all rows (or
# `n` candidates), where both groups have data (a knot outside a group's
# range changes no fit there). Strictly inside both groups' ranges; none
# when the ranges do not overlap.
shared_grid <- function(v0, v1, n = NULL) {
  if (!length(v0) || !length(v1)) return(numeric(0))
  lo <- max(min(v0), min(v1))
  hi <- min(max(v0), max(v1))
  if (!(lo < hi)) return(numeric(0))
  v <- c(v0, v1)
  v <- v[v >= lo & v <= hi]
  if (is.null(n)) n <- default_candidates(length(v0) + length(v1))
  candidate_grid(v, n)
}

# The candidates of both groups (resolve_candidates()'s, `cand`) with those
# of the shared covariates (positions `js`) made one list for both groups:
# the pooled default grid (shared_grid()) where the argument `arg` gives
# none or a number, the knots given where one group's are given (the other
# NULL: given once), and an error where both are given and differ.
shared_candidates <- function(x0, x1, arg, cand, js) {
  covs <- names(cand$group0)
  if (is.null(covs)) covs <- paste0("cov", seq_along(cand$group0))
  for (j in js) {
    given <- if (is.list(arg)) list(arg$group0[[j]], arg$group1[[j]]) else list(NULL, NULL)
    n <- if (is.numeric(arg) && !is.list(arg)) arg
    k <- if (is.null(given[[1L]]) && is.null(given[[2L]])) {
      shared_grid(x0[, j], x1[, j], n)
    } else if (is.null(given[[2L]])) {
      given[[1L]]
    } else if (is.null(given[[1L]])) {
      given[[2L]]
    } else {
      if (!identical(as.double(given[[1L]]), as.double(given[[2L]])))
        stop_arg(paste("`candidates$group1$%s` must be the same knots as `candidates$group0$%s`: the knots",
                       "of '%s' are shared by both groups (or give them for one group and leave the",
                       "other NULL)"), covs[j], covs[j], covs[j])
      given[[1L]]
    }
    cand$group0[j] <- list(as.double(k))
    cand$group1[j] <- list(as.double(k))
  }
  cand
}

# ---- scores ----------------------------------------------------------------------

# The scores of both groups with the covariates at positions `js` shared:
# one score per candidate of a shared covariate, the same in both groups.
#   - a rule of score_knots(): "stepwise" scores every covariate in one
#     joint search over both groups (joint_stepwise()); "single" and
#     "local" score each shared candidate by the joint F test of its hinge
#     added in both groups (joint_single()), the separate covariates as
#     score_knots() scores them in each group;
#   - a function(y, x, knots, tol), applied to each group: a shared
#     candidate takes the lower of its two scores (the scan then takes it
#     in both groups at the cut-off where either group's evidence would);
#   - given scores: those of a shared covariate must agree between the
#     groups, or be given for one group (the other NULL).
# A shared candidate outside either group's range (a given one) gets NA in
# both groups. Returns list(group0, group1), with the joint stepwise
# path as attribute "path" (list(knots = the pairs of knot sets of its
# steps 0, 1, ..., rss)).
shared_scores <- function(score, y0, x0, y1, x1, cand, tol, js) {
  covs <- names(cand$group0)
  if (is.null(covs)) covs <- paste0("cov", seq_along(cand$group0))
  path <- NULL
  if (is.list(score) && !is.function(score)) {
    for (j in js) {
      s <- list(score$group0[[j]], score$group1[[j]])
      if (is.null(s[[1L]])) score$group0[j] <- list(s[[2L]])
      else if (is.null(s[[2L]])) score$group1[j] <- list(s[[1L]])
      else if (!identical(as.double(s[[1L]]), as.double(s[[2L]])))
        stop_arg(paste("`score$group1$%s` must be the same scores as `score$group0$%s`: the knots of '%s'",
                       "are shared by both groups (or give them for one group and leave the other NULL)"),
                 covs[j], covs[j], covs[j])
    }
    sc <- resolve_scores(score, y0, x0, y1, x1, cand, tol)
  } else if (is.function(score)) {
    sc <- resolve_scores(score, y0, x0, y1, x1, cand, tol)
    for (j in js) {
      m <- suppressWarnings(pmin(sc$group0[[j]], sc$group1[[j]], na.rm = TRUE))
      sc$group0[j] <- list(m)
      sc$group1[j] <- list(m)
    }
  } else if (identical(score, "stepwise")) {
    pd <- share_data(y0, x0, y1, x1, NULL, NULL, seq_len(ncol(x0)) %in% js, tol)
    sc <- joint_stepwise(pd, cand)
    path <- attr(sc, "path")
    attr(sc, "path") <- NULL
  } else {
    sc <- resolve_scores(score, y0, x0, y1, x1, cand, tol)
    pd <- share_data(y0, x0, y1, x1, NULL, NULL, seq_len(ncol(x0)) %in% js, tol)
    for (j in js) {
      s <- joint_single(pd, j, cand$group0[[j]])
      if (identical(score, "local")) {
        o <- order(cand$group0[[j]])
        s[o] <- local_minima(s[o])
      }
      sc$group0[j] <- list(s)
      sc$group1[j] <- list(s)
    }
  }
  # (the scan takes NA for a knot outside a group's range in that group;
  # a shared knot is then out of both)
  for (j in js) {
    k <- cand$group0[[j]]
    out <- k <= max(min(x0[, j]), min(x1[, j])) | k >= min(max(x0[, j]), max(x1[, j]))
    if (any(out)) {
      sc$group0[[j]][out] <- NA_real_
      sc$group1[[j]][out] <- NA_real_
    }
  }
  names(sc$group0) <- names(sc$group1) <- covs
  structure(sc, path = path)
}

# The joint score of each candidate t of shared covariate j (in the units
# of x, any order): the hinge pmax(x_j - t, 0) added in both groups to each
# group's linear fit, its joint F test on 2 numerator degrees of freedom
# under one variance for both groups,
#   F = ((drop0 + drop1) / 2) / ((RSS0 + RSS1 - drop0 - drop1) / (N - p0 - p1 - 2)),
# as a natural-log p-value. A candidate at which a group's hinge is nil
# (outside its data) gets NA, as a fit without residual degrees of freedom.
joint_single <- function(pd, j, t) {
  gn <- c("group0", "group1")
  tau <- knots_to_frame(as.double(t), pd$fp, j)
  o <- order(tau)
  drop <- numeric(length(t))
  rss <- 0
  p <- 0
  ok <- rep(TRUE, length(t))
  for (g in gn) {
    d <- pd$groups[[g]]
    fit <- qr_resid(d$base, d$yr, pd$tol)
    ee <- sum(fit$resid^2)
    tg <- tau_to_group(pd, g, tau[o], j)
    r <- hinge_added_rss(pd, g, d$base, fit, j, tg)
    inside <- tg > d$prep$sorted[[j]][1L] & tg < d$prep$sorted[[j]][d$n]
    ok[o] <- ok[o] & inside & r < ee
    drop[o] <- drop[o] + pmax(ee - r, 0) * d$scale
    rss <- rss + ee * d$scale
    p <- p + fit$qr$rank
  }
  df <- sum(pd$n) - p - 2
  if (df < 1L) return(rep(NA_real_, length(t)))
  f <- (drop / 2) / (pmax(rss - drop, 0) / df)
  out <- stats::pf(f, 2, df, lower.tail = FALSE, log.p = TRUE)
  out[!ok] <- NA_real_
  out
}

# The stepwise score of score_stepwise() over both groups at once, with the
# shared covariates' candidates entering in both groups together.
#
# The model is the pair of group models under one variance. Each step
# enters the open candidate of lowest p-value: a separate covariate's
# candidate adds one hinge to its group (an F test on 1 numerator degree of
# freedom), a shared covariate's adds the hinge to both groups (its drop the
# sum of the groups' drops, an F test on 2), both against the residual sum
# of squares of both groups on the remaining residual degrees of freedom
# (with every step of one kind this is the candidate of the largest drop,
# score_stepwise()'s rule). Each group's drops at all candidates of a
# covariate come from the closed form of hinge_rss() (hinge_added_rss()).
# The entered knot's covariate is then placed anew (3 rounds, to 1e-3 of
# the range): a shared covariate's knots in both groups at once
# (share_refine()), a separate one's in its group by refine_core(). The
# step's score is the log p-value of the F test of its drop after that
# placement, made nondecreasing along the path; the entered candidate's
# grid neighbours are withdrawn. The path is cut at its lowest BIC, every
# separate knot counted as two parameters (its slope change and location)
# and every shared knot as three (two slope changes, one location), with
# score_stepwise()'s look-ahead of two steps, and each knot of the cut path
# scores the free candidate nearest its place (a shared knot the same one
# in both groups). A candidate enters only where every piece stays
# supported in its group (in both, for a shared one) and within the
# groups' knot caps. `pd` is share_data() without weights (the scores, as
# the scan, are of the unweighted rows); `cand` the candidates of both
# groups in the units of x, a shared covariate's the same in both.
# Returns the scores list(group0, group1), each in the order of its
# candidates, with attribute "path": list(knots = the pairs of knot sets of
# steps 0, 1, ... up to the cut, rss = the sums of both groups' residual
# sums of squares).
joint_stepwise <- function(pd, cand, max_steps = NULL, lookahead = 2L) {
  gn <- c("group0", "group1")
  ncov <- length(pd$covs)
  N <- sum(pd$n)
  obj <- share_objective(pd$n, "shared")
  out <- lapply(cand, function(cg) lapply(cg, function(k) rep(NA_real_, length(k))))
  # the entries: kind 0 a shared candidate, kind 1 or 2 a separate one of
  # group 0 or 1; pos its place (pooled frame, or its group's), t0 and t1
  # its places in the groups' frames; each covariate's entries in order
  # of place, rank their order
  ent <- list()
  for (j in seq_len(ncov)) {
    if (pd$shared[j]) {
      k <- as.double(cand$group0[[j]])
      if (!length(k)) next
      tau <- knots_to_frame(k, pd$fp, j)
      o <- order(tau)
      ent[[length(ent) + 1L]] <- data.frame(kind = 0L, j = j, i = o, pos = tau[o],
                                            t0 = tau_to_group(pd, "group0", tau[o], j),
                                            t1 = tau_to_group(pd, "group1", tau[o], j), rank = seq_along(o))
    } else {
      for (g in 1:2) {
        k <- as.double(cand[[g]][[j]])
        if (!length(k)) next
        tf <- knots_to_frame(k, pd$groups[[g]]$prep$fx, j)
        o <- order(tf)
        ent[[length(ent) + 1L]] <- data.frame(kind = g, j = j, i = o, pos = tf[o],
                                              t0 = if (g == 1L) tf[o] else NA_real_,
                                              t1 = if (g == 2L) tf[o] else NA_real_, rank = seq_along(o))
      }
    }
  }
  none <- list(group0 = stats::setNames(rep(list(numeric(0)), ncov), pd$covs),
               group1 = stats::setNames(rep(list(numeric(0)), ncov), pd$covs))
  if (!length(ent)) return(structure(out, path = list(knots = list(none), rss = NA_real_)))
  ent <- do.call(rbind, ent)
  ne <- nrow(ent)
  open <- rep(TRUE, ne)
  st <- share_restate(pd, share_state(pd, none))
  fits <- lapply(gn, function(g) qr_resid(st$D[[g]], pd$groups[[g]]$yr, pd$tol))
  names(fits) <- gn
  total_rss <- function(fits) sum(vapply(gn, function(g) sum(fits[[g]]$resid^2) * pd$groups[[g]]$scale, 0))
  rss <- total_rss(fits)
  p0 <- sum(vapply(fits, function(f) f$qr$rank, 0L))
  P <- p0
  bic <- N * log(rss / N) + log(N) * p0
  # the step that entered each knot, in the order of the knots
  none_ <- lapply(seq_len(ncov), function(j) integer(0))
  ids <- list(group0 = none_, group1 = none_, shared = none_)
  best <- list(s = 0L, bic = bic, st = st, ids = ids)
  n_sep <- 0L
  n_sh <- 0L
  path_knots <- list(share_knots(pd, st))
  path_rss <- rss
  logp <- numeric(0)
  steps <- if (is.null(max_steps)) ne else min(ne, floor(max_steps))
  for (s in seq_len(steps)) {
    ee <- vapply(gn, function(g) sum(fits[[g]]$resid^2), 0)
    room <- vapply(gn, function(g) sum(lengths(st$kf[[g]])) < pd$groups[[g]]$cap, NA)
    gain <- rep(-Inf, ne)
    for (key in unique(paste(ent$kind[open], ent$j[open]))) {
      kind <- as.integer(strsplit(key, " ")[[1L]][1L])
      j <- as.integer(strsplit(key, " ")[[1L]][2L])
      sel <- which(open & ent$kind == kind & ent$j == j)
      in_g <- if (kind == 0L) 1:2 else kind
      if (!all(room[in_g])) next
      gs <- numeric(length(sel))
      ok <- rep(TRUE, length(sel))
      for (k in in_g) {
        g <- gn[k]
        d <- pd$groups[[g]]
        tg <- if (k == 1L) ent$t0[sel] else ent$t1[sel]
        ok <- ok & knots_supported(d$prep$sorted[[j]], d$prep$distinct[[j]], st$kf[[g]][[j]], d$min_obs, add = tg)
        r <- hinge_added_rss(pd, g, st$D[[g]], fits[[g]], j, tg)
        gs <- gs + (ee[[g]] - r) * d$scale
      }
      gs[!ok] <- -Inf
      gain[sel] <- gs
    }
    gain[!(gain > 1e-10 * rss)] <- -Inf
    if (!any(is.finite(gain))) break
    dk <- ifelse(ent$kind == 0L, 2, 1)
    df <- N - P - dk
    lp <- stats::pf(pmax((gain / dk) / (pmax(rss - gain, 0) / df), 0), dk, df, lower.tail = FALSE, log.p = TRUE)
    lp[!is.finite(gain) | df < 1] <- Inf
    if (!any(is.finite(lp))) break
    k <- order(lp, -gain)[1L]
    j <- ent$j[k]
    kind <- ent$kind[k]
    only <- list(group0 = lapply(seq_len(ncov), function(i) integer(0)),
                 group1 = lapply(seq_len(ncov), function(i) integer(0)),
                 shared = lapply(seq_len(ncov), function(i) integer(0)))
    # the new knot and its neighbours first; the covariate's other knots
    # only when a neighbour of theirs moves
    changed <- only
    if (kind == 0L) {
      st <- share_insert(pd, st, j, ent$pos[k])
      at <- attr(st, "at")
      ids$shared[[j]] <- append(ids$shared[[j]], s, at - 1L)
      only$shared[[j]] <- seq_along(st$tau[[j]])
      changed$shared[[j]] <- at + (-1:1)
      n_sh <- n_sh + 1L
    } else {
      g <- gn[kind]
      st <- share_insert(pd, st, j, ent$pos[k], g)
      at <- attr(st, "at")
      ids[[g]][[j]] <- append(ids[[g]][[j]], s, at - 1L)
      only[[g]][[j]] <- seq_along(st$kf[[g]][[j]])
      changed[[g]][[j]] <- at + (-1:1)
      n_sep <- n_sep + 1L
    }
    attr(st, "at") <- NULL
    st <- share_refine(pd, st, obj, sweeps = 3L, settle = 1e-3, only = only, changed = changed)
    fits <- lapply(gn, function(g) qr_resid(st$D[[g]], pd$groups[[g]]$yr, pd$tol))
    names(fits) <- gn
    rss_new <- total_rss(fits)
    df_k <- N - P - dk[k]
    f <- ((rss - rss_new) / dk[k]) / (rss_new / df_k)
    logp <- c(logp, stats::pf(max(f, 0), dk[k], df_k, lower.tail = FALSE, log.p = TRUE))
    rss <- rss_new
    P <- sum(vapply(fits, function(f) f$qr$rank, 0L))
    path_knots[[s + 1L]] <- share_knots(pd, st)
    path_rss[s + 1L] <- rss
    bic <- N * log(rss / N) + log(N) * (p0 + 2 * n_sep + 3 * n_sh)
    if (bic < best$bic) {
      best <- list(s = s, bic = bic, st = st, ids = ids)
    } else if (s - best$s >= lookahead) {
      break
    }
    open[k] <- FALSE
    open[ent$kind == kind & ent$j == j & abs(ent$rank - ent$rank[k]) == 1L] <- FALSE
  }
  keep <- best$s
  level <- cummax(logp[seq_len(keep)])
  # each knot of the cut path to the free candidate nearest its place
  bs <- best$st
  for (j in seq_len(ncov)) {
    if (pd$shared[j]) {
      for (m in seq_along(bs$tau[[j]])) {
        sel <- which(ent$kind == 0L & ent$j == j)
        free <- sel[is.na(out$group0[[j]][ent$i[sel]])]
        if (!length(free)) break
        c_ <- free[which.min(abs(ent$pos[free] - bs$tau[[j]][m]))]
        out$group0[[j]][ent$i[c_]] <- level[best$ids$shared[[j]][m]]
        out$group1[[j]][ent$i[c_]] <- level[best$ids$shared[[j]][m]]
      }
    } else {
      for (g in 1:2) for (m in seq_along(bs$kf[[g]][[j]])) {
        sel <- which(ent$kind == g & ent$j == j)
        free <- sel[is.na(out[[g]][[j]][ent$i[sel]])]
        if (!length(free)) break
        c_ <- free[which.min(abs(ent$pos[free] - bs$kf[[g]][[j]][m]))]
        out[[g]][[j]][ent$i[c_]] <- level[best$ids[[gn[g]]][[j]][m]]
      }
    }
  }
  structure(out, path = list(knots = path_knots[seq_len(keep + 1L)], rss = path_rss[seq_len(keep + 1L)]))
}

# ---- the final choice --------------------------------------------------------------

# A pair of knot sets as one string, to tell repeats apart.
pair_key <- function(kn) paste(knot_key(kn$group0), knot_key(kn$group1), sep = "|")

# The pair of knot sets less one knot: a shared knot (shared = TRUE) leaves
# both groups, a separate one group g. With `only`, also the positions that
# may then move: the covariate's other knots (in both groups, or in g), the
# others held.
pair_without <- function(pd, kn, j, l, g = NULL) {
  ncov <- length(pd$covs)
  none <- lapply(seq_len(ncov), function(i) integer(0))
  only <- list(group0 = none, group1 = none, shared = none)
  if (is.null(g)) {
    for (h in c("group0", "group1")) kn[[h]][[j]] <- kn[[h]][[j]][-l]
    only$shared[[j]] <- seq_along(kn$group0[[j]])
  } else {
    kn[[g]][[j]] <- kn[[g]][[j]][-l]
    only[[g]][[j]] <- seq_along(kn[[g]][[j]])
  }
  list(knots = kn, only = only)
}

# Each single knot of a pair of knot sets removed (pair_without()), as
# list(knots, only, src).
pair_removals <- function(pd, kn) {
  out <- list()
  for (j in seq_along(pd$covs)) {
    if (pd$shared[j]) {
      for (l in seq_along(kn$group0[[j]]))
        out[[length(out) + 1L]] <- c(pair_without(pd, kn, j, l), src = "a shared knot removed")
    } else {
      for (g in c("group0", "group1")) for (l in seq_along(kn[[g]][[j]]))
        out[[length(out) + 1L]] <- c(pair_without(pd, kn, j, l, g), src = "a knot removed")
    }
  }
  out
}

# The knot sets one knot larger than kn on covariate j, one per piece of its
# knots: a shared knot at the best place of a hinge added in both groups
# (the lowest objective of the two groups' residual sums of squares, the
# other knots held), or, with g, a separate knot of group g at the best
# place of its hinge; read by the closed form at the covariate's distinct
# values (at most 400 of them, spread evenly) that leave every piece
# supported in the group(s). Returns list(knots, only, src) per start, or
# an empty list.
pair_additions <- function(pd, kn, j, obj, g = NULL) {
  gn <- c("group0", "group1")
  st <- share_restate(pd, share_state(pd, kn))
  in_g <- if (is.null(g)) gn else g
  for (h in in_g) if (sum(lengths(st$kf[[h]])) >= pd$groups[[h]]$cap) return(list())
  # the places: each group's distinct values (pooled for a shared knot)
  pts <- if (is.null(g)) {
    u <- sort(unique(c(group_to_tau(pd, "group0", pd$groups$group0$prep$distinct[[j]], j),
                       group_to_tau(pd, "group1", pd$groups$group1$prep$distinct[[j]], j))))
    u
  } else pd$groups[[g]]$prep$distinct[[j]]
  if (length(pts) > 400L) pts <- pts[unique(round(seq(1, length(pts), length.out = 400L)))]
  ok <- rep(TRUE, length(pts))
  rss <- list()
  for (h in in_g) {
    d <- pd$groups[[h]]
    tg <- if (is.null(g)) tau_to_group(pd, h, pts, j) else pts
    ok <- ok & knots_supported(d$prep$sorted[[j]], d$prep$distinct[[j]], st$kf[[h]][[j]], d$min_obs, add = tg)
    rss[[h]] <- rep(NA_real_, length(pts))
    if (any(ok)) {
      fit <- qr_resid(st$D[[h]], d$yr, pd$tol)
      rss[[h]][ok] <- hinge_added_rss(pd, h, st$D[[h]], fit, j, tg[ok]) * d$scale
    }
  }
  if (!any(ok)) return(list())
  keep <- which(ok)
  v <- if (is.null(g)) {
    o0 <- rss$group0[keep]
    o1 <- rss$group1[keep]
    obj(o0, o1)
  } else rss[[g]][keep]
  # one start per piece of the covariate's knots
  cur <- if (is.null(g)) st$tau[[j]] else st$kf[[g]][[j]]
  piece <- findInterval(pts[keep], cur)
  best <- vapply(split(seq_along(keep), piece), function(i) i[which.min(v[i])], 1L)
  lapply(best, function(b) {
    t <- pts[keep[b]]
    k2 <- kn
    ncov <- length(pd$covs)
    none <- lapply(seq_len(ncov), function(i) integer(0))
    only <- list(group0 = none, group1 = none, shared = none)
    if (is.null(g)) {
      x <- knots_from_frame(t, pd$fp, j)
      for (h in gn) k2[[h]][[j]] <- sort(c(k2[[h]][[j]], x))
      only$shared[[j]] <- seq_along(k2$group0[[j]])
    } else {
      k2[[g]][[j]] <- sort(c(k2[[g]][[j]], knots_from_frame(t, pd$groups[[g]]$prep$fx, j)))
      only[[g]][[j]] <- seq_along(k2[[g]][[j]])
    }
    list(knots = k2, only = only, src = if (is.null(g)) "a shared knot added" else "a knot added")
  })
}

# The starts of covariate j at 1, 2 or 3 knots at its quantiles (where a
# breakpoint search starts its breakpoints), the other covariates' knots
# as kn has them: a shared covariate's at the quantiles of both groups'
# values pooled where both have data, a separate one's in group g.
pair_quantile_starts <- function(pd, kn, j, room, g = NULL) {
  ncov <- length(pd$covs)
  none <- lapply(seq_len(ncov), function(i) integer(0))
  out <- list()
  v <- if (is.null(g)) {
    v0 <- pd$groups$group0$x[, j]
    v1 <- pd$groups$group1$x[, j]
    lo <- max(min(v0), min(v1))
    hi <- min(max(v0), max(v1))
    if (!(lo < hi)) return(out)
    v <- c(v0, v1)
    v[v >= lo & v <= hi]
  } else pd$groups[[g]]$x[, j]
  for (m in seq_len(min(3L, room))) {
    q <- unique(stats::quantile(v, seq_len(m) / (m + 1), names = FALSE))
    k2 <- kn
    only <- list(group0 = none, group1 = none, shared = none)
    if (is.null(g)) {
      for (h in c("group0", "group1")) k2[[h]][[j]] <- q
      only$shared[[j]] <- seq_along(q)
    } else {
      k2[[g]][[j]] <- q
      only[[g]][[j]] <- seq_along(q)
    }
    out[[length(out) + 1L]] <- list(knots = k2, only = only, src = "a start at the quantiles")
  }
  out
}

# The final choice of choose_knots() with shared covariates (pd$shared),
# under the pair criterion `crit` (pair_criterion()) and the objective of
# the knot moves `obj` (share_objective()).
#
# Candidates: pairs of knot sets whose shared covariates have the same knots
# in both groups: the scan's rows (a shared covariate has the same
# candidates and scores in both groups, so each row takes the same knots
# in both), the joint stepwise path's steps and the pair without knots,
# each refined (share_fit(), the short refinement; the path's sets are
# placed already) and scored by the criterion, a shared location counted
# once. From the best, single knots are removed (a shared one from both
# groups, the covariate's other knots placed again) while that lowers the
# criterion. With `search` and groups below basis_min_rows rows, the
# search around the best set (as widen_choice() does per group): each
# covariate at 1, 2 or 3 knots at its quantiles, and one knot added on
# each piece of each covariate, each start refined and, within reach of
# the best value (one parameter's price), refined to convergence; the
# best set is searched around again while that lowers the criterion, at
# most 4 times. The chosen set is then refined to convergence. Ties go to
# fewer locations. `search = FALSE` (cut-offs given): the scan's rows and
# the set without knots alone, each refined.
#
# Returns choose_knots()'s record: list(knots, value, criterion, source,
# dropped, n_candidates, n_starts, by_count (the lowest value by number
# of knot locations), shared (the shared covariates' names)).
choose_shared <- function(pd, scan, path, criterion, crit, obj, search = TRUE) {
  gn <- c("group0", "group1")
  covs <- pd$covs
  ncov <- length(covs)
  pen <- if (criterion == "bic") log(sum(pd$n)) else 2
  value_of <- function(m) if (is.null(m)) Inf else {
    v <- crit(m$rss[1L], m$rss[2L], sum(m$rank), m$loc)
    if (is.finite(v)) v else Inf
  }
  none <- stats::setNames(rep(list(numeric(0)), ncov), covs)
  sets <- list(list(group0 = none, group1 = none))
  src <- "no knots"
  placed <- FALSE
  cand <- scan$candidates
  for (r in seq_along(scan$criteria$cutoff)[-1L]) {
    cut <- scan$criteria$cutoff[r]
    sets[[length(sets) + 1L]] <- lapply(gn, function(g) stats::setNames(
      Map(function(k, s) sort(k[!is.na(s) & s <= cut]), cand[[g]]$knots, cand[[g]]$score), covs))
    names(sets[[length(sets)]]) <- gn
    src <- c(src, sprintf("scan row %d", r))
    placed <- c(placed, FALSE)
  }
  if (search && !is.null(path)) {
    for (s in seq_along(path$knots)[-1L]) {
      sets[[length(sets) + 1L]] <- lapply(path$knots[[s]], function(k) stats::setNames(lapply(k, sort), covs))
      src <- c(src, sprintf("stepwise step %d", s - 1L))
      placed <- c(placed, TRUE)
    }
  }
  keys <- vapply(sets, pair_key, "")
  keep <- !duplicated(keys)
  models <- list()
  msrc <- character(0)
  # The scan's rows are nested: a row's knots start where the last refined
  # row's refinement placed them (warm_start(), per group; a shared
  # covariate's the same in both), its new knots at their grid places. Every
  # knot moves, as in choose_knots() (a row refined only at its new knots
  # can score worse than it is); from basis_min_rows rows on, where each
  # move is a pass over many rows, only the new knots and their neighbours
  # at first (share_refine()'s `changed`).
  last <- NULL
  large <- any(pd$n >= basis_min_rows)
  for (i in which(keep)) {
    s <- sets[[i]]
    changed <- NULL
    if (!placed[i] && !is.null(last)) {
      ws <- lapply(gn, function(g) warm_start(s[[g]], list(grid = last$grid[[g]], knots = last$knots[[g]])))
      names(ws) <- gn
      s <- lapply(ws, function(w) {
        attributes(w)[c("from_last", "new")] <- NULL
        w
      })
      near <- function(new) {
        at <- which(new)
        sort(unique(c(at - 1L, at, at + 1L)))
      }
      if (large) {
        changed <- lapply(ws, function(w) lapply(attr(w, "new"), near))
        changed$shared <- changed$group0
      }
    }
    m <- share_fit(pd, s, obj, quick = TRUE, refine = !placed[i], changed = changed)
    if (!placed[i] && !is.null(m)) last <- list(grid = sets[[i]], knots = m$knots)
    if (is.null(m)) next
    models[[length(models) + 1L]] <- m
    msrc <- c(msrc, src[i])
  }
  vals <- vapply(models, value_of, 0)
  locs <- vapply(models, `[[`, 0, "loc")
  b <- order(vals, locs)[1L]
  cur <- models[[b]]
  value <- vals[b]
  source <- msrc[b]
  seen <- count_record(NULL, locs, vals)
  n_starts <- 0L
  # a start refined: recorded, and taken when it lowers the best value (or
  # ties it with fewer locations)
  try_start <- function(s, converge = FALSE) {
    m <- share_fit(pd, s$knots, obj, quick = TRUE, only = s$only)
    n_starts <<- n_starts + 1L
    v <- value_of(m)
    if (converge && v <= value + pen) {
      mc <- share_fit(pd, m$knots, obj)
      if (value_of(mc) <= v) {
        m <- mc
        v <- value_of(mc)
      }
    }
    if (is.finite(v)) seen <<- count_record(seen, m$loc, v)
    if (is.finite(v) && (v < value || (v == value && m$loc < cur$loc))) {
      cur <<- m
      value <<- v
      source <<- s$src
      return(TRUE)
    }
    FALSE
  }
  dropped <- 0L
  if (search) {
    # backward steps: the best single removal while it lowers the criterion
    repeat {
      rm_ <- pair_removals(pd, cur$knots)
      if (!length(rm_)) break
      ms <- lapply(rm_, function(s) share_fit(pd, s$knots, obj, quick = TRUE, only = s$only))
      v <- vapply(ms, value_of, 0)
      for (i in which(is.finite(v))) seen <- count_record(seen, ms[[i]]$loc, v[i])
      i <- which.min(v)
      if (!length(i) || !(v[i] < value)) break
      cur <- ms[[i]]
      value <- v[i]
      source <- rm_[[i]]$src
      dropped <- dropped + 1L
    }
    if (all(pd$n < basis_min_rows)) {
      # the search around the best set
      room <- function(g, j) sum(cand[[g]]$knots[[j]] > min(pd$groups[[g]]$x[, j]) &
                                   cand[[g]]$knots[[j]] < max(pd$groups[[g]]$x[, j]))
      base <- cur$knots
      for (j in seq_len(ncov)) {
        if (pd$shared[j]) {
          for (s in pair_quantile_starts(pd, base, j, min(room("group0", j), room("group1", j)))) try_start(s, TRUE)
        } else {
          for (g in gn) for (s in pair_quantile_starts(pd, base, j, room(g, j), g)) try_start(s, TRUE)
        }
      }
      for (round in 1:4) {
        base <- cur$knots
        found <- FALSE
        for (j in seq_len(ncov)) {
          adds <- if (pd$shared[j]) {
            if (length(base$group0[[j]]) < min(room("group0", j), room("group1", j))) pair_additions(pd, base, j, obj)
          } else {
            unlist(lapply(gn, function(g) if (length(base[[g]][[j]]) < room(g, j)) pair_additions(pd, base, j, obj, g)),
                   recursive = FALSE)
          }
          for (s in adds) found <- try_start(s, TRUE) || found
        }
        for (s in pair_removals(pd, base)) found <- try_start(s, TRUE) || found
        if (!found) break
      }
    }
  }
  # the chosen set refined to convergence
  if (sum(cur$k) > 0L) {
    mc <- share_fit(pd, cur$knots, obj)
    if (!is.null(mc) && value_of(mc) <= value) cur <- mc
  }
  value <- value_of(cur)
  seen <- count_record(seen, cur$loc, value)
  seen$value[seen$knots == cur$loc] <- value
  seen$chosen <- seen$knots == cur$loc
  list(knots = cur$knots, value = value, criterion = criterion, source = c(group0 = source, group1 = source),
       dropped = dropped, n_candidates = c(group0 = length(models), group1 = length(models)),
       n_starts = c(group0 = n_starts, group1 = n_starts), by_count = seen, shared = covs[pd$shared])
}

# ---- share = "choose" --------------------------------------------------------------

# The m knots nearest the knots a (group 0's) and b (group 1's) of one
# covariate: the m clusters of their union in order that leave the least
# weighted sum of squares about their means (one-dimensional k-means,
# exact by dynamic programming over the sorted union), a knot of group g
# weighted by its group's rows n[g]; the clusters' weighted means. Two
# groups' knots at about the same places thus become their weighted means.
merge_knots <- function(a, b, n, m) {
  p <- c(a, b)
  w <- c(rep(n[1L], length(a)), rep(n[2L], length(b)))
  o <- order(p)
  p <- p[o]
  w <- w[o]
  k <- length(p)
  if (m >= k) return(unique(p))
  # cost of the cluster p[i..j]
  cost <- function(i, j) {
    ww <- w[i:j]
    pp <- p[i:j]
    mu <- sum(ww * pp) / sum(ww)
    sum(ww * (pp - mu)^2)
  }
  best <- matrix(Inf, m, k)
  from <- matrix(0L, m, k)
  for (j in seq_len(k)) best[1L, j] <- cost(1L, j)
  for (c_ in seq_len(m)[-1L]) for (j in c_:k) for (i in c_:j) {
    v <- best[c_ - 1L, i - 1L] + cost(i, j)
    if (v < best[c_, j]) {
      best[c_, j] <- v
      from[c_, j] <- i
    }
  }
  out <- numeric(m)
  j <- k
  for (c_ in m:1) {
    i <- if (c_ == 1L) 1L else from[c_, j]
    out[c_] <- sum(w[i:j] * p[i:j]) / sum(w[i:j])
    j <- i - 1L
  }
  out
}

# The joint path of covariate j alone, its knots shared, every other knot
# of kn held: from kn without j's knots, each step adds the shared hinge at
# the candidate of the pooled grid (shared_grid()) that lowers the
# objective most, supported in both groups, and places j's knots anew in
# both groups (3 rounds, to 1e-3 of the range); the entered candidate's
# grid neighbours are withdrawn. Returns the pairs of knot sets of steps 1
# to at most `steps`.
share_path <- function(pd, kn, j, obj, steps) {
  gn <- c("group0", "group1")
  ncov <- length(pd$covs)
  grid <- shared_grid(pd$groups$group0$x[, j], pd$groups$group1$x[, j])
  out <- list()
  if (!length(grid)) return(out)
  tau <- knots_to_frame(grid, pd$fp, j)
  open <- rep(TRUE, length(tau))
  for (g in gn) kn[[g]][[j]] <- numeric(0)
  st <- share_restate(pd, share_state(pd, kn))
  none <- lapply(seq_len(ncov), function(i) integer(0))
  for (s in seq_len(steps)) {
    if (!any(open)) break
    if (any(vapply(gn, function(g) sum(lengths(st$kf[[g]])) >= pd$groups[[g]]$cap, NA))) break
    sel <- which(open)
    ok <- rep(TRUE, length(sel))
    r <- list()
    for (g in gn) {
      d <- pd$groups[[g]]
      tg <- tau_to_group(pd, g, tau[sel], j)
      ok <- ok & knots_supported(d$prep$sorted[[j]], d$prep$distinct[[j]], st$kf[[g]][[j]], d$min_obs, add = tg)
      fit <- qr_resid(st$D[[g]], d$yr, pd$tol)
      r[[g]] <- hinge_added_rss(pd, g, st$D[[g]], fit, j, tg) * d$scale
    }
    v <- obj(r$group0, r$group1)
    v[!ok | !is.finite(v)] <- Inf
    if (!any(is.finite(v))) break
    k <- sel[which.min(v)]
    st <- share_insert(pd, st, j, tau[k])
    at <- attr(st, "at")
    attr(st, "at") <- NULL
    st <- share_refine(pd, st, obj, sweeps = 3L, settle = 1e-3,
                       only = list(group0 = none, group1 = none,
                                   shared = replace(none, j, list(seq_along(st$tau[[j]])))),
                       changed = list(group0 = none, group1 = none, shared = replace(none, j, list(at + (-1:1)))))
    out[[s]] <- share_knots(pd, st)
    open[k] <- FALSE
    open[abs(seq_along(tau) - k) == 1L] <- FALSE
  }
  out
}

# Covariate j of the pair of knot sets kn made shared (pd$shared has it
# so): the best pair found with its knots shared, every other knot held.
# Starts: the groups' knots merged (merge_knots()) at each count from 1 to
# the larger group's count of j (from basis_min_rows rows on, at the two
# groups' counts), and below basis_min_rows rows the joint
# path (share_path()) up to two knots more (pooling both groups' rows can
# find bends that neither group alone took, and a pair of bends of
# opposite sign can need two steps before either pays, as in the stepwise
# search). A merged start is placed (j's shared knots in both groups, the
# short refinement) only when its criterion where it starts is within one
# parameter's price (pen) of `value`, as widen_choice() pursues a start:
# two groups' knots about one place merge near their best shared place, and
# knots apart start far above. Returns list(model, value, src, tried
# (list(loc, value) of every start placed)).
share_trial <- function(pd, kn, j, obj, value_of, value, pen) {
  ncov <- length(pd$covs)
  none <- lapply(seq_len(ncov), function(i) integer(0))
  only <- list(group0 = none, group1 = none, shared = none)
  k <- c(length(kn$group0[[j]]), length(kn$group1[[j]]))
  small <- all(pd$n < basis_min_rows)
  best <- list(model = NULL, value = Inf, src = NA_character_, tried = list())
  take <- function(m, src) {
    v <- value_of(m)
    if (!is.finite(v)) return(invisible(NULL))
    best$tried[[length(best$tried) + 1L]] <<- list(loc = m$loc, value = v)
    if (v < best$value || (v == best$value && m$loc < best$model$loc)) {
      best$model <<- m
      best$value <<- v
      best$src <<- src
    }
  }
  # (from basis_min_rows rows on, where each start costs a pass over many
  # rows, only the counts of the two groups)
  counts <- if (small) seq_len(max(k)) else unique(c(min(k[k > 0L]), max(k)))
  for (m in counts[counts > 0L]) {
    t <- merge_knots(kn$group0[[j]], kn$group1[[j]], pd$n, m)
    s <- kn
    s$group0[[j]] <- s$group1[[j]] <- sort(t)
    m0 <- share_fit(pd, s, obj, refine = FALSE)
    if (is.null(m0) || !(value_of(m0) <= value + pen)) next
    moving <- only
    moving$shared[[j]] <- seq_along(t)
    take(share_fit(pd, s, obj, quick = TRUE, only = moving), "the groups' knots merged")
  }
  if (small) {
    for (s in share_path(pd, kn, j, obj, max(k) + 2L)) take(share_fit(pd, s, obj, refine = FALSE), "the joint path")
  }
  best
}

# share = "choose": from the choice with separate knots `ch`
# (choose_knots()), each covariate with knots in either group (below
# basis_min_rows rows, every covariate that may have knots, `knotted`: the
# joint path can find bends neither group took) is tried with its knots
# shared (share_trial()), and taken shared when that lowers the criterion
# or ties it (a tie goes to the shared knots: the smaller model, with fewer
# locations), its knots and the others' then placed again (the short
# refinement of all knots, below basis_min_rows rows); a greedy pass over
# the covariates,
# repeated until no covariate changes. A covariate whose trial came out
# more than one parameter's price above the criterion is not tried again
# (a change to another covariate moves both values about alike). The
# chosen pair is then refined to convergence (from basis_min_rows rows on,
# its shared knots). Returns the record of
# choose_knots() (`ch` itself when no covariate is shared), with `shared`
# the shared covariates' names and the trials in `by_count` (the lowest
# value by number of knot locations).
share_greedy <- function(pd, ch, criterion, crit, obj, knotted = rep(TRUE, length(pd$covs))) {
  covs <- pd$covs
  ncov <- length(covs)
  pen <- if (criterion == "bic") log(sum(pd$n)) else 2
  value_of <- function(m) if (is.null(m)) Inf else {
    v <- crit(m$rss[1L], m$rss[2L], sum(m$rank), m$loc)
    if (is.finite(v)) v else Inf
  }
  pd$shared <- rep(FALSE, ncov)
  small <- all(pd$n < basis_min_rows)
  cur <- share_fit(pd, ch$knots, obj, refine = FALSE)
  if (is.null(cur)) return(c(ch, list(shared = character(0))))
  value <- value_of(cur)
  seen <- ch$by_count[c("knots", "value")]
  gap <- rep(-Inf, ncov)
  source <- ch$source
  repeat {
    changed <- FALSE
    for (j in seq_len(ncov)) {
      if (pd$shared[j] || gap[j] > pen || !knotted[j]) next
      if (!small && !length(cur$knots$group0[[j]]) && !length(cur$knots$group1[[j]])) next
      pj <- pd
      pj$shared[j] <- TRUE
      tr <- share_trial(pj, cur$knots, j, obj, value_of, value, pen)
      for (t in tr$tried) seen <- count_record(seen, t$loc, t$value)
      gap[j] <- tr$value - value
      if (is.null(tr$model) || !(tr$value <= value)) next
      # (from basis_min_rows rows on the final refinement below places the
      # other knots: each refinement there is a pass over many rows)
      if (small) {
        m <- share_fit(pj, tr$model$knots, obj, quick = TRUE)
        if (!is.null(m) && value_of(m) <= tr$value) tr$model <- m
      }
      cur <- tr$model
      value <- value_of(cur)
      seen <- count_record(seen, cur$loc, value)
      pd$shared <- pj$shared
      source <- c(group0 = tr$src, group1 = tr$src)
      changed <- TRUE
    }
    if (!changed) break
  }
  if (!any(pd$shared)) {
    ch$by_count <- count_record(seen, integer(0), numeric(0))
    ch$by_count$chosen <- ch$by_count$knots == sum(lengths(ch$knots$group0)) + sum(lengths(ch$knots$group1))
    return(c(ch, list(shared = character(0))))
  }
  # the chosen pair refined to convergence; from basis_min_rows rows on its
  # shared knots alone (the separate ones were refined to convergence by
  # the choice with separate knots, and a hinge of another covariate moves
  # their best places little, the stepwise search's rule)
  ncov <- length(covs)
  none <- lapply(seq_len(ncov), function(i) integer(0))
  changed <- if (!small) list(group0 = none, group1 = none,
                              shared = lapply(seq_len(ncov), function(j) seq_along(cur$knots$group0[[j]])))
  mc <- share_fit(pd, cur$knots, obj, changed = changed)
  if (!is.null(mc) && value_of(mc) <= value) cur <- mc
  value <- value_of(cur)
  seen <- count_record(seen, cur$loc, value)
  seen$value[seen$knots == cur$loc] <- value
  seen$chosen <- seen$knots == cur$loc
  ch$knots <- cur$knots
  ch$value <- value
  ch$source <- source
  ch$by_count <- seen
  c(ch, list(shared = covs[pd$shared]))
}
