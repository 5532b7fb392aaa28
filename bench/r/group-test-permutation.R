# The per-covariate group test with several covariates as a permutation of
# partial residuals (Kennedy 1995): on the design of inference.R's group2
# part (two covariates, one bend in each, SNR 2, the same data seeds), per
# covariate z the response less each group's intercept and curves in the
# other covariates as z's null fit (curve_null_fit()) estimates them,
# r = common curve in z + residual, and the labels of the (r, z) pairs
# permuted; on the data and on every permutation the one-covariate selection
# of r on z is rerun in each group and the curve-difference statistic
# computed, uncentred (as the one-covariate test has it) and centred (less
# the mean difference of the two curves, which the null fit's own
# intercepts have already set to the same value in both groups on the
# data). Both statistics are computed on the same selections and the same
# permutations. Reads package internals.
#
#   Rscript bench/r/group-test-permutation.R [--reps=400] [--n=50] [--shift=0] [--B=39]
#       [--f=1] [--rekey=1] [--fl=1] [--lev=1] [--cores=4] [--out=DIR]
#
# Each statistic's p-value is given unconditionally and (for the centred
# and the uncentred curve difference) conditional on whether the groups
# chose the same number of knots in z: among the permutations whose groups
# agree, or disagree, as the data's do (the package's test is the
# conditional centred one). --lev=1 scales the null fit's residuals in r by
# 1 / sqrt(1 - h), h the null design's leverages.
# --f=1 adds a third statistic on the same selections: the F ratio of one
# curve in z for both groups (its common knots placed by least squares) on r
# against the groups' own curves, the statistic of the parametric bootstrap
# used before, here on the one covariate. --rekey=1 estimates the nuisance
# again on each permuted set (every row keeps its group, its other
# covariates and its estimated nuisance, and takes the permuted (r, z)
# pair; r is then that set's own partial residual), so that the permuted
# sets' partial residuals are residuals of their own null fit as the
# data's are (after ter Braak 1992). --fl=1 replaces the permutation of the
# (r, z) pairs by that of Freedman and Lane (1983): the null fit's residuals
# permuted and added to its fitted values, the labels and covariates as they
# are, the whole selection rerun on every such set and the statistic computed
# on it as on the data (its own null fit's partial residuals).
#
# Prints rejections at 5 % with their Monte Carlo s.e., mean p-values, and
# the rejections split by whether the data's two groups chose the same
# number of knots in the covariate.

args <- commandArgs(trailingOnly = TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench/r"
})
source(file.path(here, "workload.R"))  # opt(), group2_draw()
reps <- as.integer(opt("reps", 400)); cores <- as.integer(opt("cores", 4))
with_f <- opt("f", "0") == "1"
rekey <- opt("rekey", "0") == "1"
fl <- opt("fl", "0") == "1"
lev <- opt("lev", "0") == "1"
n <- as.integer(opt("n", 50)); shift <- as.numeric(opt("shift", 0)); B <- as.integer(opt("B", 39))
out_dir <- opt("out", "out/group-test-permutation")
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
suppressPackageStartupMessages(library(quelmo))
ns <- asNamespace("quelmo")
seed <- 20261221L


# the F ratio of one curve in z for both groups (curve_null_fit(), its
# common knots placed by least squares) against the groups' own curves at
# the selected knots k (jd), each knot counted as two parameters
fstat <- function(y0, z0, y1, z1, k, jd, settings) {
  cv <- colnames(z0)
  nf <- ns$curve_null_fit(list(y = y0, x = z0), list(y = y1, x = z1), k, cv, settings$criterion, settings$tol)
  d <- 1 + 2 * (length(k[[1L]][[cv]]) + length(k[[2L]][[cv]]) - length(nf$knots[[1L]][[cv]]))
  den <- length(y0) + length(y1) - jd$rank - length(jd$knot_cols)
  ((nf$rss - jd$rss) / d) / (jd$rss / den)
}

# the statistics of r on z with labels i0 (group 0's rows), from one selection
stats2 <- function(r, z, i0, settings) {
  tryCatch(suppressWarnings({
    z0 <- z[i0, , drop = FALSE]; z1 <- z[-i0, , drop = FALSE]
    k <- ns$rerun_pipeline(settings, r[i0], z0, r[-i0], z1)
    jd <- ns$joint_delta(r[i0], z0, r[-i0], z1, k, settings$tol)
    s2 <- jd$rss / (length(r) - jd$rank)
    zz <- rbind(z0, z1)
    d <- ns$group_curves(jd, 1L, zz)$total - ns$group_curves(jd, 2L, zz)$total
    f <- if (with_f) fstat(r[i0], z0, r[-i0], z1, k, jd, settings) else NA_real_
    cvn <- colnames(z0)  # (z's count agreement, which the conditional p-values use)
    c(unc = mean(d^2) / s2, cen = mean((d - mean(d))^2) / s2, f = f,
      agree = as.numeric(length(k[[1L]][[cvn]]) == length(k[[2L]][[cvn]])))
  }), error = function(e) c(unc = NA_real_, cen = NA_real_, f = NA_real_, agree = NA_real_))
}

one <- function(r) {
  set.seed(seed + 900000L + r)
  d <- group2_draw(n, shift)
  fit <- select_knots(y ~ x1 + x2, data = d, group = g)
  g0 <- ns$fit_group_data(fit, 1L); g1 <- ns$fit_group_data(fit, 2L)
  settings <- ns$fit_settings(fit)
  k <- ns$rerun_pipeline(settings, g0$y, g0$x, g1$y, g1$x)
  y <- c(g0$y, g1$y); x <- rbind(g0$x, g1$x); n0 <- length(g0$y); N <- length(y)
  set.seed(seed + r)
  perms <- replicate(B, sample.int(N), simplify = FALSE)
  do.call(rbind, lapply(colnames(x), function(cv) {
    nf <- ns$curve_null_fit(g0, g1, k, cv, settings$criterion, settings$tol)
    res <- y - nf$fitted + nf$curve
    if (lev) {
      others <- setdiff(colnames(x), cv)
      base <- ns$joint_design(g0$x[, others, drop = FALSE], g1$x[, others, drop = FALSE],
                              lapply(k, function(kk) kk[others]))$x
      zz <- x[, cv]; tt <- nf$knots[[1]][[cv]]
      X <- cbind(base, zz, matrix(vapply(tt, function(u) pmax(zz - u, 0), numeric(N)), N, length(tt)))
      q <- qr(X)
      h <- rowSums(qr.Q(q)[, seq_len(q$rank), drop = FALSE]^2)
      res <- nf$curve + (y - nf$fitted) / sqrt(pmax(1 - h, 1e-8))
    }
    z <- x[, cv, drop = FALSE]
    obs <- stats2(res, z, seq_len(n0), settings)
    sim <- vapply(perms, function(p) {
      if (fl) return(tryCatch({
        # Freedman and Lane: the null fit's residuals permuted and added to
        # its fitted values, the whole selection rerun, and the statistic
        # computed on that set as on the data (its own null fit's partial
        # residuals, the one-covariate selection on them)
        ys <- nf$fitted + (y - nf$fitted)[p]
        a <- list(y = ys[seq_len(n0)], x = g0$x); b <- list(y = ys[-seq_len(n0)], x = g1$x)
        ks <- ns$rerun_pipeline(settings, a$y, a$x, b$y, b$x)
        nfs <- ns$curve_null_fit(a, b, ks, cv, settings$criterion, settings$tol)
        stats2(ys - nfs$fitted + nfs$curve, z, seq_len(n0), settings)
      }, error = function(e) c(NA_real_, NA_real_, NA_real_, NA_real_)))
      if (!rekey) return(stats2(res[p], z[p, , drop = FALSE], seq_len(n0), settings))
      # the nuisance estimated again on the permuted set: each row keeps its
      # group, its other covariates and its estimated nuisance, and takes the
      # permuted (r, z) pair
      tryCatch({
        ys <- nf$fitted - nf$curve + res[p]
        xs <- x; xs[, cv] <- x[p, cv]
        ks <- k; ks[[1]][[cv]] <- ks[[2]][[cv]] <- nf$knots[[1]][[cv]]
        a <- list(y = ys[seq_len(n0)], x = xs[seq_len(n0), , drop = FALSE])
        b <- list(y = ys[-seq_len(n0)], x = xs[-seq_len(n0), , drop = FALSE])
        nfs <- ns$curve_null_fit(a, b, ks, cv, settings$criterion, settings$tol)
        stats2(ys - nfs$fitted + nfs$curve, xs[, cv, drop = FALSE], seq_len(n0), settings)
      }, error = function(e) c(NA_real_, NA_real_, NA_real_, NA_real_))
    }, c(0, 0, 0, 0))
    pv <- (1 + rowSums(sim[1:3, , drop = FALSE] >= obs[1:3], na.rm = TRUE)) / (1 + rowSums(!is.na(sim[1:3, , drop = FALSE])))
    same <- !is.na(sim[4, ]) & sim[4, ] == obs[4]
    pcond <- (1 + sum(sim[2, same] >= obs[2], na.rm = TRUE)) / (1 + sum(same & !is.na(sim[2, ])))
    pcu <- (1 + sum(sim[1, same] >= obs[1], na.rm = TRUE)) / (1 + sum(same & !is.na(sim[1, ])))
    data.frame(rep = r, covariate = cv, same_count = length(k[[1]][[cv]]) == length(k[[2]][[cv]]),
               p.unc = pv[1], p.cen = pv[2], p.f = pv[3], p.cond = pcond, p.condu = pcu, agree = obs[4],
               n.same = sum(same))
  }))
}

t0 <- proc.time()[["elapsed"]]
res <- do.call(rbind, parallel::mclapply(seq_len(reps), function(r) tryCatch(one(r), error = function(e) NULL),
                                         mc.cores = cores, mc.preschedule = FALSE))
utils::write.csv(res, file.path(out_dir, sprintf("permutation_n%d_shift%g%s.csv", n, shift, if (fl) "_fl" else if (rekey) "_rekey" else "")), row.names = FALSE)
alpha <- 0.05 * (1 + 1e-9)
pct <- function(p) sprintf("%.1f (%.1f)", 100 * mean(p <= alpha), 100 * sqrt(mean(p <= alpha) * (1 - mean(p <= alpha)) / length(p)))
cat(sprintf("n = %d per group, shift %g, B = %d, %d data sets, %.1f min\n", n, shift, B, reps,
            (proc.time()[["elapsed"]] - t0) / 60))
print(do.call(rbind, lapply(split(res, res$covariate), function(w)
  data.frame(covariate = w$covariate[1], sets = nrow(w), uncentred = pct(w$p.unc), mean.p.unc = round(mean(w$p.unc), 3),
             centred = pct(w$p.cen), mean.p.cen = round(mean(w$p.cen), 3),
             F = if (with_f) pct(w$p.f) else NA, mean.p.F = round(mean(w$p.f), 3)))), row.names = FALSE)
for (cv in unique(res$covariate)) {
  w <- res[res$covariate == cv, ]
  cat(cv, "conditional, centred:", pct(w$p.cond), "mean p", round(mean(w$p.cond), 3),
      "; uncentred:", pct(w$p.condu), "mean p", round(mean(w$p.condu), 3),
      "; median reference set", median(w$n.same), "\n")
}
print(do.call(rbind, lapply(split(res, list(res$covariate, res$same_count)), function(w)
  if (nrow(w)) data.frame(covariate = w$covariate[1], same_count = w$same_count[1], sets = nrow(w),
                          uncentred = pct(w$p.unc), centred = pct(w$p.cen),
                          F = if (with_f) pct(w$p.f) else NA))), row.names = FALSE)
