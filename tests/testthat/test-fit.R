# The fitted model of the formula method against R's own lm() on a design
# built here by hand from the reported knots: lm()'s common intercept, and
# in each group each covariate and one hinge pmax(z - t, 0) per knot, zero
# on the other group's rows, with the second group's indicator (the
# difference of its intercept) right after the intercept, as in
# lm(y ~ group / (z1 + z2)).

hand_design <- function(d, knots, covs = c("z1", "z2"), g = d$group, values = c(0, 1)) {
  cols <- list(as.numeric(g == values[2L]))
  for (k in 1:2) {
    w <- as.numeric(g == values[k])
    for (cov in covs) {
      v <- if (is.function(cov)) cov(d) else d[[cov]]
      cols[[length(cols) + 1L]] <- v * w
      for (t in knots[[k]][[cov]]) cols[[length(cols) + 1L]] <- pmax(v - t, 0) * w
    }
  }
  matrix(unlist(cols), nrow(d))
}

fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
X <- hand_design(knotdemo, fit$knots)
ref <- lm(knotdemo$y ~ X)

test_that("the fit is R's lm on the hinge design of its knots", {
  # a fit is not a scan: it holds the scan its knots came from
  expect_s3_class(fit, "quelmo_fit", exact = TRUE)
  expect_s3_class(fit$scan, "quelmo_scan", exact = TRUE)
  expect_s3_class(as_lm(fit), "lm")
  expect_identical(unname(coef(fit, knots = "fixed")), unname(coef(ref)))
  expect_identical(unname(vcov(fit, knots = "fixed")), unname(vcov(ref)))
  expect_equal(unname(confint(fit, level = 0.9, knots = "fixed")), unname(confint(ref, level = 0.9)), tolerance = 1e-14)
  expect_identical(unname(fitted(fit)), unname(fitted(ref)))
  expect_identical(unname(residuals(fit)), unname(residuals(ref)))
  expect_identical(deviance(fit), deviance(ref))
  expect_identical(sigma(as_lm(fit)), sigma(ref))
  expect_identical(nobs(fit), 360L)
  expect_identical(names(fitted(fit)), rownames(knotdemo))
  # inference with the knots held fixed comes from R's methods on the lm
  expect_identical(unname(coef(summary(as_lm(fit)))), unname(coef(summary(ref))))
  expect_equal(unname(coef(summary(fit, knots = "fixed"))), unname(coef(summary(ref))), tolerance = 1e-14)
  # with lm()'s own intercept, summary() of the lm gives the R-squared
  # against the overall mean
  tss <- sum((knotdemo$y - mean(knotdemo$y))^2)
  expect_equal(summary(as_lm(fit))$r.squared, 1 - deviance(ref) / tss, tolerance = 1e-12)
  expect_equal(round(summary(as_lm(fit))$r.squared, 4), 0.9838)
})

test_that("the fit's own inference counts the knot locations: one df convention, the joint covariance", {
  K <- fit$refinement$count
  expect_identical(K, 4L)
  N <- 360L
  p <- ref$rank
  # N - p - K everywhere: df.residual(), sigma(), glance(), summary()
  expect_identical(df.residual(fit), N - p - K)
  expect_equal(sigma(fit), sqrt(deviance(ref) / (N - p - K)), tolerance = 1e-14)
  expect_identical(glance(fit)$df.residual, N - p - K)
  expect_identical(summary(fit)$df, N - p - K)
  # every estimated parameter, as many as logLik() counts less the variance
  expect_equal(length(coef(fit)), attr(logLik(fit), "df") - 1)
  expect_equal(dim(vcov(fit)), rep(attr(logLik(fit), "df") - 1, 2L))
  expect_identical(names(coef(fit))[11:14],
                   c("group0:knot1(z1)", "group0:knot2(z1)", "group0:knot1(z2)", "group1:knot1(z1)"))
  expect_identical(unname(coef(fit)[11:14]), c(fit$knots$group0$z1, fit$knots$group0$z2, fit$knots$group1$z1))
  # the covariance of nonlinear least squares, sigma^2 (J'J)^-1, with J the
  # derivative of the mean in every parameter taken here numerically (a
  # forward step of each knot)
  theta <- coef(fit)
  mean_of <- function(th) {
    kn <- list(group0 = list(z1 = th[11:12], z2 = th[13]), group1 = list(z1 = th[14], z2 = numeric(0)))
    drop(cbind(1, hand_design(knotdemo, kn)) %*% th[1:10])
  }
  h <- 1e-7
  J <- vapply(seq_along(theta), function(i) {
    e <- theta
    e[i] <- e[i] + h
    (mean_of(e) - mean_of(theta)) / h
  }, numeric(N))
  V <- deviance(ref) / (N - p - K) * solve(crossprod(J))
  expect_equal(unname(vcov(fit)), V, tolerance = 1e-5, ignore_attr = TRUE)
  # the coefficients' block is at least the lm's: the knots add uncertainty
  d <- vcov(fit)[1:10, 1:10] - vcov(fit, knots = "fixed") * (N - p) / (N - p - K)
  expect_gt(min(eigen(d, symmetric = TRUE, only.values = TRUE)$values), -1e-10)
  # confint() and tidy(): the joint standard errors on N - p - K df for the
  # intercepts and slope changes; the likelihood-ratio intervals for the
  # first slopes (as slopes() gives the first segments') and for the knots
  ci <- confint(fit, level = 0.9)
  se <- sqrt(diag(vcov(fit)))
  lin <- c(3L, 6L, 8L, 10L)
  tt <- setdiff(1:10, lin)
  expect_equal(unname(ci[tt, 1L]), unname(theta[tt] - qt(0.95, N - p - K) * se[tt]), tolerance = 1e-12)
  sl <- slopes(fit, level = 0.9)
  first <- sl[sl$segment == 1L, ]
  expect_equal(unname(ci[lin, ]), unname(as.matrix(first[c("conf.low", "conf.high")])), tolerance = 1e-5)
  kc <- confint(fit, "knots", level = 0.9)
  expect_equal(unname(ci[11:14, ]), unname(as.matrix(kc[c("conf.low", "conf.high")])), tolerance = 1e-12)
  td <- tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_identical(td$term, names(theta))
  expect_identical(td$type, rep(c("coefficient", "knot location"), c(10L, 4L)))
  expect_equal(td$std.error, unname(se), tolerance = 1e-14)
  expect_equal(td$conf.low, unname(ci[, 1L]), tolerance = 1e-14)
  expect_true(all(is.na(td$p.value[11:14])))
})

test_that("as_lm(fit) is an lm in the user's variables that R's tools work on", {
  m <- as_lm(fit)
  # one term per column of one group, the knots as constants
  expect_identical(attr(terms(m), "term.labels")[1:3],
                   c("factor(group)", "I(in_group(group, 1) * z1)",
                     sprintf("I(in_group(group, 1) * pmax(z1 - %s, 0))", deparse(fit$knots$group0$z1[1]))))
  nd <- data.frame(z1 = c(0.5, 4.2, 9.9, 6), z2 = c(9, 1, 5.5, 6), group = c(1, 0, 0, 1))
  Xn <- hand_design(nd, fit$knots)
  expect_equal(unname(predict(m, nd, interval = "confidence")),
               unname(predict(ref, list(X = Xn), interval = "confidence")), tolerance = 1e-12)
  expect_equal(coef(update(m)), coef(m), tolerance = 1e-14)
  expect_identical(unname(hatvalues(m)), unname(hatvalues(ref)))
  expect_identical(unname(cooks.distance(m)), unname(cooks.distance(ref)))
  expect_identical(c(model.matrix(m)), c(cbind(1, X)))
  # drop1() drops one covariate's slope or one hinge within one group
  dr <- drop1(m, test = "F")
  expect_identical(nrow(dr), length(coef(m)))
  small <- lm(knotdemo$y ~ X[, -2L])
  expect_equal(dr$RSS[3L], deviance(small), tolerance = 1e-10)
  # the fit through a file: its lm still predicts and refits
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path), add = TRUE)
  saveRDS(fit, path)
  back <- readRDS(path)
  expect_equal(predict(as_lm(back), nd), predict(m, nd), tolerance = 0)
  expect_identical(nrow(model.frame(as_lm(back))), 360L)
})

test_that("the packages written for lm objects give what they give on lm() of the same formula", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("sandwich")
  skip_if_not_installed("lmtest")
  skip_if_not_installed("car")
  fc <- select_knots(uptake ~ conc + Treatment, data = CO2, group = Type)
  m <- as_lm(fc)
  hand <- lm(formula(m), data = CO2, contrasts = list(Type = "contr.treatment"))
  expect_equal(coef(m), coef(hand), tolerance = 1e-12)
  # group contrasts at a chosen concentration
  at <- list(conc = 500, Treatment = "nonchilled")
  e <- suppressMessages(summary(emmeans::emmeans(m, pairwise ~ Type, at = at)$contrasts))
  eh <- suppressMessages(summary(emmeans::emmeans(hand, pairwise ~ Type, at = at)$contrasts))
  expect_equal(e$estimate, eh$estimate, tolerance = 1e-10)
  expect_equal(e$SE, eh$SE, tolerance = 1e-10)
  at500 <- predict(m, data.frame(conc = 500, Type = c("Quebec", "Mississippi"), Treatment = "nonchilled"))
  expect_equal(e$estimate, unname(at500[1L] - at500[2L]), tolerance = 1e-8)
  expect_equal(unname(sandwich::vcovHC(m)), unname(sandwich::vcovHC(hand)), tolerance = 1e-10)
  ct <- lmtest::coeftest(m, vcov. = sandwich::vcovHC(m))
  expect_equal(unname(ct[, 2L]), unname(sqrt(diag(sandwich::vcovHC(hand)))), tolerance = 1e-10)
  expect_equal(car::Anova(m)$`F value`, car::Anova(hand)$`F value`, tolerance = 1e-10)
  expect_equal(anova(m)$`Sum Sq`, anova(hand)$`Sum Sq`, tolerance = 1e-10)
})

test_that("coefficients are named by group, covariate and knot", {
  k <- knots(fit)
  expect_named(k, c("0", "1"))
  expect_named(k[["0"]], c("z1", "z2"))
  for (g in k) for (v in g) expect_false(is.unsorted(v, strictly = TRUE))
  hinges <- function(g, cov) sprintf("group%s:(%s-%s)+", g, cov, trimws(formatC(k[[g]][[cov]], digits = 4, format = "g")))
  # a common intercept, the treatment-coded difference "group1", and each
  # group's slopes and hinges, as lm(y ~ group / (z1 + z2)) names them
  expected <- c("(Intercept)", "group1", "group0:z1", hinges("0", "z1"), "group0:z2", hinges("0", "z2"),
                "group1:z1", hinges("1", "z1"), "group1:z2", hinges("1", "z2"))
  expect_identical(names(coef(fit, knots = "fixed")), expected)
  expect_identical(colnames(model.matrix(fit)), expected)
  # knots closer than four digits get the digits that tell them apart
  expect_identical(quelmo:::knot_labels("z", c(1.00001, 1.00002, -2)),
                   c("(z-1.00001)+", "(z-1.00002)+", "(z+2)+"))
})

test_that("logLik, AIC and BIC are R's, and relate to the scan's table by its rounding steps", {
  ll <- logLik(fit)
  expect_identical(c(ll), c(logLik(ref)))
  expect_equal(attr(ll, "df"), ref$rank + 1 + fit$refinement$count)
  expect_identical(attr(ll, "nobs"), 360L)
  expect_identical(AIC(fit), -2 * c(ll) + 2 * attr(ll, "df"))
  expect_identical(BIC(fit), -2 * c(ll) + log(360) * attr(ll, "df"))
  # The table evaluates K = N (1 + ln 2 pi + ln(RSS / N)) with ln N in single
  # precision and P = ln N * M rounded to single precision.
  single <- function(v) readBin(writeBin(v, raw(), size = 4L), "double", size = 4L)
  fit_fixed <- select_knots(y ~ z1 + z2, data = knotdemo, group = group, refine = FALSE)
  row <- fit_fixed$scan$criteria[fit_fixed$scan$bic$row, ]
  rss <- deviance(fit_fixed)
  m <- as_lm(fit_fixed)$rank + 1L
  ls <- single(log(360))
  kk <- ((2.8378770664093453 - ls) + log(rss)) * 360
  expect_equal(row$aic, 2 * m + kk, tolerance = 1e-12)
  expect_equal(row$bic, single(ls * m) + kk, tolerance = 1e-12)
  # in double precision the same quantities are AIC() and BIC() of the fit
  expect_equal(AIC(fit_fixed), row$aic, tolerance = 1e-6)
  expect_equal(BIC(fit_fixed), row$bic, tolerance = 1e-6)
  expect_equal(AIC(fit_fixed) - row$aic, 360 * (log(360) - ls), tolerance = 1e-4)
})

test_that("predict() on new data: the lm's with the knots fixed, else the joint covariance", {
  nd <- data.frame(z1 = c(0.5, 4.2, 9.9, 6), z2 = c(9, 1, 5.5, 6), group = c(1, 0, 0, 1))
  Xn <- hand_design(nd, fit$knots)
  for (interval in c("none", "confidence", "prediction")) {
    expect_equal(unname(predict(fit, nd, interval = interval, level = 0.9, knots = "fixed")),
                 unname(predict(ref, list(X = Xn), interval = interval, level = 0.9)), tolerance = 1e-12)
  }
  p <- predict(fit, nd, se.fit = TRUE, knots = "fixed")
  expect_equal(unname(p$se.fit), unname(predict(ref, list(X = Xn), se.fit = TRUE)$se.fit), tolerance = 1e-12)
  # by default the mean's standard error is that of its gradient in every
  # parameter, the knots included (taken here numerically), on the fit's df
  theta <- coef(fit)
  mean_at <- function(th) {
    kn <- list(group0 = list(z1 = th[11:12], z2 = th[13]), group1 = list(z1 = th[14], z2 = numeric(0)))
    drop(cbind(1, hand_design(nd, kn)) %*% th[1:10])
  }
  G <- vapply(seq_along(theta), function(i) {
    e <- theta
    e[i] <- e[i] + 1e-7
    (mean_at(e) - mean_at(theta)) / 1e-7
  }, numeric(nrow(nd)))
  se <- sqrt(diag(G %*% vcov(fit) %*% t(G)))
  p <- predict(fit, nd, se.fit = TRUE)
  expect_equal(unname(p$se.fit), se, tolerance = 1e-5)
  expect_identical(p$df, df.residual(fit))
  ci <- predict(fit, nd, interval = "confidence", level = 0.9, method = "delta")
  expect_equal(unname(ci[, "upr"] - ci[, "fit"]), qt(0.95, df.residual(fit)) * unname(p$se.fit), tolerance = 1e-12)
  pi <- predict(fit, nd, interval = "prediction", level = 0.9)
  expect_equal(unname(pi[, "upr"] - pi[, "fit"]), qt(0.95, df.residual(fit)) * sqrt(unname(p$se.fit)^2 + sigma(fit)^2),
               tolerance = 1e-12)
  expect_equal(predict(fit), fitted(fit), tolerance = 1e-12)
  expect_equal(predict(fit, knotdemo), fitted(fit), tolerance = 1e-12)
  # missing covariates or groups give NA, as predict.lm() does
  nd$z1[2] <- NA
  nd$group[3] <- NA
  expect_identical(is.na(predict(fit, nd)), c(`1` = FALSE, `2` = TRUE, `3` = TRUE, `4` = FALSE))
  expect_length(predict(fit, nd[0, ]), 0L)
})

test_that("predict() refuses new data it cannot read", {
  nd <- knotdemo[1:3, ]
  expect_error(predict(fit, nd[c("z1", "group")]), "`newdata` lacks the column `z2`")
  expect_error(predict(fit, nd["z1"]), "`newdata` lacks the columns `z2`, `group`")
  nd$group <- c(0, 2, 3)
  expect_error(predict(fit, nd), "group values the model does not know: 2, 3 \\(its groups are 0, 1\\)")
  nd$group <- 0
  nd$z1 <- as.character(nd$z1)
  expect_error(predict(fit, nd), "the covariate `z1` in `newdata` must be a numeric vector")
  nd$z1 <- as.Date("2024-01-01") + 1:3
  expect_error(predict(fit, nd), "the covariate `z1` in `newdata` is a Date, but the model's `z1` was numeric")
  expect_error(predict(fit, "z1"), "`newdata` must be a data frame")
  expect_error(predict(fit, knotdemo, interval = "both"), "should be one of")
  expect_error(predict(fit, knotdemo, level = 95), "`level` must be a single number between 0 and 1")
  expect_error(tidy(fit, conf.int = TRUE, conf.level = 95), "`conf.level` must be a single number between 0 and 1")
  expect_error(augment(fit, data = knotdemo[1:10, ]), "`data` has 10 rows but the fit used row 360")
})

test_that("rows with missing values are dropped or padded as na.action says", {
  d <- knotdemo
  d$y[c(2, 50)] <- NA
  d$z2[7] <- NA
  d$group[300] <- NA
  gone <- c(2L, 7L, 50L, 300L)
  fo <- select_knots(y ~ z1 + z2, data = d, group = group)
  fe <- select_knots(y ~ z1 + z2, data = d, group = group, na.action = na.exclude)
  expect_identical(coef(fo), coef(fe))
  expect_identical(nobs(fe), 356L)
  expect_identical(fo$frame_rows, setdiff(seq_len(360L), gone))
  Xd <- hand_design(d, fe$knots)
  r_omit <- lm(d$y ~ Xd)
  r_excl <- lm(d$y ~ Xd, na.action = na.exclude)
  expect_identical(unname(residuals(fo)), unname(residuals(r_omit)))
  expect_identical(unname(residuals(fe)), unname(residuals(r_excl)))
  expect_identical(unname(fitted(fe)), unname(fitted(r_excl)))
  expect_length(fitted(fe), 360L)
  expect_identical(unname(which(is.na(fitted(fe)))), gone)
  expect_identical(names(fitted(fe)), rownames(d))
  expect_equal(unname(predict(fe)), unname(fitted(fe)), tolerance = 1e-12)
  # the missingness line is naprint()'s, as print() of an lm's summary has it
  expect_output(print(fe), "(4 observations deleted due to missingness)", fixed = TRUE)
  expect_output(print(fo), "(4 observations deleted due to missingness)", fixed = TRUE)
  aug <- augment(fo, data = d)
  expect_identical(nrow(aug), 360L)
  expect_identical(which(is.na(aug$.fitted)), gone)
  expect_identical(aug$.resid[-gone], unname(residuals(fo)))
})

test_that("transformed covariates are re-evaluated on new data; knots are on their scale", {
  d <- knotdemo[knotdemo$z1 > 0.2, ]
  fl <- select_knots(log(y) ~ log(z1) + I(z2^2), data = d, group = group, candidates = 4)
  k <- knots(fl)
  expect_named(k[["1"]], c("log(z1)", "I(z2^2)"))
  expect_true(all(unlist(lapply(k, `[[`, "log(z1)")) < log(10)))
  covs <- list(`log(z1)` = function(d) log(d$z1), `I(z2^2)` = function(d) d$z2^2)
  design <- function(d) {
    cols <- list()
    cols <- c(cols, list(as.numeric(d$group == 1)))
    for (g in 1:2) {
      w <- as.numeric(d$group == g - 1)
      for (cov in names(covs)) {
        v <- covs[[cov]](d)
        cols <- c(cols, list(v * w), lapply(k[[g]][[cov]], function(t) pmax(v - t, 0) * w))
      }
    }
    matrix(unlist(cols), nrow(d))
  }
  Xd <- design(d)
  r <- lm(log(d$y) ~ Xd)
  expect_identical(unname(coef(fl, knots = "fixed")), unname(coef(r)))
  nd <- data.frame(z1 = c(1, 5, 8), z2 = c(2, 7, 3), group = c(0, 1, 1))
  expect_equal(unname(predict(fl, nd)), unname(drop(cbind(1, design(nd)) %*% coef(r))), tolerance = 1e-12)
  expect_match(names(coef(fl, knots = "fixed"))[4L], "^group0:\\(log\\(z1\\)[-+][0-9.]+\\)\\+$")
})

test_that("the other generics: knots, formula, update, model.frame, tidy, glance, augment", {
  expect_identical(deparse(formula(fit)), "y ~ z1 + z2")
  expect_identical(getCall(fit)[[1L]], as.name("select_knots"))
  mf <- model.frame(fit)
  expect_identical(names(mf), c("y", "z1", "z2", "(group)"))
  expect_identical(nrow(mf), 360L)
  # the design is the lm's hinge design, not the additive one of the formula
  expect_identical(dim(model.matrix(fit)), dim(X) + 0:1)
  expect_identical(c(model.matrix(fit)), c(cbind(1, X)))
  f1 <- update(fit, . ~ . - z2)
  expect_identical(deparse(formula(f1)), "y ~ z1")
  expect_identical(coef(f1), coef(select_knots(y ~ z1, data = knotdemo, group = group)))
  # drop1() and step() compare the fit's own AIC, the knot choice rerun
  dr <- drop1(fit)
  expect_identical(rownames(dr), c("<none>", "z1", "z2"))
  expect_equal(dr["z2", "AIC"], AIC(f1), tolerance = 1e-12)
  expect_equal(dr["<none>", "AIC"], AIC(fit), tolerance = 1e-12)
  expect_identical(extractAIC(fit, k = log(360)), c(attr(logLik(fit), "df"), BIC(fit)))
  # a fit needs a numeric covariate: the last one is not dropped
  expect_identical(nrow(drop1(f1)), 1L)
  fa <- update(fit, criterion = "aic")
  expect_identical(fa$settings$criterion, "aic")
  expect_identical(fa$refinement$scan_knots, fa$scan$aic$knots)
  expect_identical(fit$refinement$scan_knots, fit$scan$bic$knots)

  td <- tidy(fit, conf.int = TRUE, conf.level = 0.9, knots = "fixed")
  expect_s3_class(td, "data.frame")
  expect_identical(td$term, names(coef(fit, knots = "fixed")))
  expect_identical(td$estimate, unname(coef(fit, knots = "fixed")))
  expect_equal(td$std.error, unname(sqrt(diag(vcov(fit, knots = "fixed")))), tolerance = 1e-14)
  expect_identical(td$conf.low, unname(confint(fit, level = 0.9, knots = "fixed")[, 1L]))
  expect_equal(td$p.value, unname(coef(summary(ref))[, 4L]), tolerance = 1e-14)
  expect_identical(td$knot[td$group == "0" & td$covariate %in% "z2" & !is.na(td$knot)], knots(fit)[["0"]]$z2)
  expect_identical(td$covariate[td$term == "group1"], NA_character_)

  gl <- glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(gl$logLik, c(logLik(fit)))
  expect_identical(c(gl$AIC, gl$BIC), c(AIC(fit), BIC(fit)))
  expect_identical(c(gl$knots_0, gl$knots_1), c(3L, 1L))
  expect_identical(gl$df, attr(logLik(fit), "df"))
  expect_identical(gl$sigma, sigma(fit))
  # R-squared against one overall mean, as for lm(y ~ group + ...)
  expect_equal(gl$r.squared, 1 - deviance(ref) / sum((knotdemo$y - mean(knotdemo$y))^2), tolerance = 1e-14)

  au <- augment(fit)
  expect_identical(names(au)[1:4], c("y", "z1", "z2", "group"))
  expect_identical(au$.fitted, unname(fitted(fit)))
  expect_identical(au$.resid, unname(residuals(fit)))
  au <- augment(fit, newdata = knotdemo[1:5, ], se_fit = TRUE)
  expect_equal(au$.fitted, unname(fitted(fit)[1:5]), tolerance = 1e-12)
  expect_equal(au$.resid, unname(residuals(fit)[1:5]), tolerance = 1e-12)
  expect_true(all(au$.se.fit > 0))
})

test_that("print() and summary() give one account of the fit", {
  expect_output(print(fit), "Groups \\(group\\): 0, 200 observations; 1, 160 observations")
  expect_output(print(fit), "Knots chosen by the lowest BIC among [0-9]+ candidate knot sets")
  s <- summary(fit)
  expect_s3_class(s, "summary.quelmo_fit")
  # the coefficients and the knot locations, with their joint standard errors
  expect_identical(rownames(s$coefficients), names(coef(fit)))
  expect_equal(unname(s$coefficients[, 2L]), unname(sqrt(diag(vcov(fit)))), tolerance = 1e-14)
  expect_true(all(is.na(s$coefficients[11:14, 3:4])))
  expect_equal(unname(s$coefficients[1:10, 4L]),
               2 * pt(-abs(coef(fit)[1:10] / sqrt(diag(vcov(fit)))[1:10]), df.residual(fit)), tolerance = 1e-12,
               ignore_attr = TRUE)
  out <- capture.output(print(s))
  expect_true(any(grepl("^group0:knot1\\(z1\\)", out)))
  expect_true(any(grepl("standard errors account for the 4 estimated knot locations", paste(out, collapse = " "))))
  fixed <- capture.output(print(summary(fit, knots = "fixed")))
  expect_true(any(grepl("knots held fixed", paste(fixed, collapse = " "))))
  expect_false(any(grepl("knot1\\(", fixed)))
  # one log-likelihood, AIC and BIC, those of logLik(), AIC() and BIC(); none
  # of the scan's own quantities or words
  for (o in list(out, capture.output(print(fit)))) {
    txt <- paste(o, collapse = "\n")
    expect_identical(sum(grepl("BIC [0-9]", o)), 1L)
    expect_true(grepl(sprintf("AIC %.3f; BIC %.3f", AIC(fit), BIC(fit)), txt, fixed = TRUE))
    expect_true(grepl(sprintf("Log-likelihood %s", format(c(logLik(fit)), digits = 7)), txt, fixed = TRUE))
    expect_false(grepl(sprintf("%.3f", fit$scan$bic$value), txt, fixed = TRUE))
    expect_false(grepl("scan row|cut-off|single precision", txt))
    expect_true(grepl(sprintf("on %d degrees of freedom", df.residual(fit)), txt, fixed = TRUE))
  }
})

test_that("anova() of a fit tests each group's covariates, and of fits compares them by their df", {
  f1 <- select_knots(y ~ z1, data = knotdemo, group = group)
  a <- anova(f1)
  expect_s3_class(a, "anova")
  expect_identical(rownames(a), c("group = 0: z1 (slope and knots)", "group = 0: z1 (knots)",
                                  "group = 1: z1 (slope and knots)", "group = 1: z1 (knots)", "Residuals"))
  # group 1's single knot against the straight line, by hand: F on the
  # fit's residual df, the knot location counted in the test's df
  k <- f1$knots
  g1 <- knotdemo$group == 1
  y <- knotdemo$y
  full <- lm(y ~ factor(group) + I((!g1) * z1) + I((!g1) * pmax(z1 - k$group0$z1, 0)) + I(g1 * z1) +
               I(g1 * pmax(z1 - k$group1$z1, 0)), data = knotdemo)
  null <- lm(y ~ factor(group) + I((!g1) * z1) + I((!g1) * pmax(z1 - k$group0$z1, 0)) + I(g1 * z1), data = knotdemo)
  expect_equal(deviance(full), deviance(f1), tolerance = 1e-12)
  Fh <- ((deviance(null) - deviance(full)) / 2) / (deviance(full) / df.residual(f1))
  expect_equal(a$Df[4L], 2)
  expect_equal(a$`F value`[4L], Fh, tolerance = 1e-10)
  expect_equal(a$`Pr(>F)`[4L], pf(Fh, 2, df.residual(f1), lower.tail = FALSE), tolerance = 1e-10)
  expect_equal(a$Df[5L], df.residual(f1))
  # two fits of the same rows, nested: F with the knot locations in the df
  ab <- anova(f1, fit)
  expect_equal(ab$Res.Df, c(df.residual(f1), df.residual(fit)))
  Fab <- ((deviance(f1) - deviance(fit)) / (df.residual(f1) - df.residual(fit))) / (deviance(fit) / df.residual(fit))
  expect_equal(ab$F[2L], Fab, tolerance = 1e-12)
  lr <- anova(f1, fit, test = "Chisq")
  expect_equal(lr$LR[2L], 2 * (c(logLik(fit)) - c(logLik(f1))), tolerance = 1e-12)
  # not nested: no test, and the table says so
  f2 <- select_knots(y ~ z2, data = knotdemo, group = group)
  nn <- anova(f1, f2)
  expect_true(is.na(nn$F[2L]))
  expect_match(paste(attr(nn, "heading"), collapse = ""), "not nested")
  # fits of other rows are refused
  f3 <- select_knots(y ~ z1, data = knotdemo[-1, ], group = group)
  expect_error(anova(f1, f3), "`f1` and `f3` are not fits of the same rows")
  expect_error(anova(f1, as_lm(f1)), "anova\\(\\) compares fits of select_knots\\(\\)")
})

test_that("leverages and Cook's distances are those of the linearised model", {
  h <- hatvalues(fit)
  expect_length(h, 360L)
  expect_equal(sum(h), length(coef(fit)), tolerance = 1e-10)
  expect_true(all(h > 0 & h < 1))
  cd <- cooks.distance(fit)
  expect_equal(unname(cd), unname(residuals(fit)^2 * h / (length(coef(fit)) * sigma(fit)^2 * (1 - h)^2)),
               tolerance = 1e-12)
})

test_that("a given knot set at the true knots recovers the simulated coefficients", {
  truth <- attr(knotdemo, "true_knots")
  zero <- function(k) lapply(k, function(v) rep(0, length(v)))
  ft <- select_knots(y ~ z1 + z2, data = knotdemo, group = group, refine = FALSE, cutoff = 1,
                     candidates = list(`0` = truth$group0, `1` = truth$group1),
                     score = list(`0` = zero(truth$group0), `1` = zero(truth$group1)))
  expect_identical(unname(knots(ft)), unname(truth))
  expect_identical(knots(ft)[["1"]]$z2, numeric(0))
  beta <- c(`(Intercept)` = 2, `group1` = -1, `group0:z1` = 0.5, `group0:(z1-4)+` = 1, `group0:z2` = 1,
            `group0:(z2-6)+` = -1, `group1:z1` = 1, `group1:(z1-7)+` = -1.2, `group1:z2` = 0.8)
  expect_named(coef(ft), names(beta))
  expect_true(all(abs(coef(ft) - beta) < 4 * sqrt(diag(vcov(ft)))))
  expect_equal(sigma(ft), 0.5, tolerance = 0.1)
  # knots held at given places are not estimated: nothing to count
  expect_identical(df.residual(ft), ft$lm$df.residual)
  expect_equal(vcov(ft), vcov(ft, knots = "fixed"), tolerance = 1e-10)
})

test_that("the rows keep the order of the data when the groups are interleaved", {
  set.seed(3)
  shuffled <- knotdemo[sample(nrow(knotdemo)), ]
  args <- list(y ~ z1 + z2, group = quote(group), candidates = 4, refine = FALSE)
  fs <- do.call(select_knots, c(args, list(data = shuffled)))
  f0 <- do.call(select_knots, c(args, list(data = knotdemo)))
  expect_identical(names(fitted(fs)), rownames(shuffled))
  expect_identical(fs$knots, f0$knots)
  expect_equal(fitted(fs)[rownames(knotdemo)], fitted(f0), tolerance = 1e-10)
  expect_identical(fs$frame_rows, seq_len(360L))
  expect_identical(fs$scan$data$y1, shuffled$y[shuffled$group == 1])
})

test_that("a factor covariate enters each group as its indicators, without knots", {
  d <- CO2
  d$Plantno <- factor(as.integer(d$Plant) %% 3)  # three levels, in both groups
  fc <- select_knots(uptake ~ conc + Treatment + Plantno, data = d, group = Type)
  expect_identical(names(fc$parametric), c("Treatmentchilled", "Plantno1", "Plantno2"))
  expect_identical(lengths(fc$knots$group0[c("Treatmentchilled", "Plantno1", "Plantno2")]), c(0L, 0L, 0L),
                   ignore_attr = TRUE)
  k <- fc$knots
  q <- d$Type == "Quebec"
  hand <- lm(uptake ~ Type + I(q * conc) + I(q * pmax(conc - k$group0$conc, 0)) + I(q * (Treatment == "chilled")) +
               I(q * (Plantno == "1")) + I(q * (Plantno == "2")) +
               I((!q) * conc) + I((!q) * pmax(conc - k$group1$conc, 0)) + I((!q) * (Treatment == "chilled")) +
               I((!q) * (Plantno == "1")) + I((!q) * (Plantno == "2")), data = d)
  expect_equal(unname(coef(fc, knots = "fixed")), unname(coef(hand)), tolerance = 1e-10)
  expect_identical(names(coef(fc))[5:7], c("TypeQuebec:Treatmentchilled", "TypeQuebec:Plantno1", "TypeQuebec:Plantno2"))
  nd <- data.frame(conc = c(300, 600), Treatment = c("chilled", "nonchilled"), Plantno = c("2", "0"),
                   Type = c("Mississippi", "Quebec"))
  expect_equal(unname(predict(fc, nd)), unname(predict(hand, transform(nd, q = Type == "Quebec"))), tolerance = 1e-10)
  expect_error(predict(fc, transform(nd, Plantno = "7")), "the covariate `Plantno` in `newdata` has values the model does not know: 7")
  # only numeric covariates have curves, bends and knot counts
  expect_identical(curve_covs <- unique(bend_test(fc, method = "davies")$covariate), "conc")
  expect_identical(knots(fc)$Quebec$Treatmentchilled, numeric(0))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_identical(unique(plot(fc, which = "curves")$curves$covariate), "conc")
})

test_that("predict()'s confidence interval is the likelihood-ratio interval of the mean over the knot", {
  # one covariate, one knot per group: the profile of the mean at x0 by
  # brute force, the group's knot on a fine grid, at each the lm() with the
  # mean held at m (its interval is cb -/+ sqrt(v (sigma^2 F - rise)))
  f1 <- select_knots(y ~ z1, data = knotdemo, group = group)
  k <- f1$knots
  expect_identical(lengths(list(k$group0$z1, k$group1$z1)), c(1L, 1L))
  d1 <- knotdemo[knotdemo$group == 1, ]
  x0 <- c(6.5, 7, 9)
  rss_other <- deviance(lm(y ~ z1 + pmax(z1 - k$group0$z1, 0), data = knotdemo[knotdemo$group == 0, ]))
  s2 <- deviance(f1) / df.residual(f1)
  fq <- qf(0.95, 1, df.residual(f1))
  zs <- sort(d1$z1)
  grid <- seq(zs[3], zs[length(zs) - 2], length.out = 4000)
  at <- lapply(grid, function(t) {
    m <- lm(y ~ z1 + pmax(z1 - t, 0), data = d1)
    X0 <- cbind(1, x0, pmax(x0 - t, 0))
    list(rss = deviance(m) + rss_other, cb = drop(X0 %*% coef(m)),
         v = rowSums((X0 %*% summary(m)$cov.unscaled) * X0))
  })
  rmin <- min(vapply(at, `[[`, 0, "rss"))
  lo <- hi <- rep(NA_real_, length(x0))
  for (a in at) {
    room <- s2 * fq - (a$rss - rmin)
    if (room < 0) next
    lo <- pmin(lo, a$cb - sqrt(a$v * room), na.rm = TRUE)
    hi <- pmax(hi, a$cb + sqrt(a$v * room), na.rm = TRUE)
  }
  p <- predict(f1, data.frame(z1 = x0, group = 1), interval = "confidence")
  expect_equal(unname(p[, "lwr"]), lo, tolerance = 2e-3)
  expect_equal(unname(p[, "upr"]), hi, tolerance = 2e-3)
  # near the knot it differs from the delta interval, far from it hardly
  pd <- predict(f1, data.frame(z1 = x0, group = 1), interval = "confidence", method = "delta")
  expect_gt(abs(p[2, "upr"] - pd[2, "upr"]), 10 * abs(p[3, "upr"] - pd[3, "upr"]))
})
