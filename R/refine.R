# Continuous placement of chosen knots, and the exact criteria of a given
# knot set.

# Moves the knots of one group to lower its residual sum of squares, keeping
# their number, their covariates and their order.
#
# The model is lm(y ~ x + hinges) with hinges pmax(x[, j] - t, 0) for every
# knot t of covariate j (with the intercept and the linear terms these span
# the continuous piecewise-linear functions with those knots). Coordinate
# descent: each knot in turn is moved with all other columns held fixed, to
# the best place of its admissible range (hinge_rss(), a closed form per
# interval between data values, read first at bin edges of about 1/128 of
# the rows and then exactly beside the best of them: basis_move() in
# qr_update.R). A move is kept only if the residual sum of squares,
# recomputed from the residuals of both hinges on the fixed columns, drops.
# Sweeps repeat until no knot moves by more than `settle` times the
# covariate's range, at most `sweeps` times.
#
# Admissible: a knot stays strictly inside the range of its covariate, with at
# least `min_obs` observations between it and each neighbouring knot or end
# of the data, and at least 2 distinct values of the covariate on each
# closed piece (a value at a knot counts on both sides), so every piece of the fit is
# supported by data, its slope does not rest on one repeated value and the
# knot's position, and the order of the knots stays strict.
#
# Knots follow the one naming rule of per-covariate lists (per_covariate());
# the result comes back in the order of `knots`.
#
# With `weights` the knots minimise the weighted residual sum of squares
# sum(w r^2), the criterion of lm(weights = w): every row of the design,
# hinges and intercept included, and of the response is scaled by sqrt(w).
# The admissible intervals still count rows and distinct values, whatever
# their weights: a piece needs data under it, and a row of large weight is
# still one point that a slope cannot rest on alone.
refine_knots <- function(y, x, knots, tol = 1e-7, sweeps = 5L, min_obs = NULL, weights = NULL) {
  x <- as_covariates(x, "x")
  n <- nrow(x)
  y <- as_response(y, n, "y", "x")
  weights <- as_weights(weights, n, "weights", "x")
  k <- per_covariate(knots, colnames(x), "`knots`", against = "do not match the columns of `x`",
                     finite = TRUE, ncov = ncol(x), keep_order = TRUE)
  given <- attr(k, "given")
  attr(k, "given") <- NULL
  tol <- check_tol(tol)
  sweeps <- check_count(sweeps, "sweeps")
  if (is.null(min_obs)) {
    min_obs <- default_min_obs(n)
  } else if (!is_count(min_obs)) {
    stop_arg("`min_obs` must be NULL or a single whole number, 1 or more")
  }
  if (n == 0L) stop_arg("`x` has no rows: the knots need data to be placed on")
  out <- refine_engine(y, x, k, tol, sweeps, min_obs, weights)
  if (!is.null(given)) {
    rss <- attributes(out)[c("rss", "rss_start")]
    out <- out[given]
    attributes(out)[c("rss", "rss_start")] <- rss
  }
  out
}

# Row weights: NULL, or one positive finite number per row of `xname`.
as_weights <- function(w, n, name, xname) {
  if (is.null(w)) return(NULL)
  d <- dim(w)
  vector_like <- is.null(d) || length(d) == 1L || (length(d) == 2L && d[2L] == 1L)
  if (!is.numeric(w) || !vector_like) stop_arg("`%s` must be NULL or a numeric vector", name)
  if (length(w) != n)
    stop_arg("`%s` has %.0f values but `%s` has %d rows: one weight per observation",
             name, as.numeric(length(w)), xname, n)
  if (anyNA(w) || !all(is.finite(w)) || !all(w > 0))
    stop_arg("`%s` must be positive and finite (no zero, negative, missing or infinite weights)", name)
  as.double(w)
}

# refine_knots() on checked inputs: y a double vector, x a double matrix,
# knots one finite double vector per column of x in column order, tol,
# sweeps and min_obs checked, weights NULL or as_weights().
refine_engine <- function(y, x, knots, tol, sweeps, min_obs, weights = NULL) {
  knots <- lapply(knots, sort)
  pos <- seq_len(ncol(x))
  cn <- colnames(x)
  if (is.null(cn)) cn <- names(knots)
  # The search runs in the frame of frame.R (the same knots for the data in
  # any units, and for weights on any scale); the knots and the residual
  # sums of squares go back.
  fx <- search_frame(x)
  fy <- search_frame(y)
  fw <- weight_frame(weights)
  xf <- to_frame(x, fx)
  res <- refine_core(to_frame(y, fy), cbind(1, xf), xf, knot_list_frame(knots, fx, pos), tol, sweeps, min_obs,
                     rw = fw$rw)
  out <- knot_list_frame(res$knots, fx, pos, back = TRUE)
  # knots that are still sorted in the frame stay sorted (rounding on the way
  # back could only tie two that are one rounding apart)
  out <- lapply(out, sort)
  names(out) <- cn
  structure(out, rss = res$rss * ss_scale(fy, fw), rss_start = res$rss_start * ss_scale(fy, fw))
}

# The fewest rows for which refine_core() moves knots against the updated
# basis of qr_update.R: below, a QR of the fixed columns per move costs less
# than the basis's fixed costs in R (its own QR, the bins, the updates).
basis_min_rows <- 3000L

# At least 3 observations, and 1 % of them, on each piece of the fit.
default_min_obs <- function(n) max(3L, as.integer(floor(0.01 * n)))

# The coordinate descent of refine_knots() on checked inputs (a design of
# full rank through the updated basis of qr_update.R, a rank-deficient one
# by a QR of the fixed columns at every move): base is the
# design without hinges, xk[, j] the covariate of knots[[j]] (sorted). Also
# returns the final design and its qr_resid() fit, which the stepwise search
# takes over for its next step; `start = FALSE` skips the starting residual
# sum of squares (rss_start NA). `only`, when given, is a list with, for
# each covariate in covs, the positions (in the sorted knots) of the knots
# that may move; the others stay where they are. `ord`, when given, holds
# order(xk[, j]) for every covariate whose knots may move (a caller that
# refines often on the same data sorts each covariate once). `basis`: the
# moves through the updated basis (qr_update.R) rather than a QR per move,
# by default from basis_min_rows rows on.
# `state`, when given, is the basis of this very design (basis_state() with
# the design as `design`, in the layout above: base, then each covariate's
# hinges in the order of its sorted knots), held by a caller that updates
# its design from one refinement to the next (the stepwise search): the
# refinement then starts from it, with no QR and no qr.Q of its own.
# `qr_end = FALSE` (the final choice's refinements, which read only the
# residuals and the rank, and the stepwise search): no QR of the final design where the basis is still held
# at the end; `fit` then holds the residuals from the basis (basis_refresh())
# and the rank (the basis is of full rank), with no decomposition, and
# `state` the basis of the final design for the caller's next refinement.
# `prep`, when given, holds what depends on the data alone, made once by a
# caller that refines many knot sets of the same data (group_prep() of the
# final choice): per covariate its sorted values (`sorted`), its distinct
# values (`distinct`) and its bins (`layout`, bin_layout() with
# bin_count(n) bins), so that no refinement sorts or bins them again.
# `changed`, when given, is a list with, for each covariate, the positions
# (in the sorted knots) of the knots whose neighbourhood changed since they
# were placed: a knot entered or left beside them, or they start at a grid
# place. Only these are visited at first, and a knot is visited again only
# when a neighbour of its own covariate moved by more than `settle` times
# the range since its last visit; the others stay where an earlier
# refinement placed them (the stepwise steps). Without it every knot is
# visited again while any moves by more than `settle` (the final choice's
# candidate sets, its final refinement and refine_knots(): restricted to
# the new knots, a scan row left the other covariates' knots where the rows
# before had placed them and could score worse than it is). The rule is
# the same for the QR per move and the basis.
# `sums`, when given, holds move_sums() of every covariate whose knots may
# move (a list by covariate), for the moves by QR.
# `rw`, when given, holds the square roots of the row weights (in the
# data's order): the refinement then minimises sum(w r^2), the residual sum
# of squares of the rows of y, base and every hinge scaled by rw, and
# returns that sum, the scaled design and its residuals. y and base come
# unscaled; `state`, `sums` and the bins of `prep` must be those of the
# scaled rows (basis_state() of the scaled design, move_sums() and
# bin_layout() with rw). The support rule counts rows, not weights.
refine_core <- function(y, base, xk, knots, tol, sweeps = 5L, min_obs = 3L,
                        covs = seq_along(knots), settle = 1e-6, start = TRUE, min_distinct = 2L,
                        only = NULL, ord = NULL, basis = length(y) >= basis_min_rows,
                        state = NULL, qr_end = TRUE, prep = NULL, changed = NULL, sums = NULL,
                        rw = NULL) {
  n <- length(y)
  ncov <- length(knots)
  if (!is.null(rw)) {
    y <- rw * y
    base <- rw * base
    # (sums or bins formed without the weights would move the knots of an
    # unweighted fit)
    if ((!is.null(sums) && any(vapply(sums, function(s) !is.null(s) && is.null(s$ar), NA))) ||
        (!is.null(prep$layout) && any(vapply(prep$layout, function(b) !is.null(b) && is.null(b$av), NA))))
      stop("internal: the sums or bins of a weighted refinement were formed without its weights")
  }
  # the design's column of knot l of covariate j is first[j] + l
  first <- ncol(base) + c(0L, cumsum(lengths(knots)))[seq_len(ncov)]
  if (!is.null(state) && basis) {
    design <- state$design
    state$design <- NULL
    fit <- NULL
    rss_start <- if (start) sum(state$e^2) else NA_real_
  } else {
    state <- NULL
    # written in place, a column at a time (the hinges of hinge_matrix()):
    # one n x r matrix, where binding the hinges and then the base wrote two
    design <- matrix(0, n, ncol(base) + sum(lengths(knots)))
    design[, seq_len(ncol(base))] <- base
    for (j in seq_len(ncov)) for (l in seq_along(knots[[j]])) design[, first[j] + l] <- hinge_col(xk[, j], knots[[j]][l], rw)
    # (the QR of the starting design gives the starting residual sum of
    # squares and the basis; the moves by QR read neither)
    fit <- if (start || basis) qr_resid(design, y, tol)
    rss_start <- if (start) sum(fit$resid^2) else NA_real_
  }
  # a covariate none of whose knots may move is never sorted
  if (!is.null(only)) covs <- covs[vapply(covs, function(j) length(only[[j]]) > 0L, NA)]
  if (is.null(ord)) ord <- lapply(seq_len(ncov), function(j) if (j %in% covs) order(xk[, j]))

  # A knot's move depends only on the other knots (its fixed columns and its
  # admissible interval) and on its own place: when no knot has moved since
  # a knot was last visited, visiting it again would find the same place and
  # the same verdict, so it is skipped. visit counts the visits, seen holds
  # each knot's last, last_move the visit of the last accepted move.
  # A move of at most `settle` times the covariate's range does not count
  # as a move here: it shifts the best places of the other knots by about
  # as little, the tolerance to which the sweeps settle anyway, and with it
  # the sweep after a knot's last tiny move is not spent visiting every knot
  # again to find each where it is.
  # the bins of the moves' first stage
  nb <- bin_count(n)
  # With `changed`, the knots still to be visited, and each covariate's bin
  # sums formed only when one of its knots is first visited (a covariate
  # none of whose knots is visited is never summed).
  local <- !is.null(changed)
  if (local) dirty <- lapply(seq_len(ncov), function(j) seq_along(knots[[j]]) %in% changed[[j]])
  bin_covs <- if (local) integer(0) else covs
  visit <- 0L
  last_move <- 0L
  seen <- lapply(knots, function(k) integer(length(k)))
  st <- NULL
  # the sums of the data alone of the moves by QR (move_sums()), per
  # covariate, formed at its first such move unless the caller holds them
  sc <- if (!is.null(sums)) sums else vector("list", ncov)
  # per covariate with two or more knots, the QR of the columns that its
  # moves leave fixed (qr_block()), and the kept moves per covariate
  blocks <- vector("list", ncov)
  kept <- integer(ncov)
  for (sweep in seq_len(sweeps)) {
    moved <- 0
    # the design's orthonormal basis, formed once and updated by each kept
    # move (qr_update.R); NULL for a rank-deficient design
    if (sweep == 1L) {
      st <- if (!is.null(state)) state else if (basis) basis_state(design, y, fit)
      state <- NULL
      # (bins that the state holds, basis_drop()'s, are kept; the others
      # are formed here or, with `changed`, at the first visit)
      if (!is.null(st) && is.null(st$bins)) st <- basis_bins(st, xk, bin_covs, ord, nb, prep$layout, rw = rw)
      # (the decomposition is not read again: the final fit is a new one)
      fit <- NULL
    }
    for (j in covs) {
      kj <- length(knots[[j]])
      if (kj == 0L) next
      lj <- if (is.null(only)) seq_len(kj) else intersect(only[[j]], seq_len(kj))
      if (local && !any(dirty[[j]][lj])) next
      if (!is.null(st)) {
        st <- if (is.null(st$bins[[j]])) basis_bins(st, xk, j, ord, nb, prep$layout, add = TRUE, rw = rw) else
          basis_sync(st, j)
      }
      v <- xk[, j]
      o <- ord[[j]]
      sv <- if (!is.null(prep)) prep$sorted[[j]] else v[o]
      width <- sv[n] - sv[1L]
      u <- if (!is.null(prep)) prep$distinct[[j]] else sv[c(TRUE, diff(sv) > 0)]
      nu <- length(u)
      # the block of this covariate stays valid while no knot of another
      # covariate has moved since it was formed
      if (!is.null(blocks[[j]]) && blocks[[j]]$others != sum(kept[-j])) blocks[j] <- list(NULL)
      for (l in lj) {
        if (local) {
          if (!dirty[[j]][l]) next
          dirty[[j]][l] <- FALSE
        } else if (seen[[j]][l] > 0L && last_move <= seen[[j]][l]) next
        visit <- visit + 1L
        seen[[j]][l] <- visit
        t0 <- knots[[j]][l]
        # the admissible interval: min_obs observations and min_distinct
        # distinct values beyond each neighbour (counts by findInterval():
        # values <= t, or < t with left.open)
        lo_idx <- if (l > 1L) findInterval(knots[[j]][l - 1L], sv) + min_obs else min_obs
        hi_idx <- if (l < kj) findInterval(knots[[j]][l + 1L], sv, left.open = TRUE) - min_obs + 1L else n - min_obs + 1L
        # (distinct values in the closed piece: one at a knot counts on both sides)
        lo_u <- if (l > 1L) findInterval(knots[[j]][l - 1L], u, left.open = TRUE) + min_distinct else min_distinct
        hi_u <- if (l < kj) findInterval(knots[[j]][l + 1L], u) - min_distinct + 1L else nu - min_distinct + 1L
        if (lo_idx >= hi_idx || lo_idx > n || hi_idx < 1L || lo_u > nu || hi_u < 1L) next
        lo <- max(sv[lo_idx], u[lo_u])
        hi <- min(sv[hi_idx], u[hi_u])
        if (!(lo < hi)) next
        col <- first[j] + l
        mv <- if (!is.null(st)) basis_move(st, j, v, sv, o, col, design[, col], lo, hi, t0)
        if (is.null(mv)) {
          # by a QR of the fixed columns
          if (is.null(sc[[j]])) sc[[j]] <- move_sums(sv, o, u, rw)
          best_t <- NA
          if (kj >= 2L && length(covs) == 1L) {
            # when only this covariate's knots move, the columns of the
            # other covariates and the base do not change: their QR once per
            # refinement (qr_block()), each move then adds the covariate's
            # other hinges
            if (is.null(blocks[[j]])) {
              blocks[[j]] <- qr_block(y, design[, -(first[j] + seq_len(kj)), drop = FALSE], sc[[j]], tol)
              blocks[[j]]$others <- sum(kept[-j])
            }
            best_t <- block_move(blocks[[j]], design[, first[j] + seq_len(kj)[-l], drop = FALSE], design[, col], v,
                                 sc[[j]], lo, hi, t0, tol)
          }
          if (identical(best_t, NA)) best_t <- qr_move(y, design, col, v, sc[[j]], lo, hi, t0, tol)
          keep <- !is.null(best_t)
          if (keep) {
            design[, col] <- hinge_col(v, best_t, rw)
            # the basis, if there was one, is formed anew for the new design
            if (!is.null(st)) {
              st <- basis_state(design, y, qr_resid(design, y, tol))
              if (!is.null(st)) st <- basis_bins(st, xk, if (local) j else covs, ord, nb, prep$layout, rw = rw)
            }
          }
        } else {
          keep <- !is.null(mv$t)
          if (keep) {
            best_t <- mv$t
            st <- mv$state
            design[, col] <- mv$h
          }
        }
        if (keep) {
          step <- abs(best_t - t0) / width
          moved <- max(moved, step)
          knots[[j]][l] <- best_t
          kept[j] <- kept[j] + 1L
          if (step > settle) last_move <- visit
          # (the neighbours' fixed columns changed with it)
          if (local && step > settle) dirty[[j]][intersect(c(l - 1L, l + 1L), lj)] <- TRUE
        }
      }
    }
    if (moved <= settle || (local && !any(unlist(dirty)))) break
  }
  mv <- NULL
  if (!qr_end && !is.null(st)) {
    st$bins <- st$upd <- NULL
    st <- basis_refresh(st, y)
  }
  if (!qr_end && !is.null(st)) {
    st$design <- design
    fit <- list(qr = list(rank = ncol(design)), resid = st$e)
    return(list(knots = knots, rss = sum(st$e^2), rss_start = rss_start, design = design, fit = fit,
                state = st))
  }
  # (the basis, held by the state and by the last move's result, goes
  # before the final QR copies the design)
  st <- NULL
  fit <- qr_resid(design, y, tol)
  list(knots = knots, rss = sum(fit$resid^2), rss_start = rss_start, design = design, fit = fit)
}

# A hinge column pmax(v - t, 0), its rows scaled by rw when given.
hinge_col <- function(v, t, rw = NULL) if (is.null(rw)) pmax(v - t, 0) else rw * pmax(v - t, 0)

# The move of one knot by a QR of the fixed columns (the design less the
# knot's column col): the best place of the hinge over [lo, hi] by the
# closed form of hinge_rss() at every data value there and between them
# (hinge_best()), kept only if the exact residual sum of squares drops
# (exact_drop(): the residuals of both hinges on the fixed columns in one
# pass). Returns the new place, or NULL when the knot stays at t0. The same
# sums and the same solves as hinge_rss(...)$best(lo, hi) (qr_coefs(); sc is
# move_sums() of the covariate).
qr_move <- function(y, design, col, v, sc, lo, hi, t0, tol) {
  n <- length(y)
  fixed <- design[, -col, drop = FALSE]
  f <- stats::.lm.fit(fixed, y, tol = tol)
  e <- f$residuals
  ee <- sum(e^2)
  rank <- f$rank
  piv <- f$pivot[seq_len(rank)]
  u <- sc$u
  pts <- u[u >= lo & u <= hi]
  if (!length(pts)) return(NULL)
  cf <- qr_coefs(sc, e, fixed, piv, f$qr, pts, lo)
  fixed <- NULL
  best_t <- hinge_best(pts, cf, sc$c0, ee)$t
  if (best_t == t0) return(NULL)
  fq <- structure(list(qr = f$qr, rank = rank, qraux = f$qraux, pivot = f$pivot), class = "qr")
  if (!exact_drop(fq, e, ee, cbind(hinge_col(v, best_t, sc$rw), design[, col]))) return(NULL)
  best_t
}

# The coefficients of the closed form of hinge_rss() at the data values or
# knots pts (sorted), for the residuals e on the fixed columns fs (in the
# data's order; piv the columns of the QR's rank in pivot order, qr its
# decomposition, whose upper triangle is R): the running sums over the rows
# above `from` (at most pts[1]) from the largest value down, read at the
# rows above each point. The same sums and solves as hinge_rss(), without
# the matrix of every running sum: those of 1, w and w^2 come from sc
# (move_sums()), those of e, w e and each fixed column are read at the
# points only, straight into the layout of the triangular solves. With row
# weights (sc$ar) the sums of e and of each column are those of sqrt(w) e
# and sqrt(w) F, e and F the scaled rows' (point_sums()).
qr_coefs <- function(sc, e, fs, piv, qr, pts, from) {
  rank <- length(piv)
  ps <- point_sums(sc, e, pts, from)
  r <- ps$r
  nil <- ps$nil
  np <- length(pts)
  z0 <- matrix(0, rank, np)
  z1 <- matrix(0, rank, np)
  fr <- fs[ps$ro, piv, drop = FALSE]
  for (i in seq_len(rank)) {
    fi <- fr[, i]
    z0[i, ] <- cumsum(if (is.null(ps$ar)) fi else ps$ar * fi)[r]
    z1[i, ] <- cumsum(ps$wr * fi)[r]
  }
  fr <- NULL
  if (any(nil)) {
    z0[, nil] <- 0
    z1[, nil] <- 0
  }
  rfac <- qr[seq_len(rank), seq_len(rank), drop = FALSE]
  z1 <- backsolve(rfac, z1, transpose = TRUE)
  z0 <- backsolve(rfac, z0, transpose = TRUE)
  closed_form(ps, colSums(z1^2), colSums(z1 * z0), colSums(z0^2))
}

# The columns of the design that do not change while the knots of one
# covariate move (the base and the other covariates' hinges: b), for
# block_move(): the residuals of y on b (by QR), an orthonormal basis Q of
# b's columns of the QR's rank, and the running sums of Q and of w Q over
# the rows from the covariate's largest value down (sc is move_sums() of
# the covariate). Q is b R^-1 (R the QR's triangle, the columns in pivot
# order) orthonormalised once more by the Cholesky factor of its
# cross-product, two products where Q from the QR's reflections took one
# pass of them per column; it is checked (Q'Q = I to 1e-12) and otherwise
# formed from the reflections. (With row weights, sc's, those of sqrt(w) Q
# and sqrt(w) w Q: see move_sums().)
qr_block <- function(y, b, sc, tol) {
  f <- stats::.lm.fit(b, y, tol = tol)
  rank <- f$rank
  piv <- f$pivot[seq_len(rank)]
  eye <- diag(rank)
  q <- b[, piv, drop = FALSE] %*% backsolve(f$qr[seq_len(rank), seq_len(rank), drop = FALSE], eye)
  cc <- tryCatch(chol(crossprod(q)), error = function(e) NULL)
  if (!is.null(cc)) q <- q %*% backsolve(cc, eye)
  if (is.null(cc) || !(max(abs(crossprod(q) - eye)) <= 1e-12)) {
    fq <- structure(list(qr = f$qr, rank = rank, qraux = f$qraux, pivot = f$pivot), class = "qr")
    q <- qr.qy(fq, diag(1, nrow(b), rank))
  }
  qs <- q[sc$ro, , drop = FALSE]
  cq <- matrix(0, nrow(b), rank)
  cwq <- matrix(0, nrow(b), rank)
  for (i in seq_len(rank)) {
    cq[, i] <- cumsum(if (is.null(sc$ar)) qs[, i] else sc$ar * qs[, i])
    cwq[, i] <- cumsum(sc$wr * qs[, i])
  }
  list(Q = q, e = f$residuals, cq = cq, cwq = cwq)
}

# The move of qr_move() for a knot of a covariate with other knots, from
# the unchanging columns b of qr_block(): the fixed columns are b and the
# covariate's other hinges hs, whose residuals g on b span with b the same
# space; with G an orthonormal basis of g (Gram-Schmidt against Q, each
# step done twice so that rounding leaves no part along Q or the earlier
# columns), the fixed columns' projection is Q Q' + G G', the residuals of
# y on them are e_b - G G'e_b, and |P h|^2 = |Q'h|^2 + |G'h|^2. The running
# sums of Q come from the block; a move sums only e, w e and G. The same
# closed form, and the same exact check (the residuals of both hinges on
# the fixed columns, hold the current one).
# Returns the new place, NULL when the knot stays, or NA when a column of
# g is nil by the rank tolerance against its hinge (the caller then takes
# qr_move(), whose QR decides the rank).
block_move <- function(blk, hs, hold, v, sc, lo, hi, t0, tol) {
  sv <- sc$sv
  n <- length(sv)
  Q <- blk$Q
  m <- ncol(hs)
  G <- matrix(0, n, m)
  for (i in seq_len(m)) {
    gi <- hs[, i]
    hn <- sum(gi^2)
    for (pass in 1:2) {
      gi <- gi - drop(Q %*% crossprod(Q, gi))
      if (i > 1L) gi <- gi - drop(G[, seq_len(i - 1L), drop = FALSE] %*% crossprod(G[, seq_len(i - 1L), drop = FALSE], gi))
    }
    gg <- sum(gi^2)
    if (!(gg > tol^2 * hn)) return(NA)
    G[, i] <- gi / sqrt(gg)
  }
  e <- blk$e - drop(G %*% crossprod(G, blk$e))
  ee <- sum(e^2)
  u <- sc$u
  pts <- u[u >= lo & u <= hi]
  if (!length(pts)) return(NULL)
  ps <- point_sums(sc, e, pts, lo)
  r <- ps$r
  nil <- ps$nil
  gr <- G[ps$ro, , drop = FALSE]
  rb <- ncol(blk$cq)
  z0 <- matrix(0, length(pts), rb + m)
  z1 <- matrix(0, length(pts), rb + m)
  z0[, seq_len(rb)] <- blk$cq[r, , drop = FALSE]
  z1[, seq_len(rb)] <- blk$cwq[r, , drop = FALSE]
  for (i in seq_len(m)) {
    z0[, rb + i] <- cumsum(if (is.null(ps$ar)) gr[, i] else ps$ar * gr[, i])[r]
    z1[, rb + i] <- cumsum(ps$wr * gr[, i])[r]
  }
  if (any(nil)) {
    z0[nil, ] <- 0
    z1[nil, ] <- 0
  }
  cf <- closed_form(ps, rowSums(z1^2), rowSums(z1 * z0), rowSums(z0^2))
  best_t <- hinge_best(pts, cf, sc$c0, ee)$t
  if (best_t == t0) return(NULL)
  rh <- cbind(hinge_col(v, best_t, sc$rw), hold)
  rh <- rh - Q %*% crossprod(Q, rh)
  rh <- rh - G %*% crossprod(G, rh)
  rss <- function(x) {
    xx <- sum(x^2)
    if (!(xx > 0)) ee else ee - sum(x * e)^2 / xx
  }
  if (!(rss(rh[, 1L]) < rss(rh[, 2L]))) return(NULL)
  best_t
}

# The running sums that qr_coefs() and block_move() read at the points
# pts, from the covariate's largest value down to `from`: the rows above
# `from` (ro, in the data's order, with their w: wr); per point, how many
# of them lie above it (r; a point with none, nil, reads row 1, and its
# sums here are zeroed, the caller's sums of the fixed columns likewise);
# the sums of e and w e over those rows (cb, ca) and those of 1, w and w^2
# (s3, s4, s5) from sc (move_sums()). With row weights (sc$ar, sqrt(w) of
# the rows: ar) every sum is of the scaled hinge sqrt(w) (v - t)_+: cb and
# ca those of sqrt(w) e and sqrt(w) w e (wr is then sqrt(w) w), s3, s4, s5
# those of w, w w and w w^2.
point_sums <- function(sc, e, pts, from) {
  ra <- rows_above(sc, from)
  r <- length(sc$sv) - findInterval(pts, sc$sv)
  nil <- r == 0L
  r[nil] <- 1L
  er <- e[ra$ro]
  ps <- list(ro = ra$ro, wr = ra$wr, ar = ra$ar, r = r, nil = nil,
             cb = cumsum(if (is.null(ra$ar)) er else ra$ar * er)[r], ca = cumsum(ra$wr * er)[r],
             s3 = sc$c1[r], s4 = sc$cw[r], s5 = sc$cw2[r])
  if (any(nil)) for (nm in c("cb", "ca", "s3", "s4", "s5")) ps[[nm]][nil] <- 0
  ps
}

# The rows of a covariate's sums sc (move_sums()) above `from`, from its
# largest value down: how many (top), their positions in the data's order
# (ro), their w (wr) and the roots of their weights (ar; NULL without).
rows_above <- function(sc, from) {
  top <- max(1L, length(sc$sv) - findInterval(from, sc$sv))
  rows <- seq_len(top)
  list(top = top, ro = sc$ro[rows], wr = sc$wr[rows], ar = if (!is.null(sc$ar)) sc$ar[rows])
}

# The closed form's coefficients (hinge_best()) from point_sums() and the
# sums over the fixed columns' basis of z1^2, z1 z0 and z0^2 at each point.
closed_form <- function(ps, z11, z10, z00)
  list(a = ps$ca, b = ps$cb, qa = ps$s5 - z11, qb = ps$s4 - z10, qc = ps$s3 - z00,
       s3 = ps$s3, s4 = ps$s4, s5 = ps$s5)

# What the moves of qr_move() read of one covariate alone: its sorted values
# sv, distinct values u, centre c0 (the median, as in hinge_rss()), the rows
# from the largest value down (ro, in the data's order) with their w = v - c0
# (wr), and the running sums of 1, w and w^2 down those rows.
# With rw, the square roots of the row weights in the data's order, the
# hinge of a row is rw (v - t)_+, so that every sum that held 1 or w for a
# row holds rw or rw w: ar = rw down the rows, wr = rw w, and the running
# sums of rw^2, rw^2 w and (rw w)^2 (rw itself is kept, for the hinges).
move_sums <- function(sv, o, u, rw = NULL) {
  n <- length(sv)
  c0 <- sv[(n + 1L) %/% 2L]
  wr <- sv[n:1L] - c0
  ro <- o[n:1L]
  if (!is.null(rw)) {
    ar <- rw[ro]
    wr <- ar * wr
    return(list(sv = sv, u = u, c0 = c0, ro = ro, wr = wr, c1 = cumsum(ar^2), cw = cumsum(ar * wr),
                cw2 = cumsum(wr^2), ar = ar, rw = rw))
  }
  list(sv = sv, u = u, c0 = c0, ro = ro, wr = wr, c1 = as.double(seq_len(n)), cw = cumsum(wr),
       cw2 = cumsum(wr^2))
}

# The QR of x, as qr(x, tol = tol, LAPACK = FALSE) gives it, and the
# residuals of y on x, as qr.resid() gives them, from one .lm.fit() call: the
# same decomposition (dqrdc2, limited column pivoting) and the same
# residuals, with one pass into compiled code and one copy of x instead of
# two.
qr_resid <- function(x, y, tol) {
  f <- stats::.lm.fit(x, y, tol = tol)
  list(qr = structure(list(qr = f$qr, rank = f$rank, qraux = f$qraux, pivot = f$pivot),
                      class = "qr"),
       resid = f$residuals)
}

# Whether the hinge h[, 1] leaves a smaller residual sum of squares than h[, 2]
# when added to the fixed columns with QR fq (e the residuals of y on them,
# ee = e'e): RSS = ee - (r'e)^2 / r'r with r the hinge's residual on the fixed
# columns, or ee for a hinge they already span.
exact_drop <- function(fq, e, ee, h) {
  r <- qr.resid(fq, h)
  rss <- function(r) {
    rr <- sum(r^2)
    if (!(rr > 0)) ee else ee - sum(r * e)^2 / rr
  }
  rss(r[, 1L]) < rss(r[, 2L])
}

# The best place of one hinge h = pmax(v - t, 0) added to fixed columns F,
# over t in [lo, hi], exactly. With e the residuals of y on F and F = Q R
# (the columns of F's rank, in the QR's pivot order),
#   r'e = h'e,   r'r = h'h - |Q'h|^2 = h'h - |R^-T F'h|^2,
#   RSS(t) = e'e - (h'e)^2 / r'r.
# h'e, h'h and F'h are sums over the observations above t of (v - t) e,
# (v - t)^2 and (v - t) F, so between two neighbouring data values, where
# the set above t is fixed, h'e = a - b u is linear and r'r = A - 2 B u + C u^2
# quadratic in u = t - c (suffix sums over the sorted v give the
# coefficients). The drop (a - b u)^2 / (A - 2 B u + C u^2) is then largest
# at u = (b A - a B) / (b B - a C) (or at an end of the interval): one
# closed-form candidate per interval, all intervals at once. The covariate is
# centred at its median c first, which leaves every hinge unchanged and keeps
# the sums small. sv is v sorted, es and fs are e and F in the same order,
# or, with o = order(v), in the data's own order (each is then gathered once
# straight into the sums' matrix, without sorted copies); fq is the QR of F.
# `from`, when given, is the lowest t at which the result will be read: the
# sums then run only over the rows above it (the rows below it are never
# summed), the same running sums in the same order, so the same digits.
# Returns list(at = function(t) RSS(t), best = function(lo, hi) list(t =, rss =)).
# (The moves by QR and the stepwise candidates below basis_min_rows read the
# same sums at their points alone, qr_coefs(); hinge_rss() forms every
# running sum, the closed form's reference.)
hinge_rss <- function(sv, es, fs, fq, ee, o = NULL, from = NULL) {
  n <- length(sv)
  c0 <- sv[(n + 1L) %/% 2L]
  rank <- fq$rank
  piv <- fq$pivot[seq_len(rank)]
  rfac <- qr.R(fq)[seq_len(rank), seq_len(rank), drop = FALSE]
  # the rows from the largest value down, as far as the lowest t read needs
  top <- if (is.null(from)) n else max(1L, n - findInterval(from, sv))
  ro <- if (is.null(o)) n:(n - top + 1L) else o[n:(n - top + 1L)]
  wr <- sv[n:(n - top + 1L)] - c0
  er <- es[ro]
  k <- 5L + 2L * rank
  # suffix sums, one running sum per column, in place: row r sums the r
  # largest values' rows of the sorted data (r = 0, the empty sum, is read
  # as 0). One running sum down all columns of the matrix, less the totals
  # of the columns before each, would save the loop over the columns but
  # loses every digit of a small column that follows a large one.
  # (filled in place, column by column: one matrix of the sums, without
  # the sorted copies of F and of w F that a cbind() of them would hold at
  # the same time)
  cs <- matrix(0, top, k)
  cs[, 1L] <- cumsum(er)
  cs[, 2L] <- cumsum(wr * er)
  cs[, 3L] <- cumsum(rep(1, top))
  cs[, 4L] <- cumsum(wr)
  cs[, 5L] <- cumsum(wr^2)
  for (i in seq_len(rank)) {
    fi <- fs[ro, piv[i]]
    cs[, 5L + i] <- cumsum(fi)
    cs[, 5L + rank + i] <- cumsum(wr * fi)
  }
  # sums over the r largest values: ri = r where r > 0 and 1 where r = 0,
  # nil the rows read for r = 0 (the empty sum)
  sums <- function(ri, nil, col) {
    v <- cs[ri, col]
    v[nil] <- 0
    v
  }
  # the same for several columns, transposed (one column per row read)
  tsums <- function(ri, nil, cols) {
    v <- t(cs[ri, cols, drop = FALSE])
    v[, nil] <- 0
    v
  }
  # the coefficients for t between two data values, the observations above
  # t being those above the data value pt (t >= pt)
  coefs <- function(pt) {
    r <- n - findInterval(pt, sv)
    nil <- r == 0L
    r[nil] <- 1L
    z1 <- backsolve(rfac, tsums(r, nil, 5L + rank + seq_len(rank)), transpose = TRUE)
    z0 <- backsolve(rfac, tsums(r, nil, 5L + seq_len(rank)), transpose = TRUE)
    s3 <- sums(r, nil, 3L)
    s4 <- sums(r, nil, 4L)
    s5 <- sums(r, nil, 5L)
    list(a = sums(r, nil, 2L), b = sums(r, nil, 1L), qa = s5 - colSums(z1^2),
         qb = s4 - colSums(z1 * z0), qc = s3 - colSums(z0^2), s3 = s3, s4 = s4, s5 = s5)
  }
  at <- function(t) hinge_rss_at(t - c0, coefs(t), ee)
  best <- function(lo, hi) hinge_best(unique(sv[sv >= lo & sv <= hi]), coefs, c0, ee)
  list(at = at, best = best)
}

# RSS(u) = ee - (a - b u)^2 / (A - 2 B u + C u^2) from the coefficients cf of
# hinge_rss() at u = t - c0, or ee where the hinge's residual is nil to
# rounding.
hinge_rss_at <- function(u, cf, ee) {
  d <- cf$qa - 2 * cf$qb * u + cf$qc * u^2
  hh <- cf$s5 - 2 * u * cf$s4 + u^2 * cf$s3
  out <- ee - (cf$a - cf$b * u)^2 / d
  out[which(!(d > 1e-12 * pmax(hh, 1e-300)))] <- ee
  out
}

# The best place of a hinge over the data values pts (sorted, distinct) and
# the intervals between them: the closed form of hinge_rss() at the values
# themselves and at the one stationary point of each interval. cf is the
# coefficients at pts, or a function giving them.
hinge_best <- function(pts, cf, c0, ee) {
  np <- length(pts)
  if (is.function(cf)) cf <- cf(pts)
  u_pts <- pts - c0
  # at the data values themselves, then the best point of each interval
  val <- hinge_rss_at(u_pts, cf, ee)
  best_t <- pts[which.min(val)]
  best <- min(val)
  if (np > 1L) {
    sel <- seq_len(np - 1L)
    cs_ <- lapply(cf, `[`, sel)
    den <- cs_$b * cs_$qb - cs_$a * cs_$qc
    u <- (cs_$b * cs_$qa - cs_$a * cs_$qb) / den
    z <- which(den == 0)
    u[z] <- u_pts[sel][z]
    u <- pmin(pmax(u, u_pts[sel]), u_pts[sel + 1L])
    v2 <- hinge_rss_at(u, cs_, ee)
    if (min(v2) < best) {
      best <- min(v2)
      best_t <- u[which.min(v2)] + c0
    }
  }
  list(t = best_t, rss = best)
}
