# Inference on simulated two-group data with known truths, side by side with
# segmented: knot-interval coverage and width, segment-slope coverage, the
# size and power of the bend test, the size and power of the group test, and
# what each costs.
#
#   Rscript bench/r/inference.R [--parts=intervals,slopes,slopes2d,bootstrap,bend,group,group2,group2cost,cost,
#                                        jointcost,contrastcost]
#       [--reps=1000] [--reps-resample=300] [--B=199] [--B-boot=199] [--cores=N]
#       [--seed=20261221] [--out=DIR] [--cells=5,6,...] [--summarise-only]
#
# (Install the package first: bash tools/install-package.sh LIB, then run
# with R_LIBS=LIB.) Every replicate draws from its own seed (seed + cell
# offset + replicate), so the tables do not depend on the number of cores.
# Writes DIR/inference_<part>.csv (one row per replicate and unit) and
# prints the summary tables with their Monte Carlo standard errors
# (sqrt(p (1 - p) / R) for a proportion over R units).
#
# Truths, x ~ U(0, 10), both groups drawn independently from the same curve:
#   one bend   f(x) = 0.5 x + (x - 5)+            (slopes 0.5, 1.5)
#   two bends  f(x) = x - 2 (x - 3.5)+ + 2 (x - 6.5)+   (slopes 1, -1, 1)
# Noise sigma = sd(f) / SNR (sd of f over U(0, 10)), SNR 1, 2, 4; n = 50,
# 200, 1000 per group.
#
# intervals  quelmo: select_knots(y ~ x, group = g); coverage of
#            confint(fit, "knots") (the likelihood-ratio interval, and
#            method = "delta") among the groups whose
#            chosen count is right, slopes() coverage (vcov() and the
#            delta-method covariance) of every segment. segmented, per group,
#            given the true number of breakpoints: confint.segmented (its
#            default delta method, and method = "score") and slope().
#            Widths are compared on the groups where both have an interval.
# slopes     the segment slopes alone on the data of "intervals": slopes()
#            (the likelihood-ratio interval over the knots, the default, and
#            method = "delta") and segmented::slope(), coverage by cell and by
#            segment, widths and times.
# slopes2d   two bends: slopes() against the profile over both knots at
#            once, on a grid of knot pairs (--grid, default 30).
# bootstrap  confint(fit, "knots", method = "bootstrap") on the same data as
#            "intervals" (its first --reps-resample replicates per cell).
# bend       size: both groups linear, f(x) = x, sigma = 1; power: one bend
#            at 5 whose slope change is one noise sd per sd of x
#            (delta = sigma / sd(x) = 0.346). quelmo: bend_test() (Davies
#            bound, and the parametric bootstrap with B = 999) on each
#            group's row; segmented: davies.test() on each group's lm.
# group      size: both groups from the one-bend truth, SNR 2; power: group
#            1's knot at 6 (shifted by 10 % of the range), SNR 2, n = 200.
#            group_test(fit, B) with both hypotheses.
# group2     size of the per-covariate curves test with two covariates, x1
#            and x2 ~ U(0, 10): both groups from f(x1) + g(x2), f the
#            one-bend truth, g(x2) = 0.3 x2 - 0.6 (x2 - 4)+, SNR 2 (sd of
#            f + g), n = 50 per group (--n-group2; --shift-group2=1 for the
#            power: group 1's knot in x1 at 6); group_test(fit, B, "curves"): the
#            overall row (permutation) and x1's and x2's rows (permutation of
#            each covariate's partial residuals under its null fit).
# cost       fit, knot intervals (delta, likelihood ratio), slopes and the
#            bend test (bound, simulation) on the same data (two bends,
#            SNR 2, n = 200 and 1000 per group), and on knotdemo;
#            group_test() per 1 000 permutations on knotdemo with 1 and 4
#            workers.
# jointcost  joint_delta() (the joint covariance of coefficients and knots)
#            against a default fit, on the data of bench/r/speed.R with 3
#            covariates at 5 000 and 10 000 rows per group.
# contrastcost  profile_contrast_bounds(): every coefficient of knotdemo's fit
#            and of the two-bend data of "cost", and a band of 100 means, with
#            and without its searches (polish) and pairs of knots.
# group2cost group_test(fit, B = --B-cost, "curves") with two covariates (the
#            group2 design at n = 50 and 200 per group, and knotdemo): seconds
#            per 1 000 replicates with 1 and 4 workers.

args <- commandArgs(trailingOnly = TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench/r"
})
source(file.path(here, "workload.R"))  # opt(), group2_draw()
parts <- strsplit(opt("parts", "intervals,bootstrap,bend,group,cost"), ",")[[1L]]
reps <- as.integer(opt("reps", 1000))
reps_rs <- as.integer(opt("reps-resample", 300))
B <- as.integer(opt("B", 199))
cores <- as.integer(opt("cores", max(1L, parallel::detectCores() - 1L)))
seed <- as.integer(opt("seed", 20261221))
out <- opt("out", "out/inference")
dir.create(out, recursive = TRUE, showWarnings = FALSE)
suppressPackageStartupMessages({
  library(quelmo)
  library(segmented)
})

truths <- list(
  one = list(f = function(x) 0.5 * x + pmax(x - 5, 0), knots = 5, slopes = c(0.5, 1.5)),
  two = list(f = function(x) x - 2 * pmax(x - 3.5, 0) + 2 * pmax(x - 6.5, 0), knots = c(3.5, 6.5),
             slopes = c(1, -1, 1))
)
sd_f <- function(f) { g <- seq(0, 10, length.out = 100001); sqrt(mean(f(g)^2) - mean(f(g))^2) }

draw <- function(n, f0, f1, sigma) {
  x0 <- stats::runif(n, 0, 10); x1 <- stats::runif(n, 0, 10)
  data.frame(y = c(f0(x0), f1(x1)) + stats::rnorm(2 * n, sd = sigma), x = c(x0, x1),
             g = rep(0:1, each = n))
}

par_map <- function(X, FUN) {
  res <- parallel::mclapply(X, function(i) tryCatch(FUN(i), error = function(e) NULL),
                            mc.cores = cores, mc.preschedule = FALSE)
  do.call(rbind, res)
}

mcse <- function(p, n) sqrt(p * (1 - p) / n)
# A test rejects at 5 % when p <= 0.05: a resampling p-value (1 + b) / (B + 1)
# takes the value 0.05 itself (b = 1 of B = 39), which "<" would not count.
alpha <- 0.05 * (1 + 1e-9)
pct <- function(p, n) sprintf("%.1f (%.1f)", 100 * p, 100 * mcse(p, n))

# ---------------------------------------------------------------------------
if ("intervals" %in% parts) {
  cells <- expand.grid(n = c(50L, 200L, 1000L), snr = c(1, 2, 4), truth = c("one", "two"),
                       stringsAsFactors = FALSE)
  rows <- list()
  # --cells=5,6,... runs those cells (numbered as in the table, in the order
  # given), writing every finished cell to DIR/inference_intervals_cell<k>.csv;
  # --summarise-only reads the cells' files and prints the tables
  todo <- as.integer(strsplit(opt("cells", paste(seq_len(nrow(cells)), collapse = ",")), ",")[[1L]])
  if ("--summarise-only" %in% args) todo <- integer(0)
  for (ci in todo) {
    cell <- cells[ci, ]
    tr <- truths[[cell$truth]]
    sigma <- sd_f(tr$f) / cell$snr
    K <- length(tr$knots)
    res <- par_map(seq_len(reps), function(r) {
      set.seed(seed + 100000L * ci + r)
      d <- draw(cell$n, tr$f, tr$f, sigma)
      fit <- select_knots(y ~ x, data = d, group = g)
      kc <- confint(fit, "knots", method = "delta")
      kp <- confint(fit, "knots")
      sl <- slopes(fit, method = "lm")
      sd <- slopes(fit, method = "delta")
      out <- list()
      for (g in 0:1) {
        kq <- kc[kc$group == g, ]
        kpq <- kp[kp$group == g, ]
        right <- nrow(kq) == K
        sq <- sl[sl$group == g, ]
        sdq <- sd[sd$group == g, ]
        dg <- d[d$g == g, ]
        s <- tryCatch(suppressWarnings(segmented(lm(y ~ x, data = dg), seg.Z = ~x, npsi = K)),
                      error = function(e) NULL)
        seg_ok <- !is.null(s) && !is.null(s$psi) && nrow(s$psi) == K
        cd <- if (seg_ok) tryCatch(confint(s), error = function(e) NULL)
        cs <- if (seg_ok) tryCatch(suppressWarnings(confint(s, method = "score")), error = function(e) NULL)
        ss <- if (seg_ok) tryCatch(slope(s)$x, error = function(e) NULL)
        for (k in seq_len(K)) {
          t <- tr$knots[k]
          row <- data.frame(cell = ci, n = cell$n, snr = cell$snr, truth = cell$truth, rep = r, group = g,
                            unit = "knot", index = k, right = right,
                            q_cover = if (right) kq$conf.low[k] <= t && t <= kq$conf.high[k] else NA,
                            q_width = if (right) kq$conf.high[k] - kq$conf.low[k] else NA,
                            q_cover2 = NA, q_width2 = NA, s_cover = NA, s_width = NA, s2_cover = NA,
                            s2_width = NA,
                            p_cover = if (right) kpq$conf.low[k] <= t && t <= kpq$conf.high[k] else NA,
                            p_width = if (right) kpq$conf.high[k] - kpq$conf.low[k] else NA)
          if (!is.null(cd)) {
            row$s_cover <- cd[k, 2] <= t && t <= cd[k, 3]
            row$s_width <- cd[k, 3] - cd[k, 2]
          }
          if (!is.null(cs)) {
            row$s2_cover <- cs[k, 2] <= t && t <= cs[k, 3]
            row$s2_width <- cs[k, 3] - cs[k, 2]
          }
          out[[length(out) + 1L]] <- row
        }
        for (k in seq_len(K + 1L)) {
          b <- tr$slopes[k]
          row <- data.frame(cell = ci, n = cell$n, snr = cell$snr, truth = cell$truth, rep = r, group = g,
                            unit = "slope", index = k, right = right,
                            q_cover = if (right) sq$conf.low[k] <= b && b <= sq$conf.high[k] else NA,
                            q_width = if (right) sq$conf.high[k] - sq$conf.low[k] else NA,
                            q_cover2 = if (right) sdq$conf.low[k] <= b && b <= sdq$conf.high[k] else NA,
                            q_width2 = if (right) sdq$conf.high[k] - sdq$conf.low[k] else NA,
                            s_cover = NA, s_width = NA, s2_cover = NA, s2_width = NA, p_cover = NA,
                            p_width = NA)
          if (!is.null(ss) && nrow(ss) == K + 1L) {
            row$s_cover <- ss[k, 4] <= b && b <= ss[k, 5]
            row$s_width <- ss[k, 5] - ss[k, 4]
          }
          out[[length(out) + 1L]] <- row
        }
      }
      do.call(rbind, out)
    })
    utils::write.csv(res, file.path(out, sprintf("inference_intervals_cell%d.csv", ci)), row.names = FALSE)
    cat(sprintf("intervals cell %d/%d done at %s\n", ci, nrow(cells), format(Sys.time(), "%H:%M:%S")))
  }
  files <- Sys.glob(file.path(out, "inference_intervals_cell*.csv"))
  iv <- do.call(rbind, lapply(files, utils::read.csv, stringsAsFactors = FALSE))
  iv <- iv[order(iv$cell, iv$rep, iv$group, iv$unit, iv$index), ]
  utils::write.csv(iv, file.path(out, "inference_intervals.csv"), row.names = FALSE)
  summ <- function(u) {
    v <- iv[iv$unit == u, ]
    do.call(rbind, lapply(split(v, v$cell), function(w) {
      r <- w[w$right %in% TRUE, ]
      both <- r[!is.na(r$s_width), ]
      data.frame(truth = w$truth[1], n = w$n[1], snr = w$snr[1],
                 right_count = sprintf("%.1f", 100 * mean(w$right[w$index == 1])),
                 units = nrow(r),
                 quelmo = pct(mean(r$q_cover), nrow(r)),
                 quelmo_delta = if (u == "slope") pct(mean(r$q_cover2), nrow(r)) else "",
                 segmented = pct(mean(r$s_cover, na.rm = TRUE), sum(!is.na(r$s_cover))),
                 segmented_score = if (u == "knot") pct(mean(r$s2_cover, na.rm = TRUE), sum(!is.na(r$s2_cover))) else "",
                 width_ratio = sprintf("%.3f", stats::median(both$q_width) / stats::median(both$s_width)),
                 width_ratio_delta = if (u == "slope") sprintf("%.3f", stats::median(both$q_width2) /
                                                                 stats::median(both$s_width)) else "",
                 width_ratio_score = if (u == "knot") sprintf("%.3f", stats::median(r$q_width[!is.na(r$s2_width)]) /
                                                                stats::median(r$s2_width, na.rm = TRUE)) else "",
                 profile = if (u == "knot") pct(mean(r$p_cover), nrow(r)) else "",
                 profile_width = if (u == "knot") sprintf("%.3f", stats::median(both$p_width) /
                                                            stats::median(both$s_width)) else "",
                 profile_width_score = if (u == "knot") sprintf("%.3f", stats::median(r$p_width[!is.na(r$s2_width)]) /
                                                                  stats::median(r$s2_width, na.rm = TRUE)) else "")
    }))
  }
  cat("\nKnot intervals (95 %): coverage in % (MC s.e.) among groups with the right count;",
      "quelmo = the delta method, profile = the likelihood-ratio interval (the default);",
      "width ratio = median width quelmo / segmented on the same groups\n")
  print(summ("knot"), row.names = FALSE)
  cat("\nSegment slopes (95 %): coverage in % (MC s.e.) among groups with the right count;",
      "quelmo = method \"lm\", quelmo_delta = the default\n")
  print(summ("slope"), row.names = FALSE)
}

# ---------------------------------------------------------------------------
# Segment slopes alone, on the data of "intervals" (the same seeds): the
# likelihood-ratio interval over the knots (the default), the delta method
# and segmented::slope(), and the time of each slopes() call. --cells as
# for "intervals"; every finished cell is written to
# DIR/inference_slopes_cell<k>.csv, and --summarise-only reads them.
if ("slopes" %in% parts) {
  cells <- expand.grid(n = c(50L, 200L, 1000L), snr = c(1, 2, 4), truth = c("one", "two"),
                       stringsAsFactors = FALSE)
  todo <- as.integer(strsplit(opt("cells", paste(seq_len(nrow(cells)), collapse = ",")), ",")[[1L]])
  if ("--summarise-only" %in% args) todo <- integer(0)
  for (ci in todo) {
    cell <- cells[ci, ]
    tr <- truths[[cell$truth]]
    sigma <- sd_f(tr$f) / cell$snr
    K <- length(tr$knots)
    res <- par_map(seq_len(reps), function(r) {
      set.seed(seed + 100000L * ci + r)  # the data of replicate r of "intervals"
      d <- draw(cell$n, tr$f, tr$f, sigma)
      t0 <- proc.time()[["elapsed"]]
      fit <- select_knots(y ~ x, data = d, group = g)
      t1 <- proc.time()[["elapsed"]]
      sp <- slopes(fit)
      t2 <- proc.time()[["elapsed"]]
      sd <- slopes(fit, method = "delta")
      t3 <- proc.time()[["elapsed"]]
      # with two bends, also the union of the bounding knots' own profiles
      # alone, without the pairs of knots (the internal switch of slopes())
      su <- if (K > 1L) {
        jd <- quelmo:::fit_joint_delta(fit)
        ks <- sqrt(diag(jd$vcov)[length(jd$beta) + seq_along(jd$knot_cols)])
        quelmo:::profile_slope_bounds(quelmo:::fit_group_data(fit, 1L), quelmo:::fit_group_data(fit, 2L),
                                      quelmo:::fit_knot_list(fit), jd$tol, jd$s2 * stats::qf(0.95, 1, jd$df), ks,
                                      pairs = FALSE)
      }
      out <- list()
      for (g in 0:1) {
        sq <- sp[sp$group == g, ]
        sdq <- sd[sd$group == g, ]
        suq <- if (!is.null(su)) su[sp$group == g, , drop = FALSE]
        right <- nrow(sq) == K + 1L
        dg <- d[d$g == g, ]
        s <- tryCatch(suppressWarnings(segmented(lm(y ~ x, data = dg), seg.Z = ~x, npsi = K)),
                      error = function(e) NULL)
        ss <- if (!is.null(s) && !is.null(s$psi) && nrow(s$psi) == K) tryCatch(slope(s)$x, error = function(e) NULL)
        if (!is.null(ss) && nrow(ss) != K + 1L) ss <- NULL
        b <- tr$slopes
        out[[length(out) + 1L]] <- data.frame(
          cell = ci, n = cell$n, snr = cell$snr, truth = cell$truth, rep = r, group = g, index = seq_len(K + 1L),
          right = right,
          p_cover = if (right) sq$conf.low <= b & b <= sq$conf.high else NA,
          p_width = if (right) sq$conf.high - sq$conf.low else NA,
          u_cover = if (right && !is.null(suq)) suq[, 1] <= b & b <= suq[, 2] else NA,
          u_width = if (right && !is.null(suq)) suq[, 2] - suq[, 1] else NA,
          d_cover = if (right) sdq$conf.low <= b & b <= sdq$conf.high else NA,
          d_width = if (right) sdq$conf.high - sdq$conf.low else NA,
          s_cover = if (!is.null(ss)) ss[, 4] <= b & b <= ss[, 5] else NA,
          s_width = if (!is.null(ss)) ss[, 5] - ss[, 4] else NA,
          t_fit = t1 - t0, t_profile = t2 - t1, t_delta = t3 - t2)
      }
      do.call(rbind, out)
    })
    utils::write.csv(res, file.path(out, sprintf("inference_slopes_cell%d.csv", ci)), row.names = FALSE)
    cat(sprintf("slopes cell %d/%d done at %s\n", ci, nrow(cells), format(Sys.time(), "%H:%M:%S")))
  }
  files <- Sys.glob(file.path(out, "inference_slopes_cell*.csv"))
  sv <- lapply(files, utils::read.csv, stringsAsFactors = FALSE)
  # the one-bend cells have no union column when run by a build without it
  for (i in seq_along(sv)) for (nm in c("u_cover", "u_width")) if (is.null(sv[[i]][[nm]])) sv[[i]][[nm]] <- NA
  sv <- do.call(rbind, lapply(sv, function(v) v[order(names(v))]))
  sv <- sv[order(sv$cell, sv$rep, sv$group, sv$index), ]
  utils::write.csv(sv, file.path(out, "inference_slopes.csv"), row.names = FALSE)
  summ <- function(v, by_segment = FALSE) {
    key <- if (by_segment) list(v$cell, v$index) else list(v$cell)
    do.call(rbind, lapply(split(v, key, drop = TRUE), function(w) {
      r <- w[w$right %in% TRUE, ]
      both <- r[!is.na(r$s_width), ]
      first <- sv[sv$cell == w$cell[1] & sv$index == 1, ]
      data.frame(truth = w$truth[1], n = w$n[1], snr = w$snr[1], segment = if (by_segment) w$index[1] else "all",
                 right_count = sprintf("%.1f", 100 * mean(first$right)), units = nrow(r),
                 profile = pct(mean(r$p_cover), nrow(r)),
                 union = if (all(is.na(r$u_cover))) "" else pct(mean(r$u_cover), nrow(r)),
                 width_union_profile = if (all(is.na(r$u_cover))) "" else
                   sprintf("%.3f", stats::median(r$u_width) / stats::median(r$p_width)),
                 delta = pct(mean(r$d_cover), nrow(r)),
                 segmented = pct(mean(w$s_cover[w$right %in% TRUE], na.rm = TRUE), sum(!is.na(r$s_cover))),
                 width_profile_seg = sprintf("%.3f", stats::median(both$p_width) / stats::median(both$s_width)),
                 width_delta_seg = sprintf("%.3f", stats::median(both$d_width) / stats::median(both$s_width)),
                 width_profile_delta = sprintf("%.3f", stats::median(r$p_width) / stats::median(r$d_width)),
                 ms_fit = sprintf("%.0f", 1000 * stats::median(first$t_fit[first$group == 0])),
                 ms_profile = sprintf("%.0f", 1000 * stats::median(first$t_profile[first$group == 0])),
                 ms_delta = sprintf("%.1f", 1000 * stats::median(first$t_delta[first$group == 0])))
    }))
  }
  cat("\nSegment slopes (95 %): coverage in % (MC s.e.) among groups with the right count;",
      "profile = the likelihood-ratio interval over the knots (the default), delta = method \"delta\";",
      "widths: ratios of median widths on the same groups; times: median ms per replicate\n")
  print(summ(sv), row.names = FALSE)
  cat("\nBy segment\n")
  print(summ(sv, TRUE), row.names = FALSE)
}

# ---------------------------------------------------------------------------
# The two-bend cells: slopes() (the union of the bounding knots' profiles)
# against the exact profile over both knots at once, read off a grid of
# --grid x --grid knot pairs over the two knots' likelihood-ratio intervals
# (one covariate, no other knots: each pair is one least-squares fit, and
# the union of c'beta(t) +/- sqrt(v(t) (rise - RSS(t) + RSS_min)) over the
# pairs is the profile interval). --cells among 10-18, --reps per cell.
if ("slopes2d" %in% parts) {
  cells <- expand.grid(n = c(50L, 200L, 1000L), snr = c(1, 2, 4), truth = c("one", "two"),
                       stringsAsFactors = FALSE)
  ng <- as.integer(opt("grid", 30))
  todo <- as.integer(strsplit(opt("cells", "14,17,15,18"), ",")[[1L]])
  for (ci in todo) {
    cell <- cells[ci, ]
    tr <- truths[[cell$truth]]
    sigma <- sd_f(tr$f) / cell$snr
    res <- par_map(seq_len(reps), function(r) {
      set.seed(seed + 100000L * ci + r)
      d <- draw(cell$n, tr$f, tr$f, sigma)
      fit <- select_knots(y ~ x, data = d, group = g)
      sp <- slopes(fit)
      kp <- confint(fit, "knots")
      dfr <- attr(sp, "df")
      rss_min <- deviance(as_lm(fit))
      rise <- rss_min / dfr * stats::qf(0.95, 1, dfr)
      out <- list()
      for (g in 0:1) {
        sq <- sp[sp$group == g, ]
        kq <- kp[kp$group == g, ]
        if (nrow(kq) != 2L) next
        dg <- d[d$g == g, ]
        other <- rss_min - sum(stats::lm.fit(cbind(1, dg$x, outer(dg$x, kq$estimate, "-") * (outer(dg$x, kq$estimate, ">"))),
                                             dg$y)$residuals^2)
        C <- cbind(c(0, 1, 0, 0), c(0, 1, 1, 0), c(0, 1, 1, 1))
        lo <- hi <- rep(NA_real_, 3)
        for (u1 in seq(kq$conf.low[1], kq$conf.high[1], length.out = ng))
          for (u2 in seq(kq$conf.low[2], kq$conf.high[2], length.out = ng)) {
            if (!(u2 > u1)) next
            X <- cbind(1, dg$x, pmax(dg$x - u1, 0), pmax(dg$x - u2, 0))
            f <- stats::lm.fit(X, dg$y)
            if (f$rank < 4L) next
            room <- rise - (sum(f$residuals^2) + other - rss_min)
            if (room < 0) next
            R <- qr.R(f$qr)
            w <- backsolve(R, C[f$qr$pivot, , drop = FALSE], transpose = TRUE)
            cb <- drop(crossprod(C, f$coefficients[order(f$qr$pivot)]))
            h <- sqrt(colSums(w^2) * room)
            lo <- pmin(lo, cb - h, na.rm = TRUE)
            hi <- pmax(hi, cb + h, na.rm = TRUE)
          }
        b <- tr$slopes
        out[[length(out) + 1L]] <- data.frame(cell = ci, n = cell$n, snr = cell$snr, rep = r, group = g,
                                              index = 1:3, union_cover = sq$conf.low <= b & b <= sq$conf.high,
                                              union_width = sq$conf.high - sq$conf.low,
                                              grid_cover = lo <= b & b <= hi, grid_width = hi - lo,
                                              lo_in = sq$conf.low - lo, hi_in = hi - sq$conf.high)
      }
      do.call(rbind, out)
    })
    utils::write.csv(res, file.path(out, sprintf("inference_slopes2d_cell%d.csv", ci)), row.names = FALSE)
    cat(sprintf("slopes2d cell %d done at %s\n", ci, format(Sys.time(), "%H:%M:%S")))
  }
  files <- Sys.glob(file.path(out, "inference_slopes2d_cell*.csv"))
  sv <- do.call(rbind, lapply(files, utils::read.csv))
  cat("\nTwo bends: the union of the bounding knots' profiles (slopes()) against the profile over both knots",
      "(a grid of knot pairs); coverage in % (MC s.e.), median width ratio grid / union\n")
  print(do.call(rbind, lapply(split(sv, list(sv$cell, sv$index), drop = TRUE), function(w) {
    data.frame(n = w$n[1], snr = w$snr[1], segment = w$index[1], units = nrow(w),
               union = pct(mean(w$union_cover), nrow(w)), pairs = pct(mean(w$grid_cover), nrow(w)),
               width_pairs_union = sprintf("%.3f", stats::median(w$grid_width / w$union_width)))
  })), row.names = FALSE)
}

# ---------------------------------------------------------------------------
# The bootstrap knot intervals (B = --B-boot resamples, the count held) on
# the cells of "intervals", --reps-resample replicates per cell.
if ("bootstrap" %in% parts) {
  Bb <- as.integer(opt("B-boot", 199))
  cells <- expand.grid(n = c(50L, 200L, 1000L), snr = c(1, 2, 4), truth = c("one", "two"),
                       stringsAsFactors = FALSE)
  rows <- list()
  for (ci in seq_len(nrow(cells))) {
    cell <- cells[ci, ]
    tr <- truths[[cell$truth]]
    sigma <- sd_f(tr$f) / cell$snr
    K <- length(tr$knots)
    rows[[ci]] <- par_map(seq_len(reps_rs), function(r) {
      set.seed(seed + 100000L * ci + r)  # the data of replicate r of "intervals"
      d <- draw(cell$n, tr$f, tr$f, sigma)
      fit <- select_knots(y ~ x, data = d, group = g)
      kb <- confint(fit, "knots", method = "bootstrap", B = Bb, seed = r)
      kd <- confint(fit, "knots")
      out <- list()
      for (g in 0:1) {
        kq <- kb[kb$group == g, ]
        kdq <- kd[kd$group == g, ]
        if (nrow(kq) != K) next
        out[[length(out) + 1L]] <- data.frame(cell = ci, n = cell$n, snr = cell$snr, truth = cell$truth,
                                              rep = r, group = g, index = seq_len(K),
                                              boot_cover = kq$conf.low <= tr$knots & tr$knots <= kq$conf.high,
                                              boot_width = kq$conf.high - kq$conf.low,
                                              delta_width = kdq$conf.high - kdq$conf.low)
      }
      do.call(rbind, out)
    })
    cat(sprintf("bootstrap cell %d/%d done\n", ci, nrow(cells)))
  }
  bb <- do.call(rbind, rows)
  utils::write.csv(bb, file.path(out, "inference_bootstrap.csv"), row.names = FALSE)
  cat(sprintf("\nBootstrap knot intervals (B = %d), coverage in %% (MC s.e.) among groups with the right count\n", Bb))
  print(do.call(rbind, lapply(split(bb, bb$cell), function(w) {
    data.frame(truth = w$truth[1], n = w$n[1], snr = w$snr[1], units = nrow(w),
               bootstrap = pct(mean(w$boot_cover), nrow(w)),
               width_ratio_to_delta = sprintf("%.2f", stats::median(w$boot_width) / stats::median(w$delta_width)))
  })), row.names = FALSE)
}

# ---------------------------------------------------------------------------
if ("bend" %in% parts) {
  cells <- expand.grid(n = c(50L, 200L, 1000L), kind = c("size", "power"), stringsAsFactors = FALSE)
  rows <- list()
  for (ci in seq_len(nrow(cells))) {
    cell <- cells[ci, ]
    delta <- if (cell$kind == "size") 0 else 1 / sqrt(100 / 12)
    f <- function(x) x + delta * pmax(x - 5, 0)
    res <- par_map(seq_len(reps), function(r) {
      set.seed(seed + 200000L + 100000L * ci + r)
      d <- draw(cell$n, f, f, 1)
      fit <- select_knots(y ~ x, data = d, group = g)
      bd <- bend_test(fit, method = "davies")
      bs <- bend_test(fit, B = 999)
      dv <- vapply(0:1, function(g) {
        o <- lm(y ~ x, data = d[d$g == g, ])
        tryCatch(davies.test(o, seg.Z = ~x)$p.value, error = function(e) NA_real_)
      }, 0)
      data.frame(cell = ci, n = cell$n, kind = cell$kind, rep = r, group = 0:1,
                 knots = bd$knots, davies = bd$p.value, simulation = bs$p.value, segmented = dv)
    })
    rows[[ci]] <- res
    utils::write.csv(res, file.path(out, sprintf("inference_bend_cell%d.csv", ci)), row.names = FALSE)
    cat(sprintf("bend cell %d/%d done at %s\n", ci, nrow(cells), format(Sys.time(), "%H:%M:%S")))
  }
  bt <- do.call(rbind, rows)
  utils::write.csv(bt, file.path(out, "inference_bend.csv"), row.names = FALSE)
  cat("\nBend test, rejections at 5 % in % (MC s.e.), both groups' tests pooled\n")
  print(do.call(rbind, lapply(split(bt, bt$cell), function(w) {
    m <- nrow(w)
    data.frame(kind = w$kind[1], n = w$n[1], tests = m,
               quelmo_davies = pct(mean(w$davies <= alpha), m),
               quelmo_simulation = pct(mean(w$simulation <= alpha), m),
               davies.test = pct(mean(w$segmented <= alpha, na.rm = TRUE), sum(!is.na(w$segmented))),
               fit_chose_a_knot = sprintf("%.1f", 100 * mean(w$knots > 0)))
  })), row.names = FALSE)
}

# ---------------------------------------------------------------------------
if ("group" %in% parts) {
  cells <- data.frame(n = c(50L, 200L, 200L), kind = c("size", "size", "power"), stringsAsFactors = FALSE)
  f0 <- truths$one$f
  sigma <- sd_f(f0) / 2
  rows <- list()
  for (ci in seq_len(nrow(cells))) {
    cell <- cells[ci, ]
    f1 <- if (cell$kind == "size") f0 else function(x) 0.5 * x + pmax(x - 6, 0)
    res <- par_map(seq_len(reps_rs), function(r) {
      set.seed(seed + 500000L + 100000L * ci + r)
      d <- draw(cell$n, f0, f1, sigma)
      fit <- select_knots(y ~ x, data = d, group = g)
      gt <- group_test(fit, B = B, seed = seed + r)
      data.frame(cell = ci, n = cell$n, kind = cell$kind, rep = r, hypothesis = gt$hypothesis,
                 covariate = ifelse(is.na(gt$covariate), "overall", gt$covariate),
                 p.value = gt$p.value, replicates = gt$replicates)
    })
    rows[[ci]] <- res
    cat(sprintf("group cell %d/%d done\n", ci, nrow(cells)))
  }
  gt <- do.call(rbind, rows)
  utils::write.csv(gt, file.path(out, "inference_group.csv"), row.names = FALSE)
  cat(sprintf("\nGroup test (B = %d), rejections at 5 %% in %% (MC s.e.)\n", B))
  print(do.call(rbind, lapply(split(gt, list(gt$cell, gt$hypothesis, gt$covariate), drop = TRUE), function(w) {
    ok <- !is.na(w$p.value)
    data.frame(kind = w$kind[1], n = w$n[1], hypothesis = w$hypothesis[1], row = w$covariate[1],
               tested = sum(ok), rejected = pct(mean(w$p.value[ok] <= alpha), sum(ok)))
  })), row.names = FALSE)
}


if ("group2" %in% parts) {
  n <- as.integer(opt("n-group2", 50))
  # --shift-group2=1 moves group 1's knot in x1 from 5 to 6 (10 % of the
  # range): the power of x1's row (and of the overall row); x2's row is then
  # still a test of a true null
  shift <- as.numeric(opt("shift-group2", 0))
  res <- par_map(seq_len(reps_rs), function(r) {
    set.seed(seed + 900000L + r)
    d <- group2_draw(n, shift)
    fit <- select_knots(y ~ x1 + x2, data = d, group = g)
    gt <- group_test(fit, B = B, hypothesis = "curves", seed = seed + r)
    data.frame(rep = r, row = ifelse(is.na(gt$covariate), "overall", gt$covariate),
               p.value = gt$p.value, replicates = gt$replicates)
  })
  utils::write.csv(res, file.path(out, "inference_group2.csv"), row.names = FALSE)
  cat(sprintf(paste("\nGroup test, curves, two covariates, n = %d per group, group 1's knot in x1 shifted",
                    "by %g (B = %d), rejections at 5 %% in %% (MC s.e.)\n"), n, shift, B))
  print(do.call(rbind, lapply(split(res, res$row), function(w) {
    ok <- !is.na(w$p.value)
    data.frame(row = w$row[1], tested = sum(ok), rejected = pct(mean(w$p.value[ok] <= alpha), sum(ok)),
               mean.p = round(mean(w$p.value[ok]), 3), min.replicates = min(w$replicates))
  })), row.names = FALSE)
}

# ---------------------------------------------------------------------------
# group2cost: the curves test with several covariates per 1 000 replicates
# (each one permutation with the selection on both covariates, and per
# covariate the one-covariate selection on its permuted partial residuals;
# before, one simulated set per covariate with the selection on both
# covariates and a null fit), on the group2 design at n = 50 and 200
# per group and on knotdemo, with 1 (sequential) and 4 (multisession) workers
if ("group2cost" %in% parts) {
  Bc <- as.integer(opt("B-cost", 200))
  fits <- list()
  for (n in c(50L, 200L)) {
    set.seed(seed + 950000L + n)
    d <- group2_draw(n)
    fits[[sprintf("group2, n = %d per group", n)]] <- select_knots(y ~ x1 + x2, data = d, group = g)
  }
  fits[["knotdemo (200 + 160)"]] <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
  for (w in c(1L, 4L)) {
    if (w == 1L) future::plan("sequential") else future::plan("multisession", workers = w)
    for (nm in names(fits)) {
      t <- system.time(group_test(fits[[nm]], B = Bc, hypothesis = "curves", seed = 1))[["elapsed"]]
      cat(sprintf("group_test(hypothesis = \"curves\") on %s, %d worker%s: %.1f s per 1 000 replicates\n",
                  nm, w, if (w > 1L) "s" else "", 1000 * t / Bc))
    }
  }
  future::plan("sequential")
}

# the fastest and the median of k calls: on a shared machine the fastest
# is the cost of the work itself, the median adds the machine's load
times <- function(f, k = 21L) {
  t <- vapply(seq_len(k), function(i) { t0 <- proc.time()[["elapsed"]]; f(); proc.time()[["elapsed"]] - t0 }, 0)
  c(min = min(t), median = stats::median(t))
}

# ---------------------------------------------------------------------------
if ("jointcost" %in% parts) {
  cat("\njoint_delta() against the fit, seconds, fastest / median (fit of 5, joint_delta of 21)\n")
  for (n in c(5000L, 10000L)) {
    d <- speed_data(n, 3L, seed + n)
    df <- data.frame(y = c(d$group0$y, d$group1$y), rbind(d$group0$x, d$group1$x), g = rep(0:1, each = n))
    fit <- select_knots(y ~ ., data = df, group = g)
    tf <- times(function() select_knots(y ~ ., data = df, group = g), 5L)
    tj <- times(function() quelmo:::fit_joint_delta(fit), 21L)
    cat(sprintf(paste("%d rows per group, 3 covariates, %d knots: fit %.3f / %.3f, joint_delta %.4f / %.4f",
                      "(%.2f %% / %.2f %%)\n"),
                n, sum(lengths(unlist(fit$knots, recursive = FALSE))), tf[1], tf[2], tj[1], tj[2],
                100 * tj[1] / tf[1], 100 * tj[2] / tf[2]))
  }
}

# ---------------------------------------------------------------------------
if ("contrastcost" %in% parts) {
  unit <- function(fit) function(k) {
    z <- matrix(0, 1L, length(quelmo:::fit_covariates(fit)), dimnames = list(NULL, quelmo:::fit_covariates(fit)))
    diag(nrow(quelmo:::joint_design(z, z, k)$info))
  }
  # 100 means of group 0 along the first covariate, the others at their medians
  band <- function(fit, data) function(k) {
    cv <- quelmo:::fit_covariates(fit)
    x0 <- seq(min(data[[cv[1]]]), max(data[[cv[1]]]), length.out = 100)
    m <- matrix(vapply(cv, function(v) stats::median(data[[v]]), 0), 100, length(cv), byrow = TRUE,
                dimnames = list(NULL, cv))
    m[, 1] <- x0
    t(quelmo:::joint_design(m, m, k)$x[1:100, ])
  }
  set.seed(seed + 200L)
  d2 <- draw(200L, truths$two$f, truths$two$f, sd_f(truths$two$f) / 2)
  sets <- list(knotdemo = list(f = y ~ z1 + z2, d = transform(knotdemo, g = group)),
               `two bends, n = 200 per group` = list(f = y ~ x, d = d2))
  cat("\nprofile_contrast_bounds(), seconds (fastest of 3), against the fit (fastest of 5)\n")
  for (nm in names(sets)) {
    st <- sets[[nm]]
    fit <- select_knots(st$f, data = st$d, group = g)
    tf <- times(function() select_knots(st$f, data = st$d, group = g), 5L)[1]
    for (what in c("coefficients", "band of 100 means")) {
      fun <- if (what == "coefficients") unit(fit) else band(fit, st$d)
      for (cfg in list(c(TRUE, TRUE), c(TRUE, FALSE), c(FALSE, TRUE), c(FALSE, FALSE))) {
        k <- if (what == "band of 100 means" && cfg[2]) 1L else 3L
        tc <- times(function() quelmo:::profile_contrast_bounds(fit, fun, pairs = cfg[1], polish = cfg[2]), k)[1]
        cat(sprintf("%s, %s, pairs = %s, polish = %s: %.3f s (%.1f fits)\n", nm, what, cfg[1], cfg[2], tc, tc / tf))
      }
    }
  }
}

# ---------------------------------------------------------------------------
if ("cost" %in% parts) {
  cat(sprintf("\nCost per call in ms, fastest / median of 21 (load average %s)\n",
              paste(format(utils::tail(as.numeric(strsplit(sub(".*average: ", "", system("uptime", intern = TRUE)), ", ")[[1L]]), 3L)), collapse = " ")))
  for (n in c(200L, 1000L)) {
    set.seed(seed + n)
    d <- draw(n, truths$two$f, truths$two$f, sd_f(truths$two$f) / 2)
    fit <- select_knots(y ~ x, data = d, group = g)
    tf <- times(function() select_knots(y ~ x, data = d, group = g))
    tk <- times(function() confint(fit, "knots", method = "delta"))
    tp <- times(function() confint(fit, "knots"))
    ts <- times(function() slopes(fit))
    tsd <- times(function() slopes(fit, method = "delta"))
    tb <- times(function() bend_test(fit, method = "davies"))
    tm <- times(function() bend_test(fit, seed = 1))
    f <- function(t) sprintf("%.1f / %.1f (%.1f %% / %.1f %% of the fit)", 1000 * t[1], 1000 * t[2],
                             100 * t[1] / tf[1], 100 * t[2] / tf[2])
    cat(sprintf(paste0("n = %d per group: fit %.1f / %.1f\n  confint(fit, \"knots\", method = \"delta\") %s\n",
                       "  confint(fit, \"knots\") (likelihood ratio) %s\n  slopes (likelihood ratio) %s\n",
                       "  slopes(fit, method = \"delta\") %s\n",
                       "  bend_test(fit, method = \"davies\") %s\n  bend_test(fit) (B = 999) %s\n"),
                n, 1000 * tf[1], 1000 * tf[2], f(tk), f(tp), f(ts), f(tsd), f(tb), f(tm)))
  }
  fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
  tf <- times(function() select_knots(y ~ z1 + z2, data = knotdemo, group = group))
  tp <- times(function() confint(fit, "knots"))
  ts <- times(function() slopes(fit))
  tsd <- times(function() slopes(fit, method = "delta"))
  cat(sprintf(paste0("knotdemo: fit %.1f ms, confint(fit, \"knots\") (likelihood ratio) %.1f ms, slopes(fit) ",
                     "(likelihood ratio) %.1f ms, slopes(fit, method = \"delta\") %.1f ms (fastest of 21)\n"),
              1000 * tf[1], 1000 * tp[1], 1000 * ts[1], 1000 * tsd[1]))
  fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
  for (w in c(1L, 4L)) {
    if (w == 1L) future::plan("sequential") else future::plan("multisession", workers = w)
    t <- system.time(group_test(fit, B = 200, seed = 1))[["elapsed"]]
    cat(sprintf("group_test on knotdemo, both hypotheses, %d worker%s: %.1f s per 1 000 replicates\n",
                w, if (w > 1L) "s" else "", 5 * t))
  }
  future::plan("sequential")
}
