# Knot intervals, segment slopes, the bend test and the group test, checked
# against R's own nls() and lm() fitted here on hand-built models, and on
# small simulated fixtures whose truth is known.

# One covariate, one knot per group: group "a" bends at 4, group "b" (by
# default) at 6; `b` holds group b's intercept, slope, slope change and knot.
one_knot_data <- function(n = 80, seed = 3, b = c(2, 1, -1.5, 6)) {
  withr::with_seed(seed, {
    x <- c(runif(n, 0, 10), runif(n, 0, 10))
    g <- rep(c("a", "b"), each = n)
    mu <- ifelse(g == "a", 1 + 0.5 * x + 1.5 * pmax(x - 4, 0), b[1] + b[2] * x + b[3] * pmax(x - b[4], 0))
    data.frame(y = mu + rnorm(2 * n, sd = 0.4), x = x, g = g)
  })
}

d1 <- one_knot_data()
fit1 <- select_knots(y ~ x, data = d1, group = g)

test_that("delta-method knot intervals are those of nls() on the two-group model", {
  k <- knots(fit1)
  expect_identical(lengths(list(k$a$x, k$b$x)), c(1L, 1L))
  b <- coef(fit1)
  # the same model with the knots as parameters, started at the fit: nls'
  # covariance is sigma^2 (J'J)^-1 with sigma^2 on N - 6 degrees of freedom
  ga <- as.numeric(d1$g == "a")
  ref <- nls(y ~ ga * (a0 + b0 * x + c0 * pmax(x - t0, 0)) + (1 - ga) * (a1 + b1 * x + c1 * pmax(x - t1, 0)),
             data = cbind(d1, ga = ga),
             start = list(a0 = b[[1]], b0 = b[[2]], c0 = b[[3]], t0 = k$a$x, a1 = b[[4]], b1 = b[[5]],
                          c1 = b[[6]], t1 = k$b$x))
  s <- summary(ref)$coefficients
  ci <- confint(fit1, parm = "knots", level = 0.9, method = "delta")
  expect_s3_class(ci, "data.frame")
  expect_identical(names(ci), c("group", "covariate", "knot", "estimate", "std.error", "conf.low", "conf.high",
                                "note"))
  expect_identical(ci$note, c("", ""))
  expect_identical(ci$group, c("a", "b"))
  expect_equal(ci$estimate, unname(coef(ref)[c("t0", "t1")]), tolerance = 1e-4)
  expect_equal(ci$std.error, unname(s[c("t0", "t1"), 2]), tolerance = 1e-3)
  q <- qt(0.95, df.residual(ref))
  expect_equal(ci$conf.low, ci$estimate - q * ci$std.error)
  expect_equal(attr(ci, "df"), df.residual(ref))
  expect_true(all(ci$conf.low < c(4, 6) & c(4, 6) < ci$conf.high))
  expect_identical(tidy(fit1, what = "knots", conf.level = 0.9, method = "delta"), {
    attributes(ci) <- attributes(ci)[c("names", "row.names", "class")]; ci
  })

  # delta-method slopes: linear combinations of nls' covariance
  sl <- slopes(fit1)
  V <- vcov(ref)
  L <- rbind(c(0, 1, 0, 0, 0, 0, 0, 0), c(0, 1, 1, 0, 0, 0, 0, 0), c(0, 0, 0, 0, 0, 1, 0, 0),
             c(0, 0, 0, 0, 0, 1, 1, 0))
  expect_equal(sl$estimate, drop(L %*% coef(ref)), tolerance = 1e-4)
  expect_equal(sl$std.error, sqrt(diag(L %*% V %*% t(L))), tolerance = 1e-3)
})

test_that("likelihood-ratio knot intervals end where lm()'s profile RSS rises by sigma^2 F", {
  # knotdemo: group 0 has two knots in z1 and one in z2, group 1 one in z1.
  # At each end of a knot's interval, the smallest residual sum of squares
  # over the group's other knots (optim() on lm() fits of the hand-built
  # joint design) exceeds the fit's by sigma^2 F(1, N - p - K; level), the
  # variance shared by both groups with the K knots counted.
  d <- knotdemo
  fit <- select_knots(y ~ z1 + z2, data = d, group = group)
  k <- knots(fit)
  expect_identical(unname(lengths(c(k[[1]], k[[2]]))), c(2L, 1L, 1L, 0L))
  w <- as.numeric(d$group == 0)
  design <- function(t) cbind(w, w * d$z1, w * pmax(d$z1 - t[1], 0), w * pmax(d$z1 - t[2], 0), w * d$z2,
                              w * pmax(d$z2 - t[3], 0), 1 - w, (1 - w) * d$z1,
                              (1 - w) * pmax(d$z1 - t[4], 0), (1 - w) * d$z2)
  rss <- function(t) deviance(lm(d$y ~ 0 + design(t)))
  t_hat <- c(k[[1]]$z1, k[[1]]$z2, k[[2]]$z1)
  df <- nrow(d) - 10 - 4
  rise <- rss(t_hat) / df * qf(0.9, 1, df)
  ci <- confint(fit, parm = "knots", level = 0.9)
  expect_identical(attr(ci, "method"), "profile")
  expect_equal(ci$estimate, t_hat)
  for (i in 1:4) for (b in c(ci$conf.low[i], ci$conf.high[i])) {
    others <- setdiff(if (i < 4) 1:3 else 4, i)
    prof <- function(u) { t <- t_hat; t[i] <- b; t[others] <- u; rss(t) }
    m <- if (length(others)) optim(t_hat[others], prof)$value else prof(numeric(0))
    expect_equal(m - rss(t_hat), rise, tolerance = 1e-3)
  }
  # a weak bend's profile is skewed: the interval is not symmetric, unlike
  # the delta method's, which it contains here
  dl <- confint(fit, parm = "knots", level = 0.9, method = "delta")
  expect_identical(ci$std.error, dl$std.error)
  expect_true(all(ci$conf.low < t_hat & t_hat < ci$conf.high))
  expect_gt(max(abs((ci$conf.high - t_hat) - (t_hat - ci$conf.low)) / ci$std.error), 0.2)

  # a knot whose profile stays low down to the start of the data: the data
  # do not bound it there, so its lower end is -Inf and the row says why
  # the profile is under the bound at the knot's admissible limit (3
  # observations from the end), and the other ends are where it crosses
  flat <- withr::with_seed(5, {
    x <- runif(60, 0, 10)
    data.frame(y = x + pmax(x - 8, 0) + rnorm(60, sd = 0.3), x = x, g = rep(0:1, 30))
  })
  ff <- select_knots(y ~ x, data = flat, group = g)
  kf <- knots(ff)[[1]]$x
  expect_length(kf, 2L)  # BIC takes a second, spurious knot
  cf <- confint(ff, parm = "knots", level = 0.99)
  # (and the spurious knot's profile stays low up to the end of the data)
  expect_identical(c(cf$conf.low[1], cf$conf.high[2]), c(-Inf, Inf))
  expect_match(cf$note[1], "not bounded below")
  expect_match(cf$note[2], "not bounded above")
  expect_true(all(is.finite(c(cf$conf.high[-2], cf$conf.low[-1]))))
  expect_identical(cf$note[3], "")
  f0 <- flat[flat$g == 0, ]
  r0 <- deviance(as_lm(ff)) - deviance(lm(y ~ x + pmax(x - kf[1], 0) + pmax(x - kf[2], 0), data = f0))
  lim <- sort(f0$x)[3]
  rss_lim <- optimize(function(u) deviance(lm(y ~ x + pmax(x - lim, 0) + pmax(x - u, 0), data = f0)),
                      c(sort(f0$x)[6], max(f0$x) - 0.1))$objective
  dff <- attr(cf, "df")
  expect_lt(rss_lim + r0 - deviance(as_lm(ff)), deviance(as_lm(ff)) / dff * qf(0.99, 1, dff))
})

test_that("ends the data do not determine are infinite, and the rows say why", {
  # CO2: conc takes 7 values (6 rows each per group). Every knot between the
  # two lowest, 95 and 175, gives the same fitted values at the data (a
  # point at 95 and a line through the rest), so Mississippi's weak bend
  # cannot be placed below 175, where segment 1 would rest on one value and
  # its slope grow without bound. The knot's lower end and the slope's upper
  # end are infinite; Quebec's clear bend keeps finite ends and empty notes.
  fit <- select_knots(uptake ~ conc, data = CO2, group = Type)
  kc <- confint(fit, "knots")
  sl <- slopes(fit)
  ms <- CO2[CO2$Type == "Mississippi", ]
  dev <- function(t) deviance(lm(uptake ~ conc + pmax(conc - t, 0), data = ms))
  expect_equal(dev(100), dev(170), tolerance = 1e-10)
  other <- deviance(as_lm(fit)) - dev(kc$estimate[2])
  dfr <- attr(kc, "df")
  expect_lt(dev(130) + other - deviance(as_lm(fit)), deviance(as_lm(fit)) / dfr * qf(0.95, 1, dfr))
  expect_identical(c(kc$conf.low[2], sl$conf.high[3]), c(-Inf, Inf))
  expect_match(kc$note[2], "not bounded below")
  expect_match(sl$note[3], "not bounded above")
  expect_true(sl$conf.low[3] > 0 && sl$conf.low[3] < sl$estimate[3])
  expect_true(all(is.finite(c(kc$conf.low[1], kc$conf.high, sl$conf.low, sl$conf.high[-3]))))
  expect_identical(nzchar(c(kc$note[1], sl$note[-3])), rep(FALSE, 4))
  # the symmetric delta interval keeps its ends, and says that its lower one
  # lies where no knot can be
  kd <- confint(fit, "knots", method = "delta")
  expect_lt(kd$conf.low[2], 175)
  expect_identical(nzchar(kd$note), c(FALSE, TRUE))
  # the knot's profile walks only where the fit's support rule lets a knot be
  # (two distinct values on each closed piece): from 175 on, not from 95
  d <- quelmo:::fit_group_data(fit, 2L)
  fx <- quelmo:::search_frame(d$x)
  xf <- quelmo:::to_frame(d$x, fx)
  kf <- quelmo:::knot_list_frame(list(kc$estimate[2]), fx, 1L)
  path <- quelmo:::profile_path(quelmo:::to_frame(d$y, quelmo:::search_frame(d$y)), cbind(1, xf), xf, kf, 1L, 1L,
                                1e-7, 3L)
  expect_equal(quelmo:::knots_from_frame(c(path$lo, path$hi), fx, 1L), c(175, 675))
})

test_that("profile slope intervals are read off lm()'s profile over a grid of knots", {
  # One knot per group: the slope of a segment, held at s0 by an offset
  # (segment 1: y - s0 x on 1 and the hinge h; segment 2, b + c = s0: y - s0 x
  # on 1 and h - x), on every knot of a fine grid; the profile RSS is the
  # smallest such RSS plus the other group's, and the interval is where it
  # exceeds the fit's RSS by at most sigma^2 F(1, N - p - K; level).
  sl <- slopes(fit1, level = 0.9)
  expect_identical(attr(sl, "method"), "profile")
  dl <- slopes(fit1, level = 0.9, method = "delta")
  expect_identical(sl[c("estimate", "std.error")], dl[c("estimate", "std.error")])
  k <- knots(fit1)
  rss_fit <- deviance(as_lm(fit1))
  df <- nrow(d1) - 6 - 2
  rise <- rss_fit / df * qf(0.9, 1, df)
  for (g in c("a", "b")) {
    dg <- d1[d1$g == g, ]
    tg <- k[[g]]$x
    other <- rss_fit - deviance(lm(y ~ x + pmax(x - tg, 0), data = dg))
    xs <- sort(dg$x)
    grid <- seq(xs[3], xs[length(xs) - 2], length.out = 400)
    hs <- lapply(grid, function(t) pmax(dg$x - t, 0))
    for (seg in 1:2) {
      prof <- function(s0) {
        z <- dg$y - s0 * dg$x
        m <- min(vapply(hs, function(h) sum(lm.fit(cbind(1, if (seg == 1) h else h - dg$x), z)$residuals^2), 0))
        m + other - rss_fit - rise
      }
      r <- sl[sl$group == g & sl$segment == seg, ]
      w <- r$conf.high - r$conf.low
      lo <- uniroot(prof, c(r$conf.low - w, r$estimate), tol = 1e-6)$root
      hi <- uniroot(prof, c(r$estimate, r$conf.high + w), tol = 1e-6)$root
      expect_equal(c(r$conf.low, r$conf.high), c(lo, hi), tolerance = 1e-3 * w / abs(r$estimate))
    }
  }
  # not the delta interval: the profile follows the knot's skewed uncertainty
  expect_gt(max(abs(sl$conf.low - dl$conf.low) / sl$std.error), 0.1)

  # two knots: the slopes move with both knots at once, so the profile RSS
  # at each end is the smallest over both (optim() from a few starts), each
  # segment's slope held by an offset (y - s0 x on 1 and the hinges, minus x
  # for the hinges left of the segment)
  d2 <- withr::with_seed(11, {
    x <- runif(200, 0, 10)
    data.frame(y = x - 2 * pmax(x - 3.5, 0) + 2 * pmax(x - 6.5, 0) + rnorm(200, sd = 0.6), x = x,
               g = rep(c("a", "b"), each = 100))
  })
  fit2 <- select_knots(y ~ x, data = d2, group = g)
  ta <- knots(fit2)$a$x
  expect_length(ta, 2L)
  s2 <- slopes(fit2, level = 0.9)
  rss_fit <- deviance(as_lm(fit2))
  rise <- rss_fit / attr(s2, "df") * qf(0.9, 1, attr(s2, "df"))
  da <- d2[d2$g == "a", ]
  other <- rss_fit - sum(lm.fit(cbind(1, da$x, pmax(outer(da$x, ta, "-"), 0)), da$y)$residuals^2)
  starts <- list(ta, ta + c(-0.3, 0.3), ta + c(0.3, -0.3), ta - 0.3, ta + 0.3)
  for (seg in 1:3) {
    prof <- function(s0) {
      z <- da$y - s0 * da$x
      f <- function(u) {
        if (u[2] <= u[1]) return(1e10)
        h <- pmax(outer(da$x, u, "-"), 0)
        h[, seq_len(seg - 1)] <- h[, seq_len(seg - 1)] - da$x
        sum(lm.fit(cbind(1, h), z)$residuals^2)
      }
      min(vapply(starts, function(st) optim(st, f)$value, 0)) + other - rss_fit
    }
    r <- s2[s2$group == "a" & s2$segment == seg, ]
    expect_equal(c(prof(r$conf.low), prof(r$conf.high)), c(rise, rise), tolerance = 1e-3)
  }

  # two knots in a group and a covariate without knots (knotdemo): each
  # interval holds the one with the knots fixed at the fit (the union
  # includes the fit's own knots), and the slopes in any units scale with
  # them
  fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
  sp <- slopes(fit)
  fixed <- slopes(fit, method = "lm")
  q <- qt(0.975, attr(sp, "df")) / qt(0.975, attr(fixed, "df")) *
    sqrt(deviance(as_lm(fit)) / attr(sp, "df") / (deviance(as_lm(fit)) / attr(fixed, "df")))
  half <- q * (fixed$conf.high - fixed$estimate)
  expect_true(all(sp$conf.low <= sp$estimate - half * (1 - 1e-9) & sp$conf.high >= sp$estimate + half * (1 - 1e-9)))
  # covariate z2 of group 1 has no knots, and group 1's only knot is in z1:
  # z2's slope is the fixed-knot interval
  z2 <- sp$group == 1 & sp$covariate == "z2"
  expect_equal(sp$conf.high[z2] - sp$estimate[z2], half[z2], tolerance = 1e-10)
  du <- transform(knotdemo, y = 1000 * y, z1 = z1 / 10)
  su <- slopes(select_knots(y ~ z1 + z2, data = du, group = group))
  m <- ifelse(sp$covariate == "z1", 10000, 1000)
  expect_equal(su$conf.low, sp$conf.low * m, tolerance = 1e-6)
  expect_equal(su$conf.high, sp$conf.high * m, tolerance = 1e-6)
})

test_that("the profile of a functional whose vector moves with the knots is lm()'s profile over a grid of knots", {
  # The mean of group a at x0 = 5 (the design row there, which moves with
  # the knot) and group b's slope change (a unit vector). Each held at s0 by
  # writing the model around it (y - s0 on x - 5 and h - (5 - t)+ without an
  # intercept; y - s0 h on 1 and x), on every knot of a fine grid: the
  # profile RSS is the smallest such RSS plus the other group's, and the
  # interval is where it exceeds the fit's by sigma^2 F(1, N - p - K; level).
  cfun <- function(k) {
    one <- matrix(5, 1L, 1L, dimnames = list(NULL, "x"))
    dj <- quelmo:::joint_design(one, one, k)
    cbind(mean_a = dj$x[1L, ], change_b = as.numeric(dj$info$group == 2L & !is.na(dj$info$knot)))
  }
  pb <- quelmo:::profile_contrast_bounds(fit1, cfun, level = 0.9)
  k <- knots(fit1)
  b <- coef(fit1)
  expect_equal(attr(pb, "estimate"), c(predict(fit1, data.frame(x = 5, g = "a")), b[["gb:(x-5.755)+"]]),
               tolerance = 1e-8, ignore_attr = TRUE)
  expect_identical(attr(pb, "note"), c("", ""))
  # the delta standard errors: the gradients of nls()'s parameters (the
  # mean's in the knot is -c 1(5 > t))
  ga <- as.numeric(d1$g == "a")
  ref <- nls(y ~ ga * (a0 + b0 * x + c0 * pmax(x - t0, 0)) + (1 - ga) * (a1 + b1 * x + c1 * pmax(x - t1, 0)),
             data = cbind(d1, ga = ga),
             start = list(a0 = b[[1]], b0 = b[[2]], c0 = b[[3]], t0 = k$a$x, a1 = b[[4]], b1 = b[[5]],
                          c1 = b[[6]], t1 = k$b$x))
  cr <- coef(ref)
  G <- rbind(c(1, 5, max(5 - cr[["t0"]], 0), -cr[["c0"]] * (5 > cr[["t0"]]), 0, 0, 0, 0), c(0, 0, 0, 0, 0, 0, 1, 0))
  expect_equal(attr(pb, "std.error"), sqrt(diag(G %*% vcov(ref) %*% t(G))), tolerance = 1e-3, ignore_attr = TRUE)

  rss_fit <- deviance(as_lm(fit1))
  df <- nrow(d1) - 6 - 2
  expect_equal(attr(pb, "df"), df)
  rise <- rss_fit / df * qf(0.9, 1, df)
  held <- list(
    mean_a = list(g = "a", rss = function(dg, t, s0) {
      h <- pmax(dg$x - t, 0) - max(5 - t, 0)
      sum(lm.fit(cbind(dg$x - 5, h), dg$y - s0)$residuals^2)
    }),
    change_b = list(g = "b", rss = function(dg, t, s0) {
      sum(lm.fit(cbind(1, dg$x), dg$y - s0 * pmax(dg$x - t, 0))$residuals^2)
    })
  )
  for (i in 1:2) {
    h <- held[[i]]
    dg <- d1[d1$g == h$g, ]
    other <- rss_fit - deviance(lm(y ~ x + pmax(x - k[[h$g]]$x, 0), data = dg))
    xs <- sort(dg$x)
    grid <- seq(xs[3], xs[length(xs) - 2], length.out = 400)
    prof <- function(s0) min(vapply(grid, function(t) h$rss(dg, t, s0), 0)) + other - rss_fit - rise
    est <- attr(pb, "estimate")[i]
    w <- pb[i, 2] - pb[i, 1]
    lo <- uniroot(prof, c(pb[i, 1] - w, est), tol = 1e-7)$root
    hi <- uniroot(prof, c(est, pb[i, 2] + w), tol = 1e-7)$root
    expect_equal(unname(pb[i, ]), c(lo, hi), tolerance = 1e-3 * w / abs(est))
  }
})

test_that("slopes with method = \"lm\" are lm() coefficients of a segment coding", {
  d <- knotdemo
  fit <- select_knots(y ~ z1 + z2, data = d, group = group)
  k <- knots(fit)
  # per group and covariate: pmin(z, t1), then pmin(pmax(z - t_s, 0), t_(s+1) - t_s)
  # and pmax(z - t_K, 0); each column's coefficient is one segment's slope
  coding <- function(v, t) {
    if (!length(t)) return(cbind(v))
    cols <- list(pmin(v, t[1]))
    for (s in seq_along(t)) {
      hi <- if (s < length(t)) t[s + 1] - t[s] else Inf
      cols[[s + 1]] <- pmin(pmax(v - t[s], 0), hi)
    }
    do.call(cbind, cols)
  }
  X <- NULL
  for (g in 0:1) {
    w <- as.numeric(d$group == g)
    X <- cbind(X, w, coding(d$z1, k[[g + 1]]$z1) * w, coding(d$z2, k[[g + 1]]$z2) * w)
  }
  colnames(X) <- paste0("c", seq_len(ncol(X)))
  ref <- lm(d$y ~ 0 + X)
  keep <- -c(1, 1 + length(k[[1]]$z1) + length(k[[1]]$z2) + 3)  # drop the two intercepts
  sl <- slopes(fit, method = "lm", level = 0.9)
  expect_equal(sl$estimate, unname(coef(ref)[keep]), tolerance = 1e-8)
  expect_equal(sl$std.error, unname(sqrt(diag(vcov(ref)))[keep]), tolerance = 1e-8)
  expect_equal(cbind(sl$conf.low, sl$conf.high), unname(confint(ref, level = 0.9)[keep, ]), tolerance = 1e-8)
  # the segments' ends: each group's range and its knots
  z1 <- sl[sl$group == 0 & sl$covariate == "z1", ]
  expect_identical(z1$from, c(min(d$z1[d$group == 0]), k[[1]]$z1))
  expect_identical(z1$to, c(k[[1]]$z1, max(d$z1[d$group == 0])))
  expect_identical(sl$group, rep(0:1, c(5, 3)))
  # the delta method widens every standard error
  expect_true(all(slopes(fit)$std.error > sl$std.error))
  expect_identical(names(tidy(fit, what = "slopes")), names(sl))
  expect_identical(tidy(fit, "slopes"), tidy(fit, what = "slopes"))
})

test_that("the bend test's t process is lm()'s hinge t value, bounded as Davies gives it", {
  bt <- bend_test(fit1, method = "davies", k = 6)
  expect_s3_class(bt, c("quelmo_test", "data.frame"))
  expect_identical(bt$group, c("a", "b"))
  # group "a": the null model drops its knot; one hinge at each grid point
  ga <- as.numeric(d1$g == "a")
  xa <- sort(d1$x[ga == 1])
  grid <- seq(xa[3], xa[length(xa) - 2], length.out = 6)
  kb <- knots(fit1)$b$x
  tv <- vapply(grid, function(t) {
    m <- lm(y ~ 0 + ga + I(ga * x) + I(ga * pmax(x - t, 0)) + I(1 - ga) + I((1 - ga) * x) +
              I((1 - ga) * pmax(x - kb, 0)), data = d1)
    summary(m)$coefficients[3, 3]
  }, 0)
  nu <- nrow(d1) - 6
  M <- max(abs(tv))
  V <- sum(abs(diff(abs(tv))))
  expect_equal(bt$statistic[1], M, tolerance = 1e-8)
  # one covariate: with the group's knot dropped, one added knot goes back to it
  expect_equal(bt$at, c(knots(fit1)$a$x, knots(fit1)$b$x))
  expect_equal(bt$variation[1], V, tolerance = 1e-8)
  expect_equal(bt$p.value[1], min(1, 2 * pt(-M, nu) + V / sqrt(2 * pi) * (1 + M^2 / nu)^(-(nu - 1) / 2)),
               tolerance = 1e-8)
  expect_true(all(bt$p.value < 1e-6))

  # a linear truth: no evidence of a bend, by either calibration
  lin <- withr::with_seed(5, {
    x <- runif(120, 0, 10)
    data.frame(y = 1 + 0.3 * x + rnorm(120), x = x, g = rep(0:1, 60))
  })
  fl <- select_knots(y ~ x, data = lin, group = g)
  expect_true(all(bend_test(fl, method = "davies")$p.value > 0.05))
  s1 <- bend_test(fl, B = 99, seed = 7)
  expect_identical(s1, bend_test(fl, B = 99, seed = 7))
  expect_true(all(s1$p.value > 0.05 & s1$p.value <= 1))
  expect_true(all(bend_test(fit1, B = 49, seed = 1)$p.value == 1 / 50))
  expect_output(print(bt), "Davies")
})

test_that("the group test finds a shifted knot and keeps a permutation's p-values", {
  # group "b" has group "a"'s slopes, its knot moved from 4 to 6.5
  fd <- select_knots(y ~ x, data = one_knot_data(n = 50, b = c(1, 0.5, 1.5, 6.5)), group = g)
  gd <- group_test(fd, B = 19, seed = 2)
  expect_s3_class(gd, "quelmo_test")
  expect_identical(gd$hypothesis, c("curves", "curves", "knots", "knots"))
  expect_identical(gd$covariate, c(NA, "x", NA, "x"))
  expect_true(all(c("statistic", "p.value", "replicates") %in% names(gd)))
  # the permuted and simulated statistics never reach the observed ones
  expect_equal(gd$p.value[gd$replicates > 0], 1 / (1 + gd$replicates[gd$replicates > 0]))
  expect_gt(min(gd$replicates[1:2]), 15)
  expect_identical(gd, group_test(fd, B = 19, seed = 2))
  # the caller's generator is left as it was
  withr::local_seed(8)
  u <- runif(1)
  set.seed(8)
  group_test(fd, B = 2, seed = 1)
  expect_identical(RNGkind()[1], "Mersenne-Twister")
  expect_identical(runif(1), u)

  # with one covariate, its row is the overall test: group "a"'s curve
  # shifted by 1 is a difference of the curves, found by both rows alike
  fs <- select_knots(y ~ x, data = one_knot_data(n = 50, b = c(2, 0.5, 1.5, 4)), group = g)
  gs <- group_test(fs, B = 19, seed = 2, hypothesis = "curves")
  expect_identical(gs$p.value, c(1, 1) / 20)
  expect_identical(gd[2, c("statistic", "replicates", "p.value")], gd[1, c("statistic", "replicates", "p.value")],
                   ignore_attr = TRUE)
  expect_identical(gd[4, c("statistic", "replicates", "p.value")], gd[3, c("statistic", "replicates", "p.value")],
                   ignore_attr = TRUE)
})

# Two covariates: x1 bends at 5 in both groups; in x2 group "b" bends at 3
# with a slope change of 2 while group "a" is straight.
two_cov <- withr::with_seed(11, {
  n <- 50
  x1 <- runif(2 * n, 0, 10)
  x2 <- runif(2 * n, 0, 10)
  g <- rep(c("a", "b"), each = n)
  mu <- 0.5 * x1 + pmax(x1 - 5, 0) + ifelse(g == "a", 0.3 * x2, 1 + 0.3 * x2 + 2 * pmax(x2 - 3, 0))
  data.frame(y = mu + rnorm(2 * n, sd = 0.5), x1 = x1, x2 = x2, g = g)
})
f2 <- select_knots(y ~ x1 + x2, data = two_cov, group = g)

test_that("with several covariates each curve is tested on its null fit's partial residuals", {
  k <- knots(f2)

  # the null fit of x1: one curve in x1 (common knots and slopes), each group
  # its own intercept and its own curve in x2 at the fit's knots; it is lm()
  # on that design built by hand
  ns <- asNamespace("quelmo")
  nf <- ns$curve_null_fit(ns$fit_group_data(f2, 1L), ns$fit_group_data(f2, 2L), ns$fit_knot_list(f2),
                          "x1", "bic", 1e-7)
  t1 <- nf$knots[[1]]$x1
  expect_identical(t1, nf$knots[[2]]$x1)
  expect_identical(nf$knots[[1]]$x2, k$a$x2)
  expect_identical(nf$knots[[2]]$x2, k$b$x2)
  expect_true(length(t1) >= 1L && all(abs(t1 - 5) < 1))
  d <- two_cov[order(two_cov$g), ]
  ga <- as.numeric(d$g == "a")
  hinge <- function(v, t) vapply(t, function(u) pmax(v - u, 0), numeric(length(v)))
  X <- cbind(ga, ga * d$x2, ga * hinge(d$x2, k$a$x2), 1 - ga, (1 - ga) * d$x2, (1 - ga) * hinge(d$x2, k$b$x2),
             d$x1, hinge(d$x1, t1))
  ref <- lm(d$y ~ 0 + X)
  expect_equal(nf$fitted, unname(fitted(ref)))
  expect_equal(nf$sigma, sigma(ref))
  zc <- tail(seq_len(ncol(X)), 1 + length(t1))
  expect_equal(nf$curve, unname(drop(X[, zc] %*% coef(ref)[zc])))
  # the common knots are a least-squares optimum: moving one raises the RSS
  rss <- function(t) sum(lm.fit(cbind(X[, seq_len(ncol(X) - length(t1))], hinge(d$x1, t)), d$y)$residuals^2)
  expect_true(all(vapply(seq_along(t1), function(l) {
    up <- t1; up[l] <- up[l] + 0.05; dn <- t1; dn[l] <- dn[l] - 0.05
    rss(t1) <= min(rss(up), rss(dn))
  }, TRUE)))

  # x1's statistic: the partial residuals of that null fit (y less each
  # group's intercept and curve in x2, lm()'s coefficients on the design
  # above), the one-covariate selection rerun on them, and the mean squared
  # difference of the two groups' curves from lm(), less its mean (the null
  # fit gives each group its own intercept), over lm()'s residual variance
  partial_stat <- function(null, z, nz) {
    zc <- tail(seq_along(coef(null)), nz)
    r <- residuals(null) + drop(model.matrix(null)[, zc, drop = FALSE] %*% coef(null)[zc])
    kr <- knots(select_knots(r ~ z, data = data.frame(r = r, z = z, g = d$g), group = g))
    own <- function(t) cbind(1, z, hinge(z, t))
    alt <- lm(r ~ 0 + cbind(ga * own(kr$a$z), (1 - ga) * own(kr$b$z)))
    b <- coef(alt)
    pa <- ncol(own(kr$a$z))
    dd <- own(kr$a$z) %*% b[seq_len(pa)] - own(kr$b$z) %*% b[-seq_len(pa)]
    mean((dd - mean(dd))^2) / (deviance(alt) / (nrow(d) - alt$rank))
  }
  S1 <- partial_stat(ref, d$x1, 1 + length(t1))
  # x2, where group "a" has no knot and "b" one
  t2 <- ns$curve_null_fit(ns$fit_group_data(f2, 1L), ns$fit_group_data(f2, 2L), ns$fit_knot_list(f2),
                          "x2", "bic", 1e-7)$knots[[1]]$x2
  expect_identical(lengths(list(k$a$x2, k$b$x2)), c(0L, 1L))
  ref2 <- lm(d$y ~ 0 + cbind(ga, ga * d$x1, ga * hinge(d$x1, k$a$x1), 1 - ga, (1 - ga) * d$x1,
                             (1 - ga) * hinge(d$x1, k$b$x1), d$x2, hinge(d$x2, t2)))
  S2 <- partial_stat(ref2, d$x2, 1 + length(t2))

  # the difference in x2 is found in x2's row and overall, not in x1's
  gt <- group_test(f2, B = 19, hypothesis = "curves", seed = 3)
  expect_equal(gt$statistic[2:3], c(S1, S2))
  expect_identical(gt$covariate, c(NA, "x1", "x2"))
  expect_true(all(gt$p.value > 0 & gt$p.value <= 1))
  expect_identical(gt$p.value[1], 1 / 20)
  # x2's row conditions on the groups' disagreement in x2's count (none and
  # one knot): its reference set is the permutations whose groups disagree
  # too, and the data's statistic exceeds every one of them
  expect_lt(gt$replicates[3], 19L)
  expect_identical(gt$p.value[3], 1 / (1 + gt$replicates[3]))
  expect_gt(gt$p.value[2], 0.2)
  expect_identical(gt, group_test(f2, B = 19, hypothesis = "curves", seed = 3))
})

# ---------------------------------------------------------------------------
# Prior weights and a variance per group

# Group a bends at 3 and 7 with little noise, group b at 5 with more; the
# rows' weights vary along x, and each row's noise with them (sd / sqrt(w)).
wfix <- withr::with_seed(21, {
  n <- 100
  x <- runif(2 * n, 0, 10)
  g <- rep(c("a", "b"), each = n)
  w <- exp(sin(x))
  mu <- ifelse(g == "a", x - 2.5 * pmax(x - 3, 0) + 2.5 * pmax(x - 7, 0), 2 + 0.5 * x + 1.5 * pmax(x - 5, 0))
  data.frame(y = mu + rnorm(2 * n, sd = ifelse(g == "a", 0.4, 1.2) / sqrt(w)), x = x, g = g, w = w)
})
fw <- select_knots(y ~ x, data = wfix, group = g, weights = w)
fg <- select_knots(y ~ x, data = wfix, group = g, weights = w, variance = "group")

# the weighted RSS of one group's rows of wfix with knots t (lm.wfit() on the
# hand-built hinge design); `offset` and `minus` hold a slope at s0: y - s0 x
# on the design whose hinges left of the segment are less x
wrss <- function(g, t, s0 = 0, seg = 0) {
  dd <- wfix[wfix$g == g, ]
  h <- pmax(outer(dd$x, t, "-"), 0)
  h[, seq_len(max(0, seg - 1))] <- h[, seq_len(max(0, seg - 1))] - dd$x
  X <- if (seg) cbind(1, h) else cbind(1, dd$x, h)
  sum(dd$w * lm.wfit(X, dd$y - s0 * dd$x, dd$w)$residuals^2)
}

test_that("the readers' joint covariance is vcov(fit), weighted, with a variance per group, and with knots held", {
  fx <- select_knots(y ~ x, data = wfix, group = g, weights = w, variance = "group", refine = FALSE)
  for (f in list(fit1, fw, fg, fx)) {
    jd <- quelmo:::fit_joint_delta(f)
    # joint_delta() has an intercept per group; the fit a common one and the
    # second group's difference from it
    i2 <- which(jd$info$group == 2L & is.na(jd$info$covariate))
    m <- nrow(jd$vcov)
    tr <- diag(m)[c(1L, i2, setdiff(seq_len(m), c(1L, i2))), ]
    tr[2L, 1L] <- -1
    expect_equal(unname(tr %*% jd$vcov %*% t(tr)), unname(vcov(f)), tolerance = 1e-10)
    expect_identical(jd$df, f$joint$df)
  }
  expect_identical(nrow(quelmo:::fit_joint_delta(fx)$vcov), 7L)
  # knots held where the scan put them have no interval, and each group's
  # slopes are then those of its own lm(weights = ) on a segment coding,
  # with its own variance and residual degrees of freedom
  ci <- confint(fx, "knots")
  expect_true(all(is.na(c(ci$std.error, ci$conf.low, ci$conf.high))))
  expect_match(ci$note, "(refine = FALSE)", fixed = TRUE)
  sl <- slopes(fx, level = 0.9)
  for (g in c("a", "b")) {
    dd <- wfix[wfix$g == g, ]
    t <- fx$knots[[match(g, c("a", "b"))]]$x
    coding <- cbind(pmin(dd$x, t[1]), vapply(seq_along(t), function(s)
      pmin(pmax(dd$x - t[s], 0), if (s < length(t)) t[s + 1] - t[s] else Inf), numeric(nrow(dd))))
    ref <- lm(dd$y ~ coding, weights = dd$w)
    r <- sl[sl$group == g, ]
    expect_equal(r$std.error, unname(sqrt(diag(vcov(ref)))[-1]), tolerance = 1e-8)
    expect_equal(cbind(r$conf.low, r$conf.high), unname(confint(ref, level = 0.9)[-1, ]), tolerance = 1e-8)
    expect_identical(attr(sl, "df")[[g]], df.residual(ref))
  }
})

test_that("confint() and predict() profile weighted fits and fits with a variance per group, not shared knots", {
  sh <- select_knots(uptake ~ conc, data = CO2, group = Type, share = "all")
  for (f in list(fw, fg, sh)) {
    lin <- grep(":x$|:conc$", names(coef(f)), value = TRUE)
    td <- tidy(f, conf.int = TRUE)
    sl <- slopes(f)
    first <- sl[sl$segment == 1L, ]
    # the first slope's interval: by the profile of its functional, the
    # same as slopes()' (which walks the knots by another route); with
    # shared knots slopes()' own
    expect_identical(unique(td$conf.method[td$term %in% lin]), "likelihood ratio")
    expect_equal(unname(confint(f)[lin, ]), unname(cbind(first$conf.low, first$conf.high)), tolerance = 1e-3)
    if (identical(f, sh)) {
      # the mean at conc = 250 by the profile over the shared knot: the union
      # over t of m(t) +/- sqrt(s2 v(t) (F - dD(t))), lm() on a grid of t
      nd <- data.frame(conc = 250, Type = levels(CO2$Type))
      pr <- predict(f, nd, interval = "confidence")
      kc <- confint(f, "knots")
      t0 <- kc$estimate
      rss_t <- function(t) deviance(lm(uptake ~ Type / (conc + pmax(conc - t, 0)), data = CO2))
      s2 <- rss_t(t0) / df.residual(f)
      fq <- qf(0.95, 1, df.residual(f))
      ends <- vapply(seq(kc$conf.low, kc$conf.high, length.out = 401), function(t) {
        m <- lm(uptake ~ Type / (conc + pmax(conc - t, 0)), data = CO2)
        p <- predict(m, nd, se.fit = TRUE)
        h <- sqrt(max(fq - (deviance(m) - rss_t(t0)) / s2, 0)) * p$se.fit * sqrt(s2) / p$residual.scale
        c(p$fit - h, p$fit + h)
      }, numeric(4))
      expect_equal(unname(pr[, c("lwr", "upr")]), unname(cbind(apply(ends[1:2, ], 1, min), apply(ends[3:4, ], 1, max))),
                   tolerance = 1e-3)
    } else {
      nd <- data.frame(x = c(4, 6), g = c("a", "b"))
      expect_false(isTRUE(all.equal(predict(f, nd, interval = "confidence"),
                                    predict(f, nd, interval = "confidence", method = "delta"))))
    }
  }
})

test_that("a knot both groups share is one location to every reader, profiled in both groups at once", {
  for (v in c("shared", "group")) {
    sh <- select_knots(uptake ~ conc, data = CO2, group = Type, share = "all", variance = v)
    t0 <- coef(sh)[["shared:knot1(conc)"]]
    ci <- confint(sh, "knots")
    expect_identical(nrow(ci), 1L, label = v)
    expect_identical(ci$group, "both")
    expect_equal(ci$std.error, sqrt(vcov(sh)["shared:knot1(conc)", "shared:knot1(conc)"]), tolerance = 1e-10)
    expect_equal(unname(confint(sh)["shared:knot1(conc)", ]), c(ci$conf.low, ci$conf.high))
    # the profile by hand: the one hinge at t in both groups' lm(), each
    # group's RSS over its variance at the fit, up by F(1, df)
    rss_g <- function(t) {
      r <- residuals(lm(uptake ~ Type / (conc + pmax(conc - t, 0)), data = CO2))
      tapply(r^2, CO2$Type, sum)
    }
    s2 <- if (v == "shared") rep(sum(rss_g(t0)) / df.residual(sh), 2) else sigma(sh)^2
    dev <- function(t) sum(rss_g(t) / s2) - sum(rss_g(t0) / s2) - qf(0.95, 1, df.residual(sh))
    ref <- c(uniroot(dev, c(120, t0), tol = 1e-8)$root, uniroot(dev, c(t0, 600), tol = 1e-8)$root)
    expect_equal(c(ci$conf.low, ci$conf.high), ref, tolerance = 1e-4, label = v)
    dl <- confint(sh, "knots", method = "delta")
    expect_equal(c(dl$conf.low, dl$conf.high), t0 + c(-1, 1) * qt(0.975, df.residual(sh)) * ci$std.error)
    # the slopes' standard errors are vcov()'s (the first slope is its
    # linear coefficient), and their intervals the union over the shared
    # knot's places t of b(t) +/- sqrt(s2_g v(t) (F - dD(t))), by lm() on a
    # fine grid of t across the knot's interval
    sl <- slopes(sh)
    first <- sl[sl$segment == 1L, ]
    expect_equal(first$std.error, unname(sqrt(diag(vcov(sh)))[c("TypeQuebec:conc", "TypeMississippi:conc")]),
                 tolerance = 1e-8)
    fq <- qf(0.95, 1, df.residual(sh))
    L <- rbind(c(0, 1, 0), c(0, 1, 1))
    grid <- vapply(seq(ci$conf.low, ci$conf.high, length.out = 401), function(t) {
      room <- fq - (sum(rss_g(t) / s2) - sum(rss_g(t0) / s2))
      unlist(lapply(1:2, function(k) {
        d <- CO2[CO2$Type == levels(CO2$Type)[k], ]
        X <- cbind(1, d$conc, pmax(d$conc - t, 0))
        est <- drop(L %*% qr.coef(qr(X), d$uptake))
        h <- sqrt(max(room, 0) * s2[k] * diag(L %*% chol2inv(chol(crossprod(X))) %*% t(L)))
        c(est - h, est + h)
      }))
    }, numeric(8))
    ref <- cbind(apply(grid[c(1:2, 5:6), ], 1, min), apply(grid[c(3:4, 7:8), ], 1, max))
    expect_equal(cbind(sl$conf.low, sl$conf.high), ref, tolerance = 1e-3, label = v)
    expect_identical(attr(sl, "method"), "profile")
  }
  expect_match(confint(sh, "knots", method = "bootstrap", B = 5)$note, "use method = \"profile\"", fixed = TRUE)
  # two shared knots and a separate one: at each end of a shared knot's
  # interval the RSS, the other knots placed by optim() on lm()'s hand-built
  # designs (the other shared knot common to both groups), is up by sigma^2 F
  f2 <- select_knots(y ~ z1 + z2, data = knotdemo, group = group, share = "z1")
  k <- knots(f2)
  expect_identical(lengths(list(k$`0`$z1, k$`1`$z1, k$`0`$z2, k$`1`$z2)), c(2L, 2L, 1L, 0L))
  ci2 <- confint(f2, "knots")
  expect_identical(ci2$group, c("both", "both", "0"))
  g1 <- knotdemo$group == 1
  rss2 <- function(t1, t2, u) {
    X0 <- with(knotdemo[!g1, ], cbind(1, z1, pmax(z1 - t1, 0), pmax(z1 - t2, 0), z2, pmax(z2 - u, 0)))
    X1 <- with(knotdemo[g1, ], cbind(1, z1, pmax(z1 - t1, 0), pmax(z1 - t2, 0), z2))
    sum(qr.resid(qr(X0), knotdemo$y[!g1])^2) + sum(qr.resid(qr(X1), knotdemo$y[g1])^2)
  }
  r0 <- rss2(k$`0`$z1[1], k$`0`$z1[2], k$`0`$z2)
  rise <- r0 / df.residual(f2) * qf(0.95, 1, df.residual(f2))
  for (e in c(ci2$conf.low[1], ci2$conf.high[1]))
    expect_equal(optim(c(k$`0`$z1[2], k$`0`$z2), function(p) rss2(e, p[1], p[2]),
                       control = list(reltol = 1e-12))$value - r0, rise, tolerance = 1e-4)
  for (e in c(ci2$conf.low[2], ci2$conf.high[2]))
    expect_equal(optim(c(k$`0`$z1[1], k$`0`$z2), function(p) rss2(p[1], e, p[2]),
                       control = list(reltol = 1e-12))$value - r0, rise, tolerance = 1e-4)
  gt <- group_test(sh, hypothesis = "knots")
  expect_true(all(is.na(gt$p.value)))
  expect_match(gt$note[gt$covariate %in% "conc"], "shares the knots of conc")
})

test_that("weighted knot intervals end where lm(weights = )'s profile rises by the group's sigma^2 F", {
  # group a's other knot re-estimated at each end (optimize() over lm.wfit()
  # fits); with one variance sigma^2 on N - p - K, with one per group the
  # knot's group's own sigma_g^2 on n_g - p_g - K_g
  for (f in list(fw, fg)) {
    ci <- confint(f, "knots", level = 0.9)
    group <- identical(f$variance, "group")
    expect_equal(attr(ci, "df"), if (group) c(a = 100 - 4 - 2, b = 100 - 3 - 1) else 200 - 7 - 3)
    for (i in 1:3) {
      g <- ci$group[i]
      t_hat <- ci$estimate[ci$group == g]
      s2 <- if (group) sigma(f)[[g]]^2 else sigma(f)^2
      rise <- s2 * qf(0.9, 1, if (group) attr(ci, "df")[[g]] else attr(ci, "df"))
      for (b in c(ci$conf.low[i], ci$conf.high[i])) {
        m <- if (g == "b") wrss(g, b) else {
          l <- ci$knot[i]
          o <- t_hat[3 - l]
          optimize(function(u) wrss(g, sort(c(b, u))), c(o - 0.5, o + 0.5), tol = 1e-8)$objective
        }
        expect_equal(m - wrss(g, t_hat), rise, tolerance = 1e-3)
      }
    }
  }
})

test_that("constant weights give the unweighted intervals, integer weights the profile of repeated rows", {
  f3 <- select_knots(y ~ x, data = transform(d1, three = 3), group = g, weights = three)
  cols <- c("estimate", "std.error", "conf.low", "conf.high")
  expect_equal(confint(f3, "knots")[cols], confint(fit1, "knots")[cols], tolerance = 1e-7)
  expect_equal(slopes(f3)[cols], slopes(fit1)[cols], tolerance = 1e-7)
  expect_equal(slopes(f3, method = "lm")[cols], slopes(fit1, method = "lm")[cols], tolerance = 1e-7)
  cfun <- function(k) {
    one <- matrix(5, 1L, 1L, dimnames = list(NULL, "x"))
    cbind(mean_a = quelmo:::joint_design(one, one, k)$x[1L, ])
  }
  expect_equal(quelmo:::profile_contrast_bounds(f3, cfun), quelmo:::profile_contrast_bounds(fit1, cfun),
               tolerance = 1e-7)
  # the bootstrap draws the same rows, each with its weight
  expect_equal(confint(f3, "knots", method = "bootstrap", B = 5, seed = 3)[cols],
               confint(fit1, "knots", method = "bootstrap", B = 5, seed = 3)[cols], tolerance = 1e-7)

  # group a's first knot held at t, its second re-estimated: the weighted
  # path with integer weights is that of each row repeated so many times
  da <- wfix[wfix$g == "a", ]
  m <- withr::with_seed(2, sample(1:3, nrow(da), replace = TRUE))
  at <- function(y, x, w) {
    ns <- asNamespace("quelmo")
    x <- cbind(x = x)
    fx <- ns$search_frame(x)
    fy <- ns$search_frame(y)
    fr <- ns$weight_frame(w)
    xf <- ns$to_frame(x, fx)
    path <- ns$profile_path(ns$to_frame(y, fy), cbind(1, xf), xf, ns$knot_list_frame(list(fw$knots$group0$x), fx, 1L),
                            1L, 1L, 1e-7, 3L, fr$rw)
    function(t) {
      e <- path$eval_at(ns$knots_to_frame(t, fx, 1L), path$ref$knots)
      c(e$rss * ns$ss_scale(fy, fr), ns$knots_from_frame(e$knots[[1]][2], fx, 1L))
    }
  }
  rep_rows <- rep(seq_len(nrow(da)), m)
  a <- at(da$y, da$x, m)
  b <- at(da$y[rep_rows], da$x[rep_rows], NULL)
  for (t in c(2.6, 2.9, 3.3)) expect_equal(a(t), b(t), tolerance = 1e-7)
  # and it is lm(weights = )'s: the knot held, the other at its best place
  expect_equal(a(2.6)[1], sum(m * lm.wfit(cbind(1, da$x, pmax(outer(da$x, c(2.6, a(2.6)[2]), "-"), 0)), da$y,
                                          m)$residuals^2), tolerance = 1e-10)
})

test_that("weighted slope intervals, with one variance or one per group, are lm(weights = )'s profile over the knot", {
  # group b (one knot): each segment's slope held at s0 by an offset, the
  # knot on a grid and then optimize(); the profile rises by sigma^2 F
  # (shared) or by group b's own sigma_b^2 F(1, n_b - p_b - K_b)
  xs <- sort(wfix$x[wfix$g == "b"])
  grid <- seq(xs[3], xs[98], length.out = 200)
  prof <- function(s0, seg) {
    v <- vapply(grid, function(t) wrss("b", t, s0, seg), 0)
    i <- which.min(v)
    optimize(function(t) wrss("b", t, s0, seg), grid[c(max(1, i - 1), min(200, i + 1))], tol = 1e-9)$objective
  }
  for (f in list(fw, fg)) {
    sl <- slopes(f, level = 0.9)
    group <- identical(f$variance, "group")
    df <- if (group) attr(sl, "df")[["b"]] else attr(sl, "df")
    rise <- (if (group) sigma(f)[["b"]]^2 else sigma(f)^2) * qf(0.9, 1, df)
    t_b <- f$knots$group1$x
    for (seg in 1:2) {
      r <- sl[sl$group == "b" & sl$segment == seg, ]
      expect_equal(c(prof(r$conf.low, seg), prof(r$conf.high, seg)) - wrss("b", t_b), c(rise, rise),
                   tolerance = 2e-3)
    }
  }
  expect_identical(attr(slopes(fg), "df"), c(a = 94L, b = 96L))
})

test_that("a functional of both groups under two variances has Welch's degrees of freedom", {
  # group b's mean at x = 5, and the difference of the two groups' means
  # there; each group's share sigma_g^2 x0'(X_g'W X_g)^-1 x0 from its own
  # lm(weights = ) at the fit's knots
  cfun <- function(k) {
    one <- matrix(5, 1L, 1L, dimnames = list(NULL, "x"))
    x0 <- quelmo:::joint_design(one, one, k)$x
    cbind(mean_b = x0[2L, ], diff = x0[1L, ] - x0[2L, ])
  }
  pb <- quelmo:::profile_contrast_bounds(fg, cfun, level = 0.9)
  share <- vapply(1:2, function(k) {
    dd <- wfix[wfix$g == c("a", "b")[k], ]
    m <- lm(y ~ x + pmax(outer(x, fg$knots[[k]]$x, "-"), 0), data = dd, weights = w)
    nd <- data.frame(x = 5)
    v <- predict(m, nd, se.fit = TRUE)$se.fit^2 / sigma(m)^2
    c(sigma(fg)[[k]]^2 * v, predict(m, nd))
  }, c(0, 0))
  dfg <- fg$joint$df_group
  expect_equal(attr(pb, "df"), c(dfg[[2]], sum(share[1, ])^2 / sum(share[1, ]^2 / dfg)), tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_equal(attr(pb, "estimate"), c(share[2, 2], share[2, 1] - share[2, 2]), tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_true(all(pb[, 1] < attr(pb, "estimate") & attr(pb, "estimate") < pb[, 2]))
})

test_that("a bootstrap replicate resamples each group's rows with their weights", {
  ns <- asNamespace("quelmo")
  args <- list(g0 = ns$fit_group_data(fw, 1L), g1 = ns$fit_group_data(fw, 2L), knots = fw$knots, tol = 1e-7)
  set.seed(6)
  r <- ns$knot_bootstrap_replicate(1L, args)
  set.seed(6)
  by_hand <- lapply(list(args$g0, args$g1), function(d) {
    i <- sample.int(length(d$y), length(d$y), replace = TRUE)
    unlist(refine_knots(d$y[i], d$x[i, , drop = FALSE], list(x = fw$knots[[if (identical(d, args$g0)) 1 else 2]]$x),
                        weights = d$w[i]))
  })
  expect_equal(r, unname(unlist(by_hand)), tolerance = 1e-10)
})

test_that("the bootstrap, the bend test's simulation and the group test give the same result under every plan", {
  set.seed(4)
  b1 <- confint(fit1, parm = "knots", method = "bootstrap", B = 12, batch_size = 5)
  expect_identical(attr(b1, "replicates"), 12L)
  expect_true(all(b1$conf.low <= b1$estimate + 0.5 & b1$estimate - 0.5 <= b1$conf.high))
  expect_true(all(b1$std.error > 0))
  b2 <- confint(fit1, parm = "knots", method = "bootstrap", B = 12, batch_size = 5, seed = 9)
  bt <- bend_test(fit1, B = 30, seed = 9, batch_size = 7)
  gt <- group_test(f2, B = 6, hypothesis = "curves", seed = 9, batch_size = 4)
  skip_if(nzchar(Sys.getenv("QUELMO_UNDER_VALGRIND")), "results of other processes differ under valgrind")
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  expect_identical(confint(fit1, parm = "knots", method = "bootstrap", B = 12, batch_size = 5, seed = 9), b2)
  expect_identical(bend_test(fit1, B = 30, seed = 9, batch_size = 7), bt)
  expect_identical(group_test(f2, B = 6, hypothesis = "curves", seed = 9, batch_size = 4), gt)
})

test_that("confint, tidy, summary and plot keep their defaults and take the new arguments", {
  expect_equal(unname(confint(fit1, knots = "fixed")), unname(confint(as_lm(fit1))), tolerance = 1e-14)
  expect_identical(confint(fit1, "ga:x"), confint(fit1)["ga:x", , drop = FALSE])
  expect_identical(tidy(fit1), tidy(fit1, what = "coefficients"))
  expect_null(summary(fit1)$inference)
  s <- summary(fit1, inference = TRUE, level = 0.9)
  expect_identical(s$inference$knots, confint(fit1, "knots", level = 0.9))
  expect_output(print(s), "Segment slopes with 90% intervals")
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_silent(plot(fit1, which = "curves", knot_intervals = TRUE))
  expect_silent(plot(fit1, which = "curves", knot_intervals = confint(fit1, "knots", level = 0.5)))
})

test_that("wrong arguments are named", {
  cases <- list(
    list(quote(confint(fit1, "knots", method = "score")), "`method`"),
    list(quote(confint(fit1, "knots", level = 2)), "`level`"),
    list(quote(confint(fit1, "knots", method = "bootstrap", B = 0)), "`B`"),
    list(quote(slopes(fit1, method = "x")), "`method`"),
    list(quote(bend_test(fit1, k = 1)), "`k`"),
    list(quote(bend_test(fit1, seed = NA)), "`seed`"),
    list(quote(group_test(fit1, hypothesis = "slopes")), "`hypothesis`"),
    list(quote(group_test(fit1, B = 1.5)), "`B`"),
    list(quote(group_test(fit1, B = 3e9)), "`B` is 3000000000; at most"),
    list(quote(tidy(fit1, what = "x")), "`what`"),
    list(quote(plot(fit1, which = "curves", knot_intervals = "yes")), "`knot_intervals`")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
})
