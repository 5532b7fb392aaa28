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
  expect_identical(unname(coef(fit)), unname(coef(ref)))
  expect_identical(unname(vcov(fit)), unname(vcov(ref)))
  expect_identical(unname(confint(fit, level = 0.9)), unname(confint(ref, level = 0.9)))
  expect_identical(unname(fitted(fit)), unname(fitted(ref)))
  expect_identical(unname(residuals(fit)), unname(residuals(ref)))
  expect_identical(deviance(fit), deviance(ref))
  expect_identical(sigma(fit), sigma(ref))
  expect_identical(nobs(fit), 360L)
  expect_identical(names(fitted(fit)), rownames(knotdemo))
  # inference comes from R's methods on the lm itself
  expect_identical(unname(coef(summary(as_lm(fit)))), unname(coef(summary(ref))))
  expect_identical(anova(as_lm(fit))$`Sum Sq`[3L], anova(ref)$`Sum Sq`[2L])
  # with lm()'s own intercept, summary() of the lm gives the R-squared
  # against the overall mean and the F test against the intercept-only model
  s <- summary(as_lm(fit))
  tss <- sum((knotdemo$y - mean(knotdemo$y))^2)
  expect_equal(s$r.squared, 1 - deviance(ref) / tss, tolerance = 1e-12)
  expect_equal(round(s$r.squared, 4), 0.9838)
  expect_equal(unname(s$fstatistic[2:3]), c(ref$rank - 1, 360 - ref$rank))
  f0 <- anova(lm(knotdemo$y ~ 1), ref)
  expect_equal(unname(s$fstatistic[1L]), f0$F[2L], tolerance = 1e-10)
})

test_that("the lm keeps its QR but no copy of the data; its frame is rebuilt where asked for", {
  m <- as_lm(fit)
  expect_null(m$model)
  expect_identical(c(m$qr$qr), c(ref$qr$qr))
  expect_identical(unname(m$effects), unname(ref$effects))
  expect_identical(unname(hatvalues(m)), unname(hatvalues(ref)))
  # the data are held once, by group in the scan: the whole fit is less than
  # twice its lm
  expect_lt(as.double(object.size(fit)), 2 * as.double(object.size(m)))
  # model.frame() of the lm rebuilds the lm's data from the fit, also after
  # the fit went through a file
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path), add = TRUE)
  saveRDS(fit, path)
  back <- readRDS(path)
  expect_identical(c(model.matrix(as_lm(back))), c(cbind(1, X)))
  expect_identical(predict(as_lm(back), interval = "confidence"), predict(ref, interval = "confidence"),
                   ignore_attr = TRUE)
  expect_identical(nrow(model.frame(as_lm(back))), 360L)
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
  expect_identical(names(coef(fit)), expected)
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

test_that("predict() on new data is predict.lm() on the hand-made design", {
  nd <- data.frame(z1 = c(0.5, 4.2, 9.9, 6), z2 = c(9, 1, 5.5, 6), group = c(1, 0, 0, 1))
  Xn <- hand_design(nd, fit$knots)
  for (interval in c("none", "confidence", "prediction")) {
    expect_equal(unname(predict(fit, nd, interval = interval, level = 0.9)),
                 unname(predict(ref, list(X = Xn), interval = interval, level = 0.9)), tolerance = 1e-12)
  }
  p <- predict(fit, nd, se.fit = TRUE)
  expect_equal(unname(p$se.fit), unname(predict(ref, list(X = Xn), se.fit = TRUE)$se.fit), tolerance = 1e-12)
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
  expect_identical(unname(coef(fl)), unname(coef(r)))
  nd <- data.frame(z1 = c(1, 5, 8), z2 = c(2, 7, 3), group = c(0, 1, 1))
  expect_equal(unname(predict(fl, nd)), unname(drop(cbind(1, design(nd)) %*% coef(r))), tolerance = 1e-12)
  expect_match(names(coef(fl))[4L], "^group0:\\(log\\(z1\\)[-+][0-9.]+\\)\\+$")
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
  fa <- update(fit, criterion = "aic")
  expect_identical(fa$settings$criterion, "aic")
  expect_identical(fa$refinement$scan_knots, fa$scan$aic$knots)
  expect_identical(fit$refinement$scan_knots, fit$scan$bic$knots)

  td <- tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_s3_class(td, "data.frame")
  expect_identical(td$term, names(coef(fit)))
  expect_identical(td$estimate, unname(coef(fit)))
  expect_equal(td$std.error, unname(sqrt(diag(vcov(fit)))), tolerance = 1e-14)
  expect_identical(td$conf.low, unname(confint(fit, level = 0.9)[, 1L]))
  expect_identical(td$p.value, unname(coef(summary(ref))[, 4L]))
  expect_identical(td$knot[td$group == "0" & td$covariate %in% "z2" & !is.na(td$knot)], knots(fit)[["0"]]$z2)
  expect_identical(td$covariate[td$term == "group1"], NA_character_)

  gl <- glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(gl$logLik, c(logLik(fit)))
  expect_identical(c(gl$AIC, gl$BIC), c(AIC(fit), BIC(fit)))
  expect_identical(gl$knots0, sum(lengths(fit$knots$group0)))
  # R-squared against one overall mean, as for lm(y ~ group + ...)
  expect_equal(gl$r.squared, 1 - deviance(ref) / sum((knotdemo$y - mean(knotdemo$y))^2), tolerance = 1e-14)

  au <- augment(fit)
  expect_identical(au$.fitted, unname(fitted(fit)))
  expect_identical(au$.resid, unname(residuals(fit)))
  au <- augment(fit, newdata = knotdemo[1:5, ], se_fit = TRUE)
  expect_equal(au$.fitted, unname(fitted(fit)[1:5]), tolerance = 1e-12)
  expect_equal(au$.resid, unname(residuals(fit)[1:5]), tolerance = 1e-12)
  expect_true(all(au$.se.fit > 0))
})

test_that("print() and summary() show the groups, knots, fit and criteria", {
  expect_output(print(fit), "knots chosen by the lowest BIC")
  expect_output(print(fit), "Groups \\(group\\): 0: 200 observations; 1: 160 observations")
  expect_output(print(fit), "the scan's choice \\(row [0-9]+")
  s <- summary(fit)
  expect_s3_class(s, "summary.quelmo_fit")
  expect_identical(s$coefficients, coef(summary(as_lm(fit))))
  expect_identical(s$knots$knots, unname(c(lengths(fit$knots$group0), lengths(fit$knots$group1))))
  out <- capture.output(print(s))
  expect_true(any(grepl("^\\(Intercept\\)", out)))
  expect_true(any(grepl("Knots chosen by the lowest BIC", out)))
  expect_true(any(grepl(sprintf("AIC %.3f, BIC %.3f", AIC(fit), BIC(fit)), out, fixed = TRUE)))
  # the fitted model's AIC and BIC once; the scan's criteria (at its choice
  # and at the refined knots) apart, as what they are
  for (o in list(out, capture.output(print(fit)))) {
    expect_identical(sum(grepl(sprintf("%.3f", AIC(fit)), o, fixed = TRUE)), 1L)
    expect_identical(sum(grepl(sprintf("%.3f", BIC(fit)), o, fixed = TRUE)), 1L)
    expect_true(any(grepl("^Fitted model: ", o)))
    expect_true(any(grepl("single precision, knot locations held fixed", o, fixed = TRUE)))
    expect_true(any(grepl(sprintf("the refined knots: BIC %.3f", fit$refinement$criteria[["bic"]]), o, fixed = TRUE)))
  }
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
  # an F test of the true knots against the scan's choice comes from anova.lm
  a <- anova(as_lm(ft), as_lm(fit))
  expect_equal(a$Res.Df, c(ft$lm$df.residual, fit$lm$df.residual))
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
