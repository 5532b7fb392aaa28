# Candidates against the excess of the per-covariate group test's bootstrap
# with small groups: on the design of inference.R's group2 part (two
# covariates, one bend in each, SNR 2, n = 50 per group, the same data seeds),
# every candidate's statistic on the same data and the same simulated errors,
# so that they differ only in what they change. Reads package internals.
#
#   Rscript bench/r/group-test-candidates.R [--reps=400] [--cores=5] [--out=DIR]
#
# Per covariate and data set, B = 39 simulated sets from the covariate's null
# fit (curve_null_fit()): the centred squared difference of the groups'
# partial curves (T, the earlier statistic) and the F ratio (F, later
# the statistic of the bootstrap that the permutation of partial residuals
# replaced) on the same sets; a fast double bootstrap of both
# (Davidson and MacKinnon 2007: one second-level set per simulated set, from
# that set's own null fit); T on sets whose errors are the null fit's
# leverage-corrected residuals resampled; and F with the null fit's common
# count the larger of the two groups' (only covariates whose groups chose
# different counts change). Prints rejections at 5 % and mean p-values, and
# the rejections split by whether the groups chose the same count.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
reps <- as.integer(opt("reps", 400)); cores <- as.integer(opt("cores", 5))
out_dir <- opt("out", "out/group-test-candidates")
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
suppressPackageStartupMessages(library(quelmo))
ns <- asNamespace("quelmo")
B <- 39L; seed <- 20261221L; n <- 50L
g2 <- function(x) 0.3 * x - 0.6 * pmax(x - 4, 0)
f1 <- function(x) 0.5 * x + pmax(x - 5, 0)
grid <- expand.grid(a = seq(0, 10, length.out = 401), b = seq(0, 10, length.out = 401))
sigma <- stats::sd(f1(grid$a) + g2(grid$b)) / 2

# the earlier per-covariate statistic: the centred squared difference of the
# two groups' partial curves over the shared residual variance
partial_statistic <- function(jd, x, covs) {
  s2 <- jd$rss / (nrow(x) - jd$rank)
  d <- ns$group_curves(jd, 1L, x)$partial[, covs, drop = FALSE] - ns$group_curves(jd, 2L, x)$partial[, covs, drop = FALSE]
  d <- sweep(d, 2L, colMeans(d))
  colMeans(d^2) / s2
}

# F-type ratio of covariate cv on data y with knots k: null = common curve in cv
fstat <- function(y, x0, x1, n0, k, cv, settings, jd) {
  gA <- list(y = y[seq_len(n0)], x = x0); gB <- list(y = y[-seq_len(n0)], x = x1)
  nf <- ns$curve_null_fit(gA, gB, k, cv, settings$criterion, settings$tol)
  rss0 <- sum((y - nf$fitted)^2)
  N <- length(y)
  K1 <- length(jd$knot_cols)
  d <- 1 + 2 * (length(k[[1]][[cv]]) + length(k[[2]][[cv]]) - length(nf$knots[[1]][[cv]]))
  list(F = ((rss0 - jd$rss) / d) / (jd$rss / (N - jd$rank - K1)), nf = nf)
}

one <- function(r) {  # every candidate but the larger count
  set.seed(seed + 900000L + r)
  x1 <- stats::runif(2 * n, 0, 10); x2 <- stats::runif(2 * n, 0, 10)
  d <- data.frame(y = f1(x1) + g2(x2) + stats::rnorm(2 * n, sd = sigma), x1 = x1, x2 = x2,
                  g = rep(0:1, each = n))
  fit <- select_knots(y ~ x1 + x2, data = d, group = g)
  g0 <- ns$fit_group_data(fit, 1L); g1 <- ns$fit_group_data(fit, 2L)
  st <- ns$fit_settings(fit); kn <- ns$fit_knot_list(fit); tol <- st$tol
  covs <- colnames(g0$x); X <- rbind(g0$x, g1$x); y <- c(g0$y, g1$y); N <- length(y); n0 <- length(g0$y)
  i0 <- seq_len(n0)
  sel <- function(yy) ns$rerun_pipeline(st, yy[i0], g0$x, yy[-i0], g1$x)
  jdf <- function(yy, k) ns$joint_delta(yy[i0], g0$x, yy[-i0], g1$x, k, tol)
  k <- sel(y); jd <- jdf(y, k)
  Tobs <- partial_statistic(jd, X, covs)
  out <- list()
  for (j in seq_along(covs)) {
    cv <- covs[j]
    Fo <- fstat(y, g0$x, g1$x, n0, k, cv, st, jd)
    nf <- Fo$nf   # = curve_null_fit on the data with the fit's knots
    mu <- nf$fitted; s <- nf$sigma
    res <- y - mu
    # leverage-modified residuals of the null fit's design at its knots
    base <- ns$joint_design(g0$x[, setdiff(covs, cv), drop = FALSE], g1$x[, setdiff(covs, cv), drop = FALSE],
                            lapply(nf$knots, function(kk) kk[setdiff(covs, cv)]))$x
    z <- X[, cv]; tc <- nf$knots[[1]][[cv]]
    Xn <- cbind(base, z, vapply(tc, function(u) pmax(z - u, 0), numeric(N)))
    h <- stats::hat(qr(Xn))
    rm <- res / sqrt(pmax(1 - h, 1e-8)); rm <- rm - mean(rm)
    set.seed(seed + 5000000L + 10L * r + j)
    E1 <- matrix(stats::rnorm(N * B), N, B); E2 <- matrix(stats::rnorm(N * B), N, B)
    IR <- matrix(sample.int(N, N * B, replace = TRUE), N, B)
    Ts <- Fs <- Tss <- Fss <- Tr <- rep(NA_real_, B)
    for (b in seq_len(B)) {
      try(suppressWarnings({
        ys <- mu + s * E1[, b]; ks <- sel(ys); jds <- jdf(ys, ks)
        Ts[b] <- partial_statistic(jds, X, cv)
        fs <- fstat(ys, g0$x, g1$x, n0, ks, cv, st, jds); Fs[b] <- fs$F
        # second level (fast double bootstrap): from the null fit of the first-level set
        yss <- fs$nf$fitted + fs$nf$sigma * E2[, b]; kss <- sel(yss); jdss <- jdf(yss, kss)
        Tss[b] <- partial_statistic(jdss, X, cv)
        Fss[b] <- fstat(yss, g0$x, g1$x, n0, kss, cv, st, jdss)$F
        yr <- mu + rm[IR[, b]]; kr <- sel(yr)
        Tr[b] <- partial_statistic(jdf(yr, kr), X, cv)
      }), silent = TRUE)
    }
    out[[j]] <- list(rep = r, cov = cv, Tobs = Tobs[[cv]], Fobs = Fo$F, Ts = Ts, Fs = Fs, Tss = Tss, Fss = Fss, Tr = Tr,
                     counts = c(lengths(kn[[1]]), lengths(kn[[2]])), null_k = length(tc), sigma_null = s)
  }
  out
}

nullmax <- function(gA, gB, k, cv, st) {
  kk <- k
  big <- if (length(k[[1]][[cv]]) >= length(k[[2]][[cv]])) k[[1]][[cv]] else k[[2]][[cv]]
  kk[[1]][[cv]] <- kk[[2]][[cv]] <- big
  ns$curve_null_fit(gA, gB, kk, cv, st$criterion, st$tol)
}
fstat_max <- function(y, x0, x1, n0, k, cv, st, jd) {
  gA <- list(y = y[seq_len(n0)], x = x0); gB <- list(y = y[-seq_len(n0)], x = x1)
  nf <- nullmax(gA, gB, k, cv, st)
  rss0 <- sum((y - nf$fitted)^2); N <- length(y)
  d <- 1 + 2 * (length(k[[1]][[cv]]) + length(k[[2]][[cv]]) - length(nf$knots[[1]][[cv]]))
  list(F = ((rss0 - jd$rss) / d) / (jd$rss / (N - jd$rank - length(jd$knot_cols))), nf = nf)
}
one_max <- function(r) {
  set.seed(seed + 900000L + r)
  x1 <- stats::runif(2 * n, 0, 10); x2 <- stats::runif(2 * n, 0, 10)
  d <- data.frame(y = f1(x1) + g2(x2) + stats::rnorm(2 * n, sd = sigma), x1 = x1, x2 = x2, g = rep(0:1, each = n))
  fit <- select_knots(y ~ x1 + x2, data = d, group = g)
  g0 <- ns$fit_group_data(fit, 1L); g1 <- ns$fit_group_data(fit, 2L)
  st <- ns$fit_settings(fit); kn <- ns$fit_knot_list(fit); tol <- st$tol
  covs <- colnames(g0$x); y <- c(g0$y, g1$y); N <- length(y); n0 <- length(g0$y); i0 <- seq_len(n0)
  sel <- function(yy) ns$rerun_pipeline(st, yy[i0], g0$x, yy[-i0], g1$x)
  jdf <- function(yy, k) ns$joint_delta(yy[i0], g0$x, yy[-i0], g1$x, k, tol)
  k <- sel(y); jd <- jdf(y, k)
  out <- list()
  for (j in seq_along(covs)) {
    cv <- covs[j]
    if (length(k[[1]][[cv]]) == length(k[[2]][[cv]])) next
    Fo <- fstat_max(y, g0$x, g1$x, n0, k, cv, st, jd)
    mu <- Fo$nf$fitted; s <- Fo$nf$sigma
    set.seed(seed + 5000000L + 10L * r + j)
    E1 <- matrix(stats::rnorm(N * B), N, B)
    Fs <- rep(NA_real_, B)
    for (b in seq_len(B)) try(suppressWarnings({
      ys <- mu + s * E1[, b]; ks <- sel(ys); Fs[b] <- fstat_max(ys, g0$x, g1$x, n0, ks, cv, st, jdf(ys, ks))$F
    }), silent = TRUE)
    out[[cv]] <- list(rep = r, cov = cv, Fobs = Fo$F, Fs = Fs)
  }
  out
}

run <- function(f) parallel::mclapply(seq_len(reps), function(r) tryCatch(f(r), error = function(e) conditionMessage(e)),
                                      mc.cores = cores, mc.preschedule = FALSE)
res <- run(one)
saveRDS(res, file.path(out_dir, "candidates.rds"))
res_max <- run(one_max)
saveRDS(res_max, file.path(out_dir, "candidates_larger_count.rds"))

rows <- unlist(Filter(is.list, res), recursive = FALSE)
alpha <- 0.05 * (1 + 1e-9)
pv <- function(obs, s) { s <- s[!is.na(s)]; (1 + sum(s >= obs)) / (1 + length(s)) }
fdb <- function(obs, s, ss) {
  ok <- !is.na(s) & !is.na(ss); s <- s[ok]; ss <- ss[ok]; B <- length(s)
  p1 <- mean(s > obs)
  q <- if (p1 <= 0) Inf else as.numeric(stats::quantile(ss, 1 - p1, type = 1))
  # p** = share of first-level statistics above the second level's (1 - p*) quantile
  mean(s > q)
}
d <- do.call(rbind, lapply(rows, function(w) data.frame(rep = w$rep, cov = w$cov,
  p_T = pv(w$Tobs, w$Ts), p_F = pv(w$Fobs, w$Fs), p_Tresid = pv(w$Tobs, w$Tr),
  p_T_fdb = fdb(w$Tobs, w$Ts, w$Tss), p_F_fdb = fdb(w$Fobs, w$Fs, w$Fss),
  mTs = mean(w$Ts, na.rm = TRUE), mTss = mean(w$Tss, na.rm = TRUE), Tobs = w$Tobs,
  mFs = mean(w$Fs, na.rm = TRUE), mFss = mean(w$Fss, na.rm = TRUE), Fobs = w$Fobs,
  k0 = w$counts[w$cov], k1 = w$counts[2 + match(w$cov, c("x1", "x2"))], nk = w$null_k, valid = sum(!is.na(w$Ts)))))
mc <- function(p, n) sprintf("%.1f (%.1f)", 100 * p, 100 * sqrt(p * (1 - p) / n))
cat("replicates:", length(unique(d$rep)), "\n")
for (cv in c("x1", "x2")) {
  w <- d[d$cov == cv, ]
  cat(cv, "\n")
  for (v in grep("^p_", names(w), value = TRUE))
    cat(sprintf("  %-10s rejected %s  mean p %.3f\n", v, mc(mean(w[[v]] <= alpha), nrow(w)), mean(w[[v]])))
  cat(sprintf("  mean T obs %.3f, T* %.3f, T** %.3f; F obs %.3f, F* %.3f, F** %.3f\n", mean(w$Tobs), mean(w$mTs), mean(w$mTss),
              mean(w$Fobs), mean(w$mFs), mean(w$mFss)))
  w$agree <- ifelse(w$k0 == w$k1, "same count", "counts differ")
  print(do.call(rbind, lapply(split(w, w$agree), function(u) data.frame(stratum = u$agree[1], n = nrow(u),
        rej_T = mean(u$p_T <= alpha), rej_F = mean(u$p_F <= alpha), rej_Tfdb = mean(u$p_T_fdb <= alpha), meanp_T = mean(u$p_T), meanp_F = mean(u$p_F)))))
}
cat("\nstrata with s.e.\n")
for (cv in c("x1", "x2")) for (agree in c(TRUE, FALSE)) {
  w <- d[d$cov == cv & (d$k0 == d$k1) == agree, ]
  cat(sprintf("%s %s n=%d  T %s  F %s\n", cv, if (agree) "same" else "differ", nrow(w), mc(mean(w$p_T <= alpha), nrow(w)), mc(mean(w$p_F <= alpha), nrow(w))))
}

m <- unlist(Filter(is.list, res_max), recursive = FALSE)
dm <- do.call(rbind, lapply(m, function(w) data.frame(rep = w$rep, cov = w$cov, p_max = pv(w$Fobs, w$Fs))))
d2 <- merge(d, dm, all.x = TRUE)
d2$p_F_larger <- ifelse(is.na(d2$p_max), d2$p_F, d2$p_max)
for (cv in c("x1", "x2")) {
  w <- d2[d2$cov == cv, ]
  cat(sprintf("%s  F ratio, the null fit's count the larger of the groups': rejected %s  mean p %.3f\n", cv,
              mc(mean(w$p_F_larger <= alpha), nrow(w)), mean(w$p_F_larger)))
}
