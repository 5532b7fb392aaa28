# The registered routine selic, called through .Fortran as the package calls
# it, against R: each cut-off's criteria are those of the stacked lm with the
# knots whose scores do not exceed the cut-off, and the returned tables are
# those of the lowest value (the last one on ties).

# Knot numbers chosen at a cut-off, per covariate, in increasing order.
chosen_at <- function(score, cut) lapply(score, function(s) which(s <= cut))

# Index of the lowest value, the last one on ties.
last_argmin <- function(v) max(which(v == min(v)))

test_that("selic's criteria for ascending cut-offs are those of the stacked lm", {
  set.seed(2718)
  shapes <- list(
    list(n0 = 70, n1 = 50, K0 = c(4, 3), K1 = c(2, 5)),
    list(n0 = 40, n1 = 90, K0 = c(3, 0, 2), K1 = c(1, 3, 3)),
    # Kinks at knots with the lowest scores, so the best model lies inside
    # the scan rather than at its end.
    list(n0 = 80, n1 = 60, K0 = c(4, 3), K1 = c(3, 2), kink = TRUE)
  )
  for (s in seq_along(shapes)) {
    shape <- shapes[[s]]
    g0 <- xc_random_group(shape$n0, shape$K0)
    g1 <- xc_random_group(shape$n1, shape$K1, shift = -0.5)
    score0 <- lapply(shape$K0, runif)
    score1 <- lapply(shape$K1, runif)
    if (isTRUE(shape$kink)) {
      g0$knots[[1]][2] <- 0.5
      g0$knots[[1]] <- sort(g0$knots[[1]])
      g0$y <- 2 * pmax(g0$x[, 1] - 0.5, 0) + 0.5 * g0$x[, 2] + rnorm(shape$n0, sd = 0.5)
      g1$y <- 1 - g1$x[, 1] + rnorm(shape$n1, sd = 0.5)
      score0 <- lapply(score0, function(v) 0.3 + 0.7 * v)
      score1 <- lapply(score1, function(v) 0.3 + 0.7 * v)
      score0[[1]][match(0.5, g0$knots[[1]])] <- 0.05
    }
    # Below every score, a repeated cut-off, and above every score.
    cutoff <- c(-1, sort(runif(4, 0, 0.6)), 0.6, 0.6, 2)
    res <- pkg_selic(g0, g1, score0, score1, cutoff)
    if (isTRUE(shape$kink)) expect_lt(last_argmin(res$bic), length(res$bic))
    expect_length(res$bic, length(cutoff) + 1)

    ld0 <- max(1L, shape$K0)
    ld1 <- max(1L, shape$K1)
    selections <- c(list(list(chosen_at(score0, -Inf), chosen_at(score1, -Inf))),
                    lapply(cutoff, function(cut) list(chosen_at(score0, cut), chosen_at(score1, cut))))
    for (i in seq_along(selections)) {
      s0 <- selections[[i]][[1]]
      s1 <- selections[[i]][[2]]
      label <- sprintf("shape %d, fit %d", s, i)
      fit <- ref_two_group_lm(g0, g1, xc_chosen_knots(g0$knots, s0), xc_chosen_knots(g1$knots, s1))
      expect_lt(abs(res$bic[i] - BIC(fit)), 1e-4, label = paste(label, "BIC"))
      expect_lt(abs(res$aic[i] - AIC(fit)), 1e-4, label = paste(label, "AIC"))
      if (!is.null(qnative_load())) {
        expect_identical(c(bic = res$bic[i], aic = res$aic[i]),
                         nat_modelfit0(g0, g1, xc_sel_table(s0, ld0), xc_sel_table(s1, ld1)), label = label)
      }
    }
    # Every score above the first cut-off: the model without knots twice.
    expect_identical(res$bic[2], res$bic[1])
    expect_identical(res$aic[2], res$aic[1])
    # A repeated cut-off repeats its values.
    expect_identical(res$bic[7], res$bic[8])

    for (crit in c("bic", "aic")) {
      best <- selections[[last_argmin(res[[crit]])]]
      expect_identical(res[[paste0(crit, "sel0")]], xc_sel_table(best[[1]], ld0),
                       label = paste("shape", s, crit, "group 0"))
      expect_identical(res[[paste0(crit, "sel1")]], xc_sel_table(best[[2]], ld1),
                       label = paste("shape", s, crit, "group 1"))
    }
  }
})

test_that("selic with no cut-offs scores the model without knots only", {
  set.seed(17)
  g0 <- xc_random_group(30, c(2, 1))
  g1 <- xc_random_group(25, c(1, 2))
  res <- pkg_selic(g0, g1, list(c(0.1, 0.2), 0.3), list(0.1, c(0.2, 0.3)), numeric(0))
  fit <- ref_two_group_lm(g0, g1, list(numeric(0), numeric(0)), list(numeric(0), numeric(0)))
  expect_length(res$bic, 1)
  expect_lt(abs(res$bic - BIC(fit)), 1e-4)
  expect_lt(abs(res$aic - AIC(fit)), 1e-4)
  for (name in c("bicsel0", "bicsel1", "aicsel0", "aicsel1")) expect_true(all(res[[name]] == 0L))
})

test_that("cut-offs out of order leave earlier knot numbers in the working table", {
  skip_if_no_native()
  set.seed(1234)
  g0 <- xc_random_group(60, c(4, 2))
  g1 <- xc_random_group(50, c(2, 2), shift = 1)
  score0 <- list(c(0.5, 0.1, 0.3, 0.05), c(0.9, 0.15))
  # No other score lies between the two cut-offs, so only column 1 of group 0
  # differs between the passes.
  score1 <- list(c(0.15, 0.02), c(0.45, 0.6))
  col2_0 <- function(cut) which(score0[[2]] <= cut)
  sel1_at <- function(cut) xc_sel_table(chosen_at(score1, cut), 2)

  # 0.4 then 0.2: the second pass writes 2, 4 and keeps the 4 of row 3.
  res <- pkg_selic(g0, g1, score0, score1, c(0.4, 0.2))
  first <- nat_modelfit0(g0, g1, xc_sel_table(list(c(2, 3, 4), col2_0(0.4)), 4), sel1_at(0.4))
  second <- nat_modelfit0(g0, g1, xc_sel_table(list(c(2, 4, 4), col2_0(0.2)), 4), sel1_at(0.2))
  expect_identical(c(bic = res$bic[2], aic = res$aic[2]), first)
  expect_identical(c(bic = res$bic[3], aic = res$aic[3]), second)
  # Knots 2, 4, 4: the repeated knot gives a zero column, and the fit is the
  # stacked lm's with that (rank-deficient) design.
  k0 <- xc_chosen_knots(g0$knots, list(c(2, 4, 4), col2_0(0.2)))
  k1 <- xc_chosen_knots(g1$knots, chosen_at(score1, 0.2))
  fit <- ref_two_group_lm(g0, g1, k0, k1)
  expect_lt(fit$rank, length(coef(fit)))
  expect_lt(abs(res$bic[3] - BIC(fit)), 1e-4)
  expect_lt(abs(res$aic[3] - AIC(fit)), 1e-4)
  # The tables handed back are the working tables of the best pass.
  tables <- list(xc_sel_table(list(integer(0), integer(0)), 4),
                 xc_sel_table(list(c(2, 3, 4), col2_0(0.4)), 4),
                 xc_sel_table(list(c(2, 4, 4), col2_0(0.2)), 4))
  expect_identical(res$bicsel0, tables[[last_argmin(res$bic)]])
  expect_identical(res$aicsel0, tables[[last_argmin(res$aic)]])

  # 0.2 then 0.4: 2, 4 and then 2, 3, 4, the same as fitting each cut-off alone.
  res <- pkg_selic(g0, g1, score0, score1, c(0.2, 0.4))
  expect_identical(c(bic = res$bic[2], aic = res$aic[2]),
                   nat_modelfit0(g0, g1, xc_sel_table(list(c(2, 4), col2_0(0.2)), 4), sel1_at(0.2)))
  expect_identical(c(bic = res$bic[3], aic = res$aic[3]), first)
})
