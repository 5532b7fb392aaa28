# knot_stability(): the replicates' final knots against the fit's.
#
# The fixture is a fit of the formula method on two small groups ("ctl"
# and "trt") with fixed candidates; small groups and small B keep the tests
# fast.

stability_fixture <- function(n = 40, score = NULL, ...) {
  withr::with_seed(11, {
    a0 <- runif(n, 0, 10); b0 <- runif(n, 0, 10)
    a1 <- runif(n, 0, 10); b1 <- runif(n, 0, 10)
    # group "ctl": a strong bend in `a` at 5; group "trt": both linear
    y0 <- 1 + 0.2 * a0 + 3 * pmax(a0 - 5, 0) + 0.5 * b0 + rnorm(n, sd = 0.3)
    y1 <- 2 - 0.5 * a1 + 0.3 * b1 + rnorm(n, sd = 0.3)
  })
  frame <- data.frame(y = c(y0, y1), a = c(a0, a1), b = c(b0, b1), arm = rep(c("ctl", "trt"), each = n))
  cand <- list(ctl = list(a = c(2.5, 5, 7.5), b = 5), trt = list(a = c(2.5, 5, 7.5), b = 5))
  select_knots(y ~ a + b, data = frame, group = arm, candidates = cand, score = score, ...)
}

# The position of the candidate nearest to each knot (the lower one at a tie).
nearest <- function(t, centres) vapply(t, function(u) which.min(abs(u - centres)), 1L)

without_call <- function(s) { s$call <- NULL; s }

test_that("every table is the replicates' final knots against the fit's, each replicate redrawn from its stream", {
  fit <- stability_fixture()
  set.seed(1)
  s <- knot_stability(fit, B = 6)
  expect_s3_class(s, "quelmo_stability")
  expect_identical(c(s$B, s$successful, nrow(s$failures)), c(6L, 6L, 0L))
  expect_identical(s$knots, fit$knots)

  # Redraw every replicate by hand: its stream, its two resamples, the
  # pipeline with the fit's candidates, and its final knots.
  cand <- fit$settings$candidates
  final <- list()
  withr::local_seed(1)  # keeps the caller's generator and restores it afterwards
  RNGkind("L'Ecuyer-CMRG")
  for (b in 1:6) {
    assign(".Random.seed", s$seeds[b, ], envir = globalenv())
    d <- fit$scan$data
    i0 <- sample.int(length(d$y0), length(d$y0), replace = TRUE)
    i1 <- sample.int(length(d$y1), length(d$y1), replace = TRUE)
    final[[b]] <- quelmo:::quelmo_pipeline(d$y0[i0], d$x0[i0, ], d$y1[i1], d$x1[i1, ], candidates = cand)$knots
  }
  rows <- function(tab, g, cov) tab[as.integer(tab$group) == g & tab$covariate == cov, ]
  for (g in 1:2) for (cov in c("a", "b")) {
    grp <- c("group0", "group1")[g]
    k <- cand[[grp]][[cov]]
    fk <- fit$knots[[grp]][[cov]]
    kept <- lapply(final, function(ch) sort(ch[[grp]][[cov]]))
    f <- rows(s$frequencies, g, cov)
    expect_identical(f$knot, k)
    expect_identical(f$selected, vapply(seq_along(k), function(i)
      sum(vapply(kept, function(v) i %in% nearest(v, k), NA)), 1L))
    expect_equal(f$frequency, f$selected / 6)
    expect_identical(f$fit, seq_along(k) %in% nearest(fk, k))
    n <- rows(s$counts, g, cov)
    expect_identical(n$knots, 0:length(k))
    expect_identical(n$replicates, tabulate(lengths(kept) + 1L, nbins = length(k) + 1L))
    expect_identical(n$fit, n$knots == length(fk))
    a <- rows(s$agreement, g, cov)
    expect_identical(a$fit_knots, length(fk))
    expect_equal(a$same_count, mean(lengths(kept) == length(fk)))
    expect_equal(a$same_set, mean(vapply(kept, function(v)
      length(v) == length(fk) && all(nearest(v, k) == nearest(fk, k)), NA)))
    pl <- rows(s$placement, g, cov)
    expect_identical(pl$estimate, fk)
    for (l in seq_along(fk)) {
      near <- unlist(lapply(kept, function(v) {
        v <- v[nearest(v, fk) == l]
        if (length(v)) v[which.min(abs(v - fk[l]))]
      }))
      expect_equal(pl$frequency[l], length(near) / 6)
      expect_equal(c(pl$median[l], pl$lower[l], pl$upper[l]),
                   unname(quantile(near, c(0.5, 0.025, 0.975))))
    }
    expect_identical(rows(s$replicates, g, cov)$knot, unlist(kept))
  }
  expect_identical(levels(s$frequencies$group), c("ctl", "trt"))
  # The true bend of group ctl at a = 5 is found in every resample.
  expect_identical(s$frequencies$frequency[s$frequencies$group == "ctl" & s$frequencies$knot == 5 &
                                            s$frequencies$covariate == "a"], 1)
})

test_that("a fit whose final knots differ from its scan's grid choice is described by its final knots", {
  # The scan chooses two knots in group a and one in group b; the final
  # choice keeps one in a (at 4.48, between the scan's 1.12 and 3.55) and
  # none in b.
  d <- withr::with_seed(31, {
    x <- runif(120, 0, 10)
    g <- rep(c("a", "b"), each = 60)
    data.frame(y = 1 + 0.5 * x + 1.2 * pmax(x - 5, 0) * (g == "a") + 0.6 * pmax(x - 3, 0) + rnorm(120),
               x = x, g = g)
  })
  fit <- select_knots(y ~ x, data = d, group = g)
  expect_identical(lengths(fit$refinement$scan_knots$group0), c(x = 2L))
  expect_identical(lengths(fit$knots$group0), c(x = 1L))
  expect_identical(lengths(fit$knots$group1), c(x = 0L))
  s <- knot_stability(fit, B = 5, seed = 1)
  expect_identical(s$agreement$fit_knots, c(1L, 0L))
  expect_identical(s$counts$knots[s$counts$fit], c(1L, 0L))
  expect_identical(s$placement$estimate, fit$knots$group0$x)
  cand <- fit$settings$candidates
  f <- s$frequencies
  expect_identical(f$knot[f$fit], cand$group0$x[nearest(fit$knots$group0$x, cand$group0$x)])
  expect_false(any(f$fit[f$group == "b"]))
  out <- capture.output(print(s))
  expect_true(all(c("g = a, x: the fit's knot 4.485", "g = b, x: no knot in the fit") %in% out))
  # group b's count is the fit's 0, not its scan's 1
  expect_match(out, "^  number of knots  0\\* [0-9]+%, 1 ", all = FALSE)
})

test_that("a seeded result is the same on every rerun, chunking and plan", {
  fit <- stability_fixture()
  set.seed(3); ref <- knot_stability(fit, B = 8)
  set.seed(3); again <- knot_stability(fit, B = 8, chunk_size = 3)
  expect_identical(without_call(again), without_call(ref))
  set.seed(4); other <- knot_stability(fit, B = 8)
  expect_false(identical(other$seeds, ref$seeds))
  # A whole-number seed fixes the streams whatever the generator's state.
  s1 <- knot_stability(fit, B = 4, seed = 42)
  set.seed(99); s2 <- knot_stability(fit, B = 4, seed = 42)
  expect_identical(without_call(s1), without_call(s2))
})

test_that("a seeded result is the same with two background workers", {
  skip_on_cran()
  skip_if_not_installed("future")
  # Under tools/valgrind-r.sh this session's arithmetic is valgrind's
  # (64-bit long double), the workers' is the machine's.
  skip_if(nzchar(Sys.getenv("QUELMO_UNDER_VALGRIND")), "results of other processes differ under valgrind")
  fit <- stability_fixture()
  # A score rule of the user's that calls the package: the fresh workers
  # must be given what it needs.
  rule <- function(y, x, knots, tol) score_knots(y, x, knots, tol = tol)
  set.seed(5); ref <- knot_stability(fit, B = 8)
  set.seed(5); ref_rule <- knot_stability(fit, B = 6, score = rule)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  set.seed(5); par_rule <- knot_stability(fit, B = 6, score = rule)
  expect_identical(without_call(par_rule), without_call(ref_rule))
  set.seed(5); par <- knot_stability(fit, B = 8)
  expect_identical(without_call(par), without_call(ref))
})

test_that("failed replicates are counted, warned about once and left out of the frequencies", {
  # A score rule that fails in about half the resamples (drawing from the
  # replicate's own stream, so the failures are reproducible).
  flaky <- function(y, x, knots, tol) {
    if (stats::runif(1) < 0.5) stop("no scores for this resample")
    score_knots(y, x, knots, tol = tol)
  }
  fit <- stability_fixture(score = function(y, x, knots, tol) score_knots(y, x, knots, tol = tol))
  set.seed(2)
  expect_warning(s <- knot_stability(fit, B = 10, score = flaky),
                 "^[1-9] of 10 replicates failed and were left out; the first failure \\(replicate [0-9]+\\): no scores for this resample$")
  expect_identical(s$successful + nrow(s$failures), 10L)
  expect_true(all(s$failures$message == "no scores for this resample"))
  n <- s$counts[s$counts$covariate == "a" & s$counts$group == "ctl", ]
  expect_identical(sum(n$replicates), s$successful)
  expect_true(all(s$frequencies$frequency <= 1))
  expect_output(print(s), "failed")

  always <- function(y, x, knots, tol) stop("never")
  expect_error(knot_stability(fit, B = 3, score = always), "all 3 replicates failed; the first failure: never")

  noisy <- function(y, x, knots, tol) { warning("rough scores"); score_knots(y, x, knots, tol = tol) }
  expect_warning(knot_stability(fit, B = 3, score = noisy),
                 "^3 of 3 replicates gave warnings; the first \\(replicate 1\\): rough scores$")
})

test_that("a fit is resampled with its own settings, and a list that only looks like one is refused", {
  ff <- stability_fixture()
  set.seed(9); from_formula <- knot_stability(ff, B = 5)
  expect_error(knot_stability(unclass(ff), B = 2), "`fit` must be a result of select_knots\\(\\)")
  expect_error(knot_stability(NULL), "not NULL")
  expect_identical(from_formula$group_labels, c("arm = ctl", "arm = trt"))
  # Counting by AIC compares with the knots that a fit by AIC has, refined
  # as that fit's are, not with the AIC row of this fit's scan.
  set.seed(9); aic <- knot_stability(ff, B = 2, criterion = "aic")
  fa <- stability_fixture(criterion = "aic")
  expect_identical(aic$knots, fa$knots)
  expect_identical(aic$agreement$fit_knots, unname(unlist(lapply(fa$knots, lengths))))
})

test_that("a matrix-interface scan is resampled only with a score rule", {
  fit <- stability_fixture()
  d <- fit$scan$data
  cand <- fit$settings$candidates
  sc <- list(group0 = score_knots(d$y0, d$x0, cand$group0), group1 = score_knots(d$y1, d$x1, cand$group1))
  scan <- select_knots(d$y0, d$x0, d$y1, d$x1, cand$group0, sc$group0, cand$group1, sc$group1)
  expect_error(knot_stability(scan, B = 2), "`fit` is a scan whose scores were given by hand.*pass `score`")
  # Given score lists in a fit's settings cannot be recomputed either.
  given <- fit
  given$settings$score <- sc
  expect_error(knot_stability(given, B = 2), "given scores.*pass `score`")

  rule <- function(y, x, knots, tol) score_knots(y, x, knots, tol = tol)
  set.seed(8); from_scan <- knot_stability(scan, B = 5, score = rule)
  # a scan is not refined: its final knots are its choice, as a fit's are
  # without refinement
  set.seed(8); from_fit <- knot_stability(stability_fixture(refine = FALSE), B = 5)
  expect_identical(from_scan$frequencies[c("knot", "selected", "fit")], from_fit$frequencies[c("knot", "selected", "fit")])
  expect_identical(from_scan$agreement$same_set, from_fit$agreement$same_set)
  expect_identical(from_scan$knots, scan$bic$knots)
  expect_match(capture.output(print(from_scan)), "^group 0, a: the scan's knot", all = FALSE)
  # a fit's own scan is a scan: resampled by the rule, as the matrix interface's
  set.seed(8); from_nested <- knot_stability(fit$scan, B = 5, score = rule)
  expect_identical(from_nested$frequencies, from_scan$frequencies)
  expect_identical(from_scan$criterion, "bic")
  expect_identical(from_scan$groups, c("0", "1"))
  # The AIC choice of the same replicates.
  set.seed(8); aic <- knot_stability(scan, B = 5, score = rule, criterion = "aic")
  expect_identical(aic$criterion, "aic")
  expect_identical(aic$seeds, from_scan$seeds)
  expect_true(sum(aic$frequencies$selected) >= sum(from_scan$frequencies$selected))
})

test_that("bad arguments stop with a message naming the argument", {
  fit <- stability_fixture()
  cases <- list(
    list(list(fit, B = 0), "`B` must be a single whole number, 1 or more"),
    list(list(fit, B = 2.5), "`B` must be a single whole number"),
    list(list(fit, B = c(2, 3)), "`B` must be a single whole number"),
    list(list(fit, B = 3e9), "`B` is 3000000000; at most 2147483647 replicates are possible"),
    list(list(fit, B = 2, score = function(y, x) 1), "`score` must be a function(y, x, knots, tol)"),
    list(list(fit, B = 2, seed = "a"), "`seed` must be TRUE"),
    list(list(fit, B = 2, seed = FALSE), "`seed` must be TRUE"),
    list(list(fit, B = 2, chunk_size = 0), "`chunk_size` must be NULL or a single whole number"),
    list(list(fit, B = 2, criterion = "cp"), "`criterion` must be NULL"),
    list(list(fit, B = 2, score = 3), "`score` must be NULL"),
    list(list(fit, B = 2, score = "bad"), "one of \"stepwise\", \"single\", \"local\""),
    list(list(list(a = 1), B = 2), "`fit` must be a result of select_knots()")
  )
  for (cs in cases) expect_error(do.call(knot_stability, cs[[1]]), cs[[2]], fixed = TRUE)
})

test_that("worked replicate records: cells of the candidates, the fit's stretches and ties", {
  # Five replicates' final knots as the workers return them, the third
  # failed. Group 0 has candidates 1, 2, 3 and the fit's knot 2.1; group 1
  # candidates 4, 5 and no knot. Knot 2.6 is nearest candidate 3; knot 4.5,
  # halfway between 4 and 5, counts for the lower.
  job <- list(settings = list(candidates = list(group0 = list(a = c(1, 2, 3)), group1 = list(a = c(4, 5))),
                              criterion = "bic", refine = TRUE),
              data = list(x0 = matrix(c(0, 4), dimnames = list(NULL, "a")), x1 = matrix(c(3, 6), dimnames = list(NULL, "a"))),
              covariates = "a", levels = c("0", "1"), labels = c("group 0", "group 1"), source = "fit",
              scan_knots = list(group0 = list(a = c(1, 2)), group1 = list(a = 5)),
              knots = list(group0 = list(a = 2.1), group1 = list(a = numeric(0))))
  rec <- function(k0, k1) list(ok = TRUE, knots = list(group0 = list(a = k0), group1 = list(a = k1)),
                               seed = 1:7, warnings = character(0))
  reps <- list(rec(2.2, numeric(0)), rec(c(1.1, 2.05), 5.3),
               list(ok = FALSE, message = "singular", seed = 1:7, warnings = character(0)),
               rec(numeric(0), numeric(0)), rec(2.6, 4.5))
  expect_warning(s <- quelmo:::stability_result(reps, job, 5L, quote(f())),
                 "1 of 5 replicates failed.*\\(replicate 3\\): singular")
  expect_equal(s$frequencies$frequency, c(1, 2, 1, 1, 1) / 4)
  expect_identical(s$frequencies$fit, c(FALSE, TRUE, FALSE, FALSE, FALSE))
  expect_identical(s$counts$replicates, c(1L, 2L, 1L, 0L, 2L, 2L, 0L))
  expect_identical(s$counts$fit, c(FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE))
  expect_identical(s$agreement$fit_knots, c(1L, 0L))
  expect_equal(s$agreement$same_count, c(0.5, 0.5))
  # only replicate 1 has one knot nearest candidate 2; no knots in group 1
  # in replicates 1 and 4
  expect_equal(s$agreement$same_set, c(0.25, 0.5))
  # the fit's one knot: each replicate's knot nearest it, wherever it is
  expect_equal(s$placement$frequency, 3 / 4)
  expect_equal(s$placement$median, 2.2)
  expect_identical(s$replicates$replicate, c(1L, 2L, 2L, 5L, 2L, 5L))
  expect_identical(s$replicates$knot, c(2.2, 1.1, 2.05, 2.6, 5.3, 4.5))
  expect_identical(as.character(s$replicates$group), c("0", "0", "0", "0", "1", "1"))
  out <- capture.output(print(s))
  expect_true(all(c("group 0, a: the fit's knot 2.1", "group 1, a: no knot in the fit") %in% out))
  expect_match(out, "^  knot 2.1         75%; at 2.2 ", all = FALSE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(plot(s))
})

test_that("print and plot show every group and covariate", {
  fit <- stability_fixture()
  set.seed(6)
  s <- knot_stability(fit, B = 5)
  out <- capture.output(print(s))
  expect_match(out[1], "Knot stability over 5 bootstrap resamples within groups \\(5 successful\\)")
  # a block per group and covariate, in the user's terms
  heads <- grep("^[^ ].*, [ab]: ", out, value = TRUE)
  expect_identical(sub(":.*", "", heads), c("arm = ctl, a", "arm = ctl, b", "arm = trt, a", "arm = trt, b"))
  # a group without a variable name reads "group <value>"
  fit$groups["var"] <- list(NULL)
  set.seed(6)
  expect_match(capture.output(print(knot_stability(fit, B = 2))), "^group ctl, a: ", all = FALSE)
  expect_match(out, "^  near candidates  5\\* 100%$", all = FALSE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(plot(s))
  expect_silent(plot(s, covariates = "b", per_page = 1))
  expect_error(plot(s, covariates = "z"), "`covariates` must name covariates of `x` (a, b)", fixed = TRUE)
  # a page holds a whole number of panels: 1.5 was silently read as 1
  for (pp in list(1.5, 0, NA, "2", c(1, 2)))
    expect_error(plot(s, per_page = pp), "`per_page` must be a single whole number, 1 or more", fixed = TRUE)
})

test_that("the caller's random-number generator and stream are left as they were", {
  fit <- stability_fixture()
  withr::local_preserve_seed()
  kinds <- list(c("Mersenne-Twister", "Inversion", "Rejection"), c("Knuth-TAOCP-2002", "Box-Muller", "Rounding"))
  for (kind in kinds) {
    suppressWarnings(RNGkind(kind[1], kind[2], kind[3]))
    # a session that has drawn no random number yet
    rm(".Random.seed", envir = globalenv())
    knot_stability(fit, B = 2, seed = 1)
    expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    expect_identical(RNGkind(), kind)
    # a seeded run leaves the stream where it was; seed = TRUE draws from it
    set.seed(8)
    before <- .Random.seed
    knot_stability(fit, B = 2, seed = 1)
    expect_identical(.Random.seed, before)
    knot_stability(fit, B = 2)
    expect_identical(RNGkind(), kind)
    expect_false(identical(.Random.seed, before))
  }
})

test_that("a group without candidates for a covariate, and replicates whose scan failed", {
  fit <- stability_fixture()
  fit$settings$candidates$group1$b <- numeric(0)
  set.seed(9)
  s <- knot_stability(fit, B = 3)
  f <- s$frequencies
  expect_identical(nrow(f[f$group == "trt" & f$covariate == "b", ]), 0L)
  n <- s$counts[s$counts$group == "trt" & s$counts$covariate == "b", ]
  # no knots in any replicate; the fit itself (fitted with candidates) has one
  expect_identical(n$replicates, c(3L, 0L))
  expect_identical(n$knots, 0:1)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_output(print(s), "trt")
  expect_silent(plot(s))

  # A scan without its working memory returns NaN criteria and no knots: a
  # replicate that "chose nothing" that way has failed.
  with_failed_scan(expect_error(knot_stability(fit, B = 2),
                                "all 2 replicates failed; the first failure: the scan returned NaN for every model"))
})
