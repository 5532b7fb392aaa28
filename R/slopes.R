# Segment slopes: the slope of every linear piece of each group's curve in
# each covariate, with its standard error and interval.
#
# With linear coefficient b and slope changes c_1, ..., c_K at the knots
# t_1 < ... < t_K, the slope between t_s and t_(s+1) is b + c_1 + ... + c_s:
# a linear combination L'beta of the coefficients, whose variance is
# L' V L. The standard error always comes from V the coefficients' block of
# the joint covariance of coefficients and knots (joint_delta(), the delta
# method as for the knots' intervals), as segmented's slope() takes it: the
# knots were estimated from the same data, and a slope next to a knot moves
# with it. The intervals:
#
# method = "profile" (the default): the likelihood-ratio interval of the
# slope with the knots as nuisance parameters (profile likelihood intervals,
# Venzon and Moolgavkar 1988; for the knots themselves, Hinkley 1969 and
# Feder 1975). For a fixed knot vector t the slope is c'beta, and the
# smallest RSS under the linear constraint c'beta = s0 exceeds RSS(t) by
#   (c'beta_hat(t) - s0)^2 / (c'(X_t'X_t)^-1 c),
# so the profile RSS of s0 is the minimum over t of RSS(t) plus that term,
# and {s0 : profile RSS(s0) - RSS_min <= sigma^2 F(1, nu; level)} (the rise
# of the knot intervals) is the union over t of
#   c'beta_hat(t) +/- sqrt(c'(X_t'X_t)^-1 c (sigma^2 F - (RSS(t) - RSS_min)))
# over the t where the bracket is not negative. Each interval contains
# c'beta_hat(t), which moves continuously with t, so the union is one
# interval, from the smallest lower end to the largest upper end. The
# minimum over t is taken along the profile path of each knot that bounds
# the segment (profile_path(): the knot held at t, the group's other knots
# re-estimated), a grid of the path inside the knot's own likelihood-ratio
# interval and optimize() around the grid's best point; and, where a
# covariate has two or more knots, over each pair of neighbouring knots held
# together on a grid of their two intervals (profile_pair_bounds()), for
# the three segments touching the pair. The pairs matter: the slope between
# two knots moves most when both move at once, in opposite directions,
# which neither knot's path explores (on two-bend data the union of the two
# paths alone gave middle-segment intervals about 10 % shorter than the
# profile over both knots, and the end segments' ends a few per cent
# inside theirs). These sets are part of all knot vectors, so the profile
# is at or above the exact one and the interval at most the exact interval;
# with one covariate and two knots it is the exact profile over both. A
# covariate without knots in its group has no path, and its interval is the
# one at the fit's knots (lm()'s, with the knots counted in the degrees of
# freedom).
#
# method = "delta": estimate +/- t(nu) times the delta standard error, as
# segmented's slope(); under a weak bend it is too short (the knot's
# skewed uncertainty), which the profile follows.
#
# method = "lm": V is vcov() of the fit, which holds the knots fixed at
# their estimates; in simulations (bench/r/inference.R) those intervals
# cover 75-85 % instead of 95 %, so they are offered for comparison with the
# lm() of the chosen design only.

slopes <- function(fit, ...) UseMethod("slopes")

slopes.quelmo_fit <- function(fit, level = 0.95, method = c("profile", "delta", "lm"), ...) {
  chkDots(...)
  check_level(level, "level")
  method <- match_choice(method, c("profile", "delta", "lm"), "method")
  jd <- fit_joint_delta(fit)
  p <- length(jd$beta)
  if (method == "lm") {
    # vcov() of the lm: the shared variance RSS / (N - rank), knots fixed
    d <- jd$design
    f <- stats::.lm.fit(d, jd$y, tol = jd$tol)
    keep <- f$pivot[seq_len(f$rank)]
    V <- matrix(NA_real_, p, p)
    dfr <- length(f$residuals) - f$rank
    s2 <- sum(f$residuals^2) / dfr
    V[keep, keep] <- s2 * chol2inv(f$qr[seq_len(f$rank), seq_len(f$rank), drop = FALSE])
  } else {
    V <- jd$vcov[seq_len(p), seq_len(p), drop = FALSE]
    dfr <- jd$df
  }
  q <- if (dfr > 0L) stats::qt(1 - (1 - level) / 2, dfr) else NA_real_
  out <- slope_table(jd, V, q, list(fit_group_data(fit, 1L)$x, fit_group_data(fit, 2L)$x), fit_group_values(fit),
                     level, method, dfr)
  if (method == "profile") {
    rise <- if (dfr > 0L) jd$s2 * stats::qf(level, 1, dfr) else NA_real_
    p <- length(jd$beta)
    kse <- sqrt(diag(jd$vcov)[p + seq_along(jd$knot_cols)])
    b <- profile_slope_bounds(fit_group_data(fit, 1L), fit_group_data(fit, 2L), fit_knot_list(fit), jd$tol, rise,
                              kse)
    out$conf.low <- b[, 1L]
    out$conf.high <- b[, 2L]
  }
  out
}

slope_table <- function(jd, V, q, xs, values, level, method, dfr) {
  info <- jd$info
  covs <- colnames(xs[[1L]])
  # one row per segment, built as columns (a data frame per row would cost
  # more than the whole computation)
  grp <- integer(0); cov <- character(0); seg <- integer(0)
  from <- to <- est <- se <- numeric(0)
  for (g in 1:2) {
    for (cv in covs) {
      lin <- which(info$group == g & info$covariate %in% cv & is.na(info$knot))
      hk <- which(info$group == g & info$covariate %in% cv & !is.na(info$knot))
      t <- info$knot[hk]
      r <- range(xs[[g]][, cv])
      ends <- c(r[1L], t, r[2L])
      ns <- length(t) + 1L
      # row s of L sums the linear coefficient and the first s - 1 changes
      idx <- c(lin, hk)
      L <- matrix(0, ns, length(idx))
      L[lower.tri(L, diag = TRUE)] <- 1
      b <- jd$beta[idx]
      Vs <- V[idx, idx, drop = FALSE]
      grp <- c(grp, rep(g, ns)); cov <- c(cov, rep(cv, ns)); seg <- c(seg, seq_len(ns))
      from <- c(from, ends[-(ns + 1L)]); to <- c(to, ends[-1L])
      est <- c(est, drop(L %*% b))
      se <- c(se, sqrt(rowSums((L %*% Vs) * L)))
    }
  }
  out <- data.frame(group = values[grp], covariate = cov, segment = seg, from = from, to = to,
                    estimate = est, std.error = se, conf.low = est - q * se, conf.high = est + q * se,
                    stringsAsFactors = FALSE)
  attr(out, "method") <- method
  attr(out, "level") <- level
  attr(out, "df") <- dfr
  out
}

# ---------------------------------------------------------------------------
# Profile intervals of the segment slopes

# Bounds of every segment's slope, one row per segment in the order of
# slope_table() (group, covariate, segment); `rise` is sigma^2 F(1, nu;
# level) in the response's units, `se` the knots' delta standard errors in
# the order of delta_knot_table() (the first step of each knot's walk).
profile_slope_bounds <- function(g0, g1, knots, tol, rise, se, pairs = TRUE) {
  out <- matrix(NA_real_, 0L, 2L)
  done <- 0L
  for (g in 1:2) {
    d <- if (g == 1L) g0 else g1
    covs <- colnames(d$x)
    kg <- lapply(covs, function(cv) sort(as.double(knots[[g]][[cv]])))
    nk <- sum(lengths(kg))
    ns <- sum(lengths(kg) + 1L)
    sg <- se[done + seq_len(nk)]
    done <- done + nk
    b <- if (is.finite(rise)) {
      tryCatch(profile_slope_group(d, kg, tol, rise, sg, pairs = pairs), error = function(e) {
        warning(sprintf("no likelihood-ratio slope intervals in the %s group (%s)", c("first", "second")[g],
                        conditionMessage(e)), call. = FALSE)
        NULL
      })
    }
    out <- rbind(out, if (is.null(b)) matrix(NA_real_, ns, 2L) else b)
  }
  out
}

# One group: data d (y, x), sorted knots kg (one vector per covariate, in
# the response's and covariates' units), `se` its knots' delta standard
# errors. Works in the search frame of the knot intervals, where a slope is
# the original one times scale(x) / scale(y).
profile_slope_group <- function(d, kg, tol, rise, se, grid = 8L, pairs = TRUE, pair_grid = 10L) {
  covs <- colnames(d$x)
  nc <- length(covs)
  fx <- search_frame(d$x)
  fy <- search_frame(d$y)
  xf <- to_frame(d$x, fx)
  yf <- to_frame(d$y, fy)
  kf <- knot_list_frame(kg, fx, seq_along(covs))
  m <- default_min_obs(length(yf))
  rise <- rise / ss_scale(fy)
  base <- cbind(1, xf)
  kn <- lengths(kf)
  # the contrasts: segment s of covariate j sums its linear column (1 + j)
  # and the hinges of its first s - 1 knots (after the base, covariate by
  # covariate)
  first <- ncol(base) + c(0L, cumsum(kn))[seq_len(nc)]
  seg_cov <- rep(seq_len(nc), kn + 1L)
  seg_s <- sequence(kn + 1L)
  C <- matrix(0, ncol(base) + sum(kn), length(seg_s))
  for (i in seq_along(seg_s)) {
    C[1L + seg_cov[i], i] <- 1
    C[first[seg_cov[i]] + seq_len(seg_s[i] - 1L), i] <- 1
  }
  # c'beta_hat(t), c'(X_t'X_t)^-1 c and RSS(t) of every segment at knots k
  at_knots <- function(k) {
    h <- do.call(cbind, lapply(seq_len(nc), function(i) hinge_matrix(xf[, i], k[[i]])))
    f <- stats::.lm.fit(cbind(base, h), yf, tol = tol)
    r <- f$rank
    if (r < nrow(C)) return(list(rss = sum(f$residuals^2), cb = rep(NA_real_, ncol(C)), v = rep(NA_real_, ncol(C))))
    beta <- numeric(r)
    beta[f$pivot] <- f$coefficients
    w <- backsolve(f$qr[seq_len(r), seq_len(r), drop = FALSE], C[f$pivot, , drop = FALSE], transpose = TRUE)
    list(rss = sum(f$residuals^2), cb = drop(crossprod(C, beta)), v = colSums(w^2))
  }
  at0 <- at_knots(kf)
  rss0 <- at0$rss
  # the ends of the union contributed by one point: the interval around
  # c'beta_hat(t), empty (NA) where RSS(t) is above the bound
  ends <- function(a, i) {
    room <- rise - (a$rss - rss0)
    if (!is.finite(room) || room < 0) return(c(NA_real_, NA_real_))
    h <- sqrt(a$v[i] * room)
    c(a$cb[i] - h, a$cb[i] + h)
  }
  lo <- at0$cb - sqrt(at0$v * rise)
  hi <- at0$cb + sqrt(at0$v * rise)
  k <- 0L
  # each knot's likelihood-ratio interval in the frame, for the pairs below
  kb <- lapply(kf, function(v) matrix(v, length(v), 2L))
  for (j in seq_len(nc)) for (l in seq_along(kf[[j]])) {
    k <- k + 1L
    segs <- which(seg_cov == j & seg_s %in% c(l, l + 1L))
    path <- profile_path(yf, base, xf, kf, j, l, tol, m)
    scale <- fx$s[j] * fx$p[j]
    sek <- se[k] / scale
    # the path on a grid inside the knot's likelihood-ratio interval,
    # walked outwards from t_hat so that the other knots follow continuously
    pts <- list(list(t = path$t_hat, knots = kf, a = at0))
    for (dir in c(-1, 1)) {
      b <- profile_side(path, dir, rise, sek)
      kb[[j]][l, (dir + 3) / 2] <- b
      if (b == path$t_hat) next
      prev <- kf
      for (u in path$t_hat + (b - path$t_hat) * seq_len(grid) / grid) {
        e <- path$eval_at(u, prev)
        prev <- e$knots
        pts[[length(pts) + 1L]] <- list(t = u, knots = prev, a = at_knots(prev))
      }
    }
    pts <- pts[order(vapply(pts, `[[`, 0, "t"))]
    tt <- vapply(pts, `[[`, 0, "t")
    for (i in segs) {
      e <- vapply(pts, function(p) ends(p$a, i), numeric(2))
      for (side in 1:2) {
        val <- if (side == 1L) e[1L, ] else -e[2L, ]
        if (all(is.na(val))) next
        best <- which.min(val)
        # optimize() between the best grid point's neighbours, the other
        # knots started from the best point's
        if (length(pts) > 1L) {
          rng <- tt[c(max(1L, best - 1L), min(length(pts), best + 1L))]
          start <- pts[[best]]$knots
          f <- function(u) {
            z <- ends(at_knots(path$eval_at(u, start)$knots), i)[side]
            if (is.na(z)) Inf else if (side == 1L) z else -z
          }
          o <- stats::optimize(f, rng, tol = 1e-3 * diff(rng))
          if (o$objective < val[best]) val[best] <- o$objective
        }
        if (side == 1L) lo[i] <- min(lo[i], val[best]) else hi[i] <- max(hi[i], -val[best])
      }
    }
  }
  if (pairs) {
    pb <- profile_pair_bounds(yf, base, xf, kf, kb, tol, m, C, seg_cov, seg_s, at_knots, ends, pair_grid)
    lo <- pmin(lo, pb[, 1L], na.rm = TRUE)
    hi <- pmax(hi, pb[, 2L], na.rm = TRUE)
  }
  r <- fy$s[1L] * fy$p[1L] / (fx$s[seg_cov] * fx$p[seg_cov])
  cbind(lo * r, hi * r)
}

# Two neighbouring knots of one covariate: the slope between them moves
# most when both move at once (one left, the other right), which neither
# knot's own profile path explores, and the slopes beside them move with
# both. For each such pair, the segments touching either knot take the
# union over both knots held on a grid of their two likelihood-ratio
# intervals (the region where the pair's profile RSS is under the bound
# lies in that box, whose sides are the region's projections), the group's
# other knots re-estimated at every pair, and a pattern search from the
# grid's best pair (the step halved until it is 1/32 of the grid's, at
# most 50 moves).
# Returns bounds for every segment (NA for those of no pair).
profile_pair_bounds <- function(y, base, xk, knots, kb, tol, m, C, seg_cov, seg_s, at_knots, ends, pair_grid) {
  out <- matrix(NA_real_, ncol(C), 2L)
  n <- length(y)
  for (j in seq_along(knots)) {
    K <- length(knots[[j]])
    if (K < 2L) next
    sv <- sort(xk[, j])
    for (s in 2:K) {
      segs <- which(seg_cov == j & seg_s %in% (s - 1L):(s + 1L))
      l <- c(s - 1L, s)
      only <- lapply(seq_along(knots), function(q) {
        v <- seq_along(knots[[q]])
        if (q == j) setdiff(v, l) else v
      })
      movable <- sum(lengths(only)) > 0L
      ord <- lapply(seq_along(knots), function(q) if (length(only[[q]])) order(xk[, q]))
      # the segments' ends (2 x segs) with knots l held at u: NA where the
      # pair leaves fewer than min_obs observations between them
      at_pair <- function(u) {
        if (!(sum(xk[, j] > u[1L] & xk[, j] <= u[2L]) >= m)) return(matrix(NA_real_, 2L, length(segs)))
        v <- knots[[j]]
        v[l] <- u
        # the knots outside the pair are put back beside it where it reached them
        if (l[2L] < K) for (q in (l[2L] + 1L):K) if (!(v[q] > v[q - 1L])) {
          top <- if (q < K && v[q + 1L] > v[q - 1L]) v[q + 1L] else sv[n - m + 1L]
          v[q] <- v[q - 1L] + (top - v[q - 1L]) / 2
        }
        if (l[1L] > 1L) for (q in (l[1L] - 1L):1L) if (!(v[q] < v[q + 1L])) {
          bot <- if (q > 1L && v[q - 1L] < v[q + 1L]) v[q - 1L] else sv[m]
          v[q] <- v[q + 1L] - (v[q + 1L] - bot) / 2
        }
        kn <- knots
        kn[[j]] <- v
        if (movable)
          kn <- refine_core(y, base, xk, kn, tol, sweeps = 5L, min_obs = m, start = FALSE, only = only,
                            ord = ord)$knots
        a <- at_knots(kn)
        vapply(segs, function(i) ends(a, i), numeric(2))
      }
      g1 <- seq(kb[[j]][l[1L], 1L], kb[[j]][l[1L], 2L], length.out = pair_grid)
      g2 <- seq(kb[[j]][l[2L], 1L], kb[[j]][l[2L], 2L], length.out = pair_grid)
      grid <- as.matrix(expand.grid(g1, g2))
      e <- lapply(seq_len(nrow(grid)), function(r) at_pair(grid[r, ]))
      h <- c(diff(range(g1)), diff(range(g2))) / (pair_grid - 1L)
      moves <- as.matrix(expand.grid(-1:1, -1:1))[-5L, ]
      for (k in seq_along(segs)) for (side in 1:2) {
        sgn <- if (side == 1L) 1 else -1
        val <- sgn * vapply(e, function(z) z[side, k], 0)
        if (all(is.na(val))) next
        b <- which.min(val)
        u <- grid[b, ]
        best <- val[b]
        step <- h / 2
        tries <- 0L
        while (all(step > h / 32) && (tries <- tries + 1L) <= 50L) {
          cand <- sweep(moves * rep(step, each = 8L), 2L, u, "+")
          cv <- sgn * apply(cand, 1L, function(w) at_pair(w)[side, k])
          if (any(cv < best, na.rm = TRUE)) {
            b <- which.min(cv)
            u <- cand[b, ]
            best <- cv[b]
          } else step <- step / 2
        }
        i <- segs[k]
        out[i, side] <- if (is.na(out[i, side])) sgn * best else if (side == 1L) min(out[i, 1L], best) else
          max(out[i, 2L], -best)
      }
    }
  }
  out
}
