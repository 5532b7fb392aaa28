# The default pipeline on real data sets shipped with R and with Debian's R
# packages (MASS, nlme), each with a natural split into two groups, side by
# side with two straight lines, segmented (per group, its number of
# breakpoints chosen by BIC), earth (degree 1, per group) and
# mgcv::gam(y ~ group + s(x, by = group)).
#
#   Rscript bench/r/realdata.R [--repeats=5] [--folds=10] [--cores=N] [--seed=20261221]
#                              [--sets=whiteside,co2_type,...] [--out=DIR]
#                              [--methods=quelmo,lines,segmented,earth,gam] [--peers=CSV]
#
# --methods runs only the methods named; --peers=CSV takes the rows of the
# other methods from an earlier run's realdata.csv (same seed, folds and
# repeats), so that a change to quelmo is measured against the peers
# without refitting them.
#
# Per data set and method:
#   knots   the full-data knots per group ("a|b" per group; covariates ";")
#   bic     BIC() of the one-variance hinge model with those knots, each
#           knot's location counted as a parameter (lm on both groups' rows:
#           the criterion BIC(fit) of quelmo reports); NA for gam
#   cv_rmse 10-fold cross-validated RMSE, repeated 5 times: the mean over the
#           repeats of each repeat's RMSE over all held-out rows. The folds
#           are drawn once per repeat, within each group (so that every
#           training set holds both groups), and used for every method.
#   worst   the largest absolute held-out error over all repeats
#   same_count  % of training folds in which the method's knot count per
#           group and covariate equals its full-data count (NA for gam)
#   sec     seconds of the full-data fit (median of 3 for the fast methods,
#           one run of segmented's BIC search)
# Writes DIR/realdata.csv and prints the table and the targets. Seeded.
#
# With quelmo among the methods, also its full-data BIC(fit) against the
# lowest value of the same criterion found by the searches of search-gap.R
# (segmented for every count 0..3 per group and covariate, every pair
# scored; and, with one covariate, the exhaustive search with up to two
# knots per group), and the seconds of the fit with and without the final
# choice's search around its best sets (widen_choice(); the median of 5
# each): DIR/realdata_gaps.csv.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
repeats <- as.integer(opt("repeats", 5))
folds <- as.integer(opt("folds", 10))
cores <- as.integer(opt("cores", max(1L, parallel::detectCores() - 1L)))
seed <- as.integer(opt("seed", 20261221L))
out_dir <- opt("out", "bench-out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
source(file.path(here, "search-gap.R"))
suppressPackageStartupMessages({
  library(quelmo)
  library(segmented)
  library(earth)
  library(mgcv)
})

# ---- data sets ------------------------------------------------------------------
# y, x (a matrix with named columns), g (TRUE: group 1), and the labels.
make <- function(data, resp, covs, in1, label) {
  data <- as.data.frame(data)
  ok <- stats::complete.cases(data[c(resp, covs)]) & !is.na(in1)
  list(y = as.double(data[[resp]][ok]), x = as.matrix(data[ok, covs, drop = FALSE]) * 1.0, g = in1[ok],
       label = label)
}
sets <- list(
  whiteside = function() with(list(d = MASS::whiteside), make(d, "Gas", "Temp", d$Insul == "After", "whiteside: Gas ~ Temp, Insul")),
  co2_type = function() make(CO2, "uptake", "conc", CO2$Type == "Mississippi", "CO2: uptake ~ conc, Type"),
  co2_treatment = function() make(CO2, "uptake", "conc", CO2$Treatment == "chilled", "CO2: uptake ~ conc, Treatment"),
  chickweight = function() {
    d <- as.data.frame(ChickWeight)
    d <- d[d$Diet %in% c("1", "3"), ]
    make(d, "weight", "Time", d$Diet == "3", "ChickWeight: weight ~ Time, Diet 1 / 3")
  },
  mtcars = function() make(mtcars, "mpg", c("hp", "wt"), mtcars$am == 1, "mtcars: mpg ~ hp + wt, am"),
  mtcars_disp = function() make(mtcars, "mpg", "disp", mtcars$vs == 1, "mtcars: mpg ~ disp, vs"),
  airquality = function() make(airquality, "Ozone", c("Temp", "Wind"), airquality$Month >= 7,
                               "airquality: Ozone ~ Temp + Wind, Month >= 7"),
  boston = function() with(list(d = MASS::Boston), make(d, "medv", c("lstat", "rm"), d$chas == 1,
                                                        "Boston: medv ~ lstat + rm, chas")),
  puromycin = function() make(Puromycin, "rate", "conc", Puromycin$state == "treated", "Puromycin: rate ~ conc, state"),
  soybean = function() {
    d <- as.data.frame(nlme::Soybean)
    make(d, "weight", "Time", d$Variety == "P", "Soybean: weight ~ Time, Variety")
  },
  soybean_log = function() {
    d <- as.data.frame(nlme::Soybean)
    d$logweight <- log(d$weight)
    make(d, "logweight", "Time", d$Variety == "P", "Soybean: log(weight) ~ Time, Variety")
  },
  cars93 = function() with(list(d = MASS::Cars93), make(d, "MPG.city", c("Horsepower", "Weight"), d$Origin == "non-USA",
                                                        "Cars93: MPG.city ~ Horsepower + Weight, Origin")),
  birthwt = function() with(list(d = MASS::birthwt), make(d, "bwt", c("age", "lwt"), d$smoke == 1,
                                                          "birthwt: bwt ~ age + lwt, smoke")),
  dialyzer = function() {
    d <- as.data.frame(nlme::Dialyzer)
    make(d, "rate", "pressure", d$QB == "300", "Dialyzer: rate ~ pressure, QB")
  },
  milk = function() {
    d <- as.data.frame(nlme::Milk)
    d <- d[d$Diet %in% c("barley", "lupins"), ]
    make(d, "protein", "Time", d$Diet == "lupins", "Milk: protein ~ Time, Diet barley / lupins")
  }
)
pick <- opt("sets", "")
if (nzchar(pick)) sets <- sets[strsplit(pick, ",")[[1L]]]

# ---- methods ----------------------------------------------------------------------
# Each returns list(knots = list(group0, group1) or NULL, predict = function(x, g)).
hinge_design <- function(x, knots) {
  cols <- list(rep(1, nrow(x)), x)
  for (j in seq_len(ncol(x))) for (t in knots[[j]]) cols[[length(cols) + 1L]] <- pmax(x[, j] - t, 0)
  do.call(cbind, cols)
}
hinge_group <- function(y, x, knots) {
  b <- stats::lm.fit(hinge_design(x, knots), y)$coefficients
  b[is.na(b)] <- 0
  function(xn) drop(hinge_design(xn, knots) %*% b)
}
by_group <- function(d, knots) {
  f0 <- hinge_group(d$y[!d$g], d$x[!d$g, , drop = FALSE], knots$group0)
  f1 <- hinge_group(d$y[d$g], d$x[d$g, , drop = FALSE], knots$group1)
  function(x, g) {
    out <- numeric(nrow(x))
    if (any(!g)) out[!g] <- f0(x[!g, , drop = FALSE])
    if (any(g)) out[g] <- f1(x[g, , drop = FALSE])
    out
  }
}
no_knots <- function(x) stats::setNames(rep(list(numeric(0)), ncol(x)), colnames(x))

fit_quelmo <- function(d) {
  p <- quelmo:::quelmo_pipeline(d$y[!d$g], d$x[!d$g, , drop = FALSE], d$y[d$g], d$x[d$g, , drop = FALSE])
  list(knots = p$knots, predict = by_group(d, p$knots))
}
fit_lines <- function(d) {
  k <- list(group0 = no_knots(d$x), group1 = no_knots(d$x))
  list(knots = k, predict = by_group(d, k))
}
# segmented: every combination of 0..kmax breakpoints per covariate (4 with
# one covariate, 2 with two), the lowest BIC of segmented's own fit; failed
# fits are skipped. The knots then enter the hinge model.
seg_knots <- function(y, x) {
  nm <- colnames(x)
  df <- data.frame(y = y, x)
  names(df) <- c("y", nm)
  base <- stats::lm(stats::reformulate(sprintf("`%s`", nm), "y"), data = df)
  kmax <- if (ncol(x) == 1L) 4L else 2L
  grid <- as.matrix(expand.grid(rep(list(0:kmax), ncol(x))))
  best <- list(bic = stats::BIC(base), knots = no_knots(x))
  for (r in seq_len(nrow(grid))) {
    k <- grid[r, ]
    if (sum(k) == 0L) next
    z <- nm[k > 0]
    f <- tryCatch(suppressWarnings(segmented::segmented(base, seg.Z = stats::reformulate(sprintf("`%s`", z)),
                                                       npsi = stats::setNames(as.list(k[k > 0]), z))),
                  error = function(e) NULL)
    if (is.null(f) || is.null(f$psi) || nrow(f$psi) != sum(k)) next
    b <- tryCatch(stats::BIC(f), error = function(e) NA_real_)
    if (is.finite(b) && b < best$bic) {
      kn <- no_knots(x)
      for (v in z) kn[[v]] <- sort(unname(f$psi[grep(paste0("\\.", v, "$"), rownames(f$psi)), 2]))
      best <- list(bic = b, knots = kn)
    }
  }
  best$knots
}
fit_segmented <- function(d) {
  k <- list(group0 = seg_knots(d$y[!d$g], d$x[!d$g, , drop = FALSE]),
            group1 = seg_knots(d$y[d$g], d$x[d$g, , drop = FALSE]))
  list(knots = k, predict = by_group(d, k))
}
earth_group <- function(y, x) {
  f <- earth::earth(x, y, degree = 1)
  sel <- f$selected.terms[-1L]
  kn <- lapply(seq_len(ncol(x)), function(j) {
    s <- sel[f$dirs[sel, j] != 0 & f$dirs[sel, j] != 2]
    k <- sort(unique(unname(f$cuts[s, j])))
    k[k > min(x[, j]) & k < max(x[, j])]
  })
  names(kn) <- colnames(x)
  list(knots = kn, fit = f)
}
fit_earth <- function(d) {
  e0 <- earth_group(d$y[!d$g], d$x[!d$g, , drop = FALSE])
  e1 <- earth_group(d$y[d$g], d$x[d$g, , drop = FALSE])
  list(knots = list(group0 = e0$knots, group1 = e1$knots),
       predict = function(x, g) {
         out <- numeric(nrow(x))
         if (any(!g)) out[!g] <- drop(stats::predict(e0$fit, x[!g, , drop = FALSE]))
         if (any(g)) out[g] <- drop(stats::predict(e1$fit, x[g, , drop = FALSE]))
         out
       })
}
# gam(y ~ group + s(x, by = group) + ...), REML; the basis size is held
# below the distinct values and the rows of the smaller group.
fit_gam <- function(d) {
  nm <- paste0("v", seq_len(ncol(d$x)))
  df <- data.frame(y = d$y, d$x, grp = factor(d$g, levels = c(FALSE, TRUE)))
  names(df) <- c("y", nm, "grp")
  nd <- min(vapply(seq_len(ncol(d$x)), function(j) min(length(unique(d$x[!d$g, j])), length(unique(d$x[d$g, j]))), 1L))
  k <- max(3L, min(10L, nd, floor(min(sum(d$g), sum(!d$g)) / (2 * ncol(d$x)))))
  f <- mgcv::gam(stats::reformulate(c("grp", sprintf("s(%s, by = grp, k = %d)", nm, k)), "y"), data = df,
                 method = "REML")
  list(knots = NULL, predict = function(x, g) {
    nd <- data.frame(x, grp = factor(g, levels = c(FALSE, TRUE)))
    names(nd) <- c(nm, "grp")
    unname(stats::predict(f, newdata = nd))
  })
}
fitters <- list(quelmo = fit_quelmo, lines = fit_lines, segmented = fit_segmented, earth = fit_earth, gam = fit_gam)
fitters <- fitters[intersect(strsplit(opt("methods", paste(names(fitters), collapse = ",")), ",")[[1L]],
                             names(fitters))]

# BIC of the one-variance hinge model with the knots of both groups, each
# knot's location counted.
hinge_bic <- function(d, knots) {
  r0 <- stats::lm.fit(hinge_design(d$x[!d$g, , drop = FALSE], knots$group0), d$y[!d$g])
  r1 <- stats::lm.fit(hinge_design(d$x[d$g, , drop = FALSE], knots$group1), d$y[d$g])
  N <- length(d$y)
  rss <- sum(r0$residuals^2) + sum(r1$residuals^2)
  df <- r0$rank + r1$rank + 1 + sum(lengths(knots$group0)) + sum(lengths(knots$group1))
  N * (log(2 * pi) + 1 + log(rss / N)) + log(N) * df
}
count_key <- function(knots) paste(c(lengths(knots$group0), lengths(knots$group1)), collapse = ",")
knot_text <- function(knots) {
  grp <- function(k) paste(vapply(k, function(v) if (length(v)) paste(signif(v, 4), collapse = " ") else "-", ""),
                           collapse = "; ")
  paste(grp(knots$group0), "|", grp(knots$group1))
}
safe <- function(f, d) tryCatch(f(d), error = function(e) NULL)

# ---- one data set -------------------------------------------------------------------
run_set <- function(name) {
  d <- sets[[name]]()
  rows <- list()
  # the folds: drawn within each group, once per repeat, for every method
  set.seed(seed + match(name, names(sets)), kind = "Mersenne-Twister")
  fold_of <- lapply(seq_len(repeats), function(r) {
    f <- integer(length(d$y))
    for (gv in c(FALSE, TRUE)) {
      i <- which(d$g == gv)
      f[i] <- sample(rep_len(seq_len(folds), length(i)))
    }
    f
  })
  for (m in names(fitters)) {
    times <- numeric(0)
    full <- NULL
    for (k in seq_len(if (m == "segmented") 1L else 3L)) {
      t0 <- proc.time()[["elapsed"]]
      full <- safe(fitters[[m]], d)
      times <- c(times, proc.time()[["elapsed"]] - t0)
    }
    if (is.null(full)) next
    key <- if (!is.null(full$knots)) count_key(full$knots)
    sq <- numeric(0)
    worst <- 0
    same <- logical(0)
    rmse_rep <- numeric(0)
    for (r in seq_len(repeats)) {
      pred <- rep(NA_real_, length(d$y))
      for (f in seq_len(folds)) {
        test <- fold_of[[r]] == f
        tr <- list(y = d$y[!test], x = d$x[!test, , drop = FALSE], g = d$g[!test])
        fit <- safe(fitters[[m]], tr)
        if (is.null(fit)) next
        pred[test] <- fit$predict(d$x[test, , drop = FALSE], d$g[test])
        if (!is.null(key)) same <- c(same, count_key(fit$knots) == key)
      }
      e <- pred - d$y
      rmse_rep <- c(rmse_rep, sqrt(mean(e^2, na.rm = TRUE)))
      worst <- max(worst, abs(e), na.rm = TRUE)
    }
    rows[[length(rows) + 1L]] <- data.frame(
      set = name, n0 = sum(!d$g), n1 = sum(d$g), method = m,
      knots = if (!is.null(full$knots)) knot_text(full$knots) else NA_character_,
      bic = if (!is.null(full$knots)) hinge_bic(d, full$knots) else NA_real_,
      cv_rmse = mean(rmse_rep), worst = worst,
      same_count = if (length(same)) 100 * mean(same) else NA_real_,
      sec = stats::median(times), stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, rows)
  gaps <- NULL
  if ("quelmo" %in% names(fitters)) {
    a <- d$x[!d$g, , drop = FALSE]
    b <- d$x[d$g, , drop = FALSE]
    p <- quelmo:::quelmo_pipeline(d$y[!d$g], a, d$y[d$g], b)
    gaps <- cbind(set = name, search_gaps(d$y[!d$g], a, d$y[d$g], b, hinge_bic(d, p$knots)),
                  sec = quelmo_seconds(d, TRUE), sec_without = quelmo_seconds(d, FALSE))
  }
  list(tab = out, gaps = gaps)
}

# Seconds of quelmo's full-data fit (median of 5), with the final choice's
# search around its best sets or, `widen = FALSE`, without it.
quelmo_seconds <- function(d, widen) {
  ns <- asNamespace("quelmo")
  # (a build without that search: the same fit both ways)
  if (!widen && !exists("widen_choice", envir = ns, inherits = FALSE)) widen <- TRUE
  if (!widen) {
    orig <- get("widen_choice", envir = ns)
    unlockBinding("widen_choice", ns)
    assign("widen_choice", function(groups, cands, cur, source, value, crit, pen, tol, seen, ...)
      list(cur = cur, source = source, value = value, seen = seen, n_starts = c(group0 = 0L, group1 = 0L)), envir = ns)
    on.exit({
      assign("widen_choice", orig, envir = ns)
      lockBinding("widen_choice", ns)
    })
  }
  stats::median(vapply(1:5, function(i) {
    t0 <- proc.time()[["elapsed"]]
    quelmo:::quelmo_pipeline(d$y[!d$g], d$x[!d$g, , drop = FALSE], d$y[d$g], d$x[d$g, , drop = FALSE])
    proc.time()[["elapsed"]] - t0
  }, 0))
}

t_start <- proc.time()[["elapsed"]]
res <- parallel::mclapply(names(sets), run_set, mc.cores = min(cores, length(sets)), mc.preschedule = FALSE)
bad <- vapply(res, inherits, NA, "try-error")
if (any(bad)) stop("data sets failed: ", paste(unique(unlist(res[bad])), collapse = "; "))
gaps <- do.call(rbind, lapply(res, `[[`, "gaps"))
tab <- do.call(rbind, lapply(res, `[[`, "tab"))
peers <- opt("peers", "")
if (nzchar(peers)) {
  old <- utils::read.csv(peers, stringsAsFactors = FALSE)
  old <- old[!old$method %in% tab$method & old$set %in% tab$set, , drop = FALSE]
  tab <- rbind(tab, old[names(tab)])
  tab <- tab[order(match(tab$set, names(sets)), match(tab$method, c("quelmo", "lines", "segmented", "earth", "gam"))), ]
}
write.csv(tab, file.path(out_dir, "realdata.csv"), row.names = FALSE)
options(width = 220)
cat(sprintf("%d data sets, %d-fold CV repeated %d times, seed %d, %d cores, %.0f s\n\n", length(sets), folds,
            repeats, seed, cores, proc.time()[["elapsed"]] - t_start))
print(tab, digits = 4, row.names = FALSE)

# ---- targets ---------------------------------------------------------------------------
w <- function(m, col) stats::setNames(tab[tab$method == m, col], tab$set[tab$method == m])
q_bic <- w("quelmo", "bic")
l_bic <- w("lines", "bic")[names(q_bic)]
q_cv <- w("quelmo", "cv_rmse")
l_cv <- w("lines", "cv_rmse")[names(q_cv)]
s_cv <- w("segmented", "cv_rmse")
gm <- function(v) exp(mean(log(v)))
common <- intersect(names(q_cv), names(s_cv))
cat("\nTargets\n")
cat(sprintf("  BIC(fit) above the no-knot model's: %d of %d data sets (largest excess %.3g)\n",
            sum(q_bic > l_bic + 1e-8), length(q_bic), max(q_bic - l_bic)))
cat(sprintf("  CV RMSE / two straight lines: largest %.3f (%s)\n", max(q_cv / l_cv),
            names(q_cv)[which.max(q_cv / l_cv)]))
cat(sprintf("  geometric mean CV RMSE: quelmo %.4g, segmented %.4g, lines %.4g, earth %.4g, gam %.4g (over %d sets)\n",
            gm(q_cv[common]), gm(s_cv[common]), gm(l_cv[common]), gm(w("earth", "cv_rmse")[common]),
            gm(w("gam", "cv_rmse")[common]), length(common)))
q_same <- w("quelmo", "same_count")
s_same <- w("segmented", "same_count")[names(q_same)]
cat(sprintf("  count back in training folds: quelmo %.1f %%, segmented %.1f %% (mean over sets); quelmo below segmented in %d sets\n",
            mean(q_same), mean(s_same, na.rm = TRUE), sum(q_same < s_same, na.rm = TRUE)))
worse <- q_cv[common] / s_cv[common]
cat(sprintf("  CV RMSE / segmented's: geometric mean %.3f; largest %.3f (%s)\n", gm(worse), max(worse),
            names(worse)[which.max(worse)]))
if (!is.null(gaps)) {
  write.csv(gaps, file.path(out_dir, "realdata_gaps.csv"), row.names = FALSE)
  cat("\nBIC(fit) against the lowest value of the same criterion found by other searches\n")
  print(gaps, digits = 6, row.names = FALSE)
  cat(sprintf("  largest gap: segmented-based %.3f (%s; admissible sets only %.3f), exhaustive %.3f\n",
              max(gaps$gap_seg), gaps$set[which.max(gaps$gap_seg)], max(gaps$gap_seg_adm),
              max(gaps$gap_exh, na.rm = TRUE)))
  cat(sprintf("  the search around the best sets costs %.1f %% of the fit (median over sets; total %.3f s against %.3f s)\n",
              100 * stats::median(gaps$sec / gaps$sec_without - 1), sum(gaps$sec), sum(gaps$sec_without)))
}
speed <- w("segmented", "sec")[common] / w("quelmo", "sec")[common]
cat(sprintf("  time of the full-data fit, segmented / quelmo: min %.1f (%s), median %.1f\n",
            min(speed), names(speed)[which.min(speed)], stats::median(speed)))
