# The knots in any units: affine maps of the covariates and scalings of the
# response, the order of the candidates, scores at the ends of the scale,
# predictions at infinity, and dates and times as covariates.

# Three bends: two in group "a", one in group "b".
three_bends <- function(n = 150, seed = 7) {
  withr::with_seed(seed, {
    z <- c(runif(n, 0, 10), runif(n, 0, 10))
    group <- rep(c("a", "b"), each = n)
    y <- ifelse(group == "a", z - 2 * pmax(z - 3, 0) + 2.5 * pmax(z - 7, 0), 0.5 * z - 1.5 * pmax(z - 5, 0))
    data.frame(z = z, group = group, y = y + rnorm(2 * n, sd = 0.2))
  })
}

# Each covariate v goes to a * v + b * a * range(v), the response to c * y.
transform_data <- function(d, covs, a, b, c) {
  for (v in covs) d[[v]] <- a * d[[v]] + b * a * diff(range(d[[v]]))
  d$y <- c * d$y
  d
}

test_that("the knots move with the covariates and stay put when the response is scaled", {
  sets <- list(list(data = knotdemo, formula = y ~ z1 + z2, covs = c("z1", "z2")),
               list(data = three_bends(), formula = y ~ z, covs = "z"))
  # (a, b, c): b in units of the transformed covariate's range
  cases <- rbind(c(1e-300, 0, 1), c(1e200, 0, 1), c(1e10, 2e4, 1), c(1, 1e5, 1), c(1e-8, -1e5, 1),
                 c(1, 0, 1e-150), c(1, 0, 1e150), c(1e200, 1e5, 1e150), c(1e-300, -1e5, 1e-150))
  for (s in sets) {
    ref <- select_knots(s$formula, data = s$data, group = group)
    expect_gt(sum(lengths(unlist(ref$knots, recursive = FALSE))), 2L)
    for (i in seq_len(nrow(cases))) {
      a <- cases[i, 1]; b <- cases[i, 2]; c <- cases[i, 3]
      fit <- select_knots(s$formula, data = transform_data(s$data, s$covs, a, b, c), group = group)
      for (g in c("group0", "group1")) for (v in s$covs) {
        r <- a * diff(range(s$data[[v]]))
        k0 <- ref$knots[[g]][[v]]
        k1 <- fit$knots[[g]][[v]]
        info <- sprintf("a = %g, b = %g, c = %g: %s, %s", a, b, c, g, v)
        expect_identical(length(k1), length(k0), info = info)
        if (length(k0)) expect_lt(max(abs(k1 - (a * k0 + b * r))) / r, 1e-8, label = info)
      }
      # and the fitted model is the same model: its rank, and its residual
      # sum of squares in the response's units
      info <- sprintf("a = %g, b = %g, c = %g", a, b, c)
      expect_identical(fit$lm$rank, ref$lm$rank, info = info)
      expect_equal(deviance(fit) / c^2, deviance(ref), tolerance = 1e-6, info = info)
    }
  }
})

test_that("the residual sums of the hinge search keep their digits beside large columns", {
  # a covariate of size 1e10 (its squares 1e20) beside unit columns, outside
  # the search frame: every column's suffix sums must keep their digits, so
  # the closed form agrees with lm() on the hand-built design
  withr::with_seed(3, {
    n <- 200
    x <- runif(n, 0, 10)
    y <- sin(x) + rnorm(n, sd = 0.1)
  })
  for (a in c(1, 1e10)) {
    xa <- a * x
    f <- cbind(1, xa, pmax(xa - 4 * a, 0))
    fq <- qr(f)
    e <- qr.resid(fq, y)
    o <- order(xa)
    hr <- quelmo:::hinge_rss(xa[o], e, f, fq, sum(e^2), o)
    tt <- a * c(1.3, 2.5, 6, 8.1)
    by_lm <- vapply(tt, function(t) deviance(lm(y ~ f - 1 + pmax(xa - t, 0))), 0)
    expect_equal(hr$at(tt), by_lm, tolerance = 1e-10, info = format(a))
  }
})

# Scores without the stepwise path's models (attribute "path").
unpath <- function(s) {
  attr(s, "path") <- NULL
  s
}

test_that("score_knots() and refine_knots() give the same answer in any units", {
  withr::with_seed(5, {
    n <- 300
    x <- cbind(u = runif(n, 0, 10), v = runif(n, 0, 10))
    y <- x[, 1] - 2 * pmax(x[, 1] - 4, 0) + 0.5 * x[, 2] + rnorm(n, sd = 0.3)
  })
  k <- candidate_knots(x, n = 12)
  s <- score_knots(y, x, k)
  r <- refine_knots(y, x, list(u = 3, v = numeric(0)))
  for (ab in list(c(1e200, 0), c(1e-300, 1e-295), c(1, 1e6), c(1e10, -3e14))) {
    a <- ab[1]; b <- ab[2]
    xt <- a * x + b
    kt <- lapply(k, function(t) a * t + b)
    st <- score_knots(y * 1e-150, xt, kt)
    expect_identical(lapply(st, is.na), lapply(s, is.na))
    expect_equal(unpath(st), unpath(s), tolerance = 1e-6)
    # the stepwise path's models move with the units too
    pt <- attr(st, "path")
    ps <- attr(s, "path")
    expect_equal(lengths(pt$knots), lengths(ps$knots))
    for (i in seq_along(ps$knots)) for (j in names(ps$knots[[i]]))
      expect_lt(max(0, abs(pt$knots[[i]][[j]] - (a * ps$knots[[i]][[j]] + b))) / (a * 10), 1e-8)
    expect_equal(pt$rss * 1e300, ps$rss, tolerance = 1e-8)
    rt <- refine_knots(y * 1e120, xt, list(u = a * 3 + b, v = numeric(0)))
    expect_lt(abs(rt$u - (a * r$u + b)) / (a * 10), 1e-8)
    # the residual sum of squares in the data's units, against lm()
    expect_equal(attr(rt, "rss"), deviance(lm(I(y * 1e120) ~ xt + pmax(xt[, 1] - rt$u, 0))), tolerance = 1e-8)
  }
})

test_that("candidates in any order give the same scores, scan and fit", {
  d <- knotdemo
  ref <- select_knots(y ~ z1 + z2, data = d, group = group, candidates = 10)
  cand <- ref$settings$candidates
  perm <- withr::with_seed(1, lapply(cand, function(g) lapply(g, function(k) k[sample.int(length(k))])))
  fit <- select_knots(y ~ z1 + z2, data = d, group = group, candidates = perm)
  expect_identical(fit$knots, ref$knots)
  expect_identical(fit$scan$criteria, ref$scan$criteria)
  # given scores move with their candidates
  sc <- ref$scan$candidates
  given <- list(group0 = sc$group0$score, group1 = sc$group1$score)
  rev_c <- lapply(cand, function(g) lapply(g, rev))
  rev_s <- lapply(given, function(g) lapply(g, rev))
  a <- select_knots(y ~ z1 + z2, data = d, group = group, candidates = cand, score = given, refine = FALSE)
  b <- select_knots(y ~ z1 + z2, data = d, group = group, candidates = rev_c, score = rev_s, refine = FALSE)
  expect_identical(b$knots, a$knots)
  expect_identical(b$scan$criteria, a$scan$criteria)
  # score_knots() answers in the order it was asked
  g0 <- d[d$group == 0, ]
  x <- as.matrix(g0[c("z1", "z2")])
  k <- candidate_knots(x, n = 12)
  o <- list(z1 = rev(seq_along(k$z1)), z2 = c(3:1, 4:12))
  for (rule in c("stepwise", "single", "local")) {
    s <- score_knots(g0$y, x, k, rule = rule)
    sp <- score_knots(g0$y, x, Map(`[`, k, o), rule = rule)
    expect_identical(unpath(sp), Map(`[`, unpath(s), o), info = rule)
    expect_identical(attr(sp, "path"), attr(s, "path"), info = rule)
  }
})

test_that("a score of -Inf is chosen first; NA and NaN never; every distinct choice has a cut-off", {
  g0 <- knotdemo[knotdemo$group == 0, ]
  g1 <- knotdemo[knotdemo$group == 1, ]
  x0 <- as.matrix(g0[c("z1", "z2")])
  x1 <- as.matrix(g1[c("z1", "z2")])
  k0 <- list(z1 = c(2, 4.6, 7), z2 = c(3, 6))
  k1 <- list(z1 = c(3, 7), z2 = 5)
  fit <- select_knots(g0$y, x0, g1$y, x1, k0, list(z1 = c(-Inf, NaN, Inf), z2 = c(NA, -3)),
                      k1, list(z1 = c(-Inf, 1), z2 = NA))
  expect_identical(fit$criteria$cutoff, c(NA, -Inf, -3, 1, Inf))
  expect_identical(fit$criteria$knots0, c(0L, 1L, 2L, 2L, 3L))
  expect_identical(fit$criteria$knots1, c(0L, 1L, 1L, 2L, 2L))
  # the row of the cut-off -Inf is the model with the two -Inf knots alone
  one <- select_knots(g0$y, x0, g1$y, x1, list(z1 = 2, z2 = NULL), list(z1 = 0, z2 = NULL),
                      list(z1 = 3, z2 = NULL), list(z1 = 0, z2 = NULL))
  expect_equal(fit$criteria$bic[2], one$criteria$bic[2], tolerance = 1e-12)
  # NaN and NA never enter, whatever the cut-off
  all_in <- select_knots(g0$y, x0, g1$y, x1, k0, list(z1 = c(-Inf, NaN, Inf), z2 = c(NA, -3)),
                         k1, list(z1 = c(-Inf, 1), z2 = NA), cutoff = Inf)
  expect_identical(all_in$criteria$knots0, c(0L, 3L))
  expect_identical(all_in$criteria$knots1, c(0L, 2L))
})

test_that("predict() at an infinite covariate gives the limit of the fitted line", {
  fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
  nd <- data.frame(z1 = c(Inf, -Inf, 3, Inf, 5), z2 = c(2, 2, Inf, -Inf, 3), group = c(0, 1, 0, 1, 1))
  far <- nd
  far[] <- lapply(nd, function(v) ifelse(is.infinite(v), sign(v) * 1e12, v))
  p <- predict(fit, nd)
  pf <- predict(fit, far)
  expect_false(anyNA(p))
  # the far end of the line has the limit's sign; finite rows are untouched
  expect_identical(p[is.infinite(p)], sign(pf[is.infinite(p)]) * Inf)
  expect_identical(unname(which(is.infinite(p))), 1:4)
  expect_equal(p[5], pf[5])
  ci <- predict(fit, nd, interval = "confidence")
  expect_true(all(ci[, "lwr"] <= ci[, "fit"] & ci[, "fit"] <= ci[, "upr"]))
  expect_identical(unname(ci[, "fit"]), unname(p))
  expect_identical(predict(fit, nd, se.fit = TRUE)$se.fit[1:4], c(`1` = Inf, `2` = Inf, `3` = Inf, `4` = Inf))
  # a line with a flat outer piece tends to that piece's value
  flat <- fit
  cf <- flat$lm$coefficients
  at_fit <- match(c("group1:(z1-6.891)+", "group1:z1"), names(coef(fit, knots = "fixed")))
  cf[at_fit[1L]] <- -cf[at_fit[2L]]
  flat$lm$coefficients <- cf
  at <- data.frame(z1 = c(Inf, 50), z2 = 3, group = 1)
  expect_equal(unname(predict(flat, at)[1]), unname(predict(flat, at)[2]), tolerance = 1e-12)
})

test_that("scoring on no rows is refused, and scoring an exact fit warns as lm() does", {
  # the bend at a data value, so that the refined knot lands on it exactly
  # whatever the rounding of the closed form (under valgrind too, whose
  # long doubles are doubles)
  x <- cbind(a = seq(0, 10, by = 0.25))
  expect_error(score_knots(numeric(0), x[0, , drop = FALSE], list(a = 5)), "`x` has no rows")
  expect_error(refine_knots(numeric(0), x[0, , drop = FALSE], list(a = 5)), "`x` has no rows")
  y <- 1 + 2 * x[, 1] + 3 * pmax(x[, 1] - 4, 0)
  for (rule in c("stepwise", "single"))
    expect_warning(score_knots(y, x, list(a = c(2, 4, 6)), rule = rule), "essentially perfect fit", info = rule)
  expect_no_warning(score_knots(y + sin(7 * x[, 1]), x, list(a = c(2, 4, 6))))
})

# A daily series over three years that bends on 2022-05-17 in group "a",
# with noise of a quarter of the signal's standard deviation.
daily <- function(seed = 11) {
  day <- seq(as.Date("2021-01-01"), as.Date("2023-12-31"), by = "day")
  withr::with_seed(seed, {
    d <- data.frame(day = rep(day, 2), group = rep(c("a", "b"), each = length(day)))
    t <- as.numeric(d$day - as.Date("2022-05-17"))
    s <- ifelse(d$group == "a", -abs(t), 0.5 * t)
    d$y <- s + rnorm(nrow(d), sd = sd(s[d$group == "a"]) / 4)
    d
  })
}

test_that("a bend on a known date is found on the dates, as on their numbers", {
  d <- daily()
  fit <- select_knots(y ~ day, data = d, group = group)
  k <- knots(fit)
  expect_s3_class(k$a$day, "Date")
  expect_length(k$a$day, 1L)
  expect_length(k$b$day, 0L)
  # the least-squares place of one knot, by lm() over a fine grid of days
  a <- d[d$group == "a", ]
  tt <- seq(as.numeric(as.Date("2022-04-01")), as.numeric(as.Date("2022-07-01")), by = 0.25)
  best <- tt[which.min(vapply(tt, function(t) deviance(lm(y ~ as.numeric(day) + pmax(as.numeric(day) - t, 0), a)), 0))]
  expect_lt(abs(as.numeric(k$a$day) - best), 1)
  # and within a few days of the truth (its standard error at this noise is about two days)
  expect_lt(abs(as.numeric(k$a$day - as.Date("2022-05-17"))), 7)
  num <- d
  num$day <- as.numeric(num$day)
  fn <- select_knots(y ~ day, data = num, group = group)
  expect_equal(fn$knots, fit$knots, tolerance = 1e-12)
  expect_equal(unname(coef(fn)), unname(coef(fit)))
  # the knots read as dates in print, summary and tidy
  shown <- format(k$a$day)
  expect_match(paste(capture.output(print(fit)), collapse = "\n"), shown, fixed = TRUE)
  expect_identical(summary(fit)$knots$values[1], shown)
  expect_identical(tidy(fit)$knot[4], shown)
  # and so do the knots of the fit's scan, and those counted by knot_stability()
  chosen <- format(structure(fit$scan$bic$knots$group0$day, class = "Date"))
  expect_match(paste(capture.output(print(fit$scan)), collapse = "\n"), paste("day:", chosen[1L]), fixed = TRUE)
  st <- knot_stability(fit, B = 2, seed = 1)
  expect_true(any(grepl(paste0(chosen[1L], "* "), capture.output(print(st)), fixed = TRUE)))
  # new data in the same class
  nd <- data.frame(day = as.Date(c("2021-06-01", "2023-06-01")), group = "a")
  expect_equal(predict(fit, nd), predict(fn, data.frame(day = as.numeric(nd$day), group = "a")))
  expect_error(predict(fit, data.frame(day = 19000, group = "a")),
               "the covariate `day` in `newdata` must be a Date, as it was in the data of the fit")
  # times and durations: the knot in the covariate's class and units
  d$tm <- as.POSIXct(d$day, tz = "UTC") + 3600
  ft <- select_knots(y ~ tm, data = d, group = group)
  expect_s3_class(knots(ft)$a$tm, "POSIXct")
  expect_lt(abs(as.numeric(knots(ft)$a$tm) - (as.numeric(k$a$day) * 86400 + 3600)), 1)
  d$dt <- d$day - as.Date("2021-01-01")
  fd <- select_knots(y ~ dt, data = d, group = group)
  expect_identical(units(knots(fd)$a$dt), "days")
  expect_equal(predict(fd, data.frame(dt = as.difftime(c(1, 2), units = "weeks"), group = "a")),
               predict(fd, data.frame(dt = as.difftime(c(7, 14), units = "days"), group = "a")))
})
