# The number of knots: chosen by the criterion that AIC()/BIC() of the fit
# report, pieces supported by distinct covariate values, and the knot cap of
# small groups.

# BIC or AIC of the one-variance hinge model with the given knots, each
# knot's location counted, from lm() on a hand-built design.
hinge_criterion <- function(d, knots, criterion = "bic") {
  cols <- list()
  for (g in 1:2) {
    x <- d$x[[g]]
    w <- as.double(d$g == g)
    xg <- matrix(0, length(d$y), ncol(x))
    xg[d$g == g, ] <- x
    cols <- c(cols, list(w), lapply(seq_len(ncol(x)), function(j) xg[, j] * w))
    for (j in seq_len(ncol(x))) for (t in knots[[g]][[j]]) cols <- c(cols, list(pmax(xg[, j] - t, 0) * w))
  }
  X <- do.call(cbind, cols)
  fit <- lm(d$y ~ 0 + X)
  ll <- logLik(fit)
  df <- attr(ll, "df") + sum(lengths(knots[[1]])) + sum(lengths(knots[[2]]))
  -2 * c(ll) + df * if (criterion == "bic") log(length(d$y)) else 2
}

# The groups of a data frame as the pipeline takes them.
split_groups <- function(data, resp, covs, in1) {
  x <- as.matrix(data[covs])
  list(y0 = data[[resp]][!in1], x0 = x[!in1, , drop = FALSE], y1 = data[[resp]][in1], x1 = x[in1, , drop = FALSE],
       d = list(y = c(data[[resp]][!in1], data[[resp]][in1]), g = rep(1:2, c(sum(!in1), sum(in1))),
                x = list(x[!in1, , drop = FALSE], x[in1, , drop = FALSE])))
}

test_that("the fit's knots are the lowest of its own criterion, and no single knot's removal lowers it", {
  for (crit in c("bic", "aic")) {
    fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group, criterion = crit)
    value <- if (crit == "bic") BIC(fit) else AIC(fit)
    expect_equal(fit$refinement$choice$value, value, tolerance = 1e-9)
    d <- list(y = c(knotdemo$y[knotdemo$group == 0], knotdemo$y[knotdemo$group == 1]),
              g = rep(1:2, table(knotdemo$group)),
              x = lapply(0:1, function(v) as.matrix(knotdemo[knotdemo$group == v, c("z1", "z2")])))
    kn <- list(fit$knots$group0, fit$knots$group1)
    expect_equal(hinge_criterion(d, kn, crit), value, tolerance = 1e-9)
    # the model without knots, and the scan's own choice with its knots placed
    expect_lt(value, hinge_criterion(d, list(list(z1 = NULL, z2 = NULL), list(z1 = NULL, z2 = NULL)), crit))
    placed <- lapply(1:2, function(g) {
      k <- fit$refinement$scan_knots[[g]]
      if (sum(lengths(k)) == 0L) k else unclass(refine_knots(d$y[d$g == g], d$x[[g]], k))[names(k)]
    })
    expect_lte(value, hinge_criterion(d, placed, crit) + 1e-8)
    for (g in 1:2) for (j in seq_along(kn[[g]])) for (l in seq_along(kn[[g]][[j]])) {
      k2 <- kn[[g]]
      k2[[j]] <- k2[[j]][-l]
      if (sum(lengths(k2))) k2 <- unclass(refine_knots(d$y[d$g == g], d$x[[g]], k2))[names(k2)]
      kk <- kn
      kk[[g]] <- k2
      expect_gt(hinge_criterion(d, kk, crit), value)
    }
    expect_output(print(fit), sprintf("Knots chosen by the lowest %s among", toupper(crit)))
    expect_output(print(summary(fit)), sprintf("Knots chosen by the lowest %s among", toupper(crit)))
  }
  # today's knotdemo fit, which the criterion confirms
  fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
  expect_equal(fit$knots$group0$z1, c(2.044, 4.61), tolerance = 2e-3)
  expect_equal(fit$knots$group0$z2, 5.978, tolerance = 2e-3)
  expect_equal(fit$knots$group1$z1, 6.891, tolerance = 2e-3)
  expect_length(fit$knots$group1$z2, 0L)
})

test_that("a knot that the scan picks but the fitted model's BIC rejects is not returned", {
  # whiteside: the scan takes a knot in the gas use after insulation whose
  # location, once counted, costs more than it gains
  skip_if_not_installed("MASS")
  w <- MASS::whiteside
  fit <- select_knots(Gas ~ Temp, data = w, group = Insul)
  expect_gt(sum(lengths(fit$refinement$scan_knots$group1)), 0L)
  expect_identical(sum(lengths(fit$knots$group0)) + sum(lengths(fit$knots$group1)), 0L)
  lines <- lm(Gas ~ Insul / Temp - 1, data = w)
  expect_equal(BIC(fit), BIC(lines), tolerance = 1e-9)
  expect_identical(fit$refinement$refined, FALSE)
})

test_that("every piece holds two distinct covariate values, and few doses keep their bend", {
  sv <- c(1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4)
  u <- 1:4
  cases <- list(
    list(t = 2.5, ok = TRUE),         # {1, 2} | {3, 4}
    list(t = 1.5, ok = FALSE),        # one value on the left, however many rows
    list(t = 2, ok = TRUE),           # a value at the knot counts on both sides
    list(t = c(2, 3), ok = TRUE),     # middle piece [2, 3]
    list(t = c(2.2, 2.8), ok = FALSE),# the middle piece holds no value
    list(t = c(2.5, 3.5), ok = FALSE),# the middle piece holds one value
    list(t = 3.5, ok = FALSE),
    list(t = c(3, 2), ok = FALSE))    # not sorted
  for (cs in cases)
    expect_identical(quelmo:::knots_supported(sv, u, cs$t, 3L), cs$ok, info = paste(cs$t, collapse = ","))
  expect_false(quelmo:::knots_supported(sv, u, 2.5, 7L))  # rows: 6 on each side
  # every added knot at once (as the stepwise search asks) agrees with the
  # sets one at a time: at the ends, at a value, between values, at a knot
  # already there, with an unsupported piece elsewhere, and with no knots
  add <- c(0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5)
  for (t in list(numeric(0), 2, 2.5, c(2, 3), c(2.2, 2.8), c(1.5, 3)))
    for (m in c(1L, 3L, 4L))
      expect_identical(quelmo:::knots_supported(sv, u, t, m, add = add),
                       vapply(add, function(a) quelmo:::knots_supported(sv, u, sort(c(t, a)), m), NA),
                       info = sprintf("t = %s, min_obs = %d", paste(t, collapse = ","), m))
  expect_identical(quelmo:::knots_supported(sv, u, c(3, 2), 3L, add = 1.5), FALSE)

  # Six doses, each repeated: the best fit puts the bend between the two
  # highest doses, but a piece holding one dose has a slope set by the
  # knot's position alone; refinement stops at the fifth dose.
  x <- rep(1:6, each = 10)
  y <- withr::with_seed(3, x + 3 * pmax(x - 5.6, 0) + rnorm(60, sd = 0.05))
  r <- refine_knots(y, cbind(x = x), list(x = 3.5))
  expect_lte(r$x, 5)
  expect_gte(r$x, 2)

  # CO2: 7 concentrations, the uptake levels off between the 2nd and the 3rd
  fit <- select_knots(uptake ~ conc, data = CO2, group = Type)
  for (g in c("group0", "group1")) {
    expect_length(fit$knots[[g]]$conc, 1L)
    expect_true(fit$knots[[g]]$conc >= 175 && fit$knots[[g]]$conc < 250)
  }
})

test_that("every group keeps four residual degrees of freedom per covariate, also on resamples", {
  # 1 + p coefficients and two per knot leave n - (1 + p + 2 k) >= 4 p
  # residual degrees of freedom, and one knot more would not
  for (p in 1:3) {
    n <- 1:200
    k <- vapply(n, quelmo:::max_group_knots, 1L, ncov = p)
    expect_true(all(k == 0L | n - (1 + p + 2 * k) >= 4 * p))
    expect_true(all(n - (1 + p + 2 * (k + 1)) < 4 * p))
  }
  expect_identical(vapply(c(7, 8, 10, 12, 20), quelmo:::max_group_knots, 1L, ncov = 1L), c(0L, 1L, 2L, 3L, 7L))
  # the mtcars groups of 11 and 12 rows with two covariates: no knot
  expect_identical(vapply(c(11, 12, 13), quelmo:::max_group_knots, 1L, ncov = 2L), c(0L, 0L, 1L))
  # 10 rows on a sharp curve: two knots at most, where more would fit
  x <- seq(1, 10)
  y <- withr::with_seed(4, sqrt(x) * 10 + rnorm(10, sd = 0.05))
  x1 <- seq(1, 30)
  y1 <- withr::with_seed(5, 2 * x1 + rnorm(30))
  p <- quelmo:::quelmo_pipeline(y, cbind(x = x), y1, cbind(x = x1))
  expect_lte(sum(lengths(p$knots$group0)), 2L)
  st <- score_knots(y, cbind(x = x), candidate_knots(cbind(x = x)))
  expect_lte(length(attr(st, "path")$knots), 3L)  # steps 0, 1 and 2
  # mtcars by transmission: 13 rows with two covariates; the cap allows one
  # knot, the fitted model's criterion takes none
  fit <- select_knots(mpg ~ hp + wt, data = mtcars, group = am)
  expect_identical(sum(lengths(fit$knots$group1)), 0L)
  # bootstrap resamples run the same pipeline, so its cap holds there
  withr::with_seed(6, for (b in 1:5) {
    i <- sample.int(10, 10, replace = TRUE)
    q <- quelmo:::quelmo_pipeline(y[i], cbind(x = x[i]), y1, cbind(x = x1))
    expect_lte(sum(lengths(q$knots$group0)), 2L)
  })
})

test_that("dose-response curves of 10 to 12 rows keep the bends their criterion prefers", {
  # Puromycin: 12 and 11 rows, six concentrations. The treated rate rises
  # steeply, bends twice and levels off; with two knots there and one in
  # the untreated group the fitted model's BIC is 36 below that of two
  # straight lines and 4.5 below one knot in each. Every pair of places on
  # a grid, fitted by lm(), does no better.
  fit <- select_knots(rate ~ conc, data = Puromycin, group = state)
  expect_identical(unname(lengths(c(fit$knots$group0, fit$knots$group1))), c(2L, 1L))
  lines <- lm(rate ~ state / conc - 1, data = Puromycin)
  expect_lt(BIC(fit), BIC(lines) - 30)
  d <- split(Puromycin, Puromycin$state)
  rss <- function(dd, t) sum(.lm.fit(cbind(1, dd$conc, outer(dd$conc, t, function(x, s) pmax(x - s, 0))),
                                     dd$rate)$residuals^2)
  u <- sort(unique(d$treated$conc))
  grid <- seq(u[2], u[5], length.out = 60)
  pairs <- t(combn(grid, 2))
  # pieces with at least 3 rows and 2 distinct concentrations, as the fit's
  ok <- apply(pairs, 1, function(t) quelmo:::knots_supported(sort(d$treated$conc), u, t, 3L))
  r0 <- min(apply(pairs[ok, ], 1, function(t) rss(d$treated, t)))
  r1 <- sum(residuals(lm(rate ~ conc + pmax(conc - fit$knots$group1$conc, 0), data = d$untreated))^2)
  N <- nrow(Puromycin)
  grid_bic <- N * (log(2 * pi) + 1 + log((r0 + r1) / N)) + log(N) * (4 + 3 + 1 + 3)
  expect_lte(BIC(fit), grid_bic + 1e-8)
  # a training fold of 10 rows in the treated group may still carry both
  tr <- d$treated[-(1:2), ]
  p <- quelmo:::quelmo_pipeline(tr$rate, cbind(conc = tr$conc), d$untreated$rate, cbind(conc = d$untreated$conc))
  expect_identical(quelmo:::max_group_knots(10L, 1L), 2L)
  expect_lte(length(p$knots$group0$conc), 2L)
})

test_that("the joint steps reach the least-squares knots where one knot at a time crawls", {
  # three bends on 30 rows with few values between 4 and 6.5: five sweeps
  # of refine_knots() from the quartiles leave the middle knot 0.5 short of
  # the place that ten more reach
  xx <- withr::with_seed(20261223, {
    runif(30)
    rnorm(30)
    list(x = runif(30, 0, 10), e = rnorm(30))
  })
  x <- xx$x
  y <- x - 2 * pmax(x - 2.5, 0) + 2 * pmax(x - 5, 0) - 2 * pmax(x - 7.5, 0) + 0.6 * xx$e
  X <- cbind(x = x)
  once <- refine_knots(y, X, list(x = quantile(x, 1:3 / 4, names = FALSE)))
  hinges <- function(t) cbind(1, x, outer(x, t, function(a, b) pmax(a - b, 0)))
  for (w in list(NULL, withr::with_seed(5, runif(30, 0.5, 2)))) {
    ww <- if (is.null(w)) rep(1, 30) else w
    rss <- function(t) sum(ww * lm.wfit(hinges(t), y, ww)$residuals^2)
    prep <- quelmo:::group_prep(y, X, w)
    m <- quelmo:::group_fit(y, X, list(x = once$x), 1e-7, refine = FALSE, prep = prep)
    p <- quelmo:::polish_fit(prep, m, 1e-7)
    # the residual sum of squares of lm() at the knots returned, and no
    # lower one nearby (Nelder-Mead from there)
    expect_equal(p$rss, rss(p$knots$x), tolerance = 1e-10)
    expect_lt(p$rss, m$rss)
    o <- optim(p$knots$x, rss, control = list(reltol = 1e-15, maxit = 5000))
    expect_gt(o$value, p$rss - 1e-9)
    expect_equal(o$par, p$knots$x, tolerance = 1e-6)
    expect_true(quelmo:::knots_supported(sort(x), sort(x), p$knots$x, 3L))
  }
  # unweighted, where refine_knots() arrives after ten more calls
  more <- once
  for (i in 1:10) more <- refine_knots(y, X, list(x = more$x))
  expect_gt(abs(more$x[2] - once$x[2]), 0.4)
  prep <- quelmo:::group_prep(y, X)
  p <- quelmo:::polish_fit(prep, quelmo:::group_fit(y, X, list(x = once$x), 1e-7, refine = FALSE, prep = prep), 1e-7)
  expect_equal(p$knots$x, unclass(more)$x, tolerance = 1e-6)
})

test_that("a refined knot on a data value that its neighbouring piece needs is moved off it, not dropped", {
  # min_obs 3 on the values 1..12: a knot at 7 leaves (7, 9.5] two rows,
  # [7, 9.5) three
  sv <- c(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12)
  cases <- list(
    list(t = c(3.5, 7, 9.5), out = c(3.5, 6.5, 9.5)),   # off 7, down: its row joins the piece above
    list(t = c(3.5, 6, 9.5), out = c(3.5, 6.5, 9.5)),   # [3.5, 6) holds two: off 6, up
    list(t = c(4, 6.5, 9.5), out = c(3.5, 6.5, 9.5)),   # (4, 6.5] holds two: off 4, down
    list(t = c(3.5, 6.5, 9.5), out = c(3.5, 6.5, 9.5)), # supported already
    list(t = c(3, 5.5, 8.5), out = NULL),               # off 3, down, leaves two below it
    list(t = c(3.5, 6.5, 7.5), out = NULL))             # one row between two knots
  for (cs in cases) {
    got <- quelmo:::nudge_knots(sv, sv, cs$t, 3L)
    expect_identical(got, cs$out, info = paste(cs$t, collapse = ","))
    if (!is.null(got)) expect_true(quelmo:::knots_supported(sv, sv, got, 3L))
  }
  # a refinement that ends on such a value: group_fit() keeps the set,
  # moved, with lm()'s residual sum of squares there
  x <- withr::with_seed(11, runif(30, 0, 10))
  y <- withr::with_seed(12, x - 2 * pmax(x - 2.5, 0) + 2 * pmax(x - 5, 0) - 2 * pmax(x - 7.5, 0) + rnorm(30, sd = 0.5))
  X <- cbind(x = x)
  m <- quelmo:::group_fit(y, X, list(x = quantile(x, 1:3 / 4, names = FALSE)), 1e-7, quick = TRUE)
  expect_false(is.null(m))
  expect_true(quelmo:::knots_supported(sort(x), sort(x), m$knots$x, 3L))
  fit <- lm(y ~ x + outer(x, m$knots$x, function(a, b) pmax(a - b, 0)))
  expect_equal(m$rss, deviance(fit), tolerance = 1e-10)
})

test_that("the screen of an added knot is lm()'s residual sum of squares, and the record keeps each count's lowest", {
  # small data through one qr.resid(), larger through the binned sums
  for (n in c(40L, 300L)) {
    x <- withr::with_seed(n, runif(n, 0, 10))
    y <- withr::with_seed(n + 1L, sin(x) + rnorm(n, sd = 0.2))
    dm <- cbind(1, x, pmax(x - 3, 0))
    f <- quelmo:::qr_resid(dm, y, 1e-7)
    pts <- sort(x)[seq(5, n - 5, length.out = 40)]  # 300 x 40 > 1e4: binned
    got <- quelmo:::hinge_screen(x, pts, f, dm, median(x))
    want <- vapply(pts, function(t) deviance(lm(y ~ x + pmax(x - 3, 0) + pmax(x - t, 0))), 0)
    expect_equal(got, want, tolerance = 1e-9, info = n)
  }
  # (a hinge at 3 again adds nothing)
  expect_equal(quelmo:::hinge_screen(x, 3, f, dm, median(x)), sum(f$resid^2))
  rec <- quelmo:::count_record(NULL, c(2L, 1L, 2L, 3L), c(5, 7, 4, Inf))
  expect_identical(rec$knots, 1:2)
  expect_identical(rec$value, c(7, 4))
  rec <- quelmo:::count_record(rec, c(1L, 3L, 0L), c(8, 6, 9))
  expect_identical(as.list(rec), list(knots = 0:3, value = c(9, 7, 4, 6)))
  expect_identical(nrow(quelmo:::count_record(NULL, 1L, Inf)), 0L)
})
