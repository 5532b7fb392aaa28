# Knot recovery on simulated two-group data with known truths, side by side
# with segmented (breakpoints per covariate, their number chosen by BIC),
# earth (degree 1) and mgcv::gam (fit error only).
#
#   Rscript bench/r/recovery.R [--reps=20] [--quick] [--cores=N] [--seed=20261221]
#                              [--truth=bends|trend] [--time-reps=3] [--out=DIR]
#                              [--methods=quelmo,quelmo_grid,quelmo_single,segmented,earth,gam]
#                              [--cells=standard|hard|families] [--peers=DIR] [--resume]
#   Rscript bench/r/recovery.R --cells=shared [--reps=100] [--share-methods=none,choose,all]
#   Rscript bench/r/recovery.R --cells=shared-cost [--reps=5] [--seeds=1,2,3]
#
# --peers=DIR adds the rows of the methods not run here from an earlier
# run's recovery_cells.csv and recovery_fits.csv in DIR (the same --seed,
# --reps, --cells and --truth: the same data), so that a change to quelmo
# is measured against segmented without refitting it; the peers' times
# are not measured again.
#
# (bash tools/bench-recovery.sh installs the package and runs it.) Seeded:
# every replicate draws from its own seed, so the tables do not depend on
# the number of cores. Writes DIR/recovery_cells.csv (one row per method,
# replicate, group and covariate), DIR/recovery_fits.csv (one row per method,
# replicate and group: fit error, time), DIR/recovery_summary.csv and prints
# the summary tables.
#
# Truths, x ~ U(0, 10) independently, continuous piecewise-linear with the
# true knots (see --truth below for the slopes):
#   k0k1     one covariate; group 0 linear, group 1 one knot (5)
#   k2k3     one covariate; group 0 two knots (3.5, 6.5), group 1 three (2.5, 5, 7.5)
#   two_cov  two covariates; group 0: x1 at 5, x2 at 3.5 and 6.5;
#            group 1: x1 at 2.5, 5 and 7.5, x2 linear
#   linear   two covariates, both groups linear (false positives)
#   smooth   one covariate; group 0 sin(x), group 1 exp(x / 5) (fit error only)
# Noise: sigma = sd(f) / SNR for SNR 4, 2, 1 (sd of f over U(0, 10) of the
# group's truth). Sizes: n = 100, 400, 2000 per group.
#
# --cells=hard replaces the grid above by the cells where knot counts go
# wrong most easily (bends truth; SNR 2 unless named):
#   small      k0k1 and k2k3 at n = 30 and 50 per group, normal noise
#   t3         k0k1 and k2k3 at n = 100, noise t with 3 df (scaled to the
#              same sd)
#   hetero     k0k1 and k2k3 at n = 100, noise sd growing with x1 (sd at x1
#              is s * x1 / 5, s the cell's sd: the same mean variance scale)
#   close      one covariate, two bends of the same sign (slope changes
#              -1, -1) 0.5 apart (4.75, 5.25) in group 0 and 1 apart (4.5, 5.5)
#              in group 1; n = 400
#   ends       group 0 bends at 1 and 9, group 1 at 9.5; n = 100 and 400
#   cov4, cov6 4 and 6 covariates: group 0 x1 at 5, x2 at 3.5 and 6.5;
#              group 1 x1 at 2.5 and 7.5; the others linear; n = 100 and 400
# --cells=families runs the cells by family, 10 replicates each by default,
# and reports every rate pooled over the cells of a family with its Monte
# Carlo s.e. (sqrt(p (1 - p) / units)):
#   low    k0k1, k2k3, two_cov at SNR 1, n = 100
#   small  k0k1, k2k3 at n = 30 and 50
#   close  close, n = 400
#   edge   ends, n = 100 and 400
#   slope  k0k1, k2k3 with the trend truth (weak bends on a strong slope), n = 100
#   many   cov4, n = 100
#   noise  k0k1, k2k3 at n = 100 with t3 and with growing noise
# (SNR 2 unless named). For every quelmo fit it also reports BIC(fit)
# against the lowest value of the same criterion found by the searches of
# search-gap.R: segmented for every count 0..3 per group and covariate (at
# most 3 in all with more than two covariates), and the exhaustive search
# with one covariate (recovery_gaps.csv).
# The summary is then per cell (scenario, n, noise), with the rate of one
# knot too many (a cell's found count above the true count) beside the exact
# rate, and the time per fit from one process (rep 1 of each cell).
#
# Metrics per group and covariate ("cell"): exact knot count; Hausdorff
# distance between true and found knots (cells with true knots; no knot
# found counts as the width of the range, 10); a false positive is a cell of
# the linear truth with any knot. Per group: the integrated squared error
# (mean over 2000 uniform test points of (fitted - true)^2). Time: seconds
# per two-group fit (segmented: its whole BIC selection).

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
quick <- "--quick" %in% args
reps <- as.integer(opt("reps", if (quick) 5 else if (opt("cells", "") == "families") 10 else 20))
cores <- as.integer(opt("cores", max(1L, parallel::detectCores() - 1L)))
seed <- as.integer(opt("seed", 20261221L))
methods <- strsplit(opt("methods", "quelmo,quelmo_grid,quelmo_single,segmented,earth,gam"), ",")[[1L]]
out_dir <- opt("out", "bench-out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
if (file.exists(file.path(here, "search-gap.R"))) source(file.path(here, "search-gap.R"))
suppressPackageStartupMessages({
  library(quelmo)
  library(segmented)
  library(earth)
  library(mgcv)
})

# ---- truths ---------------------------------------------------------------
# --truth=bends (default): slope 1 before the first knot, then the slope
# changes by -2, +2, -2 at the knots (the slope flips sign at every knot, so
# the bends make up the signal). --truth=trend: slope 0.5, changes +1.5, -1.5,
# +1.5 (a strong linear trend with weaker bends; harder for every method).
truth_kind <- opt("truth", "bends")
cell_kind <- opt("cells", "standard")
pl <- function(t, ch = NULL, kind = truth_kind) {
  force(t)
  slope0 <- if (kind == "trend") 0.5 else 1
  if (is.null(ch)) ch <- rep_len(if (kind == "trend") c(1.5, -1.5) else c(-2, 2), length(t))
  function(v) slope0 * v + if (length(t)) drop(pmax(outer(v, t, "-"), 0) %*% ch) else 0
}
K <- list(k0 = numeric(0), k1 = 5, k2 = c(3.5, 6.5), k3 = c(2.5, 5, 7.5))
scenarios <- list(
  k0k1 = list(ncov = 1L, truth = list(group0 = list(x1 = K$k0), group1 = list(x1 = K$k1))),
  k2k3 = list(ncov = 1L, truth = list(group0 = list(x1 = K$k2), group1 = list(x1 = K$k3))),
  two_cov = list(ncov = 2L, truth = list(group0 = list(x1 = K$k1, x2 = K$k2),
                                         group1 = list(x1 = K$k3, x2 = K$k0))),
  linear = list(ncov = 2L, truth = list(group0 = list(x1 = K$k0, x2 = K$k0),
                                        group1 = list(x1 = K$k0, x2 = K$k0))),
  smooth = list(ncov = 1L, truth = NULL,
                f = list(group0 = function(x) sin(x[, 1]), group1 = function(x) exp(x[, 1] / 5)))
)
many <- function(ncov, g0, g1) {
  lin <- rep(list(numeric(0)), ncov - length(g0))
  list(ncov = ncov, truth = list(group0 = stats::setNames(c(g0, lin), paste0("x", seq_len(ncov))),
                                 group1 = stats::setNames(c(g1, rep(list(numeric(0)), ncov - length(g1))),
                                                          paste0("x", seq_len(ncov)))))
}
if (cell_kind %in% c("hard", "families")) {
  scenarios <- c(scenarios[c("k0k1", "k2k3", "two_cov")], list(
    close = list(ncov = 1L, truth = list(group0 = list(x1 = c(4.75, 5.25)), group1 = list(x1 = c(4.5, 5.5))),
                 changes = list(group0 = list(x1 = c(-1, -1)), group1 = list(x1 = c(-1, -1)))),
    ends = list(ncov = 1L, truth = list(group0 = list(x1 = c(1, 9)), group1 = list(x1 = 9.5))),
    cov4 = many(4L, list(5, c(3.5, 6.5)), list(c(2.5, 7.5))),
    cov6 = many(6L, list(5, c(3.5, 6.5)), list(c(2.5, 7.5)))))
}
truth_fun <- function(sc, g, kind = truth_kind) {
  if (!is.null(sc$f)) return(sc$f[[g]])
  fs <- lapply(seq_along(sc$truth[[g]]), function(j) pl(sc$truth[[g]][[j]], sc$changes[[g]][[j]], kind))
  function(x) Reduce(`+`, lapply(seq_along(fs), function(j) fs[[j]](x[, j])))
}
# sd of f over U(0, 10)^ncov, from a fixed large sample
sd_f <- function(f, ncov) {
  set.seed(1L)
  stats::sd(f(matrix(stats::runif(2e5 * ncov, 0, 10), ncol = ncov)))
}

# ---- methods ----------------------------------------------------------------
hinge_design <- function(x, knots) {
  cols <- list(1, x)
  for (j in seq_len(ncol(x))) for (t in knots[[j]]) cols[[length(cols) + 1L]] <- pmax(x[, j] - t, 0)
  do.call(cbind, cols)
}
pl_predict <- function(y, x, knots, xt) {
  b <- stats::lm.fit(hinge_design(x, knots), y)$coefficients
  b[is.na(b)] <- 0
  drop(hinge_design(xt, knots) %*% b)
}
cov_names <- function(ncov) paste0("x", seq_len(ncov))

fit_quelmo <- function(d, xt, ...) {
  t0 <- proc.time()[["elapsed"]]
  p <- quelmo:::quelmo_pipeline(d$group0$y, d$group0$x, d$group1$y, d$group1$x, ...)
  el <- proc.time()[["elapsed"]] - t0
  pred <- list(group0 = pl_predict(d$group0$y, d$group0$x, p$knots$group0, xt),
               group1 = pl_predict(d$group1$y, d$group1$x, p$knots$group1, xt))
  list(knots = p$knots, pred = pred, time = el)
}

# segmented: every combination of 0..kmax breakpoints per covariate (kmax 4
# with one covariate, 3 with two), the lowest BIC (breakpoints count as
# parameters in segmented's logLik). Fits that fail are skipped.
seg_group <- function(y, x, xt) {
  ncov <- ncol(x)
  nm <- cov_names(ncov)
  df <- data.frame(y = y, x)
  names(df) <- c("y", nm)
  dt <- data.frame(xt)
  names(dt) <- nm
  base <- stats::lm(stats::reformulate(nm, "y"), data = df)
  kmax <- if (ncov == 1L) 4L else if (ncov == 2L) 3L else 2L
  grid <- as.matrix(expand.grid(rep(list(0:kmax), ncov)))
  # with more than two covariates: at most three breakpoints in all
  if (ncov > 2L) grid <- grid[rowSums(grid) <= 3L, , drop = FALSE]
  best <- list(bic = stats::BIC(base), fit = base, knots = setNames(rep(list(numeric(0)), ncov), nm))
  for (r in seq_len(nrow(grid))) {
    k <- grid[r, ]
    if (sum(k) == 0L) next
    z <- nm[k > 0]
    f <- tryCatch(suppressWarnings(segmented::segmented(base, seg.Z = stats::reformulate(z),
                                                       npsi = setNames(as.list(k[k > 0]), z))),
                  error = function(e) NULL)
    if (is.null(f) || is.null(f$psi) || nrow(f$psi) != sum(k)) next
    b <- stats::BIC(f)
    if (is.finite(b) && b < best$bic) {
      kn <- setNames(rep(list(numeric(0)), ncov), nm)
      for (v in z) kn[[v]] <- sort(f$psi[grep(paste0("\\.", v, "$"), rownames(f$psi)), 2])
      best <- list(bic = b, fit = f, knots = kn)
    }
  }
  list(knots = best$knots, pred = unname(stats::predict(best$fit, newdata = dt)))
}
# A peer fitted to each group on its own: group_fit(y, x, xt) returns
# list(knots, pred) (knots NULL for a fit without knots); timed over both.
fit_by_group <- function(group_fit) function(d, xt) {
  t0 <- proc.time()[["elapsed"]]
  r0 <- group_fit(d$group0$y, d$group0$x, xt)
  r1 <- group_fit(d$group1$y, d$group1$x, xt)
  knots <- if (!is.null(r0$knots)) list(group0 = r0$knots, group1 = r1$knots)
  list(knots = knots, pred = list(group0 = r0$pred, group1 = r1$pred),
       time = proc.time()[["elapsed"]] - t0)
}
fit_segmented <- fit_by_group(seg_group)

earth_group <- function(y, x, xt) {
  colnames(x) <- colnames(xt) <- cov_names(ncol(x))
  f <- earth::earth(x, y, degree = 1)
  sel <- f$selected.terms[-1L]
  # a hinge cut at (or below) the smallest value of its covariate is a
  # linear term, not a knot
  kn <- lapply(seq_len(ncol(x)), function(j) {
    s <- sel[f$dirs[sel, j] != 0 & f$dirs[sel, j] != 2]
    k <- sort(unique(unname(f$cuts[s, j])))
    k[k > min(x[, j]) & k < max(x[, j])]
  })
  names(kn) <- colnames(x)
  list(knots = kn, pred = drop(stats::predict(f, xt)))
}
fit_earth <- fit_by_group(earth_group)

gam_group <- function(y, x, xt) {
  nm <- cov_names(ncol(x))
  df <- data.frame(y = y, x)
  names(df) <- c("y", nm)
  dt <- data.frame(xt)
  names(dt) <- nm
  f <- mgcv::gam(stats::reformulate(sprintf("s(%s)", nm), "y"), data = df, method = "REML")
  unname(stats::predict(f, newdata = dt))
}
fit_gam <- fit_by_group(function(y, x, xt) list(knots = NULL, pred = gam_group(y, x, xt)))

fitters <- list(
  quelmo = function(d, xt) fit_quelmo(d, xt),
  # the scan's knots on the candidate grid, without refinement
  quelmo_grid = function(d, xt) fit_quelmo(d, xt, refine = FALSE),
  # the former default: 9 candidates, each scored alone, no refinement
  quelmo_single = function(d, xt) fit_quelmo(d, xt, candidates = 9, score = "single", refine = FALSE),
  quelmo_local = function(d, xt) fit_quelmo(d, xt, score = "local"),
  segmented = fit_segmented, earth = fit_earth, gam = fit_gam)
# quelmo_cN: the default rule with N candidates per covariate (density study)
for (m in grep("^quelmo_c[0-9]+$", methods, value = TRUE)) {
  local({
    nc <- as.integer(sub("quelmo_c", "", m))
    fitters[[m]] <<- function(d, xt) fit_quelmo(d, xt, candidates = nc)
  })
}
methods <- intersect(methods, names(fitters))

# ---- knots shared by both groups (--cells=shared) ------------------------------------
# --cells=shared runs its own cells, the same data for every variant of the
# final choice (share = "none", "choose", "all"), and exits. Truths, x ~
# U(0, 10), group 0 starting at slope 1 and group 1 at slope -0.5:
#   same1    one covariate, both groups one bend at 5 (changes -2 and +1.5)
#   same2    one covariate, both groups bends at 3.5 and 6.5 (changes -2, +2
#            and +1.5, -1.5)
#   mixed    two covariates: x1 as same1; x2 bends at 3 in group 0 and at 7
#            in group 1 (changes -2 and +1.5)
#   apart1   one covariate, group 0 bends at 4, group 1 at 5 (1 apart)
#   apart3   one covariate, group 0 at 3, group 1 at 6.5
#   apart2k  one covariate, group 0 at 2.5 and 6, group 1 at 4 and 7.5
# SNR 0.5, 1 and 2 (sd(f) / SNR per group), n = 100 and 400 per group;
# --reps replicates per cell (default 100). Units are (replicate, group,
# covariate): the exact count, and, where the count is exact, each found
# knot's error against the true one in order. The location's RMSE is
# compared on the units where both "none" and the variant have the exact
# count (the same bends found by both), with a bootstrap s.e. of the ratio
# over replicates; a covariate's share rate is the share of (replicate,
# covariate) units where the fit shares its knots. Every rate has its Monte
# Carlo s.e. (sqrt(p (1 - p) / units)); the difference of exact rates is
# paired by unit. The location's RMSE is reported for the truths apart too
# (each group's knot against its own bend: what sharing them costs).
# Writes DIR/shared_units.csv, DIR/shared_errors.csv, DIR/shared_summary.csv
# (per cell) and DIR/shared_pooled.csv (pooled over the scenarios);
# --summary-only reads the first two from DIR and writes the summaries.
# --cells=shared-cost times the pipeline at 1e4 rows x 3 covariates per
# group on the speed benchmark's data (workload.R's speed_data(), the data
# sets of speed.R --n=1e4 --p=3 at --seeds, default 1,2,3), one process:
# today's default (share = "none", variance = "shared"), variance =
# "choose", share = "choose", and both, in turn per repetition (--reps,
# default 5); the medians of the process's CPU seconds per data set and
# their ratios to the default.
if (cell_kind == "shared-cost") {
  source(file.path(here, "workload.R"))
  seeds <- as.integer(strsplit(opt("seeds", "1,2,3"), ",")[[1L]])
  reps_c <- as.integer(opt("reps", 5))
  variants <- list(default = list(), variance = list(variance = "choose"), share = list(share = "choose"),
                   both = list(share = "choose", variance = "choose"))
  tm <- list()
  for (s in seeds) {
    d <- speed_data(1e4, 3L, seed + s)
    run <- function(v) do.call(quelmo:::quelmo_pipeline, c(list(d$group0$y, d$group0$x, d$group1$y, d$group1$x), v))
    run(list())
    # (each repetition runs the variants in an order of its own, so that a
    # change of the host's load does not fall on one of them)
    for (r in seq_len(reps_c)) for (v in sample(names(variants))) {
      t0 <- proc.time()
      p <- run(variants[[v]])
      t1 <- proc.time() - t0
      tm[[length(tm) + 1L]] <- data.frame(seed = s, rep = r, variant = v, elapsed = t1[["elapsed"]],
                                          time = t1[["user.self"]] + t1[["sys.self"]],
                                          shared = paste(p$shared, collapse = "+"))
    }
  }
  tm <- do.call(rbind, tm)
  write.csv(tm, file.path(out_dir, "shared_cost.csv"), row.names = FALSE)
  # CPU seconds (user + system) of the process: on a shared host they move
  # less than the elapsed ones
  med <- stats::aggregate(time ~ seed + variant, tm, stats::median)
  w <- stats::reshape(med, idvar = "seed", timevar = "variant", direction = "wide")
  for (v in setdiff(names(variants), "default")) w[[paste0(v, "/default")]] <- w[[paste0("time.", v)]] / w$time.default
  w$shared <- vapply(w$seed, function(s) paste(unique(tm$shared[tm$seed == s & tm$variant == "both"]), collapse = ","), "")
  options(width = 200)
  cat(sprintf("CPU seconds per pipeline call at 1e4 x 3 (medians of %d), seeds %s\n", reps_c,
              paste(seed + seeds, collapse = ",")))
  print(w, digits = 3, row.names = FALSE)
  quit(save = "no")
}
if (cell_kind == "shared") {
  reps_sh <- as.integer(opt("reps", if (quick) 10 else 100))
  sh_methods <- c(none = "none", choose = "choose", all = "all")
  sh_methods <- sh_methods[intersect(strsplit(opt("share-methods", "none,choose,all"), ",")[[1L]], names(sh_methods))]
  one_cov <- function(t0, t1, c0, c1) list(ncov = 1L, knots = list(group0 = list(t0), group1 = list(t1)),
                                           changes = list(group0 = list(c0), group1 = list(c1)))
  sh_sc <- list(
    same1 = c(one_cov(5, 5, -2, 1.5), truth = "shared"),
    same2 = c(one_cov(c(3.5, 6.5), c(3.5, 6.5), c(-2, 2), c(1.5, -1.5)), truth = "shared"),
    mixed = list(ncov = 2L, knots = list(group0 = list(5, 3), group1 = list(5, 7)),
                 changes = list(group0 = list(-2, -2), group1 = list(1.5, 1.5)), truth = "mixed"),
    apart1 = c(one_cov(4, 5, -2, 1.5), truth = "apart"),
    apart3 = c(one_cov(3, 6.5, -2, 1.5), truth = "apart"),
    apart2k = c(one_cov(c(2.5, 6), c(4, 7.5), c(-2, 2), c(1.5, -1.5)), truth = "apart"))
  sh_slope <- c(group0 = 1, group1 = -0.5)
  sh_f <- function(sc, g) function(x) Reduce(`+`, lapply(seq_len(sc$ncov), function(j) {
    t <- sc$knots[[g]][[j]]
    sh_slope[[g]] * x[, j] + drop(pmax(outer(x[, j], t, "-"), 0) %*% sc$changes[[g]][[j]])
  }))
  # whether the truth shares covariate j's knots
  sh_same <- function(sc, j) identical(sc$knots$group0[[j]], sc$knots$group1[[j]])
  sh_sd <- lapply(sh_sc, function(sc) vapply(c("group0", "group1"), function(g) sd_f(sh_f(sc, g), sc$ncov), 0))
  sh_cells <- expand.grid(rep = seq_len(reps_sh), n = c(100L, 400L), snr = c(0.5, 1, 2), scenario = names(sh_sc),
                          stringsAsFactors = FALSE)
  sh_one <- function(i) {
    cell <- sh_cells[i, ]
    sc <- sh_sc[[cell$scenario]]
    set.seed(seed + i, kind = "Mersenne-Twister", normal.kind = "Inversion")
    d <- list()
    for (g in c("group0", "group1")) {
      x <- matrix(stats::runif(cell$n * sc$ncov, 0, 10), ncol = sc$ncov, dimnames = list(NULL, cov_names(sc$ncov)))
      d[[g]] <- list(x = x, y = sh_f(sc, g)(x) + stats::rnorm(cell$n, sd = sh_sd[[cell$scenario]][[g]] / cell$snr))
    }
    units <- list()
    errs <- list()
    for (m in names(sh_methods)) {
      t0 <- proc.time()[["elapsed"]]
      p <- tryCatch(quelmo:::quelmo_pipeline(d$group0$y, d$group0$x, d$group1$y, d$group1$x, share = sh_methods[[m]]),
                    error = function(e) NULL)
      el <- proc.time()[["elapsed"]] - t0
      if (is.null(p)) next
      for (g in c("group0", "group1")) for (j in seq_len(sc$ncov)) {
        tk <- sc$knots[[g]][[j]]
        fk <- sort(p$knots[[g]][[j]])
        units[[length(units) + 1L]] <- data.frame(
          method = m, scenario = cell$scenario, truth = sc$truth, same = sh_same(sc, j), n = cell$n, snr = cell$snr,
          rep = cell$rep, group = g, cov = j, true = length(tk), found = length(fk),
          shared = cov_names(sc$ncov)[j] %in% p$shared, time = el)
        if (length(fk) == length(tk))
          errs[[length(errs) + 1L]] <- data.frame(method = m, scenario = cell$scenario, same = sh_same(sc, j),
                                                  n = cell$n, snr = cell$snr, rep = cell$rep, group = g, cov = j,
                                                  knot = seq_along(tk), error = fk - tk)
      }
    }
    list(units = do.call(rbind, units), errs = do.call(rbind, errs))
  }
  t_start <- proc.time()[["elapsed"]]
  if ("--summary-only" %in% args) {
    units <- utils::read.csv(file.path(out_dir, "shared_units.csv"), stringsAsFactors = FALSE)
    errs <- utils::read.csv(file.path(out_dir, "shared_errors.csv"), stringsAsFactors = FALSE)
  } else {
    res <- parallel::mclapply(order(-sh_cells$n), sh_one, mc.cores = cores, mc.preschedule = FALSE)
    bad <- vapply(res, inherits, NA, "try-error")
    if (any(bad)) stop("replicates failed: ", paste(unique(unlist(res[bad])), collapse = "; "))
    units <- do.call(rbind, lapply(res, `[[`, "units"))
    errs <- do.call(rbind, lapply(res, `[[`, "errs"))
    write.csv(units, file.path(out_dir, "shared_units.csv"), row.names = FALSE)
    write.csv(errs, file.path(out_dir, "shared_errors.csv"), row.names = FALSE)
  }
  se <- function(p, u) 100 * sqrt(p * (1 - p) / u)
  key <- c("scenario", "n", "snr", "rep", "group", "cov")
  rm_ <- function(v) sqrt(mean(v^2))
  # one row per method and set of units `sel` (a logical over units) against
  # "none" on the same units: exact rate, paired difference, share rate, and
  # the location's RMSE on the knots both found with the exact count
  sh_row <- function(label, sel_u, sel_e) {
    out <- list()
    base <- units[sel_u & units$method == "none", ]
    e0 <- errs[sel_e & errs$method == "none", ]
    for (m in intersect(names(sh_methods), unique(units$method[sel_u]))) {
      u <- units[sel_u & units$method == m, ]
      b <- merge(u[c(key, "found", "true")], base[c(key, "found")], by = key, suffixes = c("", ".none"))
      ex <- mean(u$found == u$true)
      dif <- (b$found == b$true) - (b$found.none == b$true)
      sh <- tapply(u$shared, paste(u$scenario, u$n, u$snr, u$rep, u$cov), any)
      row <- cbind(label, data.frame(method = m, units = nrow(u), exact = 100 * ex, exact_se = se(ex, nrow(u)),
                                     minus_none = 100 * mean(dif), diff_se = 100 * stats::sd(dif) / sqrt(length(dif)),
                                     more = 100 * mean(u$found > u$true), share = 100 * mean(sh),
                                     share_se = se(mean(sh), length(sh)), knots = 0L, rmse = NA_real_,
                                     rmse_none = NA_real_, ratio = NA_real_, ratio_se = NA_real_, sd = NA_real_,
                                     bias = NA_real_, ms = 1000 * stats::median(u$time)))
      ee <- merge(errs[sel_e & errs$method == m, ], e0, by = c(key, "knot"), suffixes = c("", ".none"))
      if (nrow(ee)) {
        row$knots <- nrow(ee)
        row$rmse <- rm_(ee$error)
        row$rmse_none <- rm_(ee$error.none)
        row$ratio <- row$rmse / row$rmse_none
        row$sd <- stats::sd(ee$error)
        row$bias <- mean(ee$error)
        # the bootstrap over data sets (a replicate of a cell)
        ds <- paste(ee$scenario, ee$n, ee$snr, ee$rep)
        idx <- split(seq_len(nrow(ee)), ds)
        set.seed(1L)
        bt <- replicate(200L, {
          i <- unlist(idx[sample(length(idx), replace = TRUE)], use.names = FALSE)
          rm_(ee$error[i]) / rm_(ee$error.none[i])
        })
        row$ratio_se <- stats::sd(bt)
      }
      out[[length(out) + 1L]] <- row
    }
    do.call(rbind, out)
  }
  cell_u <- paste(units$scenario, units$n, units$snr)
  cell_e <- paste(errs$scenario, errs$n, errs$snr)
  detail <- list()
  for (cl in unique(cell_u)) for (same in c(TRUE, FALSE)) {
    sel_u <- cell_u == cl & units$same == same
    if (!any(sel_u)) next
    u1 <- units[which(sel_u)[1L], ]
    detail[[length(detail) + 1L]] <- sh_row(data.frame(scenario = u1$scenario, n = u1$n, snr = u1$snr,
                                                       truth_shared = same),
                                            sel_u, cell_e == cl & errs$same == same)
  }
  detail <- do.call(rbind, detail)
  # pooled over the scenarios: the covariates with a shared truth, and
  # those whose truths lie apart
  pooled <- list()
  for (same in c(TRUE, FALSE)) for (n in sort(unique(units$n))) for (snr in sort(unique(units$snr))) {
    sel_u <- units$same == same & units$n == n & units$snr == snr
    if (!any(sel_u)) next
    pooled[[length(pooled) + 1L]] <- sh_row(data.frame(truth = if (same) "shared" else "apart", n = n, snr = snr),
                                            sel_u, errs$same == same & errs$n == n & errs$snr == snr)
  }
  pooled <- do.call(rbind, pooled)
  write.csv(detail, file.path(out_dir, "shared_summary.csv"), row.names = FALSE)
  write.csv(pooled, file.path(out_dir, "shared_pooled.csv"), row.names = FALSE)
  options(width = 220)
  cat(sprintf("shared cells: %d replicates per cell, seed %d, %d cores, %.0f s\n\n", reps_sh, seed, cores,
              proc.time()[["elapsed"]] - t_start))
  cat("pooled over the scenarios\n")
  print(pooled, digits = 3, row.names = FALSE)
  cat("\nper cell\n")
  print(detail, digits = 3, row.names = FALSE)
  quit(save = "no")
}

# ---- one replicate -----------------------------------------------------------
hausdorff <- function(a, b) {
  if (!length(a) && !length(b)) return(0)
  if (!length(a) || !length(b)) return(10)
  max(max(vapply(a, function(v) min(abs(v - b)), 0)), max(vapply(b, function(v) min(abs(v - a)), 0)))
}

grid_cells <- expand.grid(rep = seq_len(reps), n = c(100L, 400L, 2000L), snr = c(4, 2, 1),
                          scenario = names(scenarios), stringsAsFactors = FALSE)
grid_cells$noise <- "normal"
if (cell_kind == "hard") {
  hard <- rbind(
    expand.grid(scenario = c("k0k1", "k2k3"), n = c(30L, 50L), noise = "normal", stringsAsFactors = FALSE),
    expand.grid(scenario = c("k0k1", "k2k3"), n = 100L, noise = c("t3", "hetero"), stringsAsFactors = FALSE),
    expand.grid(scenario = "close", n = 400L, noise = "normal", stringsAsFactors = FALSE),
    expand.grid(scenario = c("ends", "cov4", "cov6"), n = c(100L, 400L), noise = "normal", stringsAsFactors = FALSE))
  hard$snr <- 2
  grid_cells <- do.call(rbind, lapply(seq_len(reps), function(r) cbind(rep = r, hard)))
}
grid_cells$truth <- truth_kind
if (cell_kind == "families") {
  fam <- function(family, scenario, n, noise = "normal", snr = 2, truth = "bends")
    expand.grid(family = family, scenario = scenario, n = n, noise = noise, snr = snr, truth = truth,
                stringsAsFactors = FALSE)
  cells_f <- rbind(
    fam("low", c("k0k1", "k2k3", "two_cov"), 100L, snr = 1),
    fam("small", c("k0k1", "k2k3"), c(30L, 50L)),
    fam("close", "close", 400L),
    fam("edge", "ends", c(100L, 400L)),
    fam("slope", c("k0k1", "k2k3"), 100L, truth = "trend"),
    fam("many", "cov4", 100L),
    fam("noise", c("k0k1", "k2k3"), 100L, noise = c("t3", "hetero")))
  grid_cells <- do.call(rbind, lapply(seq_len(reps), function(r) cbind(rep = r, cells_f)))
}
# noise of sd s: normal, t with 3 df scaled to sd s, or normal with sd
# s * x1 / 5 (growing with the first covariate)
draw_noise <- function(kind, n, s, x) {
  switch(kind,
         normal = stats::rnorm(n, sd = s),
         t3 = stats::rt(n, df = 3) * s / sqrt(3),
         hetero = stats::rnorm(n, sd = s * x[, 1] / 5))
}
sds <- lapply(scenarios, function(sc) vapply(c("group0", "group1"),
                                            function(g) sd_f(truth_fun(sc, g), sc$ncov), 0))
sds_trend <- lapply(scenarios, function(sc) vapply(c("group0", "group1"),
                                                  function(g) sd_f(truth_fun(sc, g, "trend"), sc$ncov), 0))

run_one <- function(i) {
  cell <- grid_cells[i, ]
  sc <- scenarios[[cell$scenario]]
  ncov <- sc$ncov
  set.seed(seed + i, kind = "Mersenne-Twister", normal.kind = "Inversion")
  d <- list()
  sd_cell <- if (cell$truth == "trend") sds_trend else sds
  for (g in c("group0", "group1")) {
    x <- matrix(stats::runif(cell$n * ncov, 0, 10), ncol = ncov, dimnames = list(NULL, cov_names(ncov)))
    f <- truth_fun(sc, g, cell$truth)
    d[[g]] <- list(x = x, y = f(x) + draw_noise(cell$noise, cell$n, sd_cell[[cell$scenario]][[g]] / cell$snr, x))
  }
  xt <- matrix(stats::runif(2000 * ncov, 0, 10), ncol = ncov, dimnames = list(NULL, cov_names(ncov)))
  cells <- list()
  fits <- list()
  gaps <- NULL
  for (m in methods) {
    r <- tryCatch(fitters[[m]](d, xt), error = function(e) NULL)
    if (is.null(r)) next
    if (m == "quelmo" && cell_kind == "families") {
      e0 <- gap_entry(d$group0$y, d$group0$x, r$knots$group0)
      e1 <- gap_entry(d$group1$y, d$group1$x, r$knots$group1)
      N <- 2 * cell$n
      value <- gap_pair_min(list(e0), list(e1), N)$value
      gaps <- cbind(cell[c("family", "scenario", "n", "noise", "truth", "rep")],
                    search_gaps(d$group0$y, d$group0$x, d$group1$y, d$group1$x, value,
                                max_total = if (ncov > 2L) 3L else Inf))
    }
    for (g in c("group0", "group1")) {
      ft <- truth_fun(sc, g, cell$truth)(xt)
      fits[[length(fits) + 1L]] <- data.frame(method = m, scenario = cell$scenario, snr = cell$snr, n = cell$n,
                                              noise = cell$noise, rep = cell$rep, group = g, ise = mean((r$pred[[g]] - ft)^2),
                                              time = r$time)
      if (is.null(r$knots) || is.null(sc$truth)) next
      for (j in seq_len(ncov)) {
        tk <- sc$truth[[g]][[j]]
        fk <- r$knots[[g]][[j]]
        cells[[length(cells) + 1L]] <- data.frame(method = m, scenario = cell$scenario, snr = cell$snr, n = cell$n,
                                                  noise = cell$noise, rep = cell$rep, group = g, cov = j, true = length(tk),
                                                  found = length(fk), hausdorff = if (length(tk)) hausdorff(tk, fk) else NA_real_)
      }
    }
  }
  out <- list(cells = do.call(rbind, cells), fits = do.call(rbind, fits), gaps = gaps)
  if (!is.null(cell$family)) {
    out$cells$family <- cell$family
    out$fits$family <- cell$family
  }
  out
}

t_start <- proc.time()[["elapsed"]]
# heavy cells first, so the cores stay busy to the end
order_ <- order(-grid_cells$n, grid_cells$scenario %in% c("k0k1", "k2k3", "smooth"))
# each replicate's result is written as it comes (DIR/parts), so that a run
# cut short keeps what it did; --resume takes the parts already there (of
# the same command: seed, reps, cells and methods) and runs the rest
parts <- file.path(out_dir, "parts")
dir.create(parts, showWarnings = FALSE)
resume <- "--resume" %in% args
run_part <- function(i) {
  f <- file.path(parts, sprintf("%s-%05d.rds", cell_kind, i))
  if (resume && file.exists(f)) return(readRDS(f))
  r <- run_one(i)
  saveRDS(r, f)
  r
}
res <- parallel::mclapply(order_, run_part, mc.cores = cores, mc.preschedule = FALSE)
bad <- vapply(res, inherits, NA, "try-error")
if (any(bad)) stop("replicates failed: ", paste(unique(unlist(res[bad])), collapse = "; "))
cells <- do.call(rbind, lapply(res, `[[`, "cells"))
fits <- do.call(rbind, lapply(res, `[[`, "fits"))
gaps <- do.call(rbind, lapply(res, `[[`, "gaps"))
write.csv(cells, file.path(out_dir, "recovery_cells.csv"), row.names = FALSE)
write.csv(fits, file.path(out_dir, "recovery_fits.csv"), row.names = FALSE)
run_methods <- methods
peers <- opt("peers", "")
if (nzchar(peers)) {
  pc <- utils::read.csv(file.path(peers, "recovery_cells.csv"), stringsAsFactors = FALSE)
  pf <- utils::read.csv(file.path(peers, "recovery_fits.csv"), stringsAsFactors = FALSE)
  pc <- pc[!pc$method %in% methods & pc$rep <= reps, names(cells), drop = FALSE]
  pf <- pf[!pf$method %in% methods & pf$rep <= reps, names(fits), drop = FALSE]
  cells <- rbind(cells, pc)
  fits <- rbind(fits, pf)
  methods <- c(methods, setdiff(unique(pf$method), methods))
}

# ---- summary by family ------------------------------------------------------------
if (cell_kind == "families") {
  se <- function(p, n) 100 * sqrt(p * (1 - p) / n)
  summ <- list()
  for (fm in unique(grid_cells$family)) for (m in methods) {
    cm <- cells[cells$method == m & cells$family == fm, , drop = FALSE]
    if (!nrow(cm)) next
    u <- nrow(cm)
    ex <- mean(cm$found == cm$true)
    mo <- mean(cm$found > cm$true)
    fe <- mean(cm$found < cm$true)
    summ[[length(summ) + 1L]] <- data.frame(family = fm, method = m, units = u, exact = 100 * ex, exact_se = se(ex, u),
                                            more = 100 * mo, more_se = se(mo, u), fewer = 100 * fe, fewer_se = se(fe, u),
                                            ise = stats::median(fits$ise[fits$method == m & fits$family == fm]))
  }
  summ <- do.call(rbind, summ)
  write.csv(summ, file.path(out_dir, "recovery_family_summary.csv"), row.names = FALSE)
  options(width = 200)
  cat(sprintf("families: %d replicates per cell, seed %d, %d cores, %.0f s\n\n", reps, seed, cores,
              proc.time()[["elapsed"]] - t_start))
  print(summ, digits = 3, row.names = FALSE)
  if (!is.null(gaps)) {
    write.csv(gaps, file.path(out_dir, "recovery_gaps.csv"), row.names = FALSE)
    cat("\nBIC(fit) minus the lowest value of its criterion found by the segmented-based search",
        "(all its sets / those quelmo's rules admit) and the exhaustive search (one covariate)\n")
    gs <- do.call(rbind, lapply(split(gaps, gaps$family), function(x) data.frame(
      family = x$family[1L], fits = nrow(x), within_seg = 100 * mean(x$gap_seg <= 0.01),
      within_seg_adm = 100 * mean(x$gap_seg_adm <= 0.01), max_gap_seg = max(x$gap_seg),
      max_gap_seg_adm = max(x$gap_seg_adm), exh_fits = sum(!is.na(x$gap_exh)),
      max_gap_exh = if (all(is.na(x$gap_exh))) NA else max(x$gap_exh, na.rm = TRUE))))
    print(gs, digits = 3, row.names = FALSE)
    cat(sprintf("  all fits: within 0.01 of the segmented-based search in %.1f %% (%.1f %% of its admissible sets); largest gap %.3f; exhaustive largest gap %.3f\n",
                100 * mean(gaps$gap_seg <= 0.01), 100 * mean(gaps$gap_seg_adm <= 0.01), max(gaps$gap_seg),
                max(gaps$gap_exh, na.rm = TRUE)))
  }
  quit(save = "no")
}

# ---- summary of the hard cells ----------------------------------------------------
if (cell_kind == "hard") {
  cells$cell <- paste(cells$scenario, cells$n, cells$noise)
  fits$cell <- paste(fits$scenario, fits$n, fits$noise)
  summ <- list()
  for (cl in unique(paste(grid_cells$scenario, grid_cells$n, grid_cells$noise))) for (m in methods) {
    cm <- cells[cells$method == m & cells$cell == cl, , drop = FALSE]
    fm <- fits[fits$method == m & fits$cell == cl, , drop = FALSE]
    if (!nrow(fm)) next
    summ[[length(summ) + 1L]] <- data.frame(
      cell = cl, method = m, units = nrow(cm),
      exact = if (nrow(cm)) 100 * mean(cm$found == cm$true) else NA,
      one_more = if (nrow(cm)) 100 * mean(cm$found > cm$true) else NA,
      fewer = if (nrow(cm)) 100 * mean(cm$found < cm$true) else NA,
      hausdorff = if (nrow(cm)) stats::median(cm$hausdorff, na.rm = TRUE) else NA,
      ise = stats::median(fm$ise), ise_mean = mean(fm$ise))
  }
  summ <- do.call(rbind, summ)
  write.csv(summ, file.path(out_dir, "recovery_hard_summary.csv"), row.names = FALSE)
  options(width = 200)
  cat(sprintf("hard cells: %d replicates per cell, seed %d, %d cores, %.0f s\n\n", reps, seed, cores,
              proc.time()[["elapsed"]] - t_start))
  print(summ, digits = 3, row.names = FALSE)
  # time per two-group fit in one process: replicate 1 of every cell
  timing <- list()
  for (i in which(grid_cells$rep == 1L)) {
    cell <- grid_cells[i, ]
    sc <- scenarios[[cell$scenario]]
    set.seed(seed + i, kind = "Mersenne-Twister", normal.kind = "Inversion")
    d <- list()
    for (g in c("group0", "group1")) {
      x <- matrix(stats::runif(cell$n * sc$ncov, 0, 10), ncol = sc$ncov, dimnames = list(NULL, cov_names(sc$ncov)))
      d[[g]] <- list(x = x, y = truth_fun(sc, g)(x) + draw_noise(cell$noise, cell$n, sds[[cell$scenario]][[g]] / 2, x))
    }
    xt <- matrix(stats::runif(10 * sc$ncov, 0, 10), ncol = sc$ncov, dimnames = list(NULL, cov_names(sc$ncov)))
    for (m in intersect(c("quelmo", "segmented"), run_methods)) {
      tm <- median(vapply(seq_len(if (m == "segmented") 1L else 3L), function(k) fitters[[m]](d, xt)$time, 0))
      timing[[length(timing) + 1L]] <- data.frame(cell = paste(cell$scenario, cell$n, cell$noise), method = m,
                                                  ms = 1000 * tm)
    }
  }
  timing <- do.call(rbind, timing)
  if (!is.null(timing)) {
    tw <- stats::reshape(timing, idvar = "cell", timevar = "method", direction = "wide")
    if (all(c("ms.quelmo", "ms.segmented") %in% names(tw))) tw$speedup <- tw$ms.segmented / tw$ms.quelmo
    cat("\nms per two-group fit, one process (replicate 1 of each cell)\n")
    print(tw, digits = 3, row.names = FALSE)
    write.csv(tw, file.path(out_dir, "recovery_hard_times.csv"), row.names = FALSE)
  }
  quit(save = "no")
}

# ---- summary ------------------------------------------------------------------
pw <- c("k0k1", "k2k3", "two_cov")
summ <- list()
for (m in methods) for (n in c(100L, 400L, 2000L)) for (snr in c(4, 2, 1)) {
  cm <- cells[cells$method == m & cells$n == n & cells$snr == snr, , drop = FALSE]
  fm <- fits[fits$method == m & fits$n == n & fits$snr == snr, , drop = FALSE]
  pwc <- cm[cm$scenario %in% pw, ]
  lin <- cm[cm$scenario == "linear", ]
  tm <- fm[fm$group == "group0", ]
  summ[[length(summ) + 1L]] <- data.frame(
    method = m, n = n, snr = snr,
    exact = if (nrow(pwc)) 100 * mean(pwc$found == pwc$true) else NA,
    fp_linear = if (nrow(lin)) 100 * mean(lin$found > 0) else NA,
    hausdorff = if (nrow(pwc)) stats::median(pwc$hausdorff, na.rm = TRUE) else NA,
    ise_pw = stats::median(fm$ise[fm$scenario %in% pw]),
    ise_smooth = stats::median(fm$ise[fm$scenario == "smooth"]),
    ms_per_fit = 1000 * stats::median(tm$time))
}
summ <- do.call(rbind, summ)
write.csv(summ, file.path(out_dir, "recovery_summary.csv"), row.names = FALSE)
options(width = 200)
cat(sprintf("%d replicates per cell, seed %d, %d cores, %.0f s\n\n", reps, seed, cores,
            proc.time()[["elapsed"]] - t_start))
print(summ, digits = 3, row.names = FALSE)
if (all(c("quelmo", "segmented") %in% methods)) {
  q <- summ[summ$method == "quelmo", ]
  s <- summ[summ$method == "segmented", ]
  cat("\nquelmo against segmented (ratios; time: segmented / quelmo)\n")
  print(data.frame(n = q$n, snr = q$snr, hausdorff = q$hausdorff / s$hausdorff, ise_pw = q$ise_pw / s$ise_pw,
                   ise_smooth = q$ise_smooth / s$ise_smooth, speedup = s$ms_per_fit / q$ms_per_fit),
        digits = 3, row.names = FALSE)
}
# ---- time per fit, one process ---------------------------------------------------
# The accuracy runs share the cores, so their times are inflated unevenly.
# The times compared here come from one process fitting the same data sets
# in turn (SNR 2, the piecewise-linear truths): seconds per two-group fit.
time_reps <- as.integer(opt("time-reps", if (quick) 1 else 3))
timing <- list()
for (sc_name in pw) for (n in c(100L, 400L, 2000L)) for (r in seq_len(time_reps)) {
  i <- which(grid_cells$scenario == sc_name & grid_cells$n == n & grid_cells$snr == 2 & grid_cells$rep == r)
  if (!length(i)) next
  sc <- scenarios[[sc_name]]
  set.seed(seed + i, kind = "Mersenne-Twister", normal.kind = "Inversion")
  d <- list()
  for (g in c("group0", "group1")) {
    x <- matrix(stats::runif(n * sc$ncov, 0, 10), ncol = sc$ncov, dimnames = list(NULL, cov_names(sc$ncov)))
    d[[g]] <- list(x = x, y = truth_fun(sc, g)(x) + stats::rnorm(n, sd = sds[[sc_name]][[g]] / 2))
  }
  xt <- matrix(stats::runif(10 * sc$ncov, 0, 10), ncol = sc$ncov, dimnames = list(NULL, cov_names(sc$ncov)))
  for (m in intersect(c("quelmo", "quelmo_grid", "segmented", "earth"), run_methods)) {
    tm <- median(vapply(seq_len(if (m == "segmented") 1L else 3L), function(k) fitters[[m]](d, xt)$time, 0))
    timing[[length(timing) + 1L]] <- data.frame(method = m, scenario = sc_name, n = n, rep = r, time = tm)
  }
}
timing <- do.call(rbind, timing)
if (!is.null(timing)) {
write.csv(timing, file.path(out_dir, "recovery_times.csv"), row.names = FALSE)
tt <- aggregate(time ~ method + n, data = timing, FUN = median)
tt$ms <- 1000 * tt$time
cat("\nms per two-group fit, one process (median over the piecewise-linear truths, SNR 2)\n")
print(stats::reshape(tt[c("method", "n", "ms")], idvar = "n", timevar = "method", direction = "wide"),
      digits = 3, row.names = FALSE)
if (all(c("quelmo", "segmented") %in% timing$method)) {
  w <- merge(timing[timing$method == "quelmo", ], timing[timing$method == "segmented", ],
             by = c("scenario", "n", "rep"))
  cat("\nspeed-up segmented / quelmo on the same data: min", format(min(w$time.y / w$time.x), digits = 3),
      " median", format(median(w$time.y / w$time.x), digits = 3), "\n")
  print(aggregate(cbind(speedup = time.y / time.x) ~ n + scenario, data = w, FUN = min), digits = 3)
}
}

# per scenario exact-count %, for the record
ex <- aggregate(cbind(exact = found == true) ~ method + scenario + n + snr, data = cells[cells$scenario %in% pw, ],
                FUN = function(v) round(100 * mean(v)))
write.csv(ex, file.path(out_dir, "recovery_exact_by_scenario.csv"), row.names = FALSE)
