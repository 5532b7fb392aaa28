# Knots shared by both groups: the joint move and refinement against brute
# force, the pipeline's shared covariates, their candidates and scores, the
# criterion's count of a shared location, and the knots in any units.

# Two groups bending at `t0` and `t1` on z (slope changes -1 and +1.5), a
# second covariate b linear in both; n rows per group.
two_groups <- function(n = c(150, 150), t0 = 4.3, t1 = t0, sd = c(0.5, 0.8), seed = 1, bend_b = NULL) {
  withr::with_seed(seed, {
    draw <- function(m) cbind(z = runif(m, 0, 10), b = runif(m, 0, 10))
    x0 <- draw(n[1L])
    x1 <- draw(n[2L])
    y0 <- 1 + 0.5 * x0[, 1] - pmax(x0[, 1] - t0, 0) + 0.2 * x0[, 2] + rnorm(n[1L], sd = sd[1L])
    y1 <- 2 - 0.2 * x1[, 1] + 1.5 * pmax(x1[, 1] - t1, 0) - 0.3 * x1[, 2] + rnorm(n[2L], sd = sd[2L])
    if (!is.null(bend_b)) y0 <- y0 + 1.2 * pmax(x0[, 2] - bend_b, 0)
    list(y0 = y0, x0 = x0, y1 = y1, x1 = x1)
  })
}

# The residual sum of squares of lm() (weighted with w) on the hand-built
# design of one group: intercept, covariates and a hinge at every knot.
lm_rss <- function(y, x, knots, w = NULL) {
  cols <- list(x)
  for (j in seq_len(ncol(x))) for (t in knots[[j]]) cols[[length(cols) + 1L]] <- pmax(x[, j] - t, 0)
  f <- lm(y ~ do.call(cbind, cols), weights = w)
  sum((if (is.null(w)) 1 else w) * resid(f)^2)
}

test_that("a shared knot goes to the lowest pair objective of lm() over a fine grid, under either variance and with weights", {
  d <- two_groups(c(80, 120))
  x0 <- d$x0[, "z", drop = FALSE]
  x1 <- d$x1[, "z", drop = FALSE]
  w0 <- withr::with_seed(5, runif(80, 0.5, 2))
  w1 <- withr::with_seed(6, runif(120, 0.5, 2))
  cases <- list(list(variance = "shared", w = FALSE), list(variance = "group", w = FALSE),
                list(variance = "shared", w = TRUE), list(variance = "group", w = TRUE))
  for (cs in cases) {
    ww0 <- if (cs$w) w0
    ww1 <- if (cs$w) w1
    pd <- quelmo:::share_data(d$y0, x0, d$y1, x1, ww0, ww1, "z", 1e-7)
    obj <- quelmo:::share_objective(pd$n, cs$variance)
    # under a variance per group, n0 log RSS0 + n1 log RSS1
    brute <- function(t) obj(lm_rss(d$y0, x0, list(t), ww0), lm_rss(d$y1, x1, list(t), ww1))
    grid <- seq(2, 7, by = 0.002)
    v <- vapply(grid, brute, 0)
    o <- optimize(brute, grid[which.min(v)] + c(-0.002, 0.002), tol = 1e-10)
    m <- quelmo:::share_fit(pd, list(group0 = list(z = 6.5), group1 = list(z = 6.5)), obj)
    expect_identical(m$knots$group0, m$knots$group1)
    expect_equal(m$knots$group0$z, o$minimum, tolerance = 1e-6, label = paste(cs$variance, cs$w))
    expect_lte(obj(m$rss[1L], m$rss[2L]), o$objective + 1e-9)
    expect_equal(obj(m$rss[1L], m$rss[2L]), o$objective, tolerance = 1e-8)
    expect_equal(m$rss, c(lm_rss(d$y0, x0, m$knots$group0, ww0), lm_rss(d$y1, x1, m$knots$group1, ww1)),
                 tolerance = 1e-10)
    expect_identical(m$loc, 1)
  }
})

test_that("a shared knot and separate knots of another covariate refine jointly to a point optim() cannot improve", {
  d <- two_groups(c(200, 200), bend_b = 6)
  pd <- quelmo:::share_data(d$y0, d$x0, d$y1, d$x1, NULL, NULL, "z", 1e-7)
  obj <- quelmo:::share_objective(pd$n, "shared")
  m <- quelmo:::share_fit(pd, list(group0 = list(z = 3, b = 5), group1 = list(z = 3, b = 4)), obj)
  f <- function(p) lm_rss(d$y0, d$x0, list(p[1L], p[2L])) + lm_rss(d$y1, d$x1, list(p[1L], p[3L]))
  start <- c(m$knots$group0$z, m$knots$group0$b, m$knots$group1$b)
  expect_equal(sum(m$rss), f(start), tolerance = 1e-10)
  nm <- optim(start + c(0.05, -0.05, 0.05), f, control = list(reltol = 1e-14, maxit = 2000))
  expect_gte(nm$value, sum(m$rss) - 1e-8 * sum(m$rss))
  expect_equal(m$knots$group0$z, 4.3, tolerance = 0.05)
  expect_equal(m$knots$group0$b, 6, tolerance = 0.05)
  expect_identical(m$loc, 3)
})

test_that("the joint moves from each group's held basis (large groups) agree with those by QR", {
  d <- two_groups(c(300, 250), bend_b = 6)
  kn <- list(group0 = list(z = c(2.5, 7), b = 5), group1 = list(z = c(2.5, 7), b = 4))
  fit <- function() {
    pd <- quelmo:::share_data(d$y0, d$x0, d$y1, d$x1, NULL, NULL, "z", 1e-7)
    quelmo:::share_fit(pd, kn, quelmo:::share_objective(pd$n, "group"))
  }
  by_qr <- fit()
  ns <- asNamespace("quelmo")
  unlockBinding("basis_min_rows", ns)
  assign("basis_min_rows", 0L, envir = ns)
  withr::defer({
    assign("basis_min_rows", 3000L, envir = ns)
    lockBinding("basis_min_rows", ns)
  })
  by_basis <- fit()
  expect_equal(by_basis$knots, by_qr$knots, tolerance = 1e-7)
  expect_equal(by_basis$rss, by_qr$rss, tolerance = 1e-10)
})

test_that("the pipeline with shared knots: one location per shared knot, the criterion of lm() counting it once", {
  d <- two_groups()
  for (sh in c("all", "z", "choose")) {
    p <- quelmo:::quelmo_pipeline(d$y0, d$x0, d$y1, d$x1, share = sh)
    expect_identical(p$shared, if (sh == "all") c("z", "b") else "z", label = sh)
    expect_identical(p$choice$shared, p$shared)
    expect_identical(p$knots$group0$z, p$knots$group1$z)
    expect_length(p$knots$group0$z, 1L)
    expect_equal(p$knots$group0$z, 4.3, tolerance = 0.1)
    loc <- length(p$knots$group0$z) + if (sh == "all") length(p$knots$group0$b) else
      length(p$knots$group0$b) + length(p$knots$group1$b)
    expect_identical(p$n_refined, as.integer(loc))
    # BIC of the lm on both groups' hand-built design, one variance, every
    # location an estimated parameter
    N <- 300
    rss <- lm_rss(d$y0, d$x0, p$knots$group0) + lm_rss(d$y1, d$x1, p$knots$group1)
    rank <- 2 * 3 + sum(lengths(p$knots$group0)) + sum(lengths(p$knots$group1))
    expect_equal(p$choice$value, N * (log(2 * pi) + 1 + log(rss / N)) + log(N) * (rank + 1 + loc), tolerance = 1e-9)
    expect_true(p$choice$by_count$chosen[p$choice$by_count$knots == loc])
    expect_identical(p$settings$share, sh)
  }
  none <- quelmo:::quelmo_pipeline(d$y0, d$x0, d$y1, d$x1)
  expect_identical(none$shared, character(0))
  expect_identical(none$n_refined, as.integer(sum(lengths(none$knots$group0)) + sum(lengths(none$knots$group1))))
  # a variance per group: n0 log(RSS0 / n0) + n1 log(RSS1 / n1), one parameter more
  p <- quelmo:::quelmo_pipeline(d$y0, d$x0, d$y1, d$x1, share = "z", variance = "group")
  r <- c(lm_rss(d$y0, d$x0, p$knots$group0), lm_rss(d$y1, d$x1, p$knots$group1))
  rank <- 6 + sum(lengths(p$knots$group0)) + sum(lengths(p$knots$group1))
  expect_equal(p$choice$value, 300 * (log(2 * pi) + 1) + sum(150 * log(r / 150)) + log(300) * (rank + 2 + p$n_refined),
               tolerance = 1e-9)
})

test_that("\"choose\" shares a bend the groups have in common and keeps bends far apart separate", {
  same <- two_groups(c(200, 200), seed = 3)
  apart <- two_groups(c(200, 200), t0 = 3, t1 = 6.5, seed = 3)
  p <- quelmo:::quelmo_pipeline(same$y0, same$x0, same$y1, same$x1, share = "choose")
  expect_identical(p$shared, "z")
  q <- quelmo:::quelmo_pipeline(apart$y0, apart$x0, apart$y1, apart$x1, share = "choose")
  expect_identical(q$shared, character(0))
  expect_equal(q$knots$group0$z, 3, tolerance = 0.1)
  expect_equal(q$knots$group1$z, 6.5, tolerance = 0.1)
  # the decision is the criterion's: sharing the far bends costs more than
  # the location it saves
  forced <- quelmo:::quelmo_pipeline(apart$y0, apart$x0, apart$y1, apart$x1, share = "z")
  expect_gt(forced$choice$value, q$choice$value)
  expect_lte(p$choice$value, quelmo:::quelmo_pipeline(same$y0, same$x0, same$y1, same$x1)$choice$value)
})

test_that("a shared covariate has the same candidates and scores in both groups, from both groups' data", {
  d <- two_groups(c(90, 140))
  for (rule in list("stepwise", "single", "local", function(y, x, knots, tol) lapply(knots, function(k) -seq_along(k) * y[1]))) {
    p <- quelmo:::quelmo_pipeline(d$y0, d$x0, d$y1, d$x1, share = "z", score = rule, refine = FALSE)
    cz <- p$scan$candidates
    expect_identical(cz$group0$knots$z, cz$group1$knots$z)
    expect_identical(cz$group0$score$z, cz$group1$score$z)
    expect_identical(p$knots$group0$z, p$knots$group1$z)
    # the separate covariate keeps each group's own grid
    expect_false(identical(cz$group0$knots$b, cz$group1$knots$b))
  }
  # the pooled grid lies where both groups have data
  d$x1[, "z"] <- d$x1[, "z"] / 2
  p <- quelmo:::quelmo_pipeline(d$y0, d$x0, d$y1, d$x1, share = "z", refine = FALSE)
  k <- p$scan$candidates$group0$knots$z
  expect_true(all(k > max(min(d$x0[, 1]), min(d$x1[, 1])) & k < min(max(d$x0[, 1]), max(d$x1[, 1]))))
})

test_that("the joint single score is the F test on 2 df of lm() with the hinge in both groups", {
  d <- two_groups(c(60, 70))
  pd <- quelmo:::share_data(d$y0, d$x0, d$y1, d$x1, NULL, NULL, "z", 1e-7)
  t <- c(2.5, 4.3, 7)
  s <- quelmo:::joint_single(pd, 1L, t)
  g <- factor(rep(0:1, c(60, 70)))
  x <- rbind(d$x0, d$x1)
  y <- c(d$y0, d$y1)
  for (i in seq_along(t)) {
    h <- pmax(x[, 1] - t[i], 0)
    a <- anova(lm(y ~ g * x), lm(y ~ g * x + g:h))
    expect_equal(s[i], pf(a$F[2], 2, a$Res.Df[2], lower.tail = FALSE, log.p = TRUE), tolerance = 1e-9)
  }
})

test_that("given candidates and scores of a shared covariate must agree between the groups, or be given once", {
  d <- two_groups(c(80, 80))
  k <- c(3, 4.5, 6)
  run <- function(...) quelmo:::quelmo_pipeline(d$y0, d$x0, d$y1, d$x1, share = "z", refine = FALSE, ...)
  once <- run(candidates = list(group0 = list(z = k, b = NULL), group1 = list(z = NULL, b = NULL)))
  expect_identical(once$scan$candidates$group1$knots$z, k)
  expect_error(run(candidates = list(group0 = list(z = k, b = NULL), group1 = list(z = k + 0.1, b = NULL))),
               "`candidates$group1$z` must be the same knots as `candidates$group0$z`", fixed = TRUE)
  cand <- list(group0 = list(z = k, b = 5), group1 = list(z = k, b = 5))
  s <- list(group0 = list(z = c(-3, -1, -2), b = -1), group1 = list(z = NULL, b = -2))
  expect_identical(run(candidates = cand, score = s)$scan$candidates$group1$score$z, c(-3, -1, -2))
  s$group1$z <- c(-3, -1, -5)
  expect_error(run(candidates = cand, score = s), "`score$group1$z` must be the same scores", fixed = TRUE)
  expect_error(quelmo:::check_share(c("z", "w"), c("z", "b")), "'w'")
  expect_error(quelmo:::check_share("f", c("z", "f"), linear = "f"), "no knots")
})

test_that("shared knots follow a change of units of their covariate", {
  d <- two_groups(c(120, 120), bend_b = 6)
  p <- quelmo:::quelmo_pipeline(d$y0, d$x0, d$y1, d$x1, share = "choose")
  u <- d
  u$x0[, "z"] <- 1e6 + 1000 * d$x0[, "z"]
  u$x1[, "z"] <- 1e6 + 1000 * d$x1[, "z"]
  q <- quelmo:::quelmo_pipeline(u$y0, u$x0, u$y1, u$x1, share = "choose")
  expect_identical(q$shared, p$shared)
  expect_equal(q$knots$group0$z, 1e6 + 1000 * p$knots$group0$z, tolerance = 1e-9)
  expect_identical(q$knots$group0$z, q$knots$group1$z)
  # (the separate knots settle to 1e-6 of their range)
  expect_equal(q$knots$group0$b, p$knots$group0$b, tolerance = 1e-6)
  expect_equal(q$choice$value, p$choice$value, tolerance = 1e-9)
})

test_that("merged knots are the weighted means of the closest knots of the two groups", {
  expect_equal(quelmo:::merge_knots(c(3, 7), c(3.2, 6.8), c(100, 100), 2), c(3.1, 6.9))
  expect_equal(quelmo:::merge_knots(c(3, 7), c(3.3, 6.6), c(100, 200), 2), c(3.2, 20.2 / 3))
  expect_equal(quelmo:::merge_knots(c(2, 6), 8, c(1, 1), 2), c(2, 7))
  expect_equal(quelmo:::merge_knots(4, 5, c(1, 3), 1), 4.75)
})
