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
# Feder 1975), by profile_contrast_group() below: the slope is a linear
# functional c'beta, and its profile is the union over knot vectors t of
# fixed-knot intervals, taken along the profile path of each knot that
# bounds the segment and, where a covariate has two or more knots, over
# each pair of neighbouring knots held together (the slope between two knots
# moves most when both move at once, in opposite directions, which neither
# knot's path explores: on two-bend data the paths alone gave
# middle-segment intervals about 10 % shorter than the profile over both
# knots). These sets are part of all knot vectors, so the interval is at
# most the exact one; with one covariate and two knots it is the exact
# profile over both. A covariate without knots in its group has no path,
# and its interval is the one at the fit's knots (lm()'s, with the knots
# counted in the degrees of freedom). An end is -Inf or Inf where the data
# do not bound it: a bounding knot's profile stays under its level up to
# the last place the fit's support rule allows a knot, and the slope grows
# without bound beyond it (beyond_open()), or the segment rests on fewer
# than two distinct values of its covariate.
#
# method = "delta": estimate +/- t(nu) times the delta standard error, as
# segmented's slope(); under a weak bend it is too short (the knot's
# skewed uncertainty), which the profile follows.
#
# method = "lm": V is vcov() of the fit's lm (vcov(fit, knots = "fixed")),
# which holds the knots fixed at their estimates; in simulations
# (bench/r/inference.R) those intervals cover 75-85 % instead of 95 %, so
# they are offered for comparison with the lm() of the chosen design only.
#
# With prior weights every fit is weighted (the profiles' too); with a
# variance per group a slope, a quantity of one group, takes that group's
# variance (in V, as vcov(fit) has it) and its own residual degrees of
# freedom, in the t quantile and in the profile's rise alike.

slopes <- function(fit, ...) UseMethod("slopes")

slopes.quelmo_fit <- function(fit, level = 0.95, method = c("profile", "delta", "lm"), ...) {
  chkDots(...)
  check_level(level, "level")
  method <- match_choice(method, c("profile", "delta", "lm"), "method")
  jd <- fit_joint_delta(fit)
  p <- length(jd$beta)
  if (method == "lm") {
    # vcov() of the lm, knots fixed: its rows weighted as the lm's are (the
    # prior weights, over the group's variance RSS_g / n_g where the fit has
    # one per group) and its one residual scale on N - rank
    w <- if (is.null(jd$w)) rep(1, length(jd$y)) else jd$w
    if (identical(jd$variance, "group")) w <- w / rep(jd$rss_group / jd$n_group, jd$n_group)
    f <- stats::.lm.fit(jd$design * sqrt(w), jd$y * sqrt(w), tol = jd$tol)
    keep <- f$pivot[seq_len(f$rank)]
    V <- matrix(NA_real_, p, p)
    dfr <- length(f$residuals) - f$rank
    s2 <- sum(f$residuals^2) / dfr
    V[keep, keep] <- s2 * chol2inv(f$qr[seq_len(f$rank), seq_len(f$rank), drop = FALSE])
    dfs <- rep(dfr, 2L)
    df_out <- dfr
  } else {
    V <- jd$vcov[seq_len(p), seq_len(p), drop = FALSE]
    dfs <- jd$df_group
    df_out <- df_attr(fit, jd)
  }
  # the t quantile of each group's slopes: with a variance per group, on
  # that group's own residual degrees of freedom
  q <- ifelse(dfs > 0L, stats::qt(1 - (1 - level) / 2, pmax(dfs, 1L)), NA_real_)
  xs <- list(fit_group_data(fit, 1L)$x, fit_group_data(fit, 2L)$x)
  out <- slope_table(jd, V, q, xs, fit_group_values(fit), level, method, df_out)
  note <- rep("", nrow(out))
  # (knots that the fit did not estimate, refine = FALSE, are constants:
  # the profile over them is the interval at the fit's knots, the delta one)
  if (method == "profile" && fit_knots_estimated(fit)) {
    b <- profile_slope_bounds(fit_group_data(fit, 1L), fit_group_data(fit, 2L), fit_knot_list(fit), jd$tol,
                              profile_rise(jd, level), knot_se(jd), jd$s2)
    open <- attr(b, "open")
    dw <- out$conf.high - out$conf.low
    out$conf.low <- ifelse(open[, 1L], -Inf, b[, 1L])
    out$conf.high <- ifelse(open[, 2L], Inf, b[, 2L])
    note <- join_notes(open_note(open), width_note(out$conf.high - out$conf.low, dw))
    # a covariate whose knots both groups share: a group's own walk would
    # move a knot in that group alone, which the model does not allow, so
    # its slopes are profiled over the shared knots' joint paths
    sh <- out$covariate %in% fit_shared(fit)
    if (any(sh)) {
      b <- tryCatch(shared_slope_bounds(fit, jd, level, out, dw), error = function(e) {
        warning(sprintf("no likelihood-ratio slope intervals of the shared knots (%s)", conditionMessage(e)),
                call. = FALSE)
        NULL
      })
      if (is.null(b)) {
        qs <- q[match(out$group[sh], fit_group_values(fit))]
        out$conf.low[sh] <- out$estimate[sh] - qs * out$std.error[sh]
        out$conf.high[sh] <- out$estimate[sh] + qs * out$std.error[sh]
        note[sh] <- "delta method: the joint profile over the shared knots failed"
      } else {
        out$conf.low[sh] <- b$lo[sh]
        out$conf.high[sh] <- b$hi[sh]
        note[sh] <- b$note[sh]
      }
    }
  }
  # a segment on fewer than two distinct values of its covariate has a slope
  # fixed by the knot's position alone: no interval bounds it
  thin <- segment_values(out, xs, fit_group_values(fit)) < 2L
  out$conf.low[thin] <- -Inf
  out$conf.high[thin] <- Inf
  note[thin] <- "not bounded: the segment rests on fewer than two distinct values of its covariate"
  miss <- !thin & (is.na(out$conf.low) | is.na(out$conf.high))
  note[miss] <- join_notes(note[miss], "no interval: not estimable from these data")
  out$note <- note
  out
}

# The likelihood-ratio intervals of the slopes of the covariates whose
# knots both groups share (rows of the slope table `out`; dw the widths of
# their delta intervals): each covariate's slopes, profiled over its
# shared knots by joint_walk_bounds(). Returns lo, hi and note for every
# row (those of other covariates NA).
shared_slope_bounds <- function(fit, jd, level, out, dw) {
  covs <- fit_covariates(fit)
  values <- fit_group_values(fit)
  gi <- match(out$group, values)
  lo <- hi <- rep(NA_real_, nrow(out))
  open <- matrix(FALSE, nrow(out), 2L)
  for (cv in intersect(fit_shared(fit), covs)) {
    K <- length(fit_knot_list(fit)[[1L]][[cv]])
    if (!K) next
    # segment s of group g: its linear column and its first s - 1 hinges
    contrasts <- function(kl) {
      jc <- joint_columns(kl, covs)
      C <- matrix(0, jc$p, 2L * (K + 1L))
      for (g in 1:2) for (s in seq_len(K + 1L)) C[jc$groups[[g]]$linear[[cv]] + 0:(s - 1L), (g - 1L) * (K + 1L) + s] <- 1
      C
    }
    b <- joint_walk_bounds(fit, jd, contrasts, level, cv)
    for (g in 1:2) {
      r <- which(gi == g & out$covariate == cv)
      r <- r[order(out$segment[r])]
      k <- (g - 1L) * (K + 1L) + seq_len(K + 1L)
      lo[r] <- b$lo[k]
      hi[r] <- b$hi[k]
      open[r, ] <- b$open[k, ]
    }
  }
  lo[open[, 1L]] <- -Inf
  hi[open[, 2L]] <- Inf
  list(lo = lo, hi = hi, note = join_notes(open_note(open), width_note(hi - lo, dw)))
}

# The profile bounds of functionals c(t)'beta of both groups
# (contrasts(kl): one column per functional over joint_design()'s
# coefficients) over the knots both groups share of the covariates `covs`:
# each such knot in turn walks its joint path (shared_knot_path(): the knot
# at t in both groups, every other knot re-estimated) on a grid of `places`
# places each side out to the end of its own likelihood-ratio interval, and
# the bound is the union over the places, and the fit, of
#   c(t)'beta_hat(t) +/- sqrt(sum_g sigma_g^2 c_g'(X_g'WX_g)^-1 c_g (F(1, nu; level) - dD(t))),
# dD(t) the rise of the joint deviance sum_g RSS_g / sigma_g^2 and nu the
# fit's residual df: the profile union of profile_contrast_bounds() with
# the walk taken in both groups at once. An extreme reached at the last
# place of a side that the knot's own interval leaves open is an open end.
# Returns list(lo, hi, open) by functional.
joint_walk_bounds <- function(fit, jd, contrasts, level, covs_walk, places = 16L) {
  if (!(jd$df > 0L)) stop("no residual degrees of freedom")
  fq <- stats::qf(level, 1, jd$df)
  covs <- fit_covariates(fit)
  kl <- fit_knot_list(fit)
  rows <- lapply(1:2, function(g) which(jd$info$group == g))
  setups <- lapply(1:2, function(g) {
    cfun <- function(k) {
      kk <- kl
      kk[[g]] <- k
      as.matrix(contrasts(kk))[rows[[g]], , drop = FALSE]
    }
    contrast_setup(fit_group_data(fit, g), stats::setNames(lapply(covs, function(c) sort(as.double(kl[[g]][[c]]))),
                                                           covs), jd$tol, cfun)
  })
  both <- function(a, room) {
    est <- a[[1L]]$cb + a[[2L]]$cb
    half <- sqrt(pmax(jd$s2[1L] * a[[1L]]$v + jd$s2[2L] * a[[2L]]$v, 0) * room)
    list(lo = est - half, hi = est + half)
  }
  est <- setups[[1L]]$at0$cb + setups[[2L]]$at0$cb
  b <- both(list(setups[[1L]]$at0, setups[[2L]]$at0), fq)
  lo <- b$lo
  hi <- b$hi
  open <- matrix(FALSE, length(lo), 2L)
  for (w in shared_walks(fit, jd, fq, covs_walk, places)) {
    a <- lapply(1:2, function(g)
      setups[[g]]$at_knots(knot_list_frame(unname(w$knots[[g]][covs]), setups[[g]]$fx, seq_along(covs))))
    b <- both(a, w$room)
    ok <- !is.na(b$lo)
    if (w$open) {
      open[ok, 1L] <- open[ok, 1L] | b$lo[ok] < lo[ok]
      open[ok, 2L] <- open[ok, 2L] | b$hi[ok] > hi[ok]
    }
    lo[ok] <- pmin(lo[ok], b$lo[ok])
    hi[ok] <- pmax(hi[ok], b$hi[ok])
  }
  list(lo = lo, hi = hi, open = open, estimate = est)
}

# The places of joint_walk_bounds()' walks, which do not depend on the
# functionals: for each shared knot of the covariates `covs_walk` and each
# side, `places` points out to the end of its likelihood-ratio interval
# (bound fq, F(1, nu; level)) where the joint deviance stays under it, each
# with the room left under the bound, both groups' knots there and whether
# it is the last place of a side the interval leaves open. The walks of the
# last fit asked for are kept (walk_memo), since a plot asks for the same
# ones once per group and covariate panel.
walk_memo <- new.env(parent = emptyenv())

shared_walks <- function(fit, jd, fq, covs_walk, places) {
  kl <- fit_knot_list(fit)
  key <- list(kl, jd$rss_group, jd$n_group, jd$s2, jd$tol, fq, covs_walk, places, fit_group_data(fit, 1L)$y,
              fit_group_data(fit, 2L)$y)
  if (identical(walk_memo$key, key)) return(walk_memo$walks)
  kse <- knot_se(jd)
  ih <- jd$info[jd$knot_cols, , drop = FALSE]
  out <- list()
  for (cv in covs_walk) for (l in seq_along(kl[[1L]][[cv]])) {
    path <- shared_knot_path(fit, jd, cv, l)
    se <- kse[which(ih$group == 1L & ih$covariate == cv & ih$position == l)]
    for (dir in c(-1, 1)) {
      end <- profile_side(path, dir, fq, se)
      reach <- if (attr(end, "open")) (if (dir > 0) path$hi else path$lo) else end
      if (!((reach - path$t_hat) * dir > 0)) next
      at <- path$t_hat + (reach - path$t_hat) * seq_len(places) / places
      prev <- path$ref$knots
      for (i in seq_along(at)) {
        r <- path$eval_at(at[i], prev)
        if (!is.finite(r$rss)) next
        prev <- r$knots
        room <- fq - (r$rss - path$ref$rss)
        if (room >= 0)
          out[[length(out) + 1L]] <- list(room = room, knots = r$knots, open = attr(end, "open") && i == length(at))
      }
    }
  }
  walk_memo$key <- key
  walk_memo$walks <- out
  out
}

# The number of distinct values of the covariate on each segment of a slope
# table (closed: a value at a knot belongs to both of its segments).
segment_values <- function(tab, xs, values) {
  g <- match(tab$group, values)
  vapply(seq_len(nrow(tab)), function(i) {
    v <- xs[[g[i]]][, tab$covariate[i]]
    length(unique(v[v >= tab$from[i] & v <= tab$to[i]]))
  }, 0L)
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
  # (q: the t quantile of each group's rows)
  out <- data.frame(group = values[grp], covariate = cov, segment = seg, from = from, to = to,
                    estimate = est, std.error = se, conf.low = est - q[grp] * se, conf.high = est + q[grp] * se,
                    stringsAsFactors = FALSE)
  attr(out, "method") <- method
  attr(out, "level") <- level
  attr(out, "df") <- dfr
  out
}

# ---------------------------------------------------------------------------
# Profile intervals of linear functionals of the coefficients
#
# A functional c(t)'beta of the coefficients, whose vector may depend on the
# knots t (the design row at x0 for the mean at x0; a unit vector for a
# coefficient; a segment's sum for its slope). For fixed knots t, holding
# c(t)'beta = s0 raises the residual sum of squares by
#   (c(t)'beta_hat(t) - s0)^2 / c(t)'(X_t'X_t)^-1 c(t),
# so the profile RSS of s0 is the minimum over t of RSS(t) plus that term,
# and {s0 : profile RSS(s0) - RSS_min <= sigma^2 F(1, nu; level)}, with the
# knot intervals' sigma^2 = RSS_min / nu and nu = N - p - K (the df of the
# joint covariance), is the union over t of
#   c(t)'beta_hat(t) +/- sqrt(c(t)'(X_t'X_t)^-1 c(t) (sigma^2 F - (RSS(t) - RSS_min)))
# over the t where the bracket is not negative. Each interval contains
# c(t)'beta_hat(t), continuous in t, so the union is one interval. The
# minimum over t is taken along the profile path of each knot of the group
# (profile_path(): the knot held at t, the group's other knots re-estimated),
# on a grid inside the knot's own likelihood-ratio interval (8 points a
# side) and by optimize() around the grid's best point; and, with pairs =
# TRUE, over each pair of neighbouring knots of a covariate held together on
# a grid of their two intervals (10 x 10) and a pattern search from its best
# pair (profile_pair_bounds()). The searches are made for each functional
# and side, and cost most: polish = FALSE replaces them by finer grids
# shared by all functionals (16 points a side, 15 x 15 pairs), whose cost
# hardly grows with the number of functionals (a band of 100 means costs
# what one does), and whose intervals are shorter than the searched ones
# by a median 0.1 % (slope changes) and 0.7 % (the mean at a knot) of the
# width, 2 % at the 90th percentile for the mean (bench/r/coverage.R). These
# sets are part of all knot vectors, so the profile is at or above the exact
# one and the interval at most the exact interval; with one covariate and
# up to two knots it is the exact one. The design is block-diagonal by group
# (one intercept per group), so a functional of both groups' coefficients
# adds the two groups' c'beta and c'(X'X)^-1 c, and the union over one
# group's knots holds the other group's at the fit.
#
# Prior weights: every fit is weighted least squares (X'WX, the weighted
# RSS). A variance per group: the profile is that of the likelihood with
# the two variances at their estimates, each group's RSS counted in units
# of its own variance. Holding c'beta = s0 then raises that deviance by
# (c'beta_hat(t) - s0)^2 / a(t), a(t) = sum_h sigma_h^2 c_h'(X_h'WX_h)^-1 c_h
# the two groups' shares, and the union over group g's knots t is of
#   c(t)'beta_hat(t) +/- sqrt(a(t) (F(1, nu; level) - (RSS_g(t) - RSS_g,min) / sigma_g^2));
# with one variance this is the bound above. A functional of one group
# takes that group's degrees of freedom, nu_g = n_g - p_g - K_g; one of
# both groups those of Welch and Satterthwaite from the two shares at the
# fit, (a_0 + a_1)^2 / (a_0^2 / nu_0 + a_1^2 / nu_1), which is nu_g when
# the other share is 0.
#
# (Knots both groups share move in both groups at once: those fits are
# profiled by joint_walk_bounds() instead.)
#
# An end is open (reported -Inf or Inf) where the union's extreme lies at the
# last point of a knot's path whose own profile stays under its level up to
# the knot's admissible limit: beyond that limit the data support no knot,
# so nothing bounds the functional there.

# The profile bounds of the functionals `contrasts` of a fit: a function of
# a knot list (as fit_knot_list() gives it, in the covariates' units)
# returning a matrix with one row per column of joint_design() for those
# knots (per group an intercept, each covariate's linear column and its
# hinges) and one column per functional. Returns a 2-column matrix (conf.low,
# conf.high), with attributes "open" (a logical matrix of the same shape:
# the end is not bounded by the data, and is -Inf or Inf), "note" (why, in
# words, and where the profile interval is more than 3 times as wide as the
# delta interval, or less than a third of it; "" elsewhere), "estimate" (the
# functionals at the fit), "std.error" (their delta-method standard errors
# from the joint covariance of coefficients and knots) and "df".
profile_contrast_bounds <- function(fit, contrasts, level = 0.95, grid = 8L, pairs = TRUE, polish = TRUE) {
  jd <- fit_joint_delta(fit)
  kl <- fit_knot_list(fit)
  C0 <- as.matrix(contrasts(kl))
  if (nrow(C0) != length(jd$beta)) stop("`contrasts` must return one row per coefficient of the joint design")
  # every knot shared by both groups: the joint walks of the shared knots
  # (each group's own walk would move a shared knot in that group alone)
  if (length(fit_shared(fit))) {
    if (!all_knots_shared(fit)) stop("the groups share some knots and not others")
    se <- contrast_delta_se(jd, contrasts, kl)
    if (!fit_knots_estimated(fit)) {
      q <- if (jd$df > 0L) stats::qt(1 - (1 - level) / 2, jd$df) else NA_real_
      est <- drop(crossprod(C0, ifelse(is.na(jd$beta), 0, jd$beta)))
      return(structure(cbind(conf.low = est - q * se, conf.high = est + q * se), open = matrix(FALSE, ncol(C0), 2L),
                       note = rep("", ncol(C0)), estimate = est, std.error = se, df = jd$df))
    }
    b <- joint_walk_bounds(fit, jd, contrasts, level, fit_shared(fit), places = if (polish) 16L else 8L)
    lo <- ifelse(b$open[, 1L], -Inf, b$lo)
    hi <- ifelse(b$open[, 2L], Inf, b$hi)
    q <- stats::qt(1 - (1 - level) / 2, jd$df)
    note <- join_notes(open_note(b$open), width_note(hi - lo, 2 * q * se))
    note[is.na(lo) | is.na(hi)] <- "no interval: not estimable from these data"
    return(structure(cbind(conf.low = lo, conf.high = hi), open = b$open, note = note, estimate = b$estimate,
                     std.error = se, df = jd$df))
  }
  nct <- ncol(C0)
  rows <- lapply(1:2, function(g) which(jd$info$group == g))
  kse <- knot_se(jd)
  se <- contrast_delta_se(jd, contrasts, kl)
  covs <- fit_covariates(fit)
  setups <- lapply(1:2, function(g) {
    kg <- lapply(covs, function(cv) sort(as.double(kl[[g]][[cv]])))
    cfun <- function(k) {
      kk <- kl
      kk[[g]] <- k
      as.matrix(contrasts(kk))[rows[[g]], , drop = FALSE]
    }
    contrast_setup(fit_group_data(fit, g), stats::setNames(kg, covs), jd$tol, cfun)
  })
  s2 <- jd$s2
  touched <- lapply(1:2, function(g) colSums(C0[rows[[g]], , drop = FALSE] != 0) > 0)
  # each functional's degrees of freedom and its F quantile
  if (identical(jd$variance, "group")) {
    share <- rbind(s2[1L] * setups[[1L]]$at0$v * touched[[1L]], s2[2L] * setups[[2L]]$at0$v * touched[[2L]])
    dfg <- jd$df_group
    df <- colSums(share)^2 / colSums(share^2 / ifelse(dfg > 0L, dfg, NA_real_))
    df[colSums(share) == 0] <- NA_real_
  } else df <- rep(jd$df, nct)
  fq <- ifelse(!is.na(df) & df > 0, stats::qf(level, 1, pmax(df, 1)), NA_real_)
  lo <- hi <- rep(NA_real_, nct)
  open <- matrix(FALSE, nct, 2L)
  est <- setups[[1L]]$at0$cb + setups[[2L]]$at0$cb
  # knots the fit did not estimate (refine = FALSE) are held: the interval
  # at the fit's knots
  estimated <- fit_knots_estimated(fit)
  if (any(is.finite(fq))) {
    done <- 0L
    for (g in 1:2) {
      st <- setups[[g]]
      nk <- sum(lengths(st$kf))
      sg <- kse[done + seq_len(nk)]
      done <- done + nk
      other <- setups[[3L - g]]$at0
      tg <- if (estimated) which(touched[[g]]) else integer(0)
      walk <- lapply(st$kf, function(v) lapply(v, function(.) tg))
      # the knots' own walks reach as far as the widest functional's level
      rise <- s2[g] * max(c(fq[tg], stats::qf(level, 1, max(1L, jd$df_group[g]))), na.rm = TRUE)
      extra <- list(cb = other$cb, v = s2[3L - g] * other$v)
      b <- if (is.finite(rise)) {
        tryCatch(profile_contrast_group(st, rise, sg, walk, extra, s2[g], fq, grid = grid, pairs = pairs && estimated,
                                        polish = polish),
                 error = function(e) {
                   warning(sprintf("no likelihood-ratio intervals in the %s group (%s)", c("first", "second")[g],
                                   conditionMessage(e)), call. = FALSE)
                   NULL
                 })
      }
      # a group whose profiles failed leaves its functionals without an
      # interval, and the others to the other group's union
      if (is.null(b))
        b <- list(lo = ifelse(touched[[g]], NA_real_, Inf), hi = ifelse(touched[[g]], NA_real_, -Inf),
                  open = matrix(FALSE, nct, 2L))
      lo <- if (g == 1L) b$lo else pmin(lo, b$lo)
      hi <- if (g == 1L) b$hi else pmax(hi, b$hi)
      open <- open | b$open
    }
  }
  lo[open[, 1L]] <- -Inf
  hi[open[, 2L]] <- Inf
  note <- join_notes(open_note(open), width_note(hi - lo, 2 * sqrt(fq) * se))
  note[is.na(lo) | is.na(hi)] <- "no interval: not estimable from these data"
  structure(cbind(conf.low = lo, conf.high = hi), open = open, note = note, estimate = est, std.error = se,
            df = if (identical(jd$variance, "group")) df else jd$df)
}

# The notes of open ends.
open_note <- function(open) {
  ifelse(open[, 1L] | open[, 2L],
         sprintf("not bounded %s: a knot's profile stays under its level up to the last place the data support it",
                 ifelse(open[, 1L] & open[, 2L], "on either side", ifelse(open[, 1L], "below", "above"))), "")
}

# The delta-method standard errors of the functionals at the fit, from the
# joint covariance of coefficients and knots: the gradient in beta is c(t),
# in knot t_k the derivative of c(t)'beta_hat (for the mean at x0,
# -beta_k 1(x0 > t_k)), taken by central differences (exact where c is
# linear in t_k, as a hinge is away from x0).
contrast_delta_se <- function(jd, contrasts, kl) {
  C0 <- as.matrix(contrasts(kl))
  b <- jd$beta
  b[is.na(b)] <- 0
  # (the estimated knots only: a knot held by the fit has no variance)
  # (a knot both groups share moves in both groups' hinges)
  hk <- jd$est_cols
  info <- jd$info
  gk <- matrix(0, length(hk), ncol(C0))
  for (i in seq_along(hk)) {
    hs <- jd$knot_cols[which(jd$knot_param == i)]
    cv <- info$covariate[hk[i]]
    l <- info$position[hk[i]]
    t <- kl[[info$group[hk[i]]]][[cv]]
    h <- 1e-6 * max(1, abs(t[l]))
    at <- function(u) {
      k <- kl
      for (g in info$group[hs]) k[[g]][[cv]][l] <- u
      drop(crossprod(as.matrix(contrasts(k)), b))
    }
    gk[i, ] <- (at(t[l] + h) - at(t[l] - h)) / (2 * h)
  }
  G <- rbind(C0, gk)
  sqrt(colSums(G * (jd$vcov %*% G)))
}

# What a group's profiles need, in the search frame of the knot intervals
# (data d = list(y, x, w) and knots kg in their units, by covariate name;
# cfun(k) the group's rows of the functionals at knot list k in those
# units): the frame's data, weights and knots, at_knots(k)
# (c(t)'beta_hat(t), c(t)'(X_t'WX_t)^-1 c(t) and the weighted RSS(t) at
# frame knots k, in the data's units) and its value at the fit, at0.
#
# The frame maps each covariate as x = a + d u and the response as y = a_y +
# d_y v (frame.R), so that the design of the data's units is X = X_f M, M
# fixed (x's column is a times the intercept plus d times u's, a hinge d
# times the frame's hinge). With w = M^-T c, c'beta = d_y w'beta_f + a_y w_1
# and c'(X'X)^-1 c = w'(X_f'X_f)^-1 w, so each fit is made on the frame's
# well-scaled columns and read in the data's units. Rows weighted by rw =
# sqrt(w / p_w) (the weight frame) give X_f'diag(w)X_f / p_w: the quadratic
# form is divided by p_w, the RSS multiplied by it (ss_scale()).
contrast_setup <- function(d, kg, tol, cfun) {
  covs <- colnames(d$x)
  nc <- length(covs)
  fx <- search_frame(d$x)
  fy <- search_frame(d$y)
  fw <- weight_frame(d$w)
  rw <- fw$rw
  pw <- if (is.null(fw)) 1 else fw$p
  xf <- to_frame(d$x, fx)
  yf <- to_frame(d$y, fy)
  kf <- knot_list_frame(unname(kg), fx, seq_len(nc))
  base <- cbind(1, xf)
  kn <- lengths(kf)
  q <- 1L + nc + sum(kn)
  dy <- fy$s[1L] * fy$p[1L]
  ay <- fy$m[1L] * fy$p[1L]
  dx <- fx$s * fx$p
  ax <- fx$m * fx$p
  # M: the data's columns (per covariate its linear column, then its hinges)
  # from the frame's (the intercept, the linear columns, then the hinges)
  M <- matrix(0, q, q)
  M[1L, 1L] <- 1
  o <- 1L
  hf <- 1L + nc
  for (j in seq_len(nc)) {
    o <- o + 1L
    M[1L, o] <- ax[j]
    M[1L + j, o] <- dx[j]
    for (k in seq_len(kn[j])) {
      o <- o + 1L
      hf <- hf + 1L
      M[hf, o] <- dx[j]
    }
  }
  MiT <- solve(t(M))
  at_knots <- function(k) {
    h <- do.call(cbind, lapply(seq_len(nc), function(i) hinge_matrix(xf[, i], k[[i]])))
    f <- if (is.null(rw)) stats::.lm.fit(cbind(base, h), yf, tol = tol) else
      stats::.lm.fit(rw * cbind(base, h), rw * yf, tol = tol)
    r <- f$rank
    rss <- sum(f$residuals^2) * ss_scale(fy, fw)
    W <- MiT %*% cfun(stats::setNames(knot_list_frame(k, fx, seq_len(nc), back = TRUE), covs))
    if (r < q) return(list(rss = rss, cb = rep(NA_real_, ncol(W)), v = rep(NA_real_, ncol(W))))
    beta <- numeric(r)
    beta[f$pivot] <- f$coefficients
    w <- backsolve(f$qr[seq_len(r), seq_len(r), drop = FALSE], W[f$pivot, , drop = FALSE], transpose = TRUE)
    list(rss = rss, cb = dy * drop(crossprod(W, beta)) + ay * W[1L, ], v = colSums(w^2) / pw)
  }
  list(y = yf, x = xf, base = base, kf = kf, fx = fx, fy = fy, fw = fw, rw = rw, dx = dx, tol = tol,
       m = default_min_obs(length(yf)), at_knots = at_knots, at0 = at_knots(kf))
}

# The bounds of one group's share of the union: st a contrast_setup(),
# `rise` the level of the knots' own walks in the response's units (sigma_g^2
# times the largest F quantile of the functionals that walk them), `se` the
# group's knots' delta standard errors (the first step of each knot's walk),
# `walk` for every knot (a list by covariate of lists by knot) the
# functionals whose union takes that knot's path, `extra` the other group's
# c'beta and its share of the variance at the fit (list(cb, v), v =
# sigma_h^2 c_h'(X_h'WX_h)^-1 c_h, added to this group's), s2 this group's
# variance sigma_g^2 and fq the functionals' F(1, nu; level). Returns
# list(lo, hi, open) over all functionals.
profile_contrast_group <- function(st, rise, se, walk, extra, s2, fq, grid = 8L, pairs = TRUE, pair_grid = 10L,
                                   polish = TRUE) {
  at_knots <- st$at_knots
  at0 <- st$at0
  kf <- st$kf
  rss0 <- at0$rss
  rise_f <- rise / ss_scale(st$fy, st$fw)
  ec <- extra$cb
  ev <- extra$v
  nct <- length(at0$cb)
  # the ends of the union contributed by one point: the interval around
  # c'beta_hat(t), empty (NA) where RSS(t) is above the bound (its room,
  # F less the rise of the group's RSS in units of its variance)
  ends <- function(a, i) {
    room <- fq[i] - (a$rss - rss0) / s2
    if (!is.finite(room) || room < 0 || is.na(a$v[i])) return(c(NA_real_, NA_real_))
    h <- sqrt((s2 * a$v[i] + ev[i]) * room)
    c(a$cb[i] + ec[i] - h, a$cb[i] + ec[i] + h)
  }
  # without the polish, twice the grid, shared by all functionals
  ng <- if (polish) grid else 2L * grid
  e0 <- vapply(seq_len(nct), function(i) ends(at0, i), numeric(2))
  lo <- e0[1L, ]
  hi <- e0[2L, ]
  open <- matrix(FALSE, nct, 2L)
  k <- 0L
  # each knot's likelihood-ratio interval in the frame and whether its ends
  # are open, for the pairs below
  kb <- lapply(kf, function(v) matrix(v, length(v), 2L))
  kopen <- lapply(kf, function(v) matrix(FALSE, length(v), 2L))
  for (j in seq_along(kf)) for (l in seq_along(kf[[j]])) {
    k <- k + 1L
    segs <- walk[[j]][[l]]
    if (!length(segs) && !pairs) next
    path <- profile_path(st$y, st$base, st$x, kf, j, l, st$tol, st$m, st$rw)
    sek <- se[k] / st$dx[j]
    # the path on a grid inside the knot's likelihood-ratio interval,
    # walked outwards from t_hat so that the other knots follow continuously;
    # `edge` marks the last point of a side the profile does not close
    pts <- list(list(t = path$t_hat, knots = kf, a = at0, edge = FALSE))
    for (dir in c(-1, 1)) {
      b <- profile_side(path, dir, rise_f, sek)
      side <- (dir + 3) / 2
      kb[[j]][l, side] <- b
      kopen[[j]][l, side] <- attr(b, "open")
      last <- pts[[1L]]
      if (as.vector(b) == path$t_hat) {
        if (attr(b, "open")) pts[[1L]]$edge <- TRUE
      } else if (length(segs)) {
        prev <- kf
        us <- path$t_hat + (as.vector(b) - path$t_hat) * seq_len(ng) / ng
        for (g in seq_along(us)) {
          e <- path$eval_at(us[g], prev)
          prev <- e$knots
          pts[[length(pts) + 1L]] <- last <- list(t = us[g], knots = prev, a = at_knots(prev),
                                                  edge = g == ng && attr(b, "open"))
        }
      }
      if (attr(b, "open") && length(segs))
        open[segs, ] <- open[segs, ] | beyond_open(st, path, j, l, dir, last, segs, rise, rss0)
    }
    pts <- pts[order(vapply(pts, `[[`, 0, "t"))]
    tt <- vapply(pts, `[[`, 0, "t")
    for (i in segs) {
      e <- vapply(pts, function(p) ends(p$a, i), numeric(2))
      for (side in 1:2) {
        val <- if (side == 1L) e[1L, ] else -e[2L, ]
        if (all(is.na(val))) next
        best <- which.min(val)
        if (pts[[best]]$edge) {
          open[i, side] <- TRUE
          next
        }
        # optimize() between the best grid point's neighbours, the other
        # knots started from the best point's
        if (polish && length(pts) > 1L) {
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
    touch <- function(j, s) sort(unique(c(walk[[j]][[s - 1L]], walk[[j]][[s]])))
    pb <- profile_pair_bounds(st$y, st$base, st$x, kf, kb, kopen, st$tol, st$m, nct, touch, at_knots, ends,
                              if (polish) pair_grid else 15L, search = polish, rw = st$rw)
    lo <- pmin(lo, pb[, 1L], na.rm = TRUE)
    hi <- pmax(hi, pb[, 2L], na.rm = TRUE)
    open <- open | attr(pb, "open")
  }
  list(lo = lo, hi = hi, open = open)
}

# Beyond the admissible limit of an open side of knot l's profile (the
# knot's profile still under its level there): at the knot halfway from the
# limit to the data's end or to the neighbouring knot, where the data
# support no knot (a piece left with fewer than min_obs rows or one distinct
# value), a functional whose c'(X'X)^-1 c is more than four times that at
# the limit grows without bound as the knot goes on (on CO2, the slope of a
# segment on one value of conc: the fitted values at the data are the same
# for every knot between the two lowest values, the slope goes to infinity),
# and the end it moves towards is open. `last` is the path's point at the
# limit. Returns a logical matrix (segs x 2).
beyond_open <- function(st, path, j, l, dir, last, segs, rise, rss0) {
  out <- matrix(FALSE, length(segs), 2L)
  v <- last$knots[[j]]
  K <- length(v)
  lim <- v[l]
  hard <- if (dir < 0) (if (l > 1L) v[l - 1L] else min(st$x[, j])) else (if (l < K) v[l + 1L] else max(st$x[, j]))
  if (!((hard - lim) * dir > 0)) return(out)
  e <- path$eval_at(lim + (hard - lim) / 2, last$knots)
  a <- st$at_knots(e$knots)
  if (!is.finite(a$rss) || a$rss - rss0 > rise) return(out)
  grow <- is.finite(a$v[segs]) & is.finite(last$a$v[segs]) & a$v[segs] > 4 * last$a$v[segs]
  up <- a$cb[segs] > last$a$cb[segs]
  out[, 2L] <- grow & up
  out[, 1L] <- grow & !up
  out
}

# ---------------------------------------------------------------------------
# Profile intervals of the segment slopes: the functionals of slope_table()
# (constant in t), each walked along the knots that bound its segment (a
# slope moves with the knots at its ends; the others' paths move it far
# less, and a walk costs a few dozen fits), and over the pairs of
# neighbouring knots for the three segments touching a pair.

# Bounds of every segment's slope, one row per segment in the order of
# slope_table() (group, covariate, segment); g0, g1 the groups' data (y, x,
# w), `rise` sigma_g^2 F(1, nu_g; level) of each group (profile_rise()) in
# the response's units, `se` the knots' delta standard errors in the order
# of delta_knot_table() (the first step of each knot's walk), s2 each
# group's variance. Attribute "open" as for profile_contrast_bounds().
profile_slope_bounds <- function(g0, g1, knots, tol, rise, se, s2, pairs = TRUE) {
  out <- matrix(NA_real_, 0L, 2L)
  open <- matrix(FALSE, 0L, 2L)
  done <- 0L
  for (g in 1:2) {
    d <- if (g == 1L) g0 else g1
    covs <- colnames(d$x)
    kg <- stats::setNames(lapply(covs, function(cv) sort(as.double(knots[[g]][[cv]]))), covs)
    nk <- sum(lengths(kg))
    ns <- sum(lengths(kg) + 1L)
    sg <- se[done + seq_len(nk)]
    done <- done + nk
    b <- if (is.finite(rise[g])) {
      tryCatch(profile_slope_group(d, kg, tol, rise[g], sg, s2[g], pairs = pairs), error = function(e) {
        warning(sprintf("no likelihood-ratio slope intervals in the %s group (%s)", c("first", "second")[g],
                        conditionMessage(e)), call. = FALSE)
        NULL
      })
    }
    out <- rbind(out, if (is.null(b)) matrix(NA_real_, ns, 2L) else cbind(b$lo, b$hi))
    open <- rbind(open, if (is.null(b)) matrix(FALSE, ns, 2L) else b$open)
  }
  structure(out, open = open)
}

# One group: data d (y, x, w), sorted knots kg (one vector per covariate,
# in the response's and covariates' units), `se` its knots' delta standard
# errors, `rise` sigma_g^2 F(1, nu_g) and s2 sigma_g^2. Segment s of
# covariate j sums its linear column and the hinges of its first s - 1
# knots, in the column order of joint_design().
profile_slope_group <- function(d, kg, tol, rise, se, s2, grid = 8L, pairs = TRUE, pair_grid = 10L) {
  kn <- lengths(kg)
  nc <- length(kg)
  first <- 1L + c(0L, cumsum(kn + 1L))[seq_len(nc)]
  seg_cov <- rep(seq_len(nc), kn + 1L)
  seg_s <- sequence(kn + 1L)
  C <- matrix(0, 1L + nc + sum(kn), length(seg_s))
  for (i in seq_along(seg_s)) C[first[seg_cov[i]] + seq_len(seg_s[i]), i] <- 1
  st <- contrast_setup(d, kg, tol, function(k) C)
  walk <- lapply(seq_len(nc), function(j) {
    lapply(seq_len(kn[j]), function(l) which(seg_cov == j & seg_s %in% c(l, l + 1L)))
  })
  nct <- ncol(C)
  profile_contrast_group(st, rise, se, walk, list(cb = numeric(nct), v = numeric(nct)), s2, rep(rise / s2, nct),
                         grid = grid, pairs = pairs, pair_grid = pair_grid)
}

# Two neighbouring knots of one covariate: the slope between them moves
# most when both move at once (one left, the other right), which neither
# knot's own profile path explores, and the slopes beside them move with
# both. For each such pair, the functionals touch(j, s) take the union over
# both knots held on a grid of their two likelihood-ratio intervals (the
# region where the pair's profile RSS is under the bound lies in that box,
# whose sides are the region's projections), the group's other knots
# re-estimated at every pair, and a pattern search from the grid's best pair
# (the step halved until it is 1/32 of the grid's, at most 50 moves; with
# search = FALSE the grid alone, for many functionals at once). An end
# found on a side of the box that a knot's own profile leaves open is open.
# rw: the roots of the rows' weights in the weight frame (NULL: none).
# Returns bounds for every functional (NA for those of no pair), attribute
# "open".
profile_pair_bounds <- function(y, base, xk, knots, kb, kopen, tol, m, nct, touch, at_knots, ends, pair_grid,
                                search = TRUE, rw = NULL) {
  out <- matrix(NA_real_, nct, 2L)
  open <- matrix(FALSE, nct, 2L)
  n <- length(y)
  for (j in seq_along(knots)) {
    K <- length(knots[[j]])
    if (K < 2L) next
    sv <- sort(xk[, j])
    for (s in 2:K) {
      segs <- touch(j, s)
      if (!length(segs)) next
      l <- c(s - 1L, s)
      only <- lapply(seq_along(knots), function(q) {
        v <- seq_along(knots[[q]])
        if (q == j) setdiff(v, l) else v
      })
      movable <- sum(lengths(only)) > 0L
      ord <- lapply(seq_along(knots), function(q) if (length(only[[q]])) order(xk[, q]))
      # the functionals' ends (2 x segs) with knots l held at u: NA where the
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
                            ord = ord, rw = rw)$knots
        a <- at_knots(kn)
        vapply(segs, function(i) ends(a, i), numeric(2))
      }
      b1 <- kb[[j]][l[1L], ]
      b2 <- kb[[j]][l[2L], ]
      g1 <- seq(b1[1L], b1[2L], length.out = pair_grid)
      g2 <- seq(b2[1L], b2[2L], length.out = pair_grid)
      grid <- as.matrix(expand.grid(g1, g2))
      e <- lapply(seq_len(nrow(grid)), function(r) at_pair(grid[r, ]))
      h <- c(diff(range(g1)), diff(range(g2))) / (pair_grid - 1L)
      moves <- as.matrix(expand.grid(-1:1, -1:1))[-5L, ]
      # the sides of the box that a knot's own profile leaves open
      ob <- rbind(kopen[[j]][l[1L], ], kopen[[j]][l[2L], ])
      edge <- function(u) {
        any(ob & abs(cbind(u - c(b1[1L], b2[1L]), u - c(b1[2L], b2[2L]))) <= h / 2)
      }
      for (k in seq_along(segs)) for (side in 1:2) {
        sgn <- if (side == 1L) 1 else -1
        val <- sgn * vapply(e, function(z) z[side, k], 0)
        if (all(is.na(val))) next
        b <- which.min(val)
        u <- grid[b, ]
        best <- val[b]
        step <- h / 2
        tries <- 0L
        while (search && all(step > h / 32) && (tries <- tries + 1L) <= 50L) {
          cand <- sweep(moves * rep(step, each = 8L), 2L, u, "+")
          cv <- sgn * apply(cand, 1L, function(w) at_pair(w)[side, k])
          if (any(cv < best, na.rm = TRUE)) {
            b <- which.min(cv)
            u <- cand[b, ]
            best <- cv[b]
          } else step <- step / 2
        }
        i <- segs[k]
        if (edge(u)) open[i, side] <- TRUE
        out[i, side] <- if (is.na(out[i, side])) sgn * best else if (side == 1L) min(out[i, 1L], best) else
          max(out[i, 2L], -best)
      }
    }
  }
  structure(out, open = open)
}
