# The scan in chunks of cut-offs: the merged result must be identical to
# the one call over all cut-offs, under every plan.

# A random problem with the awkward cases the merge has to get right: scores
# rounded so that knots and criteria tie, repeated cut-offs, infinite
# cut-offs, NA scores, covariates without candidates, and responses that fit
# exactly (every criterion -Inf) or overflow (every criterion +Inf).
chunk_problem <- function(seed) {
  set.seed(seed)
  ncov <- sample(1:3, 1)
  n0 <- sample(15:60, 1)
  n1 <- sample(15:60, 1)
  x0 <- matrix(runif(n0 * ncov, 0, 10), n0, ncov)
  x1 <- matrix(runif(n1 * ncov, 0, 10), n1, ncov)
  y0 <- rowSums(abs(x0 - 4)) + rnorm(n0)
  y1 <- rowSums(pmax(x1 - 6, 0)) + rnorm(n1)
  if (seed %% 7 == 0) { y0[] <- 0; y1[] <- 0 }
  if (seed %% 7 == 1) { y0 <- y0 * 1e200; y1 <- y1 * 1e200 }
  knots <- function() lapply(seq_len(ncov), function(j) sort(runif(sample(0:5, 1), 1, 9)))
  k0 <- knots()
  k1 <- knots()
  score <- function(k) lapply(k, function(v) {
    s <- round(runif(length(v)), 1)
    if (length(s) > 1L && seed %% 3 == 0) s[2L] <- NA
    s
  })
  s0 <- score(k0)
  s1 <- score(k1)
  cut <- sort(c(unlist(s0), unlist(s1)))
  cutoff <- switch(seed %% 4 + 1,
                   sort(unique(cut)),
                   cut,                                   # every score, ties repeated
                   sort(c(-Inf, -Inf, round(runif(6), 1), Inf, Inf)),
                   sort(c(round(runif(3), 1), 2, 2, 2)))  # a tail of equal models
  list(y0 = y0, x0 = x0, y1 = y1, x1 = x1, knots0 = k0, score0 = s0, knots1 = k1, score1 = s1,
       cutoff = cutoff)
}

scan_quietly <- function(args) {
  fit <- suppressWarnings(do.call(select_knots, args))
  fit$call <- NULL
  fit
}

test_that("chunked scans are identical to one call", {
  for (seed in 1:40) {
    args <- chunk_problem(seed)
    one <- scan_quietly(args)
    m <- length(args$cutoff)
    for (k in unique(c(2, 3, m, m + 4))) {
      expect_identical(scan_quietly(c(args, chunks = k)), one, label = sprintf("seed %d, %d chunks", seed, k))
    }
  }
})

test_that("the tables of a cut-off are its knots with score at or below it", {
  selection_at <- quelmo:::selection_at
  for (seed in 1:30) {
    fit <- scan_quietly(chunk_problem(seed))
    for (crit in c("bic", "aic")) {
      row <- fit[[crit]]$row
      if (row == 1L) next
      for (g in c("group0", "group1")) {
        sel <- fit$selection[[crit]][[g]]
        dimnames(sel) <- NULL
        expect_identical(selection_at(fit$candidates[[g]]$score, nrow(sel), fit$criteria$cutoff[row]), sel)
      }
    }
  }
})

# Synthetic chunk outputs: `v` holds the criteria of one whole scan (row 1
# the model without knots). Chunk c returns row 1 and its own rows, and the
# tables of its own best row (all zero when that is row 1); a table is a
# 1 x 1 matrix holding the row's number, so the merge's choice can be read.
synthetic_chunks <- function(v, parts) {
  lapply(parts, function(idx) {
    crit <- c(v[1L], v[idx + 1L])
    best <- quelmo:::best_row(crit)
    mark <- if (best == 1L) 0L else as.integer(idx[best - 1L] + 1L)
    sel <- matrix(mark, 1L, 1L)
    list(bic = crit, aic = crit, bicsel0 = sel, bicsel1 = sel, aicsel0 = sel, aicsel1 = sel)
  })
}

test_that("the merge keeps the scan's rule: last row at the minimum, row 1 when it is NaN", {
  merge <- quelmo:::merge_chunks
  split <- quelmo:::split_chunks
  cases <- list(
    c(5, 3, 4, 3, 6, 3),            # ties across chunks: the last one
    c(3, 4, 3, 5, 3, 9),            # ties with row 1: a later row replaces it
    c(3, 4, 5, 6, 7, 8),            # row 1 best: zero tables
    c(NaN, 1, 2, 0, 3, 4),          # row 1 NaN: stays best
    c(4, NaN, 2, NaN, 2, NaN),      # NaN rows never win
    c(-Inf, -Inf, 1, -Inf, 2, 3),   # exact fits tie
    c(Inf, Inf, Inf, Inf, Inf, Inf),
    c(2, NaN, NaN, NaN, NaN, NaN)
  )
  for (v in cases) {
    want <- quelmo:::best_row(v)
    want_mark <- if (want == 1L) 0L else want
    for (k in 1:5) {
      parts <- split(rep(1, length(v)), k)
      got <- merge(synthetic_chunks(v, parts), parts, cutoff = seq_len(length(v) - 1L),
                   score0 = list(1), score1 = list(1), ld0 = 1L, ld1 = 1L)
      expect_identical(got$bic, v)
      expect_identical(got$bicsel0[1L, 1L], want_mark, label = paste(deparse(v), k, "chunks"))
      expect_identical(got$aicsel1[1L, 1L], want_mark)
    }
  }
  # a chunk whose own best disagrees with the merged winner (its row 1 is
  # lower than the first chunk's): the winner's tables are rebuilt from the
  # scores
  parts <- list(1:2, 3:4)
  res <- synthetic_chunks(c(5, 4, 6, 3, 7), parts)
  res[[2]]$bic[1L] <- res[[2]]$aic[1L] <- 1
  res[[2]]$bicsel0[] <- res[[2]]$aicsel0[] <- 99L
  got <- merge(res, parts, cutoff = c(0.1, 0.2, 0.3, 0.4), score0 = list(c(0.35, 0.05, 0.3)),
               score1 = list(0.5), ld0 = 3L, ld1 = 1L)
  expect_identical(got$bicsel0, matrix(c(2L, 3L, 0L), 3L, 1L))
  expect_identical(got$bicsel1, matrix(0L, 1L, 1L))
})

test_that("chunks balance the cost and the default follows the plan", {
  split <- quelmo:::split_chunks
  count <- quelmo:::chunk_count
  cost <- c(1, 1, 1, 1, 1, 10, 10)
  parts <- split(cost, 3)
  expect_identical(unlist(parts), 1:6)
  expect_identical(parts, list(1:4, 5L, 6L))
  expect_identical(split(cost, 10), as.list(1:6))
  expect_identical(split(c(1, 2), 4), list(1L))
  # explicit counts are capped at the number of cut-offs
  expect_identical(count(4, rep(1, 11)), 4L)
  expect_identical(count(50, rep(1, 11)), 10L)
  unit <- quelmo:::scan_seconds_per_unit
  secs <- function(s, m = 40) rep(s / unit / (m + 1), m + 1)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(count(NULL, secs(0.3)), 1L)
  expect_identical(count(NULL, secs(2.2)), 3L)
  expect_identical(count(NULL, secs(1000)), 40L)
})

test_that("one progress signal per chunk, none for a single call", {
  args <- chunk_problem(2)
  signals <- 0L
  count <- function(expr) {
    signals <<- 0L
    withr::with_options(list(progressr.enable = TRUE), withCallingHandlers(expr, progression = function(c) {
      if (identical(c$type, "update")) signals <<- signals + 1L
    }))
    signals
  }
  expect_identical(count(scan_quietly(c(args, chunks = 3))), 3L)
  expect_identical(count(scan_quietly(args)), 0L)
})

test_that("multisession and PSOCK cluster plans give the identical result", {
  skip_on_cran()
  skip_if_not_installed("parallelly")
  # Under tools/valgrind-r.sh this session's arithmetic is valgrind's
  # (64-bit long double), the workers' is the machine's.
  skip_if(nzchar(Sys.getenv("QUELMO_UNDER_VALGRIND")), "results of other processes differ under valgrind")
  args <- c(chunk_problem(5), chunks = 4)
  one <- scan_quietly(chunk_problem(5))
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::multisession, workers = 2)
  expect_equal(future::nbrOfWorkers(), 2)
  expect_identical(scan_quietly(args), one)
  # the default under two workers splits a long scan into rounds of two
  # and leaves a short one to a single call
  unit <- quelmo:::scan_seconds_per_unit
  expect_identical(quelmo:::chunk_count(NULL, rep(1 / unit / 21, 21)), 2L)
  expect_identical(quelmo:::chunk_count(NULL, rep(0.1 / unit / 21, 21)), 1L)
  cl <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths(), verbose = FALSE)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  future::plan(future::cluster, workers = cl)
  expect_identical(scan_quietly(args), one)
})

test_that("an interrupt while futures run leaves a plan whose next future runs", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("QUELMO_UNDER_VALGRIND")), "starts worker processes")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  # (with one worker, multisession is sequential)
  future::plan(future::multisession, workers = 2)
  first <- unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid(), future.scheduling = 1))
  flag <- tempfile()
  # The worker is busy for a few seconds when this session is interrupted;
  # as a terminal's Ctrl-C reaches the workers too, a stranded worker would
  # keep the next future waiting. The interrupt goes on to the handler
  # outside, as if nothing had caught it.
  got <- tryCatch(quelmo:::with_plan_reset({
    f <- lapply(1:2, function(i) future::future(Sys.sleep(3)))
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(2)
    "not interrupted"
  }, cancel = flag), interrupt = function(cond) "interrupted")
  expect_identical(got, "interrupted")
  expect_true(file.exists(flag))
  # A stranded worker would never answer: wait for the next future with a
  # deadline far beyond any start-up time of a worker on a loaded machine,
  # rather than timing it.
  f <- future::future(Sys.getpid())
  deadline <- Sys.time() + 60
  while (!future::resolved(f) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(future::resolved(f))
  expect_false(future::value(f) %in% first)
})
