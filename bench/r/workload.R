# Shared by the R benchmarks: the workloads (the very numbers that
# bench/native/workload.hpp makes, by the same closed formulas in the same
# order of double operations), the argument list of the registered
# .Fortran("selic") call, the scan a user would write in plain R around
# lm.fit(), the floor (the scan's dqrls calls alone, on prebuilt designs) and
# a timing helper, the reading of the scripts' options, the resident-memory
# readers of the memory benchmarks and the data of the speed benchmark.

# The value of the command-line option --name=value of the benchmark
# script, or `default`.
opt <- function(name, default, args = commandArgs(trailingOnly = TRUE)) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}

shapes <- list(
  small  = list(n = 100L,   ncov = 2L, nknots = 5L,  ncutoff = 10L),
  medium = list(n = 2000L,  ncov = 4L, nknots = 10L, ncutoff = 20L),
  large  = list(n = 50000L, ncov = 5L, nknots = 15L, ncutoff = 30L)
)

frac <- function(t) t - floor(t)

# Covariate j of group g, observation i: 10 frac(i a_j + g / 2) with
# a_j = frac(sqrt(p_j)); response sum_j ((0.2 j) x + |x - 3| - 0.5 |x - 6.5|)
# plus the noise frac(i^2 * 0.7548776662466927 + g / 4) - 0.5; knot k of K
# at 10 k / (K + 1) + 0.05 j + 0.03 g with score
# frac(k * 0.618.. + j * 0.414.. + g * 0.236..); cut-off i of m: i / m.
make_workload <- function(n, ncov, nknots, ncutoff) {
  primes <- c(2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37)
  i <- as.double(seq_len(n))
  k <- as.double(seq_len(nknots))
  group <- function(g) {
    x <- matrix(0, n, ncov)
    y <- numeric(n)
    knots <- score <- vector("list", ncov)
    for (j in seq_len(ncov)) {
      a <- frac(sqrt(primes[j]))
      v <- 10 * frac(i * a + 0.5 * g)
      x[, j] <- v
      y <- y + (((0.2 * j) * v + abs(v - 3)) - 0.5 * abs(v - 6.5))
      knots[[j]] <- 10 * k / (nknots + 1) + 0.05 * j + 0.03 * g
      score[[j]] <- frac(k * 0.6180339887498949 + j * 0.4142135623730951 + g * 0.2360679774997897)
    }
    y <- y + (frac(i * i * 0.7548776662466927 + 0.25 * g) - 0.5)
    list(y = y, x = x, knots = knots, score = score)
  }
  list(g0 = group(0), g1 = group(1), cutoff = seq_len(ncutoff) / ncutoff, tol = 1e-7,
       n = n, ncov = ncov, nknots = nknots, ncutoff = ncutoff)
}

# The 26 arguments of the registered routine as the package lays them out
# (its selic_args()): what select_knots() hands to .Fortran after its checks.
fortran_args <- function(w) {
  tab <- function(v) matrix(unlist(v), w$nknots, w$ncov)
  ld <- as.integer(w$nknots)
  counts <- rep(ld, w$ncov)
  args <- quelmo:::selic_args(w$g0$y, w$g1$y, w$g0$x, w$g1$x, w$n, w$n, w$ncov, w$tol,
                              knots0 = tab(w$g0$knots), nknots0 = counts, ldknots0 = ld,
                              knots1 = tab(w$g1$knots), nknots1 = counts, ldknots1 = ld,
                              score0 = tab(w$g0$score), score1 = tab(w$g1$score), cutoff = w$cutoff)
  c(list("selic"), args, list(PACKAGE = "quelmo"))
}

run_fortran <- function(args) do.call(.Fortran, args)

run_front_end <- function(w, cutoff = w$cutoff) {
  quelmo::select_knots(w$g0$y, w$g0$x, w$g1$y, w$g1$x, w$g0$knots, w$g0$score, w$g1$knots, w$g1$score,
                       cutoff = cutoff, tol = w$tol)
}

# The piecewise-linear basis of one covariate as a user writes it: one
# vectorised column per interval.
basis_columns <- function(x, t) {
  K <- length(t)
  if (K == 0L) return(x)
  cols <- vector("list", K + 1L)
  cols[[1L]] <- pmin(x, t[1L])
  for (k in seq_len(K - 1L)) cols[[k + 1L]] <- pmin(pmax(x - t[k], 0), t[k + 1L] - t[k])
  cols[[K + 1L]] <- pmax(x - t[K], 0)
  do.call(cbind, cols)
}

design_matrix <- function(x, knots) {
  cbind(1, do.call(cbind, lapply(seq_len(ncol(x)), function(j) basis_columns(x[, j], knots[[j]]))))
}

# The scan in plain R: for each cut-off, the knots whose score is at or below
# it, both groups' designs, lm.fit() per group, AIC and BIC of the pair as
# one normal model with a shared variance, all in double precision; the
# best selection so far is kept for each criterion (ties go to the later
# cut-off, as in the library).
plain_scan <- function(w) {
  N <- 2 * w$n
  crit <- function(rss, rank) {
    M <- rank + 1
    K <- N * (log(2 * pi) + 1 + log(rss / N))
    c(bic = M * log(N) + K, aic = 2 * M + K)
  }
  fit_pair <- function(cut) {
    rss <- 0
    rank <- 0
    for (g in list(w$g0, w$g1)) {
      knots <- if (is.na(cut)) lapply(g$knots, function(t) t[0]) else
        Map(function(t, s) t[s <= cut], g$knots, g$score)
      f <- lm.fit(design_matrix(g$x, knots), g$y, tol = w$tol)
      rss <- rss + sum(f$residuals^2)
      rank <- rank + f$rank
    }
    crit(rss, rank)
  }
  cuts <- c(NA, w$cutoff)
  bic <- aic <- numeric(length(cuts))
  best <- c(bic = Inf, aic = Inf)
  chosen <- c(bic = NA, aic = NA)
  for (i in seq_along(cuts)) {
    v <- fit_pair(cuts[i])
    bic[i] <- v[["bic"]]
    aic[i] <- v[["aic"]]
    for (cr in c("bic", "aic")) if (v[[cr]] <= best[[cr]]) {
      best[[cr]] <- v[[cr]]
      chosen[[cr]] <- i
    }
  }
  list(bic = bic, aic = aic, chosen = chosen)
}

# The floor from R: the (ncutoff + 1) x 2 designs built once, then dqrls on
# each through the routine behind lm.fit(), C_Cdqrls, which copies the
# design (dqrls factors it in place), checks it is finite and allocates the
# result vectors: the least R can do per fit.
# Models that choose the same knots share one matrix (R does not copy a
# value that is only referenced twice).
floor_designs <- function(w) {
  cuts <- c(NA, w$cutoff)
  out <- list()
  built <- list()
  for (cut in cuts) for (gi in 1:2) {
    g <- if (gi == 1L) w$g0 else w$g1
    pick <- if (is.na(cut)) lapply(g$score, function(s) s < -Inf) else lapply(g$score, function(s) s <= cut)
    key <- paste(gi, paste(vapply(pick, function(p) paste(which(p), collapse = ","), ""), collapse = ";"))
    if (is.null(built[[key]]))
      built[[key]] <- list(X = design_matrix(g$x, Map(function(t, p) t[p], g$knots, pick)), y = g$y)
    out[[length(out) + 1L]] <- built[[key]]
  }
  out
}

Cdqrls <- getFromNamespace("C_Cdqrls", "stats")

run_floor <- function(designs, tol) {
  for (d in designs) .Call(Cdqrls, d$X, d$y, tol, FALSE)
  invisible(NULL)
}

# The clock: bench's high-resolution timer when the package is there.
now <- if (requireNamespace("bench", quietly = TRUE)) {
  function() as.numeric(bench::hires_time())
} else {
  function() proc.time()[["elapsed"]]
}

# Median wall-clock seconds of `reps` runs of each expression, interleaved
# (run 1 of every expression, then run 2, ...) so that all of them see the
# same state of a shared machine. Unless `warmup` is FALSE, each expression
# first runs once untimed. `inner` repeats an expression inside one timing
# for very short runs; the result is per run. Garbage collection runs before each timing, so that a
# collection owed to earlier allocations is not billed to the next one.
time_medians <- function(exprs, reps, inner = 1L, warmup = TRUE, env = parent.frame()) {
  if (warmup) for (e in exprs) eval(e, env)
  times <- matrix(NA_real_, reps, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(reps)) for (k in seq_along(exprs)) {
    gc(FALSE)
    e <- exprs[[k]]
    t0 <- now()
    for (m in seq_len(inner)) eval(e, env)
    times[r, k] <- (now() - t0) / inner
  }
  list(median = apply(times, 2, stats::median), times = times)
}

# Median over repetitions of the ratio of two columns of the same
# repetitions: each ratio compares runs made moments apart.
paired_ratio <- function(t, a, b) stats::median(t$times[, a] / t$times[, b])

# Where the plain scan's time goes: building its 2 (ncutoff + 1) design
# matrices, one after the other and each dropped after use as the scan drops
# it; and lm.fit() alone, run on the floor's prebuilt designs.
plain_designs <- function(w) {
  for (cut in c(NA, w$cutoff)) for (g in list(w$g0, w$g1)) {
    knots <- if (is.na(cut)) lapply(g$knots, function(t) t[0]) else Map(function(t, s) t[s <= cut], g$knots, g$score)
    design_matrix(g$x, knots)
  }
  invisible(NULL)
}

run_lm_fits <- function(designs, tol) {
  for (d in designs) lm.fit(d$X, d$y, tol = tol)
  invisible(NULL)
}

# A field of /proc/self/status in kB (VmRSS, VmHWM): Linux only.
vm_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.double(strsplit(trimws(sub(".*:", "", line)), " +")[[1L]][1L])
}

# Collects, then restarts the peak (VmHWM) at the current resident size.
reset_peak <- function() {
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
}

# The speed benchmark's data: two groups of n rows, p covariates on (0, 10),
# each with 1-3 bends of alternating sign (slope changes -2, 2, ...) at
# places drawn on (1.5, 8.5), noise sd half the signal's; from seed s.
speed_data <- function(n, p, s) {
  set.seed(s, kind = "Mersenne-Twister", normal.kind = "Inversion")
  nm <- paste0("x", seq_len(p))
  one <- function() {
    truth <- setNames(lapply(seq_len(p), function(j) sort(round(stats::runif(sample(1:3, 1L), 1.5, 8.5), 2))), nm)
    f <- function(x) Reduce(`+`, lapply(seq_len(p), function(j) {
      t <- truth[[j]]
      x[, j] + drop(pmax(outer(x[, j], t, "-"), 0) %*% rep_len(c(-2, 2), length(t)))
    }))
    x <- matrix(stats::runif(n * p, 0, 10), n, p, dimnames = list(NULL, nm))
    fx <- f(x)
    list(y = fx + stats::rnorm(n, sd = stats::sd(fx) / 2), x = x, truth = truth)
  }
  list(group0 = one(), group1 = one())
}

# The two-covariate group design of bench/r/inference.R ("group2",
# "group2cost") and bench/r/group-test-permutation.R: both groups from
# 0.5 x1 + (x1 - 5 - shift)+ (group 0 always unshifted) + 0.3 x2 - 0.6 (x2 - 4)+,
# SNR 2 at shift 0; n rows per group, x1 and x2 ~ U(0, 10). Draws from the
# current RNG stream.
group2_draw <- function(n, shift = 0) {
  g2 <- function(x) 0.3 * x - 0.6 * pmax(x - 4, 0)
  f1 <- function(x) 0.5 * x + pmax(x - 5, 0)
  f1g <- function(x) 0.5 * x + pmax(x - 5 - shift, 0)
  grid <- expand.grid(a = seq(0, 10, length.out = 401), b = seq(0, 10, length.out = 401))
  sigma <- stats::sd(f1(grid$a) + g2(grid$b)) / 2
  x1 <- stats::runif(2 * n, 0, 10)
  x2 <- stats::runif(2 * n, 0, 10)
  i1 <- seq_len(2 * n) > n
  data.frame(y = ifelse(i1, f1g(x1), f1(x1)) + g2(x2) + stats::rnorm(2 * n, sd = sigma),
             x1 = x1, x2 = x2, g = rep(0:1, each = n))
}
