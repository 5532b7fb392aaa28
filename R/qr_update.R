# One knot's move against a design held as an orthonormal basis, updated in
# place when the move is kept.
#
# The coordinate descent of refine_core() moves one hinge column at a time
# with every other column fixed. Refitting the fixed columns by QR at every
# move costs O(n r^2) for r columns and a copy of the design; here the
# design D (n x r, full column rank) is held as
#   Q  an n x r matrix with orthonormal columns spanning D,
#   C  = Q'D (r x r, invertible; not triangular once Q has been updated),
#   e  the residuals of y on D, and qy = Q'y,
# and a move costs a few passes of O(n r) through BLAS:
#
# - The fixed columns F (D without column c) span Q's space less one
#   direction q = Q w, w the unit vector orthogonal to every column of C but
#   column c (w solves C'w = e_c, normalised). The projection on F is then
#   Q Q' - q q', so the residuals of y on F are e + q (q'y), and a hinge h's
#   residual on F is h - Q (Q'h) + q (q'h): no QR of F.
# - The closed form of hinge_rss() needs, at a knot t, sums over the rows
#   above t of e, w e, Q's rows and w Q's rows (w = v - c0); with the basis,
#   |P_F h|^2 = |Q'h|^2 - (q'h)^2, without a triangular solve per data
#   value. Each covariate's rows are held in bins of equal counts with these
#   sums per bin (basis_bins()), so that the sums above any bin edge come
#   from the bins alone; only the rows of the few bins searched exactly are
#   gathered (basis_move()).
# - A kept move changes column c only. With r the unit residual of the new
#   hinge on F, Q + (r - q) w' is orthonormal again (it maps w to r and
#   leaves w's complement alone) and spans F and the new hinge; C changes
#   in column c only, e and qy follow from r, and the bin sums change by the
#   bin sums of the two rank-one terms, read from the bin sums of r alone
#   (those of q = Q w are the bins' own sums of Q times w).
#
# The basis is formed once per refinement, from the QR that gives its
# starting residual sum of squares, or handed over by a caller that holds
# it (the stepwise search, which extends it by each entered hinge,
# basis_extend(), and brings its residuals back to Q'y after each
# refinement, basis_refresh(); the final choice, whose single-knot
# removals start from the basis of the chosen set less one column,
# basis_drop()); the updates keep it orthonormal to
# rounding over the tens of moves of a refinement (the knots agree with
# those of a QR per move to about 1e-8 of the range, where the residual sum
# of squares is flat to its last digits). A rank-deficient design has no
# such basis (basis_state() returns NULL) and is refined by QR per move.
#
# Row weights (refine_core()'s rw) scale the rows of the design and of y
# by sqrt(w): the basis is then that of the scaled design, all of the above
# holds for it unchanged, and the sums over the rows above t are those of
# the scaled hinge sqrt(w) (v - t)_+ (bin_layout() with rw).

# The basis of a design from its qr_resid() fit, or NULL when the design is
# rank deficient.
#
# Q is D R^-1 where the triangular factor is well conditioned once its
# columns are scaled to unit length (condition below 1e4): Householder's R
# is backward stable column by column, so D R^-1 is Householder's Q to
# about 1e4 eps, from one product with an r x r inverse (a third of the
# time of qr.Q(), which applies the reflections to the columns of the
# identity). Otherwise qr.Q().
basis_state <- function(design, y, fit) {
  r <- ncol(design)
  if (fit$qr$rank < r) return(NULL)
  rf <- qr.R(fit$qr)
  if (!all(is.finite(rf))) return(NULL)
  q <- NULL
  if (identical(fit$qr$pivot, seq_len(r))) {
    rn <- rf / rep(sqrt(colSums(rf^2)), each = r)
    kap <- norm(rn, "1") * norm(backsolve(rn, diag(r)), "1")
    if (is.finite(kap) && kap < 1e4) q <- design %*% backsolve(rf, diag(r))
  }
  if (is.null(q)) q <- qr.Q(fit$qr)
  # Q'D is the triangular factor, its columns in the design's order
  cm <- matrix(0, r, r)
  cm[, fit$qr$pivot] <- rf
  if (!all(is.finite(cm))) return(NULL)
  list(Q = q, C = cm, e = fit$resid, qy = drop(crossprod(q, y)))
}

# Bin sums of the basis for the covariates whose knots move: the rows of
# covariate j in about nb bins of equal counts (bin k holds the rows with
# edges[k - 1] < v <= edges[k], the edges data values), and per bin the
# sums of Q's rows, of w Q's rows (w = v - c0) and of e and w e. A move
# reads the sums over the rows above any edge from them without a pass over
# the data; a kept move changes Q and e by rank-one terms whose bin sums
# are one rowsum() of two columns (bin_update()). The bins themselves
# depend on the data alone (bin_layout()); `layout`, when given, holds them
# for every covariate, made once by a caller that refines many knot sets
# of the same data (the final choice), so that only the sums are formed here.
# With `add`, the bins of covs are added to those the state holds (formed
# from the basis as it stands, so with no pending updates). With row
# weights (rw, or a layout made with them) the state is that of the scaled
# rows, and the sums of Q and e are those of rw Q and rw e (bin_layout()).
basis_bins <- function(st, xk, covs, ord, nb, layout = NULL, add = FALSE, rw = NULL) {
  Q <- st$Q
  bins <- if (add) st$bins else vector("list", ncol(xk))
  for (j in covs) {
    b <- if (!is.null(layout)) layout[[j]] else bin_layout(xk[, j], xk[ord[[j]], j], nb, ord[[j]], rw)
    if (is.null(b$av)) {
      b$G <- cbind(rowsum(Q, b$bin, reorder = TRUE), rowsum(b$wv * Q, b$bin, reorder = TRUE))
      b$E <- rowsum(cbind(st$e, b$wv * st$e), b$bin, reorder = TRUE)
    } else {
      b$G <- cbind(rowsum(b$av * Q, b$bin, reorder = TRUE), rowsum(b$wv * Q, b$bin, reorder = TRUE))
      b$E <- rowsum(cbind(b$av * st$e, b$wv * st$e), b$bin, reorder = TRUE)
    }
    b$done <- if (add) length(st$upd) else 0L
    bins[[j]] <- b
  }
  st$bins <- bins
  if (!add) st$upd <- list()
  st
}

# The bins of one covariate (v its values in data order, sv sorted, o =
# order(v)) in about nb bins of equal counts: the edges, the number of
# sorted values at or below each, every row's bin, w = v - c0 (c0 the
# median) in data order and sorted (ws), the order, and the sums of w and
# w^2 over the sorted values above each edge.
# With rw, the square roots of the row weights in the data's order, a row's
# hinge is rw (v - t)_+: the layout holds rw in data order and sorted (av,
# avs), wv and ws become rw w, sw and sw2 the sums of rw^2 w and (rw w)^2
# above each edge, and sw0 those of rw^2 (the count of the rows above an
# edge when unweighted).
bin_layout <- function(v, sv, nb, o, rw = NULL) {
  n <- length(v)
  c0 <- sv[(n + 1L) %/% 2L]
  edges <- unique(sv[unique(ceiling(seq_len(nb) * n / nb))])
  ws <- sv - c0
  epos <- findInterval(edges, sv)
  suffix <- function(z) c(rev(cumsum(rev(z))), 0)[epos + 1L]
  bin <- findInterval(v, edges, left.open = TRUE) + 1L
  if (!is.null(rw)) {
    avs <- rw[o]
    ws <- avs * ws
    return(list(edges = edges, epos = epos, bin = bin, wv = rw * (v - c0), ws = ws, ord = o, c0 = c0,
                sw = suffix(avs * ws), sw2 = suffix(ws^2), sw0 = suffix(avs^2), av = rw, avs = avs))
  }
  list(edges = edges, epos = epos, bin = bin, wv = v - c0, ws = ws, ord = o, c0 = c0, sw = suffix(ws),
       sw2 = suffix(ws^2))
}

# The sums per bin of b (bin_layout()) of each column of u and of w times
# it, as rowsum(cbind(u, w u), b$bin) gives them (one row per bin): each
# column gathered once into the sorted order, its running sums read at the
# bins' last rows and differenced. For a few columns this is a third of
# rowsum()'s time, which hashes the bins of every row at every call.
# (With row weights, of rw u and rw w u: bin_layout().)
bin_col_sums <- function(b, u) {
  u <- as.matrix(u)
  m <- ncol(u)
  out <- matrix(0, length(b$epos), 2L * m)
  for (k in seq_len(m)) {
    uo <- u[b$ord, k]
    out[, k] <- diff(c(0, cumsum(if (is.null(b$avs)) uo else b$avs * uo)[b$epos]))
    out[, m + k] <- diff(c(0, cumsum(b$ws * uo)[b$epos]))
  }
  out
}

# The number of bins of refine_core()'s moves for n rows: bins of about 16
# rows or more, at most 128.
bin_count <- function(n) min(128L, max(1L, n %/% 16L))

# The move of the hinge hold in column `col` of the state's design, a hinge
# of covariate j (v its values in data order, sv sorted, o = order(v)), to
# its best place in [lo, hi] (data values), kept when the residual sum of
# squares, computed from the residuals on the fixed columns, drops.
#
# The place is found in two stages. The closed form of hinge_rss() is read
# first at the bin edges inside the interval, from the bin sums alone; then
# exactly, at every data value and between them, over the two bins around
# the best edge (from lo or to hi when that edge is the first or last
# inside), from running sums over those rows only. The residual sum of
# squares is smooth in the knot between data values and changes little
# across a bin of about 1/nb of the rows, so the best place lies beside the
# best edge: the rows far from it are never gathered.
#
# Returns list(t = the knot, h = its hinge, state = the updated state) for a
# kept move, list(t = NULL) for none, or NULL when the basis cannot decide
# (the caller then refits the fixed columns by QR).
basis_move <- function(st, j, v, sv, o, col, hold, lo, hi, t0) {
  n <- length(sv)
  Q <- st$Q
  r <- ncol(Q)
  bj <- st$bins[[j]]
  c0 <- bj$c0
  wv <- bj$wv
  # with row weights, rw in data order and sorted (bin_layout()); the sums
  # below are then those of the scaled hinge rw (v - t)_+
  av <- bj$av
  avs <- bj$avs
  ec <- numeric(r)
  ec[col] <- 1
  w <- tryCatch(solve(t(st$C), ec), error = function(err) NULL)
  if (is.null(w) || !all(is.finite(w))) return(NULL)
  w <- w / sqrt(sum(w^2))
  q <- drop(Q %*% w)
  qyq <- sum(w * st$qy)
  ef <- st$e + q * qyq
  eef <- sum(ef^2)
  # bin sums of ef, w ef, Q and w Q, and their sums over the bins above
  # each edge (row k + 1: the bins above edge k; row 1: all bins)
  iq0 <- seq_len(r)
  iq1 <- r + seq_len(r)
  gq <- cbind(bj$G[, iq0, drop = FALSE] %*% w, bj$G[, iq1, drop = FALSE] %*% w)
  m_ <- cbind(bj$E + gq * qyq, bj$G)
  nb <- nrow(m_)
  suf <- matrix(0, nb + 1L, ncol(m_))
  # (the sums over bins k..nb for every k at once: an upper triangle of
  # ones times the bin sums, one product where a loop over the columns
  # made three vectors per column)
  suf[seq_len(nb), ] <- upper_ones(nb) %*% m_
  # the number of sorted values at or below (lt: below) a scalar x, searched
  # in x's bin only (findInterval() on all of sv would check its order
  # and its NAs at every call, a pass over the data)
  epos0 <- c(0L, bj$epos)
  le <- function(x) {
    k <- findInterval(x, bj$edges, left.open = TRUE) + 1L
    if (k > length(bj$edges)) return(n)
    epos0[k] + findInterval(x, sv[seq.int(epos0[k] + 1L, epos0[k + 1L])])
  }
  lt <- function(x) {
    k <- findInterval(x, bj$edges, left.open = TRUE) + 1L
    if (k > length(bj$edges)) return(n)
    epos0[k] + findInterval(x, sv[seq.int(epos0[k] + 1L, epos0[k + 1L])], left.open = TRUE)
  }
  # the sums over the rows above a data value x: the bins above x's own bin
  # and the rows of its bin above x
  totals <- function(x) {
    kx <- findInterval(x, bj$edges, left.open = TRUE) + 1L
    s <- suf[kx + 1L, ]
    s4 <- bj$sw[kx]
    s5 <- bj$sw2[kx]
    p1 <- le(x) + 1L
    p2 <- bj$epos[kx]
    s3 <- if (is.null(av)) n - p1 + 1L else bj$sw0[kx]
    if (p2 >= p1) {
      ri <- o[p1:p2]
      if (is.null(av)) {
        s <- s + c(sum(ef[ri]), sum(wv[ri] * ef[ri]), colSums(Q[ri, , drop = FALSE]),
                   colSums(wv[ri] * Q[ri, , drop = FALSE]))
        ws <- sv[p1:p2] - c0
        s4 <- s4 + sum(ws)
      } else {
        ar <- av[ri]
        s <- s + c(sum(ar * ef[ri]), sum(wv[ri] * ef[ri]), colSums(ar * Q[ri, , drop = FALSE]),
                   colSums(wv[ri] * Q[ri, , drop = FALSE]))
        ws <- bj$ws[p1:p2]
        s3 <- s3 + sum(avs[p1:p2]^2)
        s4 <- s4 + sum(avs[p1:p2] * ws)
      }
      s5 <- s5 + sum(ws^2)
    }
    list(s = c(s[1L], s[2L], s3, s4, s5), z0 = s[2L + iq0], z1 = s[2L + iq1])
  }
  # the first stage, at the edges inside the interval: the regions to
  # search exactly are the two bins around each of the three lowest local
  # minima over the edges (a bend can leave more than one)
  inside <- which(bj$edges > lo & bj$edges < hi)
  regions <- list(c(lo, hi))
  if (length(inside) >= 3L) {
    ed <- bj$edges[inside]
    g <- suf[inside + 1L, , drop = FALSE]
    pos <- bj$epos[inside] + 1L
    z0 <- g[, 2L + iq0, drop = FALSE]
    z1 <- g[, 2L + iq1, drop = FALSE]
    z0q <- drop(z0 %*% w)
    z1q <- drop(z1 %*% w)
    s3 <- if (is.null(av)) n - pos + 1 else bj$sw0[inside]
    s4 <- bj$sw[inside]
    s5 <- bj$sw2[inside]
    cf <- list(a = g[, 2L], b = g[, 1L], qa = s5 - rowSums(z1 * z1) + z1q^2,
               qb = s4 - rowSums(z1 * z0) + z1q * z0q, qc = s3 - rowSums(z0 * z0) + z0q^2,
               s3 = s3, s4 = s4, s5 = s5)
    val <- hinge_rss_at(ed - c0, cf, eef)
    ne <- length(ed)
    lm_ <- which(val <= c(Inf, val[-ne]) & val <= c(val[-1L], Inf))
    lm_ <- lm_[order(val[lm_])][seq_len(min(3L, length(lm_)))]
    ends <- c(lo, ed, hi)
    regions <- lapply(lm_, function(k) c(ends[k], ends[k + 2L]))
  }
  best_t <- NA_real_
  best_rss <- Inf
  for (rg in regions) {
    f <- basis_region(rg[1L], rg[2L], totals, le, lt, sv, o, wv, ef, Q, w, c0, eef, av)
    if (f$rss < best_rss) {
      best_t <- f$t
      best_rss <- f$rss
    }
  }
  if (best_t == t0) return(list(t = NULL))
  # the exact residual sums of squares of both hinges on the fixed columns.
  # The new hinge h's residual is h - Q (Q'h) + q (q'h). The held hinge is
  # the design's column col, Q C[, col] (C = Q'D), so its residual on the
  # fixed columns is its part along q, q (w'C[, col]), and its residual sum
  # of squares ef'ef - (q'ef)^2: no pass of n x r for it.
  h <- hinge_col(v, best_t, av)
  qh <- drop(crossprod(Q, h))
  qw <- sum(w * qh)
  rh <- h - drop(Q %*% qh) + q * qw
  rr <- sum(rh^2)
  ch <- st$C[, col]
  # a hinge that the fixed columns nearly span: its residual has lost too
  # many digits to one pass of projection, the QR decides
  if (!(rr > 1e-8 * sum(h^2)) || !(sum(w * ch)^2 > 1e-8 * sum(ch^2))) return(NULL)
  re <- sum(rh * ef)
  if (!(eef - re^2 / rr < eef - sum(q * ef)^2)) return(list(t = NULL))
  u <- rh / sqrt(rr)
  ue <- re / sqrt(rr)
  d <- u - q
  de <- q * qyq - u * ue
  st$Q <- Q + tcrossprod(d, w)
  # C's new column (Q + d w')'h = Q'h + w (u'h - q'h), from Q'h at hand:
  # one pass of the data's length where (Q + d w')'h took one of n x r
  st$C[, col] <- qh + w * (sum(u * h) - qw)
  st$e <- st$e + de
  st$qy <- st$qy + w * (ue - qyq)
  # the moving covariate's bins now, the others' when their knots are next
  # visited (basis_sync(): all pending updates in one rowsum())
  up <- list(u = u, w = w, qyq = qyq, ue = ue)
  st$upd[[length(st$upd) + 1L]] <- up
  # (a caller that keeps bin sums of Q across refinements, the stepwise
  # search, reads the kept updates from the log)
  if (!is.null(st$log)) st$log[[length(st$log) + 1L]] <- list(d = d, w = w)
  bj$done <- bj$done + 1L
  st$bins[[j]] <- bin_update(bj, list(up))
  # (at most 8 pending updates, one column of the data's length each)
  if (length(st$upd) >= 8L) for (i in seq_along(st$bins)) st <- basis_sync(st, i)
  list(t = best_t, h = h, state = st)
}

# The nb x nb matrix with ones on and above its diagonal, formed once per
# size and kept (every move reads it).
upper_ones <- function(nb) {
  key <- as.character(nb)
  m <- upper_ones_made[[key]]
  if (is.null(m)) {
    m <- matrix(0, nb, nb)
    m[upper.tri(m, diag = TRUE)] <- 1
    upper_ones_made[[key]] <- m
  }
  m
}
upper_ones_made <- new.env(parent = emptyenv())

# The bins of one covariate after the kept moves ups, in their order: each
# the rank-one updates Q + (u - q) w' and e + q qyq - u ue (q = Q w, u the
# new hinge's unit residual). The bin sums of q and w q are those of Q and
# w Q times w, read from the bins as they stand before the update, so that
# only u and w u are summed over the rows (bin_col_sums(), two columns per
# update), where summing d = u - q and the change of e as well took four.
bin_update <- function(b, ups) {
  m <- length(ups)
  u <- if (m == 1L) ups[[1L]]$u else do.call(cbind, lapply(ups, `[[`, "u"))
  rs <- bin_col_sums(b, u)
  r <- ncol(b$G) %/% 2L
  i0 <- seq_len(r)
  i1 <- r + i0
  for (k in seq_len(m)) {
    w <- ups[[k]]$w
    g0 <- drop(b$G[, i0, drop = FALSE] %*% w)
    g1 <- drop(b$G[, i1, drop = FALSE] %*% w)
    su <- rs[, k]
    swu <- rs[, m + k]
    b$E <- b$E + cbind(ups[[k]]$qyq * g0 - ups[[k]]$ue * su, ups[[k]]$qyq * g1 - ups[[k]]$ue * swu)
    b$G <- b$G + cbind(tcrossprod(su - g0, w), tcrossprod(swu - g1, w))
  }
  b
}

# The bins of covariate j brought up to the basis: the updates kept since
# they were last brought up applied at once; updates that every covariate's
# bins hold are dropped.
basis_sync <- function(st, j) {
  b <- st$bins[[j]]
  nu <- length(st$upd)
  if (!is.null(b) && b$done < nu) {
    k <- seq.int(b$done + 1L, nu)
    up <- st$upd[k]
    st$bins[[j]] <- bin_update(b, up)
    st$bins[[j]]$done <- nu
  }
  done <- vapply(Filter(Negate(is.null), st$bins), `[[`, 0L, "done")
  if (nu > 0L && all(done == nu)) {
    st$upd <- list()
    for (i in seq_along(st$bins)) if (!is.null(st$bins[[i]])) st$bins[[i]]$done <- 0L
  }
  st
}

# The exact best place of the hinge over the data values of [a_pt, b_pt]
# and between them (hinge_best()), from running sums over the rows of
# (a_pt, b_pt] with the totals above b_pt (totals(b_pt)) in their first
# row, so that row i holds the sums over the rows above the i-th largest
# value there; row 0 is the totals. le and lt count the sorted values at
# or below and below a value; the other arguments as in basis_move() (av,
# when given, the square roots of the row weights: the sums are then of
# av e, wv e = av w e, av Q, wv Q, av^2, av wv and wv^2).
# Returns list(t =, rss =).
basis_region <- function(a_pt, b_pt, totals, le, lt, sv, o, wv, ef, Q, w, c0, eef, av = NULL) {
  r <- ncol(Q)
  tb <- totals(b_pt)
  ia <- le(a_pt)
  ib <- le(b_pt)
  m <- ib - ia
  s_ <- matrix(tb$s, m + 1L, 5L, byrow = TRUE)
  z0 <- matrix(tb$z0, m + 1L, r, byrow = TRUE)
  z1 <- matrix(tb$z1, m + 1L, r, byrow = TRUE)
  if (m > 0L) {
    ri <- o[ib:(ia + 1L)]
    wr <- wv[ri]
    er <- ef[ri]
    rows <- 2:(m + 1L)
    ar <- if (!is.null(av)) av[ri]
    s_[rows, 1L] <- cumsum(c(tb$s[1L], if (is.null(ar)) er else ar * er))[rows]
    s_[rows, 2L] <- cumsum(c(tb$s[2L], wr * er))[rows]
    s_[rows, 3L] <- if (is.null(ar)) tb$s[3L] + seq_len(m) else cumsum(c(tb$s[3L], ar^2))[rows]
    s_[rows, 4L] <- cumsum(c(tb$s[4L], if (is.null(ar)) wr else ar * wr))[rows]
    s_[rows, 5L] <- cumsum(c(tb$s[5L], wr^2))[rows]
    qi <- Q[ri, , drop = FALSE]
    wq <- wr * qi
    if (!is.null(ar)) qi <- ar * qi
    qi[1L, ] <- qi[1L, ] + tb$z0
    wq[1L, ] <- wq[1L, ] + tb$z1
    for (i in seq_len(r)) {
      z0[rows, i] <- cumsum(qi[, i])
      z1[rows, i] <- cumsum(wq[, i])
    }
  }
  z0q <- drop(z0 %*% w)
  z1q <- drop(z1 %*% w)
  qa <- s_[, 5L] - rowSums(z1 * z1) + z1q^2
  qb <- s_[, 4L] - rowSums(z1 * z0) + z1q * z0q
  qc <- s_[, 3L] - rowSums(z0 * z0) + z0q^2
  lo_pos <- lt(a_pt) + 1L
  seg <- sv[lo_pos:ib]
  # the distinct values and the position of the last of each (the value
  # after ib is above b_pt)
  last <- which(c(seg[-1L] > seg[-length(seg)], TRUE))
  pts <- seg[last]
  # rows of the region above each data value, plus one for row 0
  at <- ib - (lo_pos - 1L + last) + 1L
  cf <- list(a = s_[at, 2L], b = s_[at, 1L], qa = qa[at], qb = qb[at], qc = qc[at],
             s3 = s_[at, 3L], s4 = s_[at, 4L], s5 = s_[at, 5L])
  hinge_best(pts, cf, c0, eef)
}

# The basis of a design with one column h added at position `at` of the
# design (the columns before it keep their places, the others move up one):
# one Gram-Schmidt step against Q, repeated once (the second pass takes out
# what the first lost to rounding, so that the new column is orthogonal to
# Q to rounding, "twice is enough"), in O(n r). Q's new direction goes last
# (Q's column order is free; C = Q'D follows the design's). NULL when the
# fixed columns nearly span h (its residual below 1e-6 of its norm, where
# the QR decides the rank instead).
basis_extend <- function(st, h, at, y) {
  Q <- st$Q
  r <- ncol(Q)
  c1 <- drop(crossprod(Q, h))
  u <- h - drop(Q %*% c1)
  c2 <- drop(crossprod(Q, u))
  u <- u - drop(Q %*% c2)
  nu <- sqrt(sum(u^2))
  if (!(nu > 1e-6 * sqrt(sum(h^2)))) return(NULL)
  u <- u / nu
  # C = Q'D: the old columns have no part along u, the new one is (Q'h, |u|)
  keep <- seq_len(r)
  cm <- matrix(0, r + 1L, r + 1L)
  new <- at
  old <- setdiff(seq_len(r + 1L), new)
  cm[keep, old] <- st$C
  cm[keep, new] <- c1 + c2
  cm[r + 1L, new] <- nu
  uy <- sum(u * y)
  design <- st$design
  if (!is.null(design)) {
    d <- matrix(0, nrow(design), r + 1L)
    d[, old] <- design
    d[, new] <- h
    design <- d
  }
  list(Q = cbind(Q, u, deparse.level = 0L), C = cm, e = st$e - u * uy, qy = c(st$qy, uy), design = design)
}

# The basis brought back to its design's least-squares fit after many
# rank-one updates: qy = Q'y and the residuals e = y - Q qy anew (two
# passes of O(n r)), so that the residuals carry no rounding of the
# updates. NULL when Q has lost its orthonormality beyond 1e-10 (Q'e = (I -
# Q'Q) qy is then not nil), so that the caller forms the basis anew by QR.
basis_refresh <- function(st, y) {
  qy <- drop(crossprod(st$Q, y))
  e <- y - drop(st$Q %*% qy)
  if (!(max(abs(crossprod(st$Q, e))) <= 1e-10 * sqrt(sum(y^2)))) return(NULL)
  st$qy <- qy
  st$e <- e
  st
}

# The basis of a design with its column `col` removed (the columns after it
# move down one), from the basis of the whole design, in O(n r^2) through
# one product with an r x (r - 1) matrix instead of a QR of the smaller
# design. The design less column col spans Q's space less the one direction
# q = Q w, w the unit vector orthogonal to every column of C but column col
# (w solves C'w = e_col); with W an orthonormal basis of w's complement in
# R^r (the last r - 1 columns of the Householder reflection that maps w to
# a multiple of e_1), Q W spans it, C's other columns are W'C (they have no
# part along w), the residuals gain q (q'y) and Q'y becomes W'Q'y. NULL when
# C cannot be solved (the caller then forms the basis by QR).
basis_drop <- function(st, col) {
  r <- ncol(st$Q)
  ec <- numeric(r)
  ec[col] <- 1
  w <- tryCatch(solve(t(st$C), ec), error = function(err) NULL)
  if (is.null(w) || !all(is.finite(w))) return(NULL)
  w <- w / sqrt(sum(w^2))
  wc <- qr.Q(qr(matrix(w, r, 1L)), complete = TRUE)[, -1L, drop = FALSE]
  q <- drop(st$Q %*% w)
  qyq <- sum(w * st$qy)
  design <- st$design
  # Bin sums that the state holds (basis_bins(), with no pending updates)
  # follow without a pass over the rows: those of Q W are the bins' sums of
  # Q times W, and the residuals gain q (q'y), whose bin sums are those of
  # Q times w.
  bins <- st$bins
  for (i in seq_along(bins)) {
    b <- bins[[i]]
    if (is.null(b)) next
    g0 <- b$G[, seq_len(r), drop = FALSE]
    g1 <- b$G[, r + seq_len(r), drop = FALSE]
    b$E <- b$E + cbind(g0 %*% w, g1 %*% w) * qyq
    b$G <- cbind(g0 %*% wc, g1 %*% wc)
    b$done <- 0L
    bins[[i]] <- b
  }
  list(Q = st$Q %*% wc, C = crossprod(wc, st$C[, -col, drop = FALSE]), e = st$e + q * qyq,
       qy = drop(crossprod(wc, st$qy)), design = if (!is.null(design)) design[, -col, drop = FALSE],
       bins = bins, upd = if (!is.null(bins)) list())
}
