# The R front end: input checks, the result object and its methods, and the
# helpers. The numerical agreement of the criteria with lm()/AIC()/BIC() is
# tested elsewhere; here the criteria are only tied to the knots the object
# reports.

demo_groups <- function(rows = 1:60) {
  g0 <- knotdemo[knotdemo$group == 0, ][rows, ]
  g1 <- knotdemo[knotdemo$group == 1, ][rows, ]
  x0 <- as.matrix(g0[c("z1", "z2")])
  x1 <- as.matrix(g1[c("z1", "z2")])
  list(y0 = g0$y, x0 = x0, y1 = g1$y, x1 = x1)
}

# A small valid problem: group 1 has no candidates for z2.
base_args <- function() {
  d <- demo_groups()
  c(d, list(knots0 = list(z1 = c(2, 4, 6), z2 = c(3, 6)),
            score0 = list(z1 = c(0.2, 0.01, 0.3), z2 = c(0.4, 0.05)),
            knots1 = list(z1 = c(3, 5, 7), z2 = numeric(0)),
            score1 = list(z1 = c(0.6, 0.1, 0.02), z2 = numeric(0))))
}

with_args <- function(...) {
  args <- base_args()
  changes <- list(...)
  args[names(changes)] <- changes
  args
}

test_that("knots and scores named by covariate are taken by name in any order, unnamed ones by position", {
  ref <- do.call(select_knots, base_args())
  a <- base_args()
  swapped <- with_args(knots0 = a$knots0[2:1], score1 = a$score1[2:1])
  unnamed <- with_args(knots0 = unname(a$knots0), score0 = unname(a$score0))
  for (args in list(swapped, unnamed)) {
    fit <- do.call(select_knots, args)
    expect_identical(fit$criteria, ref$criteria)
    expect_identical(fit$bic$knots, ref$bic$knots)
  }
  # the same rule as score_knots()
  s1 <- score_knots(a$y0, a$x0, a$knots0[2:1])
  s0 <- score_knots(a$y0, a$x0, a$knots0)
  expect_identical(s1[c("z1", "z2")], s0[c("z1", "z2")])
})

test_that("every function that takes per-covariate lists takes the same ones", {
  a <- base_args()
  k <- list(z1 = c(2, 4, 6), z2 = c(3, 6))
  lists <- list(in_order = k, swapped = k[2:1], unnamed = unname(k))
  foreign <- list(z1 = 4, z3 = 5)
  # the stepwise rule's search runs over the covariates in column order, so
  # a list named out of order gives the very digits of the ordered one
  # (taken in the list's order, the search's sums of squares differed in
  # the last digits)
  set.seed(1)
  x3 <- matrix(runif(360, 0, 10), 120, 3, dimnames = list(NULL, c("z1", "z2", "z3")))
  y3 <- drop(x3 %*% rnorm(3)) + 2 * pmax(x3[, 1] - 4, 0) - 1.5 * pmax(x3[, 2] - 6, 0) +
    pmax(x3[, 3] - 5, 0) + rnorm(120, sd = 0.3)
  k3 <- candidate_knots(x3)
  rev3 <- score_knots(y3, x3, k3[3:1])
  ord3 <- score_knots(y3, x3, k3)
  expect_named(rev3, c("z3", "z2", "z1"))
  expect_identical(rev3[names(k3)], ord3[names(k3)])
  expect_identical(attr(rev3, "path")$rss, attr(ord3, "path")$rss)
  refined <- lapply(lists, function(l) refine_knots(a$y0, a$x0, l))
  scored <- lapply(lists, function(l) score_knots(a$y0, a$x0, l, rule = "single"))
  scans <- lapply(lists, function(l) select_knots(a$y0, a$x0, a$y1, a$x1, l, a$score0, a$knots1, a$score1))
  for (v in c("swapped", "unnamed")) {
    # the results come back in the caller's order
    expect_identical(refined[[v]][c("z1", "z2")], refined$in_order[c("z1", "z2")], info = v)
    expect_identical(unname(scored[[v]][c(if (v == "swapped") c("z1", "z2") else 1:2)]),
                     unname(scored$in_order), info = v)
    expect_identical(scans[[v]]$criteria, scans$in_order$criteria, info = v)
  }
  expect_named(refined$swapped, c("z2", "z1"))
  refused <- list(
    list(quote(refine_knots(a$y0, a$x0, foreign)), "the names of `knots` \\(z1, z3\\) do not match the columns of `x` \\(z1, z2\\)"),
    list(quote(score_knots(a$y0, a$x0, foreign)), "the names of `knots` \\(z1, z3\\) do not match the columns of `x`"),
    list(quote(select_knots(a$y0, a$x0, a$y1, a$x1, foreign, list(1, 1), a$knots1, a$score1)),
         "the names of `knots0` \\(z1, z3\\) do not match the columns of `x0`"),
    list(quote(select_knots(y ~ z1 + z2, data = knotdemo, group = group, candidates = list(foreign, k))),
         "the names of `candidates` for the group `group` = 0 \\(z1, z3\\) must be the covariates \\(z1, z2\\)"))
  for (r in refused) expect_error(eval(r[[1L]]), r[[2L]], info = deparse(r[[1L]]))

  # the formula method: per-group lists by group value, by group0/group1 or
  # by position, each by covariate in any order
  fits <- lapply(list(list(`1` = k, `0` = k[2:1]), list(group0 = unname(k), group1 = k), list(k, k)),
                 function(cand) select_knots(y ~ z1 + z2, data = knotdemo, group = group,
                                             candidates = cand, refine = FALSE))
  for (f in fits[-1L]) expect_identical(f$criteria, fits[[1L]]$criteria)
  # terms written in backticks may be named without them
  d <- knotdemo
  names(d)[names(d) == "z1"] <- "a b"
  f <- select_knots(y ~ `a b` + z2, data = d, group = group, refine = FALSE,
                    candidates = list(list(z2 = k$z2, `a b` = k$z1), list(k$z1, k$z2)))
  expect_identical(f$criteria, fits[[1L]]$criteria)
  # lists of some covariates only, for the callers that allow it (true knots)
  expect_identical(quelmo:::per_covariate(list(z2 = 5), c("z1", "z2"), "`truth`", partial = TRUE),
                   list(z1 = numeric(0), z2 = 5))
  expect_error(quelmo:::per_covariate(list(7), c("z1", "z2"), "`truth`", partial = TRUE),
               "`truth` has 1 unnamed elements but there are 2 covariates")
  expect_identical(quelmo:::per_group(list(trt = 1), "truth", c("ctl", "trt"), partial = TRUE),
                   list(group0 = NULL, group1 = 1))
  expect_error(quelmo:::per_group(list(trt = 1), "candidates", c("ctl", "trt")),
               "`candidates` must be a list with one element per group")
})

test_that("bad inputs stop with a message naming the argument", {
  a <- base_args()
  y0_na <- a$y0; y0_na[5] <- NA
  y1_inf <- a$y1; y1_inf[2] <- Inf
  x0_nan <- a$x0; x0_nan[3, 2] <- NaN
  x1_factor <- data.frame(z1 = a$x1[, 1], z2 = factor(a$x1[, 2] > 5))
  cases <- list(
    list(with_args(y0 = as.character(a$y0)), "`y0` must be a numeric vector"),
    list(with_args(y0 = cbind(a$y0, a$y0)), "`y0` must be a numeric vector"),
    list(with_args(y1 = a$y1[-1]), "`y1` has 59 values but `x1` has 60 rows"),
    list(with_args(y0 = y0_na), "`y0` contains missing, NaN or infinite values"),
    list(with_args(y1 = y1_inf), "`y1` contains missing, NaN or infinite values"),
    list(with_args(x0 = format(a$x0)), "`x0` must be a numeric matrix or a data frame"),
    list(with_args(x0 = as.list(as.data.frame(a$x0))), "`x0` must be a numeric matrix"),
    list(with_args(x1 = x1_factor), "`x1` .*column 'z2' is not numeric"),
    list(with_args(x1 = cbind(a$x1, 1)), "`x1` has 3 columns but `x0` has 2"),
    list(with_args(x1 = a$x1[, 2:1]), "the columns of `x1` \\(z2, z1\\) do not match the columns of `x0`"),
    list(with_args(x0 = x0_nan), "`x0` contains missing, NaN or infinite values"),
    list(with_args(x0 = a$x0[0, ], y0 = numeric(0)), "`x0` has no rows"),
    list(with_args(x1 = a$x1[0, ], y1 = numeric(0)), "`x1` has no rows"),
    list(with_args(x0 = a$x0[, 0], x1 = a$x1[, 0]), "`x0` must have at least one column"),
    list(with_args(knots0 = c(2, 4)), "`knots0` must be a list with one numeric vector per covariate"),
    list(with_args(knots1 = list(z1 = 3)), "`knots1` has 1 elements but there are 2 covariates"),
    list(with_args(score0 = list(1, 2, 3)), "`score0` has 3 elements but there are 2 covariates"),
    list(with_args(knots0 = list(z1 = c(2, 4, 6), z2 = c("3", "6"))), "`knots0\\[\\[2\\]\\]` must be a numeric vector"),
    list(with_args(score1 = list(z1 = factor(1:3), z2 = NULL)), "`score1\\[\\[1\\]\\]` must be a numeric vector"),
    list(with_args(knots0 = list(z1 = matrix(1:4, 2), z2 = 1)), "`knots0\\[\\[1\\]\\]` must be a numeric vector"),
    list(with_args(score1 = list(z1 = c(0.6, 0.1), z2 = numeric(0))),
         "`score1\\[\\[1\\]\\]` has 2 values but `knots1\\[\\[1\\]\\]` has 3"),
    list(with_args(score0 = list(z1 = c(0.2, 0.01, 0.3), z2 = 0.1)),
         "`score0\\[\\[2\\]\\]` has 1 values but `knots0\\[\\[2\\]\\]` has 2"),
    list(with_args(knots0 = list(z1 = c(2, NA, 6), z2 = c(3, 6))),
         "`knots0\\[\\[1\\]\\]` contains missing, NaN or infinite values"),
    list(with_args(knots1 = list(z1 = c(3, 5, Inf), z2 = numeric(0))),
         "`knots1\\[\\[1\\]\\]` contains missing, NaN or infinite values"),
    list(with_args(knots0 = list(z1 = c(4, 2, 4), z2 = c(3, 6))), "`knots0\\[\\[1\\]\\]` contains repeated knots"),
    list(with_args(knots1 = list(z2 = c(3, 5, 7), z3 = numeric(0))),
         "the names of `knots1` \\(z2, z3\\) do not match the columns of `x0` \\(z1, z2\\)"),
    list(with_args(cutoff = c(0.1, 0.05)), "`cutoff` must be in ascending order"),
    list(with_args(cutoff = c(0.01, NA)), "`cutoff` contains missing or NaN values"),
    list(with_args(cutoff = "0.1"), "`cutoff` must be a numeric vector"),
    list(with_args(tol = -1), "`tol` must be a single number between 0 and 1"),
    list(with_args(tol = 0), "`tol` must be a single number between 0 and 1"),
    list(with_args(tol = 1), "`tol` must be a single number between 0 and 1"),
    list(with_args(tol = c(1e-7, 1e-7)), "`tol` must be a single number between 0 and 1"),
    list(with_args(tol = NA_real_), "`tol` must be a single number between 0 and 1"),
    list(with_args(chunks = 0), "`chunks` must be NULL or a single whole number"),
    list(with_args(chunks = 2.5), "`chunks` must be NULL or a single whole number"),
    list(with_args(chunks = c(2, 3)), "`chunks` must be NULL or a single whole number"),
    list(with_args(x0 = cbind(z1 = a$x0[, 1], z2 = 4)),
         "covariate 'z2' is constant in group 0 \\(`x0\\[, 2\\]`\\)"),
    list(with_args(x1 = cbind(z1 = 7, z2 = a$x1[, 2])),
         "covariate 'z1' is constant in group 1 \\(`x1\\[, 1\\]`\\)"),
    # an argument the matrix interface does not take is an error, not dropped
    list(with_args(cut_off = 0.1), "^`cut_off` is not an argument of select_knots\\(\\) with the response `y0` first; did you mean `cutoff`\\?$"),
    list(with_args(weights = 1), "^`weights` is not an argument of select_knots\\(\\) with the response `y0` first \\(its arguments are y0, x0"),
    list(c(unname(a), list(NULL, 1e-7, NULL, 5)), "^select_knots\\(\\) with the response `y0` first was given the unnamed argument `5`"),
    list(a[c("y0", "x0", "y1", "x1", "knots0", "score0")],
         "^`knots1`, `score1` are missing: with a numeric response `y0` first, select_knots\\(\\) needs x0, y1, x1")
  )
  for (case in cases) {
    expect_error(do.call(select_knots, case[[1]]), case[[2]], label = case[[2]])
  }
})

test_that("inputs that make criteria meaningless give a warning that names them", {
  x0 <- cbind(z = 1:20 + 0.5)
  x1 <- cbind(z = 1:15 + 0.25)
  scan <- function(y0, y1, knots0 = list(c(5, 10)), score0 = list(c(0.1, 0.2)),
                   knots1 = list(8), score1 = list(0.3))
    select_knots(y0, x0, y1, x1, knots0, score0, knots1, score1)
  cases <- list(
    # zero residuals in every model: -Inf everywhere, the last row is kept
    list(quote(scan(numeric(20), numeric(15))),
         "rows 1, 2, 3, 4 of the criteria table fit the data exactly .*-Inf, so the choice among them is arbitrary"),
    # squares too small to represent: the sums underflow, which is no exact fit
    list(quote(scan(sin(1:20) * 1e-200, cos(1:15) * 1e-200)),
         "residual sum of squares underflows to zero in the models in rows 1, 2, 3, 4 .*rescale the response"),
    # the residual sum of squares overflows
    list(quote(scan(sin(1:20) * 1e200, cos(1:15) * 1e200)),
         "residual sum of squares overflows in the models in rows 1, 2, 3, 4 .*\\+Inf"),
    list(quote(scan(sin(1:20), cos(1:15), knots0 = list(c(-5, 5, 1.5, 21)), score0 = list(c(0.01, 0.1, 0.02, 0.05)),
                    knots1 = list(c(8, 15.25)), score1 = list(c(0.3, 0.01)))),
         "never chosen: group 0, z \\(range 1.5 to 20.5\\): -5, 1.5, 21; group 1, z \\(range 1.25 to 15.25\\): 15.25")
  )
  for (case in cases) expect_warning(eval(case[[1]]), case[[2]], label = case[[2]])

  fit <- suppressWarnings(scan(numeric(20), numeric(15)))
  expect_identical(fit$bic$row, 4L)
  # knots outside the data keep their place in the tables but are never chosen
  fit <- suppressWarnings(scan(sin(1:20), cos(1:15), knots0 = list(c(21, 5, -5)), score0 = list(c(0.01, 0.1, 0.02)),
                               knots1 = list(8), score1 = list(0.3)))
  expect_identical(fit$candidates$group0$knots$z, c(-5, 5, 21))
  expect_identical(fit$candidates$group0$score$z, c(NA, 0.1, NA))
  expect_identical(fit$criteria$cutoff, c(NA, 0.1, 0.3))
  expect_identical(dim(fit$selection$bic$group0), c(3L, 1L))
  inside <- scan(sin(1:20), cos(1:15), knots0 = list(5), score0 = list(0.1))
  expect_identical(fit$criteria[c("bic", "aic")], inside$criteria[c("bic", "aic")])
})

test_that("scores of logical NA are accepted as missing scores", {
  fit <- do.call(select_knots, with_args(score1 = list(z1 = c(NA, NA, NA), z2 = logical(0)),
                                         score0 = list(z1 = c(0.2, NA, 0.3), z2 = c(NA, NA))))
  ref <- do.call(select_knots, with_args(score1 = list(z1 = rep(NA_real_, 3), z2 = numeric(0)),
                                         score0 = list(z1 = c(0.2, NA, 0.3), z2 = c(NA_real_, NA))))
  fit$call <- ref$call <- NULL
  expect_identical(fit, ref)
  expect_identical(fit$criteria$knots1, c(0L, 0L, 0L))
  expect_error(do.call(select_knots, with_args(score0 = list(z1 = c(TRUE, NA, NA), z2 = c(NA, NA)))),
               "`score0\\[\\[1\\]\\]` must be a numeric vector")
  expect_error(do.call(select_knots, with_args(knots1 = list(z1 = c(NA, NA, NA), z2 = NULL))),
               "`knots1\\[\\[1\\]\\]` must be a numeric vector")
})

test_that("counts that overflow 32 bits are refused before the scan is called", {
  check_counts <- quelmo:::check_counts
  big <- 2^30
  cases <- list(
    list(list(c(big, big), 1, c(1, 1), c(1, 1), 1), "2147483648 observations together"),
    list(list(c(2^20, 1), 2^11, c(1, 1), c(1, 1), 1), "`x0` has 2147483648 entries"),
    list(list(c(1, 1), 1, c(1, 1), c(1, 2^31 - 2), 1), "group 1 has 2147483646 candidate knots"),
    list(list(c(1, 1), 2^11, c(1, 2^20), c(1, 2^20), 1), "`knots1` needs a table of 2147483648 entries"),
    list(list(c(1, 1), 1, c(1, 1), c(1, 1), 2^31 - 1), "`cutoff` has 2147483647 values")
  )
  for (case in cases) expect_error(do.call(check_counts, case[[1]]), case[[2]], label = case[[2]])
  expect_true(check_counts(c(2^30 - 1, 2^30), 1, c(2^20, 0), c(2^20, 0), 2^31 - 2))
})

# For each criterion, group and covariate: the reported knots are candidates,
# and exactly the candidates whose score is at or below the cut-off of the
# reported row (none for row 1, the model without knots).
expect_knots_match_row <- function(fit) {
  for (crit in c("bic", "aic")) {
    best <- fit[[crit]]
    expect_identical(best$value, fit$criteria[[crit]][best$row])
    expect_identical(best$value, min(fit$criteria[[crit]]))
    for (g in c("group0", "group1")) {
      cand <- fit$candidates[[g]]
      for (j in seq_along(fit$covariates)) {
        chosen <- best$knots[[g]][[j]]
        expect_true(all(chosen %in% cand$knots[[j]]))
        want <- if (best$row == 1L) numeric(0) else
          cand$knots[[j]][!is.na(cand$score[[j]]) & cand$score[[j]] <= best$cutoff]
        expect_identical(chosen, want)
      }
      expect_identical(sum(lengths(best$knots[[g]])),
                       fit$criteria[[paste0("knots", substr(g, 6, 6))]][best$row])
    }
  }
}

test_that("the result holds the criteria of every model and the knots of the best ones", {
  args <- base_args()
  fit <- do.call(select_knots, args)
  expect_s3_class(fit, "quelmo_scan")
  cut <- sort(unique(c(unlist(args$score0), unlist(args$score1))))
  expect_named(fit$criteria, c("cutoff", "knots0", "knots1", "bic", "aic"))
  expect_identical(nrow(fit$criteria), length(cut) + 1L)
  expect_identical(fit$criteria$cutoff, c(NA, cut))
  expect_identical(fit$criteria$knots0[c(1, 2, 9)], c(0L, 1L, 5L))
  expect_identical(fit$criteria$knots1[c(1, 3, 9)], c(0L, 1L, 3L))
  expect_true(all(is.finite(fit$criteria$bic)) && all(is.finite(fit$criteria$aic)))
  expect_identical(fit$covariates, c("z1", "z2"))
  expect_knots_match_row(fit)

  for (crit in c("bic", "aic")) {
    expect_identical(dim(fit$selection[[crit]]$group0), c(3L, 2L))
    expect_identical(dim(fit$selection[[crit]]$group1), c(3L, 2L))
    expect_type(fit$selection[[crit]]$group0, "integer")
    # group 1 has no candidates for z2: its column never chooses anything
    expect_identical(fit$selection[[crit]]$group1[, "z2"], c(0L, 0L, 0L))
    expect_identical(fit[[crit]]$knots$group1$z2, numeric(0))
  }
})

test_that("knot order does not matter: knots are sorted together with their scores", {
  args <- base_args()
  fit <- do.call(select_knots, args)
  shuffled <- with_args(knots0 = list(z1 = c(6, 2, 4), z2 = c(6, 3)),
                        score0 = list(z1 = c(0.3, 0.2, 0.01), z2 = c(0.05, 0.4)))
  fit2 <- do.call(select_knots, shuffled)
  expect_identical(fit2$criteria, fit$criteria)
  expect_identical(fit2$bic$knots, fit$bic$knots)
  expect_identical(fit2$aic$knots, fit$aic$knots)
  expect_identical(fit2$candidates, fit$candidates)
})

test_that("equivalent input forms give the same scan", {
  args <- base_args()
  fit <- do.call(select_knots, args)
  # data frames, integer-valued knots as integers, NULL for no candidates
  alt <- with_args(x0 = as.data.frame(args$x0), x1 = as.data.frame(args$x1),
                   knots1 = list(z1 = c(3L, 5L, 7L), z2 = NULL), score1 = list(z1 = c(0.6, 0.1, 0.02), z2 = NULL))
  fit2 <- do.call(select_knots, alt)
  expect_identical(fit2$criteria, fit$criteria)
  expect_identical(fit2$bic$knots, fit$bic$knots)
})

test_that("ties go to the last cut-off, as in the scan, and NA scores are never chosen", {
  args <- base_args()
  # every cut-off below every score: each model is the model without knots,
  # and the last of the equal rows is reported
  fit <- do.call(select_knots, with_args(cutoff = c(-1, -1, 0)))
  expect_identical(fit$criteria$bic, rep(fit$criteria$bic[1], 4))
  expect_identical(fit$bic$row, 4L)
  expect_identical(fit$aic$row, 4L)
  expect_knots_match_row(fit)
  # a repeated cut-off repeats its model; NA scores never enter
  s0 <- list(z1 = c(NA, 0.01, 0.3), z2 = c(NaN, 0.05))
  fit <- do.call(select_knots, with_args(score0 = s0, cutoff = c(0.01, 0.05, 0.05, 0.3, 1)))
  expect_identical(fit$criteria$bic[3], fit$criteria$bic[4])
  expect_identical(fit$criteria$knots0, c(0L, 1L, 2L, 2L, 3L, 3L))
  expect_knots_match_row(fit)
  expect_false(2 %in% unlist(fit$bic$knots$group0[1]))
  # no cut-offs: the model without knots alone
  fit <- do.call(select_knots, with_args(cutoff = numeric(0)))
  expect_identical(nrow(fit$criteria), 1L)
  expect_identical(fit$bic$knots$group0, list(z1 = numeric(0), z2 = numeric(0)))
})

test_that("the running best mirrors the scan's rule", {
  best_row <- quelmo:::best_row
  expect_identical(best_row(c(3, 1, 2, 1)), 4L)
  expect_identical(best_row(c(3, -Inf, 2, -Inf, 0)), 4L)
  expect_identical(best_row(c(2, NaN, 1)), 3L)
  # a NaN first model stays the best: nothing compares at or below NaN
  expect_identical(best_row(c(NaN, 0, -1)), 1L)
})

test_that("NaN criteria, as from a scan without memory, give a warning and no knots", {
  fit <- do.call(select_knots, base_args())
  m <- nrow(fit$criteria)
  zero <- function(s) { s[] <- 0L; s }
  sel <- lapply(fit$selection, function(crit) lapply(crit, zero))
  expect_warning(
    failed <- quelmo:::new_quelmo_scan(bic = rep(NaN, m), aic = rep(NaN, m), cutoff = fit$criteria$cutoff[-1],
                                       selection = sel, candidates = fit$candidates, data = fit$data,
                                       names = fit$covariates, tol = fit$tol, call = fit$call),
    "NaN for every model: it could not obtain its working memory")
  expect_warning(quelmo:::check_criteria(rep(NaN, 3), rep(NaN, 3)), class = "quelmo_scan_failure")
  expect_warning(quelmo:::check_criteria(c(NaN, 1, 2), c(NaN, 1, 2)),
                 "NaN for the model without knots \\(and 0 of the other 2 models\\)", class = "quelmo_scan_failure")
  expect_identical(failed$bic$row, 1L)
  expect_identical(failed$aic$knots$group0, list(z1 = numeric(0), z2 = numeric(0)))
  expect_output(print(failed), "NaN criteria")
  bic <- fit$criteria$bic
  bic[3] <- NaN
  expect_warning(quelmo:::new_quelmo_scan(bic = bic, aic = fit$criteria$aic, cutoff = fit$criteria$cutoff[-1],
                                          selection = fit$selection, candidates = fit$candidates, data = fit$data,
                                          names = fit$covariates, tol = fit$tol, call = fit$call),
                 "NaN for 1 of 9 models")
})

test_that("methods given a damaged object say so", {
  scan <- do.call(select_knots, base_args())
  fit <- select_knots(y ~ z1 + z2, data = knotdemo[c(1:60, 201:260), ], group = group, candidates = 3)
  set.seed(1)
  st <- knot_stability(fit, B = 2)
  drop <- function(x, field) { x[[field]] <- NULL; x }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  cases <- list(
    list(summary, drop(scan, "criteria"), "`object` is not a valid select_knots() scan (\"quelmo_scan\"): `criteria` is missing"),
    list(print, drop(scan, "bic"), "`x` is not a valid select_knots() scan (\"quelmo_scan\"): `bic` is missing"),
    list(plot, drop(scan, "data"), "`data` is missing or damaged"),
    list(summary, replace(scan, "candidates", list(list(1))), "`candidates` is missing or damaged"),
    list(print, drop(fit, "lm"), "`x` is not a valid fitted model of select_knots() (\"quelmo_fit\"): `lm` is missing"),
    list(summary, drop(fit, "knots"), "`knots` is missing or damaged"),
    list(function(x) predict(x, knotdemo[1:3, ]), drop(fit, "groups"), "`object` is not a valid fitted model"),
    list(plot, replace(drop(fit, "terms"), "scan", list(drop(fit$scan, "covariates"))),
         "`scan$covariates`, `terms` are missing or damaged"),
    list(generics::tidy, drop(fit, "settings"), "`settings` is missing or damaged"),
    list(print, drop(st, "frequencies"), "`x` is not a valid knot_stability() result (\"quelmo_stability\"): `frequencies` is missing"),
    list(plot, drop(st, "ranges"), "`ranges` is missing or damaged")
  )
  for (case in cases)
    expect_error(case[[1]](case[[2]]), case[[3]], fixed = TRUE, label = case[[3]])
})

test_that("print, summary and plot run", {
  fit <- do.call(select_knots, base_args())
  expect_output(expect_identical(print(fit), fit), "lowest BIC")
  s <- summary(fit)
  expect_s3_class(s, "summary.quelmo_scan")
  expect_identical(nrow(s$knots), 4L)
  expect_identical(s$knots$candidates, c(3L, 2L, 3L, 0L))
  expect_output(print(s), "Criteria of every model")

  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({ grDevices::dev.off(); unlink(file) }, add = TRUE)
  expect_identical(plot(fit, truth = attr(knotdemo, "true_knots")), fit)
  plot(fit, which = "criteria", log = TRUE)
  plot(fit, which = "data")
  # infinite cut-offs stand at the edges of the criteria panel
  plot(do.call(select_knots, with_args(cutoff = c(-Inf, 0.05, Inf))), which = "criteria")
  expect_error(plot(fit, which = "fitted"), "should be one of")
})

test_that("candidate_knots places unique knots at interior quantiles", {
  expect_identical(candidate_knots(1:100, n = 3), unname(quantile(1:100, c(0.25, 0.5, 0.75))))
  k <- candidate_knots(c(0, 0, 0, 1, 1, 2), n = 5)
  expect_false(is.unsorted(k, strictly = TRUE))
  expect_true(all(k > 0 & k < 2))
  expect_identical(candidate_knots(c(1, 1, 1)), numeric(0))
  # few distinct values: the interior values themselves, not quantiles between them
  expect_identical(candidate_knots(c(3, 1, 2, 2, 3, 1, 3)), 2)
  expect_identical(candidate_knots(rep(0:10, 3), n = 12), as.double(1:9))
  expect_identical(candidate_knots(rep(0:10, 3), n = 8), unname(quantile(rep(0:10, 3), 1:8 / 9)))
  k <- candidate_knots(knotdemo[c("z1", "z2")], n = 4)
  expect_named(k, c("z1", "z2"))
  expect_identical(lengths(k, use.names = FALSE), c(4L, 4L))
  for (bad in list(0, 2.5, c(2, 3), NA)) expect_error(candidate_knots(1:10, n = bad), "`n` must be NULL or a single whole number")
  expect_error(candidate_knots(c(1, NA, 3)), "`x` contains missing")
})

test_that("score_knots(rule = \"single\") gives the log of lm()'s p-value of each hinge term", {
  d <- demo_groups(1:80)
  knots <- list(z1 = c(2, 4.5, 7), z2 = c(5, 12))
  s <- score_knots(d$y0, d$x0, knots, rule = "single")
  expect_named(s, c("z1", "z2"))
  for (j in 1:2) {
    for (l in seq_along(knots[[j]])) {
      h <- pmax(d$x0[, j] - knots[[j]][l], 0)
      if (all(h == 0)) {
        expect_true(is.na(s[[j]][l]))  # a knot beyond the data adds nothing
        next
      }
      p <- coef(summary(lm(d$y0 ~ d$x0 + h)))["h", 4]
      expect_equal(s[[j]][l], log(p), tolerance = 1e-9)
    }
  }
  # a knot below the data makes the hinge linear in the covariate: aliased
  expect_true(is.na(score_knots(d$y0, d$x0, list(-1, numeric(0)), rule = "single")[[1]]))
  expect_identical(score_knots(d$y0, d$x0[, 1], c(3, 5))[[1]],
                   score_knots(d$y0, d$x0[, 1, drop = FALSE], list(c(3, 5)))[[1]])
  expect_error(score_knots(d$y0, d$x0, list(1)), "`knots` has 1 elements but there are 2 covariates")
  expect_error(score_knots(d$y0, d$x0, list(c(1, NA), 2)), "`knots\\[\\[1\\]\\]` contains missing")
  expect_error(score_knots(d$y0[-1], d$x0, knots), "`y` has 79 values but `x` has 80 rows")
})

test_that("the example data set has two groups and its true knots", {
  expect_identical(dim(knotdemo), c(360L, 4L))
  expect_identical(as.vector(table(knotdemo$group)), c(200L, 160L))
  truth <- attr(knotdemo, "true_knots")
  expect_identical(truth$group0, list(z1 = 4, z2 = 6))
  expect_identical(truth$group1, list(z1 = 7, z2 = numeric(0)))
})
