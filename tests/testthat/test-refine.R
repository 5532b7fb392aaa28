# Continuous knot placement and the exact criteria of a given knot set.

hinge_fit_rss <- function(y, x, knots) {
  cols <- list(x)
  for (j in seq_len(ncol(x))) for (t in knots[[j]]) cols[[length(cols) + 1L]] <- pmax(x[, j] - t, 0)
  sum(resid(lm(y ~ do.call(cbind, cols)))^2)
}

# The updated basis at every size for the rest of the calling test
# (basis_min_rows 0), as the large groups have it.
basis_at_every_size <- function(env = parent.frame()) {
  ns <- asNamespace("quelmo")
  unlockBinding("basis_min_rows", ns)
  assign("basis_min_rows", 0L, envir = ns)
  withr::defer({
    assign("basis_min_rows", 3000L, envir = ns)
    lockBinding("basis_min_rows", ns)
  }, envir = env)
}

two_bends <- function(n = 300, sd = 0.3, seed = 2) {
  withr::with_seed(seed, {
    x <- cbind(a = runif(n, 0, 10), b = runif(n, 0, 10))
    y <- x[, 1] + 2 * pmax(x[, 1] - 3.3, 0) - 2.5 * pmax(x[, 1] - 6.1, 0) +
      0.5 * x[, 2] - 1.5 * pmax(x[, 2] - 4.4, 0) + rnorm(n, sd = sd)
    list(x = x, y = y)
  })
}

test_that("the closed-form hinge search finds the best place between data values exactly", {
  d <- two_bends(120)
  f <- cbind(1, d$x, pmax(d$x[, 2] - 4, 0))
  fq <- qr(f)
  e <- qr.resid(fq, d$y)
  o <- order(d$x[, 1])
  hr <- quelmo:::hinge_rss(d$x[o, 1], e[o], f[o, ], fq, sum(e^2))
  tt <- c(0.7, 2.9, 3.3, 5, 9.2, max(d$x[, 1]) + 1)
  by_lm <- vapply(tt, function(t) sum(resid(lm(d$y ~ f - 1 + pmax(d$x[, 1] - t, 0)))^2), 0)
  expect_equal(hr$at(tt), by_lm, tolerance = 1e-9)
  b <- hr$best(1, 9)
  dense <- seq(1, 9, by = 1e-3)
  expect_lte(b$rss, min(hr$at(dense)) + 1e-9)
  expect_equal(b$rss, sum(resid(lm(d$y ~ f - 1 + pmax(d$x[, 1] - b$t, 0)))^2), tolerance = 1e-9)
  # e and F in the data's order with their order given: the same numbers
  hu <- quelmo:::hinge_rss(d$x[o, 1], e, f, fq, sum(e^2), o)
  expect_identical(hu$at(tt), hr$at(tt))
  expect_identical(hu$best(1, 9), b)
  # read only from `from` on (the sums over the rows above it): the same
  # numbers there
  hf <- quelmo:::hinge_rss(d$x[o, 1], e, f, fq, sum(e^2), o, from = 2.9)
  expect_identical(hf$at(tt[-1]), hu$at(tt[-1]))
  expect_identical(hf$best(2.9, 9), hu$best(2.9, 9))
})

test_that("a move by QR goes to the closed form's best place, checked by lm, and not when it is there already", {
  d <- two_bends(300)
  x <- d$x
  design <- cbind(1, x, pmax(x[, 1] - 2.5, 0), pmax(x[, 1] - 7, 0), pmax(x[, 2] - 5, 0))
  o <- order(x[, 1])
  sv <- x[o, 1]
  sc <- quelmo:::move_sums(sv, o, unique(sv))
  lo <- sv[6]
  hi <- sv[findInterval(7, sv) - 6]
  fixed <- design[, -4]
  fq <- qr(fixed)
  e <- qr.resid(fq, d$y)
  # the closed form read at chosen knots alone: lm's residual sum of squares
  tt <- c(1.2, 3.3, 3.31, 5.8)
  cf <- quelmo:::qr_coefs(sc, e, fixed, fq$pivot, fq$qr, tt, min(tt))
  by_lm <- vapply(tt, function(t) sum(resid(lm(d$y ~ fixed - 1 + pmax(x[, 1] - t, 0)))^2), 0)
  expect_equal(quelmo:::hinge_rss_at(tt - sc$c0, cf, sum(e^2)), by_lm, tolerance = 1e-9)
  # the move: hinge_rss()'s best place over the interval, to the digit
  t1 <- quelmo:::qr_move(d$y, design, 4L, x[, 1], sc, lo, hi, 2.5, 1e-7)
  expect_identical(t1, quelmo:::hinge_rss(sv, e, fixed, fq, sum(e^2), o)$best(lo, hi)$t)
  rss_at <- function(t) sum(resid(lm(d$y ~ fixed - 1 + pmax(x[, 1] - t, 0)))^2)
  expect_lt(rss_at(t1), rss_at(2.5))
  # from the best place there is no move
  design[, 4] <- pmax(x[, 1] - t1, 0)
  expect_null(quelmo:::qr_move(d$y, design, 4L, x[, 1], sc, lo, hi, t1, 1e-7))
})

test_that("a move from the QR of the unchanging columns is the move of a QR of all fixed columns", {
  d <- two_bends(500)
  x <- d$x
  # the first covariate's three hinges move; the base and b's hinge are the block
  b <- cbind(1, x, pmax(x[, 2] - 5, 0))
  hs <- cbind(pmax(x[, 1] - 2.5, 0), pmax(x[, 1] - 5, 0), pmax(x[, 1] - 7, 0))
  o <- order(x[, 1])
  sv <- x[o, 1]
  sc <- quelmo:::move_sums(sv, o, unique(sv))
  blk <- quelmo:::qr_block(d$y, b, sc, 1e-7)
  expect_equal(crossprod(blk$Q), diag(ncol(b)), tolerance = 1e-12)
  lo <- sv[findInterval(2.5, sv) + 6]
  hi <- sv[findInterval(7, sv) - 6]
  for (t0 in c(5, 4.2)) {
    hs[, 2] <- pmax(x[, 1] - t0, 0)
    a <- quelmo:::block_move(blk, hs[, -2], hs[, 2], x[, 1], sc, lo, hi, t0, 1e-7)
    q <- quelmo:::qr_move(d$y, cbind(b, hs), ncol(b) + 2L, x[, 1], sc, lo, hi, t0, 1e-7)
    expect_equal(a, q, tolerance = 1e-10)
  }
  # from its best place the knot stays
  hs[, 2] <- pmax(x[, 1] - a, 0)
  expect_null(quelmo:::block_move(blk, hs[, -2], hs[, 2], x[, 1], sc, lo, hi, a, 1e-7))
  # a hinge of the covariate that the block already spans: left to the QR
  expect_identical(quelmo:::block_move(blk, cbind(x[, 1], hs[, 3]), hs[, 2], x[, 1], sc, lo, hi, a, 1e-7), NA)
})

test_that("refine_core() moves only the knots that `only` names, and lowers the RSS", {
  d <- two_bends(200)
  xk <- d$x
  k0 <- list(c(2.5, 7), 5)
  rss <- function(k) sum(resid(lm(d$y ~ d$x + pmax(d$x[, 1] - k[[1]][1], 0) + pmax(d$x[, 1] - k[[1]][2], 0) +
                                    pmax(d$x[, 2] - k[[2]], 0)))^2)
  cases <- list(list(only = list(2L, integer(0)), moves = c(FALSE, TRUE, FALSE)),
                list(only = list(integer(0), 1L), moves = c(FALSE, FALSE, TRUE)),
                list(only = NULL, moves = c(TRUE, TRUE, TRUE)))
  for (cs in cases) {
    r <- quelmo:::refine_core(d$y, cbind(1, xk), xk, k0, 1e-7, only = cs$only)
    expect_identical(unlist(r$knots) != unlist(k0), cs$moves)
    expect_lt(r$rss, rss(k0))
    expect_equal(r$rss, rss(r$knots), tolerance = 1e-9)
  }
})

test_that("a move against the updated basis is the QR's move, and the basis then spans the new design", {
  d <- two_bends(600)
  x <- d$x
  design <- cbind(1, x, pmax(x[, 1] - 2.5, 0), pmax(x[, 1] - 7, 0), pmax(x[, 2] - 5, 0))
  ord <- lapply(1:2, function(j) order(x[, j]))
  st <- quelmo:::basis_state(design, d$y, quelmo:::qr_resid(design, d$y, 1e-7))
  st <- quelmo:::basis_bins(st, x, 1:2, ord, 16L)
  o <- ord[[1]]
  sv <- x[o, 1]
  lo <- sv[6]
  hi <- sv[findInterval(7, sv) - 6]
  mv <- quelmo:::basis_move(st, 1L, x[, 1], sv, o, 4L, design[, 4], lo, hi, 2.5)
  # the same place as the closed form over the whole interval on a QR of
  # the fixed columns
  fixed <- design[, -4]
  fq <- qr(fixed)
  e <- qr.resid(fq, d$y)
  best <- quelmo:::hinge_rss(sv, e, fixed, fq, sum(e^2), o)$best(lo, hi)
  expect_equal(mv$t, best$t, tolerance = 1e-9)
  # the updated basis: orthonormal, spanning the new design, with its
  # residuals and bin sums those of a fresh start
  d2 <- design
  d2[, 4] <- pmax(x[, 1] - mv$t, 0)
  expect_equal(mv$h, d2[, 4])
  s2 <- mv$state
  expect_equal(crossprod(s2$Q), diag(ncol(design)), tolerance = 1e-12)
  expect_equal(s2$Q %*% s2$C, d2, tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(s2$e, unname(qr.resid(qr(d2), d$y)), tolerance = 1e-10)
  expect_equal(sum(s2$e^2), best$rss, tolerance = 1e-10)
  expect_lt(best$rss, sum(qr.resid(qr(design), d$y)^2))
  s2 <- quelmo:::basis_sync(s2, 2L)
  fresh <- quelmo:::basis_bins(s2, x, 1:2, ord, 16L)
  for (j in 1:2) {
    expect_equal(s2$bins[[j]]$G, fresh$bins[[j]]$G, tolerance = 1e-10)
    expect_equal(s2$bins[[j]]$E, fresh$bins[[j]]$E, tolerance = 1e-10)
  }
  expect_length(s2$upd, 0L)
})

test_that("refine_core() through the updated basis places the knots of a QR per move", {
  d <- two_bends(800)
  k0 <- list(c(2.5, 7), 5)
  a <- quelmo:::refine_core(d$y, cbind(1, d$x), d$x, k0, 1e-7, basis = TRUE)
  b <- quelmo:::refine_core(d$y, cbind(1, d$x), d$x, k0, 1e-7, basis = FALSE)
  expect_equal(unlist(a$knots), unlist(b$knots), tolerance = 1e-7)
  expect_equal(a$rss, b$rss, tolerance = 1e-12)
  expect_equal(a$rss, hinge_fit_rss(d$y, d$x, a$knots), tolerance = 1e-9)
  # a rank-deficient design has no basis: the QR per move, the same digits
  base <- cbind(1, d$x, d$x[, 1] + d$x[, 2])
  expect_identical(quelmo:::refine_core(d$y, base, d$x, k0, 1e-7, basis = TRUE)$knots,
                   quelmo:::refine_core(d$y, base, d$x, k0, 1e-7, basis = FALSE)$knots)
})

test_that("a basis extended by a hinge spans the new design, and a refinement started from it ends where one with its own QR does", {
  d <- two_bends(900)
  x <- d$x
  design <- cbind(1, x, pmax(x[, 1] - 2.5, 0), pmax(x[, 2] - 5, 0))
  st <- quelmo:::basis_state(design, d$y, quelmo:::qr_resid(design, d$y, 1e-7))
  st$design <- design
  # a second knot of the first covariate, after its first: column 5
  h <- pmax(x[, 1] - 7, 0)
  d2 <- cbind(design[, 1:4], h, design[, 5], deparse.level = 0L)
  ext <- quelmo:::basis_extend(st, h, 5L, d$y)
  expect_equal(crossprod(ext$Q), diag(6), tolerance = 1e-13)
  expect_equal(ext$Q %*% ext$C, d2, tolerance = 1e-12, ignore_attr = TRUE)
  expect_identical(ext$design, unname(d2))
  expect_equal(ext$e, unname(resid(lm(d$y ~ d2 - 1))), tolerance = 1e-10)
  expect_equal(ext$qy, drop(crossprod(ext$Q, d$y)), tolerance = 1e-12)
  # a column the design already spans has no new direction
  expect_null(quelmo:::basis_extend(st, 2 * x[, 1] - design[, 4], 5L, d$y))
  k <- list(c(2.5, 7), 5)
  ord <- lapply(1:2, function(j) order(x[, j]))
  a <- quelmo:::refine_core(d$y, cbind(1, x), x, k, 1e-7, basis = TRUE, start = FALSE, ord = ord,
                            state = ext, qr_end = FALSE)
  b <- quelmo:::refine_core(d$y, cbind(1, x), x, k, 1e-7, basis = TRUE, start = FALSE, ord = ord)
  expect_equal(unlist(a$knots), unlist(b$knots), tolerance = 1e-8)
  expect_equal(a$rss, b$rss, tolerance = 1e-12)
  expect_equal(a$rss, hinge_fit_rss(d$y, x, a$knots), tolerance = 1e-10)
  # the basis handed back is that of the final design, ready for the next step
  expect_equal(a$state$Q %*% a$state$C, a$design, tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(a$fit$resid, unname(resid(lm(d$y ~ a$design - 1))), tolerance = 1e-10)
  expect_identical(a$fit$qr$rank, 6L)
})

test_that("a basis less one column is the basis of the smaller design, and a removal refined from it is refined as from a QR", {
  d <- two_bends(900)
  x <- d$x
  design <- cbind(1, x, pmax(x[, 1] - 2.5, 0), pmax(x[, 1] - 7, 0), pmax(x[, 2] - 5, 0))
  st <- quelmo:::basis_state(design, d$y, quelmo:::qr_resid(design, d$y, 1e-7))
  st$design <- design
  ord <- lapply(1:2, function(j) order(x[, j]))
  # the bin sums a state holds follow the removal: those formed anew from
  # the smaller basis
  binned <- quelmo:::basis_bins(st, x, 1:2, ord, 16L)
  for (col in c(4L, 5L, 6L)) {
    dr <- quelmo:::basis_drop(st, col)
    fresh <- quelmo:::basis_bins(dr, x, 1:2, ord, 16L)$bins
    carried <- quelmo:::basis_drop(binned, col)$bins
    for (j in 1:2) {
      expect_equal(carried[[j]]$G, fresh[[j]]$G, tolerance = 1e-12, ignore_attr = TRUE)
      expect_equal(carried[[j]]$E, fresh[[j]]$E, tolerance = 1e-10, ignore_attr = TRUE)
    }
    d2 <- design[, -col]
    expect_equal(crossprod(dr$Q), diag(5), tolerance = 1e-13)
    expect_equal(dr$Q %*% dr$C, d2, tolerance = 1e-12, ignore_attr = TRUE)
    expect_identical(dr$design, d2)
    expect_equal(dr$e, unname(resid(lm(d$y ~ d2 - 1))), tolerance = 1e-10)
    expect_equal(dr$qy, drop(crossprod(dr$Q, d$y)), tolerance = 1e-12)
  }
  # the first covariate's first knot removed, its other knot moving
  k <- list(7, 5)
  only <- list(1L, integer(0))
  a <- quelmo:::refine_core(d$y, cbind(1, x), x, k, 1e-7, basis = TRUE, start = FALSE, ord = ord, only = only,
                            state = quelmo:::basis_drop(st, 4L), qr_end = FALSE)
  b <- quelmo:::refine_core(d$y, cbind(1, x), x, k, 1e-7, basis = TRUE, start = FALSE, ord = ord, only = only)
  expect_equal(unlist(a$knots), unlist(b$knots), tolerance = 1e-8)
  expect_equal(a$rss, hinge_fit_rss(d$y, x, a$knots), tolerance = 1e-10)
})

test_that("a scan row's refinement starts at the last row's places for the knots it shares with it", {
  last <- list(grid = list(a = c(2, 5), b = 4), knots = list(a = c(2.3, 4.6), b = 4.4))
  cases <- list(
    # a new knot between the two placed ones, and one of b beyond the placed one
    list(set = list(a = c(2, 3, 5), b = c(4, 8)), start = list(a = c(2.3, 3, 4.6), b = c(4.4, 8))),
    # a new knot of a that the placed 4.6 would pass: a starts at its grid
    list(set = list(a = c(2, 4.7, 5), b = 4), start = list(a = c(2, 4.7, 5), b = 4.4)),
    # a new knot beside the last placed one only
    list(set = list(a = c(2, 5, 7), b = 4), start = list(a = c(2.3, 4.6, 7), b = 4.4)),
    # nothing shared
    list(set = list(a = 3, b = numeric(0)), start = list(a = 3, b = numeric(0))))
  for (cs in cases) {
    ws <- quelmo:::warm_start(cs$set, last)
    expect_identical(c(ws), cs$start)
  }
  expect_identical(c(quelmo:::warm_start(cases[[1]]$set, NULL)), cases[[1]]$set)
})

test_that("the stepwise search's bin sums carried through a new column and a kept move are those formed anew", {
  d <- two_bends(700)
  x <- d$x
  design <- cbind(1, x, pmax(x[, 1] - 2.5, 0))
  st <- quelmo:::basis_state(design, d$y, quelmo:::qr_resid(design, d$y, 1e-7))
  st$design <- design
  o <- order(x[, 2])
  b <- quelmo:::grid_bins(x[, 2], x[o[350], 2], c(1, 2.5, 4, 4.4, 6, 8.5))
  old <- quelmo:::grid_sums(b, x[, 2], st, NULL)
  # a knot of the second covariate enters (column 5) and moves
  st <- quelmo:::basis_extend(st, pmax(x[, 2] - 4, 0), 5L, d$y)
  st$log <- list(list(d = st$Q[, 5], w = c(0, 0, 0, 0, 1)))
  ord <- lapply(1:2, function(j) order(x[, j]))
  st <- quelmo:::basis_bins(st, x, 2L, ord, 16L)
  sv <- x[o, 2]
  mv <- quelmo:::basis_move(st, 2L, x[, 2], sv, o, 5L, st$design[, 5], sv[8], sv[690], 4)
  expect_false(is.null(mv$t))
  expect_length(mv$state$log, 2L)
  carried <- quelmo:::grid_sums(b, x[, 2], mv$state, old)
  fresh <- quelmo:::grid_sums(b, x[, 2], mv$state, NULL)
  expect_equal(carried, fresh, tolerance = 1e-11)
  # and the candidates' residual sums of squares from them are lm's
  d2 <- cbind(design, pmax(x[, 2] - mv$t, 0))
  tt <- c(2.5, 6)
  by_lm <- vapply(tt, function(t) sum(resid(lm(d$y ~ d2 - 1 + pmax(x[, 2] - t, 0)))^2), 0)
  e <- mv$state$e
  expect_equal(quelmo:::grid_hinge_rss(b, carried, c(2L, 5L), tt, sum(e^2)), by_lm, tolerance = 1e-9)
})

test_that("the stepwise search with its basis held from step to step takes the path of a QR per step", {
  withr::with_seed(4, {
    n <- 1200
    x <- cbind(a = runif(n, 0, 10), b = runif(n, 0, 10))
    y <- x[, 1] - 2 * pmax(x[, 1] - 3, 0) + 2 * pmax(x[, 1] - 7, 0) + pmax(x[, 2] - 5, 0) + rnorm(n, sd = 0.5)
  })
  cand <- quelmo::candidate_knots(x)
  qr_path <- quelmo::score_knots(y, x, cand)
  # without moves each step's design is fitted anew (and its basis formed anew)
  fixed <- function() quelmo:::score_stepwise(y, x, x, lapply(cand, sort), 1e-7, NULL, move = FALSE)
  qr_fixed <- fixed()
  basis_at_every_size()
  held <- quelmo::score_knots(y, x, cand)
  expect_identical(lapply(held, is.na), lapply(qr_path, is.na))
  expect_equal(unlist(held), unlist(qr_path), tolerance = 1e-8)
  p0 <- attr(qr_path, "path")
  p1 <- attr(held, "path")
  expect_identical(rapply(p1$knots, length, how = "unlist"), rapply(p0$knots, length, how = "unlist"))
  expect_equal(unlist(p1$knots), unlist(p0$knots), tolerance = 1e-8)
  expect_equal(p1$rss, p0$rss, tolerance = 1e-10)
  held_fixed <- fixed()
  expect_equal(attr(held_fixed, "path")$rss, attr(qr_fixed, "path")$rss, tolerance = 1e-10)
  expect_equal(unlist(held_fixed), unlist(qr_fixed), tolerance = 1e-8)
})

test_that("the stepwise search's binned candidate sums give the closed form's residual sums of squares", {
  d <- two_bends(500)
  # repeated values, and candidates between them, at one and above the data
  v <- round(d$x[, 1], 1)
  f <- cbind(1, d$x, pmax(d$x[, 2] - 4, 0))
  fq <- qr(f)
  e <- qr.resid(fq, d$y)
  o <- order(v)
  tt <- c(0.55, 2, 3.3, 3.35, 6, 9.95, 11)
  by_lm <- vapply(tt, function(t) sum(resid(lm(d$y ~ f - 1 + pmax(v - t, 0)))^2), 0)
  got <- quelmo:::binned_hinge_rss(v, v[o][250], tt, e, sum(e^2), f, fq)
  expect_equal(got, by_lm, tolerance = 1e-10)
  # from an orthonormal basis of the design instead of its QR
  expect_equal(quelmo:::binned_hinge_rss(v, v[o][250], tt, e, sum(e^2), qr.Q(fq)), by_lm, tolerance = 1e-10)
  expect_equal(got, quelmo:::hinge_rss(v[o], e, f, fq, sum(e^2), o)$at(tt), tolerance = 1e-12)
})

test_that("qr_resid() gives qr()'s decomposition and qr.resid()'s residuals, also when rank deficient", {
  d <- two_bends(80)
  for (f in list(cbind(1, d$x), cbind(1, d$x, d$x[, 1] + d$x[, 2], pmax(d$x[, 1] - 5, 0)))) {
    q <- qr(f, tol = 1e-7, LAPACK = FALSE)
    fit <- quelmo:::qr_resid(f, d$y, 1e-7)
    expect_identical(fit$qr$rank, q$rank)
    expect_identical(fit$qr$pivot, q$pivot)
    expect_identical(qr.R(fit$qr), qr.R(q))
    expect_identical(unname(fit$resid), unname(qr.resid(q, d$y)))
    h <- cbind(pmax(d$x[, 2] - 3, 0), pmax(d$x[, 2] - 6, 0))
    expect_identical(qr.resid(fit$qr, h), qr.resid(q, h))
  }
})

test_that("refine_knots keeps counts and order, stays inside the data and lowers the RSS", {
  d <- two_bends()
  start <- list(a = c(2, 7.5), b = 6)
  r <- refine_knots(d$y, d$x, start)
  expect_named(r, c("a", "b"))
  expect_identical(lengths(r), lengths(start))
  expect_lt(max(abs(r$a - c(3.3, 6.1))), 0.15)
  expect_lt(abs(r$b - 4.4), 0.3)
  expect_equal(attr(r, "rss"), hinge_fit_rss(d$y, d$x, r), tolerance = 1e-9)
  expect_equal(attr(r, "rss_start"), hinge_fit_rss(d$y, d$x, start), tolerance = 1e-9)
  expect_lt(attr(r, "rss"), attr(r, "rss_start"))
  # knots given out of order come back sorted; min_obs observations on every piece
  r2 <- refine_knots(d$y, d$x, list(a = c(9.5, 0.5), b = numeric(0)), min_obs = 10)
  expect_false(is.unsorted(r2$a))
  cuts <- findInterval(d$x[, 1], r2$a)
  expect_true(all(tabulate(cuts + 1L, 3L) >= 10L))
  expect_identical(r2$b, numeric(0))
  # by name, in any order
  expect_equal(unclass(refine_knots(d$y, d$x, rev(start)))[c("a", "b")], unclass(r)[c("a", "b")], tolerance = 1e-3)
  expect_error(refine_knots(d$y, d$x, list(a = 1, z = 2)), "do not match the columns of `x`")
  for (case in list(list(sweeps = 0, "`sweeps` must be a single whole number"),
                    list(sweeps = "a", "`sweeps` must be a single whole number"),
                    list(min_obs = -1, "`min_obs` must be NULL or a single whole number"),
                    list(min_obs = NA, "`min_obs` must be NULL or a single whole number")))
    expect_error(do.call(refine_knots, c(list(d$y, d$x, list(a = 1, b = numeric(0))), case[1L])), case[[2L]])
})

test_that("evaluate_knots gives the scan's criteria of exactly that knot set", {
  d <- two_bends(150)
  e <- two_bends(120, seed = 3)
  k0 <- list(a = c(3.1, 6.3), b = 4.7)
  k1 <- list(a = 5.5, b = numeric(0))
  crit <- quelmo:::evaluate_knots(d$y, d$x, e$y, e$x, k0, k1)
  # the same knots as one row of an ordinary scan, among other candidates
  scan <- select_knots(d$y, d$x, e$y, e$x, list(a = c(1, 3.1, 6.3), b = c(4.7, 8)),
                       list(a = c(5, 1, 1), b = c(1, 5)), list(a = c(2, 5.5), b = 9),
                       list(a = c(5, 1), b = 5), cutoff = c(1, 5))
  expect_identical(crit, c(bic = scan$criteria$bic[2], aic = scan$criteria$aic[2]))
  # and R's own BIC with one error variance shared by both groups
  rss <- hinge_fit_rss(d$y, d$x, k0) + hinge_fit_rss(e$y, e$x, k1)
  nn <- 270
  p <- 2 * 3 + 3 + 1
  expect_equal(unname(crit["bic"]), nn * (log(2 * pi * rss / nn) + 1) + log(nn) * (p + 1), tolerance = 1e-6)
})

test_that("the pipeline refines the scan's knots, or keeps them with refine = FALSE", {
  d <- two_bends(300)
  e <- two_bends(250, seed = 9)
  off <- quelmo:::quelmo_pipeline(d$y, d$x, e$y, e$x, refine = FALSE)
  expect_identical(off$knots, off$scan_knots)
  expect_false(off$refined)
  expect_null(off$refined_criteria)
  expect_identical(off$n_refined, 0L)
  on <- quelmo:::quelmo_pipeline(d$y, d$x, e$y, e$x)
  expect_identical(on$scan_knots, off$scan_knots)
  expect_true(on$refined)
  expect_identical(on$n_refined, sum(lengths(on$knots$group0)) + sum(lengths(on$knots$group1)))
  # the true counts (two bends of a, one of b) in both groups
  for (g in c("group0", "group1")) expect_identical(lengths(on$knots[[g]]), c(a = 2L, b = 1L))
  expect_identical(on$refined_criteria,
                   quelmo:::evaluate_knots(d$y, d$x, e$y, e$x, on$knots$group0, on$knots$group1))
  # the refined knots, placed continuously, have a lower BIC than the scan's
  expect_lt(on$refined_criteria[["bic"]], on$scan$bic$value)
  expect_lt(max(abs(on$knots$group0$a - c(3.3, 6.1))), 0.2)
})

test_that("the default pipeline finds the knots of the example data's group 1", {
  g0 <- knotdemo[knotdemo$group == 0, ]
  g1 <- knotdemo[knotdemo$group == 1, ]
  p <- quelmo:::quelmo_pipeline(g0$y, as.matrix(g0[c("z1", "z2")]), g1$y, as.matrix(g1[c("z1", "z2")]))
  expect_lt(abs(p$knots$group1$z1 - 7), 0.3)
  expect_identical(p$knots$group1$z2, numeric(0))
  expect_lt(abs(p$knots$group0$z2 - 6), 0.3)
})

test_that("a move's bin sums from running sums in sorted order are rowsum()'s, ties included", {
  withr::with_seed(3, {
    v <- round(runif(500, 0, 10), 1)
    u <- matrix(rnorm(1000), 500)
  })
  o <- order(v)
  b <- quelmo:::bin_layout(v, v[o], 16L, o)
  # every bin ends at a value's last tie
  expect_true(all(v[o][b$epos] < c(v[o][b$epos + 1L][-length(b$epos)], Inf)))
  expect_equal(quelmo:::bin_col_sums(b, u), unname(rowsum(cbind(u, b$wv * u), b$bin, reorder = TRUE)),
               tolerance = 1e-12)
})

test_that("a scan row's starting basis is the last row's final basis extended by the row's new hinges", {
  withr::with_seed(5, {
    n <- 600
    x <- cbind(a = runif(n, 0, 10), b = runif(n, 0, 10))
    y <- x[, 1] - 2 * pmax(x[, 1] - 4, 0) + pmax(x[, 2] - 6, 0) + rnorm(n, sd = 0.3)
  })
  basis_at_every_size()
  prep <- quelmo:::group_prep(y, x)
  grid0 <- list(a = 4, b = numeric(0))
  m <- quelmo:::group_fit(y, x, grid0, 1e-7, quick = TRUE, prep = prep, keep_state = TRUE)
  last <- list(grid = grid0, knots = m$knots, state = m$state, frame_knots = m$frame_knots)
  ext <- quelmo:::extend_state(quelmo:::warm_start(list(a = c(4, 7), b = 6), last), last, prep)
  # the row's design at the last row's placed knot and the new grid knots,
  # held by a basis that lm's own fit of that design confirms
  hinge <- function(j, t) pmax(prep$xf[, j] - t, 0)
  expect_identical(ext$knots[[1]][1], m$frame_knots[[1]])
  d <- cbind(1, prep$xf, hinge(1, ext$knots[[1]][1]), hinge(1, ext$knots[[1]][2]), hinge(2, ext$knots[[2]]))
  expect_equal(ext$state$design, d, ignore_attr = TRUE)
  expect_equal(ext$state$e, unname(lm.fit(d, prep$yf)$residuals), tolerance = 1e-10)
  expect_equal(crossprod(ext$state$Q), diag(ncol(d)), tolerance = 1e-12)
  expect_equal(crossprod(ext$state$Q, d), ext$state$C, tolerance = 1e-10, ignore_attr = TRUE)
  # a new knot between the grid knot and its placed knot: a starts at its
  # grid knots, so the design is not the last row's with columns added
  mid <- (4 + m$knots$a) / 2
  expect_null(quelmo:::extend_state(quelmo:::warm_start(list(a = sort(c(4, mid)), b = 6), last), last, prep))
})

test_that("a scan row's refinement moves every knot, so a row that needs the other covariates' knots to adapt is not lost", {
  # three covariates, 1000 rows per group, one to three bends in each (the
  # speed benchmark's design and seed): group 1 has three bends in x2. When
  # scan rows moved only their new knots and those knots' neighbours, the
  # rows with x2's three knots kept the other covariates' knots where the
  # rows before had placed them, scored worse than they are, and the choice
  # took one knot in x2 at a BIC 1.06 higher
  set.seed(20261221, kind = "Mersenne-Twister", normal.kind = "Inversion")
  draw <- function(n = 1000, p = 3) {
    truth <- lapply(seq_len(p), function(j) sort(round(runif(sample(1:3, 1L), 1.5, 8.5), 2)))
    x <- matrix(runif(n * p, 0, 10), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
    f <- Reduce(`+`, lapply(seq_len(p), function(j) {
      t <- truth[[j]]
      x[, j] + drop(pmax(outer(x[, j], t, "-"), 0) %*% rep_len(c(-2, 2), length(t)))
    }))
    list(y = f + rnorm(n, sd = sd(f) / 2), x = x, truth = truth)
  }
  g0 <- draw()
  g1 <- draw()
  expect_length(g1$truth[[2]], 3L)
  d <- data.frame(y = c(g0$y, g1$y), rbind(g0$x, g1$x), g = rep(0:1, each = 1000))
  fit <- select_knots(y ~ x1 + x2 + x3, data = d, group = g)
  expect_identical(lengths(knots(fit)[["1"]]), c(x1 = 1L, x2 = 3L, x3 = 1L))
  # the fit's own criterion, from lm() on the hinge design at its knots,
  # is below that of the one-knot choice of x2 (4.5527 in group 1)
  bic_at <- function(k1) {
    kn <- knots(fit)
    kn[["1"]]$x2 <- k1
    h <- function(v, t) if (length(t)) sapply(t, function(u) pmax(v - u, 0)) else NULL
    X <- do.call(cbind, lapply(0:1, function(gr) {
      rows <- d$g == gr
      blk <- cbind(1, as.matrix(d[, c("x1", "x2", "x3")]),
                   do.call(cbind, lapply(c("x1", "x2", "x3"), function(cv) h(d[[cv]], kn[[as.character(gr)]][[cv]]))))
      blk[!rows, ] <- 0
      blk
    }))
    m <- lm.fit(X, d$y)
    n <- nrow(d)
    n * log(sum(m$residuals^2) / n) + n * (log(2 * pi) + 1) + log(n) * (m$rank + 1 + sum(lengths(unlist(kn, recursive = FALSE))))
  }
  expect_equal(bic_at(knots(fit)[["1"]]$x2), BIC(fit), tolerance = 1e-8)
  expect_lt(BIC(fit), bic_at(4.5527) - 1)
})
