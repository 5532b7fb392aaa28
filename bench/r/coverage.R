# Coverage and width of the 95 % intervals the package prints, on simulated
# two-group data with known truth, against segmented's counterparts on the
# same data: the first-segment slope, the slope change at each knot (the
# hinge coefficient), each knot, and the fitted mean at each true knot.
#
#   Rscript bench/r/coverage.R [--reps=1000] [--cores=5] [--seed=20270101]
#       [--cells=1,2,...] [--out=DIR] [--grid=1] [--summarise-only]
#
# (Install the package first: bash tools/install-package.sh LIB, then run
# with R_LIBS=LIB.) Replicate r of cell k draws from seed + 100000 k + r, so
# the tables do not depend on the number of cores, and a run with more
# replicates extends a shorter one. Each finished cell is written to
# DIR/coverage_cell<k>.csv (one row per replicate, group, quantity, index
# and method: the interval's ends and the truth), the summary tables are
# printed from all the cells' files in DIR.
#
# Data: x ~ U(0, 10), n rows per group, one noise sd sigma shared by the
# groups (the model's), sigma = sqrt((var f0 + var f1) / 2) / SNR with var
# over U(0, 10):
#   one bend   f0(x) = 0.5 x + delta (x - 4)+, f1(x) = 0.5 x + delta (x - 6)+
#   two bends  f0(x) = 0.5 x + delta (x - 3)+ - delta (x - 6)+,
#              f1(x) = 0.5 x + delta (x - 4)+ - delta (x - 7)+
# quelmo fits select_knots(y ~ x, group = g) (the count chosen by BIC); only
# replicates where both groups got the true count are kept (their share is
# reported). segmented fits each kept group with the true count
# (segmented(lm(y ~ x), seg.Z = ~x, npsi = K)).
#
# Methods, all on the same data:
#   delta    quelmo, the joint delta method: Wald with t(N - p - K) quantiles
#            from joint_delta()'s covariance of coefficients and knots (for
#            the mean at x0 the gradient is the design row at x0 and
#            -beta_k 1(x0 > t_k) for the knots)
#   fixed    quelmo, the knots held fixed: the lm's covariance, RSS / (N - p)
#            and t(N - p) (today's summary(), confint() and predict())
#   profile  quelmo, likelihood ratio: slopes() for the first slope,
#            confint(fit, "knots") for the knot, profile_contrast_bounds()
#            for the slope change and the mean at the knot
#   seg      segmented: slope() for the first slope, summary()'s U row with
#            t(df.residual) for the slope change, confint() (its default,
#            delta) for the knot, predict(interval = "confidence") for the
#            mean
#   nopairs  with two bends, profile_contrast_bounds(pairs = FALSE): the
#            union over each knot's own path only
#   grid     with --grid=1, profile_contrast_bounds(polish = FALSE): finer
#            grids shared by all functionals in place of the searches
#   score    segmented's confint(method = "score") for the knot

args <- commandArgs(trailingOnly = TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench/r"
})
source(file.path(here, "workload.R"))  # opt()
reps <- as.integer(opt("reps", 1000))
cores <- as.integer(opt("cores", 5))
seed <- as.integer(opt("seed", 20270101))
out <- opt("out", "out/coverage")
grid_too <- opt("grid", "0") == "1"
dir.create(out, recursive = TRUE, showWarnings = FALSE)
suppressPackageStartupMessages({
  library(quelmo)
  library(segmented)
})

# The cells: the eight crossings of slope change, SNR and n with one bend,
# then n = 50 and 1 000 with one bend at the weakest and the strongest
# signal, two bends at slope change 2, and two cells where the count is
# right in fewer than half of the groups (two bends at slope change 1 and
# SNR 2, one bend at SNR 1; n = 100).
cells <- rbind(
  data.frame(bends = 1L, expand.grid(delta = c(1, 2), snr = c(2, 4), n = c(100L, 400L))),
  data.frame(bends = 1L, delta = c(1, 2, 1, 2), snr = c(2, 4, 2, 4), n = c(50L, 50L, 1000L, 1000L)),
  data.frame(bends = 2L, delta = 2, snr = c(2, 4, 2, 4), n = c(100L, 100L, 400L, 400L)),
  # where the count is right in fewer than half of the groups
  data.frame(bends = c(2L, 1L), delta = 1, snr = c(2, 1), n = 100L)
)

truth <- function(cell) {
  d <- cell$delta
  k <- if (cell$bends == 1L) list(4, 6) else list(c(3, 6), c(4, 7))
  ch <- if (cell$bends == 1L) d else c(d, -d)
  f <- lapply(k, function(t) function(x) 0.5 * x + drop(pmax(outer(x, t, "-"), 0) %*% ch))
  g <- seq(0, 10, length.out = 100001)
  v <- vapply(f, function(h) mean(h(g)^2) - mean(h(g))^2, 0)
  list(knots = k, change = ch, f = f, sigma = sqrt(mean(v)) / cell$snr)
}

one_replicate <- function(ci, r) {
  cell <- cells[ci, ]
  tr <- truth(cell)
  K <- cell$bends
  set.seed(seed + 100000L * ci + r)
  x <- lapply(1:2, function(g) stats::runif(cell$n, 0, 10))
  d <- data.frame(y = c(tr$f[[1]](x[[1]]), tr$f[[2]](x[[2]])) + stats::rnorm(2 * cell$n, sd = tr$sigma),
                  x = c(x[[1]], x[[2]]), g = rep(0:1, each = cell$n))
  t0 <- proc.time()[["elapsed"]]
  fit <- select_knots(y ~ x, data = d, group = g)
  t_fit <- proc.time()[["elapsed"]] - t0
  kl <- quelmo:::fit_knot_list(fit)
  counts <- c(length(kl$group0$x), length(kl$group1$x))
  head <- data.frame(cell = ci, rep = r, right0 = counts[1] == K, right1 = counts[2] == K, t_fit = t_fit,
                     t_delta = NA, t_profile = NA, t_profile_nopairs = NA, t_grid = NA, t_slopes = NA,
                     t_knots = NA)
  if (!all(counts == K)) return(list(head = head, rows = NULL))
  rows <- list()
  add <- function(g, quantity, index, method, lo, hi, value, note = "") {
    rows[[length(rows) + 1L]] <<- data.frame(cell = ci, rep = r, group = g, quantity = quantity, index = index,
                                             method = method, lo = lo, hi = hi, truth = value,
                                             note = nzchar(note), stringsAsFactors = FALSE)
  }
  t0 <- proc.time()[["elapsed"]]
  jd <- quelmo:::fit_joint_delta(fit)
  head$t_delta <- proc.time()[["elapsed"]] - t0
  info <- jd$info
  p <- length(jd$beta)
  q <- stats::qt(0.975, jd$df)
  # the functionals: per group the linear slope, the hinges, the mean at the
  # true knots (the design row there, for the knots at hand)
  fun <- function(k) {
    dj <- quelmo:::joint_design(matrix(tr$knots[[1]], ncol = 1, dimnames = list(NULL, "x")),
                                matrix(tr$knots[[2]], ncol = 1, dimnames = list(NULL, "x")), k)
    X <- dj$x
    cols <- list()
    for (g in 1:2) {
      e <- function(i) replace(numeric(nrow(dj$info)), i, 1)
      cols[[length(cols) + 1L]] <- e(which(dj$info$group == g & !is.na(dj$info$covariate) & is.na(dj$info$knot)))
      for (h in which(dj$info$group == g & !is.na(dj$info$knot))) cols[[length(cols) + 1L]] <- e(h)
      for (i in seq_len(K)) cols[[length(cols) + 1L]] <- X[(g - 1L) * K + i, ]
    }
    do.call(cbind, cols)
  }
  C0 <- fun(kl)
  labels <- unlist(lapply(1:2, function(g) c(sprintf("%d slope1 1", g), sprintf("%d change %d", g, seq_len(K)),
                                             sprintf("%d mean %d", g, seq_len(K)))))
  se_d <- quelmo:::contrast_delta_se(jd, fun, kl)
  est <- drop(crossprod(C0, jd$beta))
  # knots held fixed: the lm's covariance
  f <- stats::.lm.fit(jd$design, jd$y, tol = jd$tol)
  keep <- f$pivot[seq_len(f$rank)]
  dff <- length(jd$y) - f$rank
  Vf <- matrix(0, p, p)
  Vf[keep, keep] <- sum(f$residuals^2) / dff * chol2inv(f$qr[seq_len(f$rank), seq_len(f$rank), drop = FALSE])
  se_f <- sqrt(colSums(C0 * (Vf %*% C0)))
  qf <- stats::qt(0.975, dff)
  t0 <- proc.time()[["elapsed"]]
  pb <- quelmo:::profile_contrast_bounds(fit, fun, 0.95)
  head$t_profile <- proc.time()[["elapsed"]] - t0
  t0 <- proc.time()[["elapsed"]]
  sl <- slopes(fit)
  head$t_slopes <- proc.time()[["elapsed"]] - t0
  t0 <- proc.time()[["elapsed"]]
  kp <- confint(fit, "knots")
  head$t_knots <- proc.time()[["elapsed"]] - t0
  kd <- confint(fit, "knots", method = "delta")
  pn <- attr(pb, "note")
  # --grid=1: also the shared grids without the searches (polish = FALSE)
  pg <- if (grid_too) {
    t0 <- proc.time()[["elapsed"]]
    z <- quelmo:::profile_contrast_bounds(fit, fun, 0.95, polish = FALSE)
    head$t_grid <- proc.time()[["elapsed"]] - t0
    z
  }
  # with two knots, also without the pairs of knots (the cheaper union over
  # each knot's own path)
  pb2 <- if (K > 1L) {
    t0 <- proc.time()[["elapsed"]]
    z <- quelmo:::profile_contrast_bounds(fit, fun, 0.95, pairs = FALSE)
    head$t_profile_nopairs <- proc.time()[["elapsed"]] - t0
    z
  }
  for (i in seq_along(labels)) {
    lab <- strsplit(labels[i], " ")[[1L]]
    g <- as.integer(lab[1L])
    qty <- lab[2L]
    k <- as.integer(lab[3L])
    value <- switch(qty, slope1 = 0.5, change = tr$change[k], mean = tr$f[[g]](tr$knots[[g]][k]))
    add(g - 1L, qty, k, "delta", est[i] - q * se_d[i], est[i] + q * se_d[i], value)
    add(g - 1L, qty, k, "fixed", est[i] - qf * se_f[i], est[i] + qf * se_f[i], value)
    if (qty == "slope1") {
      s1 <- sl[sl$group == g - 1L & sl$segment == 1L, ]
      add(g - 1L, qty, k, "profile", s1$conf.low, s1$conf.high, value, s1$note)
    } else {
      add(g - 1L, qty, k, "profile", pb[i, 1L], pb[i, 2L], value, pn[i])
      if (!is.null(pb2)) add(g - 1L, qty, k, "nopairs", pb2[i, 1L], pb2[i, 2L], value, attr(pb2, "note")[i])
      if (!is.null(pg)) add(g - 1L, qty, k, "grid", pg[i, 1L], pg[i, 2L], value, attr(pg, "note")[i])
    }
  }
  for (g in 1:2) {
    kq <- kp[kp$group == g - 1L, ]
    kdq <- kd[kd$group == g - 1L, ]
    for (k in seq_len(K)) {
      add(g - 1L, "knot", k, "profile", kq$conf.low[k], kq$conf.high[k], tr$knots[[g]][k], kq$note[k])
      add(g - 1L, "knot", k, "delta", kdq$conf.low[k], kdq$conf.high[k], tr$knots[[g]][k])
    }
    dg <- d[d$g == g - 1L, ]
    s <- tryCatch(suppressWarnings(segmented(lm(y ~ x, data = dg), seg.Z = ~x, npsi = K)), error = function(e) NULL)
    if (is.null(s) || is.null(s$psi) || nrow(s$psi) != K) next
    ss <- tryCatch(slope(s)$x, error = function(e) NULL)
    if (!is.null(ss)) add(g - 1L, "slope1", 1L, "seg", ss[1L, 4L], ss[1L, 5L], 0.5)
    cf <- summary(s)$coefficients
    qs <- stats::qt(0.975, s$df.residual)
    for (k in seq_len(K)) {
      u <- cf[sprintf("U%d.x", k), ]
      add(g - 1L, "change", k, "seg", u[1L] - qs * u[2L], u[1L] + qs * u[2L], tr$change[k])
    }
    cd <- tryCatch(confint(s), error = function(e) NULL)
    cs <- tryCatch(suppressWarnings(confint(s, method = "score")), error = function(e) NULL)
    o <- order(s$psi[, 2L])
    for (k in seq_len(K)) {
      if (!is.null(cd)) add(g - 1L, "knot", k, "seg", sort(cd[, 2L])[k], sort(cd[, 3L])[k], tr$knots[[g]][k])
      if (!is.null(cs)) add(g - 1L, "knot", k, "score", sort(cs[, 2L])[k], sort(cs[, 3L])[k], tr$knots[[g]][k])
    }
    pr <- tryCatch(predict(s, newdata = data.frame(x = tr$knots[[g]]), interval = "confidence"),
                   error = function(e) NULL)
    if (!is.null(pr)) for (k in seq_len(K))
      add(g - 1L, "mean", k, "seg", pr[k, "lwr"], pr[k, "upr"], tr$f[[g]](tr$knots[[g]][k]))
  }
  list(head = head, rows = do.call(rbind, rows))
}

todo <- as.integer(strsplit(opt("cells", paste(seq_len(nrow(cells)), collapse = ",")), ",")[[1L]])
if ("--summarise-only" %in% args) todo <- integer(0)
for (ci in todo) {
  t0 <- Sys.time()
  res <- parallel::mclapply(seq_len(reps), function(r) tryCatch(one_replicate(ci, r), error = function(e) {
    message(sprintf("cell %d replicate %d: %s", ci, r, conditionMessage(e)))
    NULL
  }), mc.cores = cores, mc.preschedule = FALSE)
  res <- res[!vapply(res, is.null, TRUE)]
  utils::write.csv(do.call(rbind, lapply(res, `[[`, "head")), file.path(out, sprintf("coverage_head%d.csv", ci)),
                   row.names = FALSE)
  utils::write.csv(do.call(rbind, lapply(res, `[[`, "rows")), file.path(out, sprintf("coverage_cell%d.csv", ci)),
                   row.names = FALSE)
  cat(sprintf("cell %d done in %.1f min at %s\n", ci, as.numeric(difftime(Sys.time(), t0, units = "mins")),
              format(Sys.time(), "%H:%M:%S")))
}

# ---------------------------------------------------------------------------
# Summary: per cell, quantity and method, coverage in % (MC s.e.
# sqrt(p (1 - p) / R) over the R intervals), the median width, and its ratio
# to segmented's median width on the same intervals (the groups where both
# have one; for the knot, also to segmented's score interval). "right" is the share of replicates where both groups got the
# true count, "right groups" the share of groups.
files <- Sys.glob(file.path(out, "coverage_cell*.csv"))
if (length(files)) {
  cv <- do.call(rbind, lapply(files, utils::read.csv, stringsAsFactors = FALSE))
  hd <- lapply(Sys.glob(file.path(out, "coverage_head*.csv")), utils::read.csv)
  # cells written before a timing column existed have it as NA
  cols <- unique(unlist(lapply(hd, names)))
  hd <- do.call(rbind, lapply(hd, function(h) {
    h[setdiff(cols, names(h))] <- NA
    h[cols]
  }))
  cv$cover <- cv$lo <= cv$truth & cv$truth <= cv$hi
  cv$width <- cv$hi - cv$lo
  cv$key <- paste(cv$cell, cv$rep, cv$group, cv$quantity, cv$index)
  pct <- function(p, n) sprintf("%.1f (%.1f)", 100 * p, 100 * sqrt(p * (1 - p) / n))
  tab <- list()
  for (ci in sort(unique(cv$cell))) {
    cell <- cells[ci, ]
    h <- hd[hd$cell == ci, ]
    for (qty in c("slope1", "change", "knot", "mean")) {
      w <- cv[cv$cell == ci & cv$quantity == qty, ]
      seg <- w[w$method == "seg", ]
      for (m in intersect(c("delta", "fixed", "profile", "nopairs", "grid", "seg", "score"), unique(w$method))) {
        v <- w[w$method == m & !is.na(w$cover), ]
        both <- v$key %in% seg$key[!is.na(seg$width)]
        sw <- seg$width[match(v$key[both], seg$key)]
        tab[[length(tab) + 1L]] <- data.frame(
          cell = ci, bends = cell$bends, delta = cell$delta, snr = cell$snr, n = cell$n,
          right = sprintf("%.1f", 100 * mean(h$right0 & h$right1)),
          right_groups = sprintf("%.1f", 100 * mean(c(h$right0, h$right1))),
          quantity = qty, method = m, units = nrow(v), coverage = pct(mean(v$cover), nrow(v)),
          cover = mean(v$cover), mcse = sqrt(mean(v$cover) * (1 - mean(v$cover)) / nrow(v)),
          median_width = signif(stats::median(v$width), 3),
          width_vs_seg = if (m == "seg") "" else sprintf("%.2f", stats::median(v$width[both]) / stats::median(sw)),
          width_vs_score = if (qty != "knot" || m == "score") "" else {
            sc <- w[w$method == "score" & !is.na(w$width), ]
            b2 <- v$key %in% sc$key
            sprintf("%.2f", stats::median(v$width[b2]) / stats::median(sc$width[match(v$key[b2], sc$key)]))
          },
          open = if (m %in% c("profile", "nopairs", "grid")) sprintf("%.1f", 100 * mean(!is.finite(v$width))) else "",
          noted = if (m %in% c("profile", "nopairs", "grid")) sprintf("%.1f", 100 * mean(v$note)) else "",
          stringsAsFactors = FALSE)
      }
    }
  }
  tab <- do.call(rbind, tab)
  utils::write.csv(tab, file.path(out, "coverage_summary.csv"), row.names = FALSE)
  print(tab[setdiff(names(tab), c("cover", "mcse"))], row.names = FALSE)
  cat("\nMedian seconds per replicate (both groups right): fit, joint_delta(), profile_contrast_bounds(),",
      "slopes(), confint(fit, \"knots\")\n")
  print(do.call(rbind, lapply(split(hd, hd$cell), function(h) {
    h <- h[h$right0 & h$right1, ]
    data.frame(cell = h$cell[1], fit = stats::median(h$t_fit), joint_delta = stats::median(h$t_delta),
               profile_contrasts = stats::median(h$t_profile),
               without_pairs = stats::median(h$t_profile_nopairs),
               grid = if (is.null(h$t_grid)) NA else stats::median(h$t_grid), slopes = stats::median(h$t_slopes),
               knots = stats::median(h$t_knots))
  })), row.names = FALSE, digits = 3)
}
