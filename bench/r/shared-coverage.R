# Coverage of the 95 % interval of a knot both groups share.
#
#   R_LIBS=<lib> Rscript bench/r/shared-coverage.R [--reps=300] [--cores=4] [--seed=20270104] [--out=DIR]
#
# The shared-truth cell of recovery.R --cells=shared (same1: one covariate
# on 0-10, both groups bending at 5, slope changes -2 and 1.5 after slopes 1
# and -0.5), at n = 100 and 400 per group and SNR 0.5, 1 and 2 (the sd of
# each group's signal over the noise sd). Each data set is fitted with
# share = "all"; the replicates whose shared count is the true one (one
# knot) are kept, and the likelihood-ratio interval (the default) and the
# delta interval of confint(fit, "knots") are checked against the truth, as
# are those of slopes() for each group's two segments (profile over the
# shared knot, the default, and delta). Writes DIR/shared_coverage.csv (one
# row per replicate) and prints the coverage per cell with its Monte Carlo
# s.e., the slopes' pooled over both groups and segments.

here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench/r"
})
source(file.path(here, "workload.R"))  # opt()
reps <- as.integer(opt("reps", 300))
cores <- as.integer(opt("cores", 4))
seed <- as.integer(opt("seed", 20270104))
out <- opt("out", "out/shared-coverage")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
suppressPackageStartupMessages(library(quelmo))

slope <- c(1, -0.5)
change <- c(-2, 1.5)
t_true <- 5
f <- function(x, g) slope[g] * x + change[g] * pmax(x - t_true, 0)
# the sd of each group's signal over x ~ U(0, 10)
sig_sd <- vapply(1:2, function(g) {
  u <- (seq_len(1e5) - 0.5) / 1e5 * 10
  stats::sd(f(u, g))
}, 0)

cells <- expand.grid(n = c(100L, 400L), snr = c(0.5, 1, 2))
one <- function(ci, r) {
  cell <- cells[ci, ]
  set.seed(seed + 100000L * ci + r, kind = "Mersenne-Twister", normal.kind = "Inversion")
  x <- stats::runif(2 * cell$n, 0, 10)
  g <- rep(1:2, each = cell$n)
  y <- f(x, g) + stats::rnorm(2 * cell$n, sd = sig_sd[g] / cell$snr)
  d <- data.frame(y = y, x = x, g = g)
  fit <- tryCatch(select_knots(y ~ x, data = d, group = g, share = "all"), error = function(e) NULL)
  k <- if (is.null(fit)) NA_integer_ else length(fit$knots$group0$x)
  row <- data.frame(cell = ci, n = cell$n, snr = cell$snr, rep = r, count = k, estimate = NA_real_,
                    lr_low = NA_real_, lr_high = NA_real_, delta_low = NA_real_, delta_high = NA_real_,
                    slopes_profile = NA_integer_, slopes_delta = NA_integer_)
  if (!identical(k, 1L) || !("x" %in% fit$shared)) return(row)
  p <- suppressWarnings(confint(fit, "knots"))
  dl <- suppressWarnings(confint(fit, "knots", method = "delta"))
  row$estimate <- p$estimate
  row[c("lr_low", "lr_high")] <- c(p$conf.low, p$conf.high)
  row[c("delta_low", "delta_high")] <- c(dl$conf.low, dl$conf.high)
  # the four true slopes (group 1's two segments, then group 2's) covered
  truth <- c(slope[1L], slope[1L] + change[1L], slope[2L], slope[2L] + change[2L])
  hits <- function(s) sum(s$conf.low <= truth & truth <= s$conf.high)
  row$slopes_profile <- hits(suppressWarnings(slopes(fit)))
  row$slopes_delta <- hits(slopes(fit, method = "delta"))
  row
}

t0 <- proc.time()[["elapsed"]]
jobs <- expand.grid(r = seq_len(reps), ci = seq_len(nrow(cells)))
res <- parallel::mclapply(seq_len(nrow(jobs)), function(i) one(jobs$ci[i], jobs$r[i]), mc.cores = cores)
res <- do.call(rbind, res)
utils::write.csv(res, file.path(out, "shared_coverage.csv"), row.names = FALSE)

cover <- function(lo, hi) lo <= t_true & t_true <= hi
tab <- do.call(rbind, lapply(split(res, res$cell), function(d) {
  k <- d[!is.na(d$estimate), ]
  m <- nrow(k)
  pc <- function(v) sprintf("%.1f (%.1f)", 100 * mean(v), 100 * sqrt(mean(v) * (1 - mean(v)) / max(m, 1)))
  data.frame(n = d$n[1L], snr = d$snr[1L], right_count = sprintf("%.1f", 100 * m / nrow(d)), kept = m,
             profile = pc(cover(k$lr_low, k$lr_high)), delta = pc(cover(k$delta_low, k$delta_high)),
             width_ratio = sprintf("%.2f", stats::median((k$lr_high - k$lr_low) / (k$delta_high - k$delta_low))),
             rmse = sprintf("%.3f", sqrt(mean((k$estimate - t_true)^2))),
             slopes_profile = sprintf("%.1f", 100 * sum(k$slopes_profile) / (4 * m)),
             slopes_delta = sprintf("%.1f", 100 * sum(k$slopes_delta) / (4 * m)))
}))
cat(sprintf("shared knot coverage: %d replicates per cell, seed %d, %d cores, %.0f s\n\n", reps, seed, cores,
            proc.time()[["elapsed"]] - t0))
print(tab, row.names = FALSE)
