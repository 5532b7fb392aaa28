# The two-group criteria against R: the pair of fits is one normal model with
# a single error variance, which is one lm over both groups stacked, each with
# its own intercept and spline columns. BIC() and AIC() of that lm count
# rank + 1 parameters, as the library does. The library takes ln N (and the
# product with the parameter count for BIC) in single precision, so the two
# agree to about N * 2^-24 * ln N, well inside 1e-4 for these sizes.

criteria_tolerance <- 1e-4

# The same criteria with the library's single-precision steps taken in R:
# writeBin(size = 4) rounds a double to the nearest float, and a product of
# two floats is exact in double, so rounding it once gives the float product.
# Sums of squares run in double, group by group, in index order (sum() would
# accumulate in extended precision).
f32 <- function(v) readBin(writeBin(as.double(v), raw(), size = 4), "double", n = length(v), size = 4)
ss <- function(r) Reduce(`+`, r * r, 0)
ref_infocrit <- function(resid0, resid1, rank0, rank1) {
  rss <- ss(resid1) + ss(resid0)
  Ns <- f32(length(resid0) + length(resid1))
  Ls <- f32(log(Ns))
  K <- ((2.8378770664093453 - Ls) + log(rss)) * Ns
  Ms <- f32(rank0 + rank1 + 1)
  c(bic = f32(Ls * Ms) + K, aic = (Ms + Ms) + K)
}

# Random ascending subsets of each covariate's candidate knots.
random_selection <- function(knots) {
  lapply(knots, function(t) sort(sample(seq_along(t), sample(0:length(t), 1))))
}

# A random two-group case: both groups share the covariates but not the knots.
random_case <- function(n0, n1, K0, K1) {
  list(g0 = xc_random_group(n0, K0), g1 = xc_random_group(n1, K1, shift = 0.8))
}

expect_criteria_match_lm <- function(case, s0, s1, label, tol = 1e-7) {
  g0 <- case$g0
  g1 <- case$g1
  ld0 <- max(1L, lengths(g0$knots))
  ld1 <- max(1L, lengths(g1$knots))
  nat <- nat_modelfit0(g0, g1, xc_sel_table(s0, ld0), xc_sel_table(s1, ld1), tol = tol)
  k0 <- xc_chosen_knots(g0$knots, s0)
  k1 <- xc_chosen_knots(g1$knots, s1)
  fit <- ref_two_group_lm(g0, g1, k0, k1, tol = tol)
  expect_lt(abs(nat[["bic"]] - BIC(fit)), criteria_tolerance, label = paste(label, "BIC"))
  expect_lt(abs(nat[["aic"]] - AIC(fit)), criteria_tolerance, label = paste(label, "AIC"))

  # The residual sum of squares of the stacked lm is the sum over both
  # groups' own fits.
  f0 <- nat_splinefit(g0$y, g0$x, k0, tol = tol)
  f1 <- nat_splinefit(g1$y, g1$x, k1, tol = tol)
  expect_equal(sum(residuals(fit)^2), sum(f0$resid^2) + sum(f1$resid^2), tolerance = 1e-10,
               label = paste(label, "RSS"))
  # The parameter count is the two ranks plus the variance, whatever the
  # column count of the designs.
  N <- length(g0$y) + length(g1$y)
  M <- f0$rank + f1$rank + 1
  expect_identical(fit$rank, f0$rank + f1$rank, label = paste(label, "rank"))
  expect_identical(nat, ref_infocrit(f0$resid, f1$resid, f0$rank, f1$rank),
                   label = paste(label, "single-precision steps"))
  expect_lt(abs(nat[["aic"]] - (-2 * as.numeric(logLik(fit)) + 2 * M)), criteria_tolerance,
            label = paste(label, "AIC from logLik"))
  expect_lt(abs(nat[["bic"]] - (-2 * as.numeric(logLik(fit)) + log(N) * M)), criteria_tolerance,
            label = paste(label, "BIC from logLik"))
  invisible(list(nat = nat, fit = fit, rank = c(f0$rank, f1$rank)))
}

test_that("the R rendering of the single-precision steps gives the worked numbers", {
  crit <- ref_infocrit(c(1, rep(0, 59)), rep(0, 40), 5L, 4L)
  expect_equal(round(crit[["aic"]], 6), -156.729318)
  expect_equal(round(crit[["bic"]], 6), -130.677614)
  # In double precision throughout, both move in the sixth decimal.
  dbl <- 100 * (1 + log(2 * pi) + log(1 / 100))
  expect_equal(round(2 * 10 + dbl, 6), -156.729312)
  expect_equal(round(10 * log(100) + dbl, 6), -130.677610)
})

test_that("modelfit0_ gives the BIC and AIC of the equivalent stacked lm", {
  skip_if_no_native()
  set.seed(42)
  shapes <- list(
    list(n0 = 60, n1 = 40, K0 = c(3, 2), K1 = c(1, 4)),
    list(n0 = 45, n1 = 70, K0 = c(2, 3, 1), K1 = c(4, 0, 2)),
    list(n0 = 120, n1 = 80, K0 = c(5, 5), K1 = c(3, 6))
  )
  for (s in seq_along(shapes)) {
    shape <- shapes[[s]]
    case <- random_case(shape$n0, shape$n1, shape$K0, shape$K1)
    none0 <- lapply(shape$K0, function(k) integer(0))
    none1 <- lapply(shape$K1, function(k) integer(0))
    all0 <- lapply(shape$K0, seq_len)
    all1 <- lapply(shape$K1, seq_len)
    selections <- list(list(none0, none1), list(all0, all1), list(all0, none1),
                       list(random_selection(case$g0$knots), random_selection(case$g1$knots)),
                       list(random_selection(case$g0$knots), random_selection(case$g1$knots)))
    for (k in seq_along(selections)) {
      expect_criteria_match_lm(case, selections[[k]][[1]], selections[[k]][[2]],
                               sprintf("shape %d, selection %d", s, k))
    }
  }
})

test_that("the formula interaction model gives the same criteria when the groups share knots", {
  skip_if_no_native()
  set.seed(7)
  case <- random_case(50, 45, c(2, 2), c(2, 2))
  case$g1$knots <- case$g0$knots
  sel <- list(1:2, 2L)
  nat <- nat_modelfit0(case$g0, case$g1, xc_sel_table(sel, 2), xc_sel_table(sel, 2))
  k <- xc_chosen_knots(case$g0$knots, sel)
  d <- data.frame(y = c(case$g0$y, case$g1$y),
                  group = factor(rep(0:1, c(length(case$g0$y), length(case$g1$y)))))
  d$B <- ref_design(rbind(case$g0$x, case$g1$x), k)[, -1]
  fit <- lm(y ~ group * B, data = d)
  expect_lt(abs(nat[["bic"]] - BIC(fit)), criteria_tolerance)
  expect_lt(abs(nat[["aic"]] - AIC(fit)), criteria_tolerance)
})

test_that("rank-deficient two-group fits are scored by their ranks", {
  skip_if_no_native()
  set.seed(99)
  case <- random_case(50, 40, c(3, 2), c(2, 3))
  # Group 0: covariate 2 constant, so its linear column repeats the intercept.
  case$g0$x[, 2] <- 1.75
  s0 <- list(integer(0), integer(0))
  # Group 1: knot 2 of covariate 1 listed twice gives a zero column.
  s1 <- list(c(1L, 2L, 2L), 1L)
  res <- expect_criteria_match_lm(case, s0, s1, "rank-deficient")
  # Design columns: group 0 has 3, group 1 has 1 + 4 + 2 = 7.
  expect_identical(res$rank, c(2L, 6L))
})

test_that("modelfit_ gives modelfit0_'s criteria bit for bit and splinefit_'s fits", {
  skip_if_no_native()
  set.seed(314)
  for (r in 1:6) {
    K0 <- sample(0:4, 2, replace = TRUE)
    K1 <- sample(0:4, 2, replace = TRUE)
    case <- random_case(sample(20:60, 1), sample(20:60, 1), K0, K1)
    s0 <- random_selection(case$g0$knots)
    s1 <- random_selection(case$g1$knots)
    if (r == 6) s1[[1]] <- rep(s1[[1]][1], length(s1[[1]]))  # repeated knots allowed
    ld0 <- max(1L, K0)
    ld1 <- max(1L, K1)
    sel0 <- xc_sel_table(s0, ld0)
    sel1 <- xc_sel_table(s1, ld1)
    label <- paste("case", r)
    full <- nat_modelfit(case$g0, case$g1, sel0, sel1)
    crit <- nat_modelfit0(case$g0, case$g1, sel0, sel1)
    expect_identical(c(bic = full$bic, aic = full$aic), crit, label = label)

    # Each group's outputs equal splinefit_ with the compacted knots. The
    # arrays of modelfit_ are sized for every candidate knot; only the
    # leading ncov + chosen + 1 entries belong to the fit.
    for (g in 0:1) {
      grp <- case[[paste0("g", g)]]
      s <- if (g == 0) s0 else s1
      direct <- nat_splinefit(grp$y, grp$x, xc_chosen_knots(grp$knots, s))
      p <- length(direct$coef)
      lbl <- paste(label, "group", g)
      expect_identical(full[[paste0("rank", g)]], direct$rank, label = lbl)
      expect_identical(full[[paste0("coef", g)]][seq_len(p)], direct$coef, label = lbl)
      expect_identical(full[[paste0("pivot", g)]][seq_len(p)], direct$pivot, label = lbl)
      expect_identical(full[[paste0("resid", g)]], direct$resid, label = lbl)
      expect_identical(full[[paste0("effects", g)]], direct$effects, label = lbl)
    }
  }
})
