# One error variance for both groups, or one per group: the knots that
# select_knots() finds under variance = "shared", "group" and "choose" on the
# same data, beside segmented fitted to each group on its own, and what the
# choice costs.
#
#   Rscript bench/r/variance.R [--parts=unequal,equal,realdata,cost] [--cores=3]
#                              [--variants=shared,group,choose] [--segmented=TRUE]
#                              [--reps-unequal=150] [--reps-equal=150] [--reps-standard=50]
#                              [--repeats=5] [--folds=10] [--sets=whiteside,...]
#                              [--cost-reps=5] [--cost-sets=3] [--seed=20261221]
#                              [--out=DIR] [--summary]
#
# Parts:
#   unequal   the groups' noise differs. close: recovery.R's "close" truth
#             (two bends of slope change -1 at 4.75 and 5.25 in group 0, at
#             4.5 and 5.5 in group 1), n = 400 per group, the quieter group
#             at sd 0.51 and the other at 1.2, either way round (close_q0:
#             group 0 the quieter, its bends 0.5 apart; close_q1: group 1,
#             its bends 1 apart). ratio: two bends per group (slope 1, then
#             changes -2, +2; group 0 at 3.5 and 6.5, group 1 at 3 and 7),
#             group 0 the quieter at SNR 1 (sd = sd(f0)) and group 1's sd 2
#             or 3 times that, n = 100 and 400.
#   equal     one noise level for both groups: sd = sqrt((sd(f0)^2 +
#             sd(f1)^2) / 2) / 2 (SNR 2 on average). small: k0k1 and k2k3
#             at n = 30 and 50; t3: the same at n = 100 with t noise of 3
#             degrees of freedom (scaled to that sd); hetero: the same at n
#             = 100 with sd growing with x1 (s x1 / 5, recovery.R's rule);
#             standard: k0k1, k2k3, two_cov, linear at n = 100 and 400.
#   realdata  bench/r/realdata.R's data sets and folds (10 folds drawn
#             within each group, 5 repeats, its seeds): CV RMSE of each
#             variant's knots (each group's own least-squares fit at them,
#             which a variance per group does not change), the variance
#             model that "choose" takes on the full data and how often in
#             the training folds, and the full-data criterion.
#   cost      select_knots(y ~ ., data, group = g) at 1e4 rows per group and
#             3 covariates, speed.R's data (speed_data(), seeds seed + 1,
#             ..., as speed.R --n=1e4 --p=3 --reps=3 draws them), each
#             variant interleaved with the others, --cost-reps timings per
#             data set; medians, and the median of the paired ratios.
#
# The truths, the noise, the segmented search (seg_group(): 0..4
# breakpoints with one covariate, every combination of 0..3 with two, the
# lowest BIC of segmented's own fit, per group) and the Hausdorff distance
# are recovery.R's, read from its source without running it. A unit is one
# group and covariate of a replicate. Per unit: the exact count, more knots
# than true ("more"), fewer, and a false knot (a unit of a linear truth with
# any knot). Rates are pooled over the cells of a family with the Monte
# Carlo s.e. sqrt(p (1 - p) / units); a difference between two variants
# (on the same data) with the s.e. of the paired difference, the replicate
# as the cluster.
#
# Every replicate draws its data from its own seed (seed + 10000 * cell +
# rep: adding replicates keeps the earlier ones) and every variant and
# segmented are fitted to those data. Each replicate (each data set of the
# real data) is written to DIR/variance/ as it finishes; a rerun keeps what
# is there and fits the rest, and --summary only reads them. Writes
# DIR/variance_units.csv, DIR/variance_fits.csv, DIR/variance_family.csv,
# DIR/variance_cells.csv, DIR/variance_realdata.csv, DIR/variance_cost.csv
# and prints the tables.
#
# The variants are the argument lists in `variants` below, handed to the
# pipeline as they are: a new one (another argument of select_knots()) is
# one more entry, and --variants picks among them.

args <- commandArgs(trailingOnly = TRUE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
source(file.path(here, "workload.R"))  # opt(), time_medians(), speed_data()

variants <- list(
  shared = list(variance = "shared"),
  group = list(variance = "group"),
  choose = list(variance = "choose")
)
use <- strsplit(opt("variants", paste(names(variants), collapse = ",")), ",")[[1L]]
if (length(bad <- setdiff(use, names(variants)))) stop("unknown variants: ", paste(bad, collapse = ", "))
variants <- variants[use]
parts <- strsplit(opt("parts", "unequal,equal,realdata,cost"), ",")[[1L]]
with_seg <- as.logical(opt("segmented", "TRUE"))
cores <- as.integer(opt("cores", 3L))
seed <- as.integer(opt("seed", 20261221L))
summary_only <- "--summary" %in% args
out_dir <- opt("out", "bench-out")
part_dir <- file.path(out_dir, "variance")
dir.create(part_dir, showWarnings = FALSE, recursive = TRUE)

suppressPackageStartupMessages({
  library(quelmo)
  library(segmented)
})

# ---- recovery.R's truths and helpers ------------------------------------------------
# The named top-level assignments of a benchmark script, and the blocks
# that add truths to `scenarios`, evaluated in `env` without running the
# rest.
read_helpers <- function(file, names, env) {
  for (e in parse(file, keep.source = FALSE)) {
    if (is.call(e) && identical(e[[1L]], as.name("<-")) && is.name(e[[2L]]) && as.character(e[[2L]]) %in% names)
      eval(e, env)
    else if (is.call(e) && identical(e[[1L]], as.name("if")) && "scenarios" %in% names &&
             is.call(e[[3L]]) && identical(e[[3L]][[1L]], as.name("{")) &&
             any(vapply(as.list(e[[3L]])[-1L], function(s) is.call(s) && identical(s[[1L]], as.name("<-")) &&
                                                 identical(s[[2L]], as.name("scenarios")), NA))) {
      # (such a block replaces the list: the truths it leaves out are kept)
      before <- env$scenarios
      eval(e, env)
      env$scenarios <- c(env$scenarios, before[setdiff(names(before), names(env$scenarios))])
    }
  }
  env
}
rec <- new.env()
rec$truth_kind <- "bends"
rec$cell_kind <- "families"
invisible(read_helpers(file.path(here, "recovery.R"),
             c("pl", "K", "scenarios", "many", "truth_fun", "sd_f", "draw_noise", "hausdorff", "cov_names",
               "seg_group"), rec))
scenarios <- rec$scenarios
# two bends of alternating sign in each group, at different places
scenarios$two <- list(ncov = 1L, truth = list(group0 = list(x1 = c(3.5, 6.5)), group1 = list(x1 = c(3, 7))))
sd_of <- function(s) vapply(c("group0", "group1"), function(g) rec$sd_f(rec$truth_fun(scenarios[[s]], g), scenarios[[s]]$ncov), 0)

# ---- the cells -----------------------------------------------------------------------
# sd: the noise sd of each group (before the noise kind's own rule)
cell <- function(part, family, scenario, n, sd, noise = "normal", label = NULL)
  data.frame(part = part, family = family, scenario = scenario, n = n, noise = noise, sd0 = sd[1L], sd1 = sd[2L],
             quiet = if (sd[1L] < sd[2L]) "group0" else if (sd[2L] < sd[1L]) "group1" else NA_character_,
             label = if (is.null(label)) sprintf("%s, n = %d%s", scenario, n, if (noise == "normal") "" else paste(",", noise)) else label,
             stringsAsFactors = FALSE)
equal_sd <- function(s) rep(sqrt(mean(sd_of(s)^2)) / 2, 2L)
cells <- rbind(
  cell("unequal", "close", "close", 400L, c(0.51, 1.2), label = "close, quiet group 0 (0.5 apart)"),
  cell("unequal", "close", "close", 400L, c(1.2, 0.51), label = "close, quiet group 1 (1 apart)"),
  do.call(rbind, lapply(c(2, 3), function(r) do.call(rbind, lapply(c(100L, 400L), function(n)
    cell("unequal", "ratio", "two", n, sd_of("two")[1L] * c(1, r), label = sprintf("two, ratio %g, n = %d", r, n)))))),
  do.call(rbind, lapply(c("k0k1", "k2k3"), function(s) do.call(rbind, lapply(c(30L, 50L), function(n)
    cell("equal", "small", s, n, equal_sd(s)))))),
  do.call(rbind, lapply(c("k0k1", "k2k3"), function(s) cell("equal", "t3", s, 100L, equal_sd(s), "t3"))),
  do.call(rbind, lapply(c("k0k1", "k2k3"), function(s) cell("equal", "hetero", s, 100L, equal_sd(s), "hetero"))),
  do.call(rbind, lapply(c("k0k1", "k2k3", "two_cov", "linear"), function(s) do.call(rbind, lapply(c(100L, 400L), function(n)
    cell("equal", "standard", s, n, equal_sd(s)))))))
cells$id <- seq_len(nrow(cells))
reps_of <- c(close = as.integer(opt("reps-unequal", 150L)), ratio = as.integer(opt("reps-unequal", 150L)) %/% 3L,
             small = as.integer(opt("reps-equal", 150L)), t3 = as.integer(opt("reps-equal", 150L)),
             hetero = as.integer(opt("reps-equal", 150L)), standard = as.integer(opt("reps-standard", 50L)))

# ---- one replicate -----------------------------------------------------------------------
fit_variant <- function(d, a) {
  t0 <- proc.time()[["elapsed"]]
  p <- do.call(quelmo:::quelmo_pipeline, c(list(d$group0$y, d$group0$x, d$group1$y, d$group1$x), a))
  list(knots = p$knots, variance = p$variance, time = proc.time()[["elapsed"]] - t0)
}
fit_seg <- function(d) {
  t0 <- proc.time()[["elapsed"]]
  # (segmented prints the estimates of fits it gives up on)
  utils::capture.output(k <- lapply(d, function(g) rec$seg_group(g$y, g$x, g$x[1:2, , drop = FALSE])$knots))
  list(knots = k, variance = NA_character_, time = proc.time()[["elapsed"]] - t0)
}
draw_cell <- function(cl, s) {
  sc <- scenarios[[cl$scenario]]
  set.seed(s, kind = "Mersenne-Twister", normal.kind = "Inversion")
  d <- list()
  for (g in c("group0", "group1")) {
    x <- matrix(stats::runif(cl$n * sc$ncov, 0, 10), ncol = sc$ncov, dimnames = list(NULL, rec$cov_names(sc$ncov)))
    sdg <- if (g == "group0") cl$sd0 else cl$sd1
    d[[g]] <- list(x = x, y = rec$truth_fun(sc, g)(x) + rec$draw_noise(cl$noise, cl$n, sdg, x))
  }
  d
}
run_rep <- function(task) {
  cl <- cells[task$cell, ]
  file <- file.path(part_dir, sprintf("cell%02d_rep%03d.rds", cl$id, task$rep))
  if (file.exists(file)) return(invisible(file))
  d <- draw_cell(cl, seed + 10000L * cl$id + task$rep)
  sc <- scenarios[[cl$scenario]]
  methods <- c(lapply(variants, function(a) function(d) fit_variant(d, a)), if (with_seg) list(segmented = fit_seg))
  units <- fits <- list()
  for (m in names(methods)) {
    r <- tryCatch(methods[[m]](d), error = function(e) list(error = conditionMessage(e)))
    fits[[m]] <- data.frame(cell = cl$id, rep = task$rep, method = m, variance = if (is.null(r$error)) r$variance else NA,
                            time = if (is.null(r$error)) r$time else NA, error = if (is.null(r$error)) NA else r$error,
                            stringsAsFactors = FALSE)
    if (!is.null(r$error)) next
    for (g in c("group0", "group1")) for (j in seq_len(sc$ncov)) {
      tk <- sc$truth[[g]][[j]]
      fk <- r$knots[[g]][[j]]
      units[[length(units) + 1L]] <- data.frame(cell = cl$id, rep = task$rep, method = m, group = g, cov = j,
                                                true = length(tk), found = length(fk),
                                                hausdorff = if (length(tk)) rec$hausdorff(tk, fk) else NA_real_)
    }
  }
  saveRDS(list(units = do.call(rbind, units), fits = do.call(rbind, fits)), file)
  invisible(file)
}

# ---- real data --------------------------------------------------------------------------
run_set <- function(name, rd, repeats, folds) {
  file <- file.path(part_dir, sprintf("realdata_%s.rds", name))
  if (file.exists(file)) return(invisible(file))
  d <- rd$sets[[name]]()
  # realdata.R's folds: its seed for the set, drawn within each group, once per repeat
  set.seed(seed + match(name, names(rd$sets)), kind = "Mersenne-Twister")
  fold_of <- lapply(seq_len(repeats), function(r) {
    f <- integer(length(d$y))
    for (gv in c(FALSE, TRUE)) {
      i <- which(d$g == gv)
      f[i] <- sample(rep_len(seq_len(folds), length(i)))
    }
    f
  })
  fit <- function(dd, a) {
    p <- do.call(quelmo:::quelmo_pipeline, c(list(dd$y[!dd$g], dd$x[!dd$g, , drop = FALSE], dd$y[dd$g],
                                                  dd$x[dd$g, , drop = FALSE]), a))
    list(knots = p$knots, variance = p$variance, value = p$choice$value, predict = rd$by_group(dd, p$knots))
  }
  rows <- list()
  for (v in names(variants)) {
    full <- tryCatch(fit(d, variants[[v]]), error = function(e) conditionMessage(e))
    if (is.character(full)) {
      rows[[v]] <- data.frame(set = name, variant = v, error = full, stringsAsFactors = FALSE)
      next
    }
    rmse <- numeric(0)
    took <- character(0)
    errs <- character(0)
    for (r in seq_len(repeats)) {
      pred <- rep(NA_real_, length(d$y))
      for (f in seq_len(folds)) {
        test <- fold_of[[r]] == f
        tr <- list(y = d$y[!test], x = d$x[!test, , drop = FALSE], g = d$g[!test])
        ft <- tryCatch(fit(tr, variants[[v]]), error = function(e) conditionMessage(e))
        if (is.character(ft)) {
          errs <- c(errs, ft)
          next
        }
        pred[test] <- ft$predict(d$x[test, , drop = FALSE], d$g[test])
        took <- c(took, ft$variance)
      }
      rmse <- c(rmse, sqrt(mean((pred - d$y)^2, na.rm = TRUE)))
    }
    rows[[v]] <- data.frame(set = name, n0 = sum(!d$g), n1 = sum(d$g), variant = v, knots = rd$knot_text(full$knots),
                            variance = full$variance, criterion = full$value, cv_rmse = mean(rmse),
                            folds_group = 100 * mean(took == "group"), fold_errors = length(errs),
                            error = if (length(errs)) errs[1L] else NA_character_, stringsAsFactors = FALSE)
  }
  all_cols <- unique(unlist(lapply(rows, names)))
  rows <- lapply(rows, function(r) {
    r[setdiff(all_cols, names(r))] <- NA
    r[all_cols]
  })
  saveRDS(do.call(rbind, rows), file)
  invisible(file)
}

# ---- cost -----------------------------------------------------------------------------
run_cost <- function(n_sets, reps) {
  file <- file.path(part_dir, "cost.rds")
  if (file.exists(file)) return(invisible(file))
  out <- list()
  for (s in seq_len(n_sets)) {
    d <- speed_data(1e4, 3L, seed + s)
    df <- data.frame(y = c(d$group0$y, d$group1$y), rbind(d$group0$x, d$group1$x),
                     g = rep(0:1, c(length(d$group0$y), length(d$group1$y))))
    exprs <- lapply(variants, function(a) as.call(c(list(quote(select_knots), quote(y ~ .), data = quote(df),
                                                         group = quote(g)), a)))
    tm <- time_medians(exprs, reps)
    took <- vapply(exprs, function(e) eval(e)$variance, "")
    out[[s]] <- data.frame(set = s, rep = rep(seq_len(reps), length(variants)),
                           variant = rep(names(variants), each = reps), sec = as.vector(tm$times),
                           variance = rep(took, each = reps), stringsAsFactors = FALSE)
    saveRDS(do.call(rbind, out), sub("\\.rds$", "_partial.rds", file))
  }
  saveRDS(do.call(rbind, out), file)
  invisible(file)
}

# ---- running ----------------------------------------------------------------------------
t_start <- proc.time()[["elapsed"]]
if (!summary_only) {
  sim_parts <- intersect(parts, c("unequal", "equal"))
  if (length(sim_parts)) {
    todo <- do.call(rbind, lapply(which(cells$part %in% sim_parts), function(i)
      data.frame(cell = i, rep = seq_len(reps_of[[cells$family[i]]]))))
    # the larger cells first, so that the cores stay busy to the end
    todo <- todo[order(-cells$n[todo$cell] * vapply(scenarios[cells$scenario[todo$cell]], `[[`, 0L, "ncov"), todo$rep), ]
    res <- parallel::mclapply(split(todo, seq_len(nrow(todo))), run_rep, mc.cores = cores, mc.preschedule = FALSE)
    bad <- vapply(res, inherits, NA, "try-error")
    if (any(bad)) warning("replicates failed: ", paste(unique(unlist(res[bad])), collapse = "; "))
  }
  if ("realdata" %in% parts) {
    rd <- read_helpers(file.path(here, "realdata.R"), c("make", "sets", "hinge_design", "hinge_group", "by_group",
                                                         "no_knots", "knot_text"), new.env())
    pick <- opt("sets", "")
    names_ <- if (nzchar(pick)) strsplit(pick, ",")[[1L]] else names(rd$sets)
    res <- parallel::mclapply(names_, run_set, rd = rd, repeats = as.integer(opt("repeats", 5L)),
                              folds = as.integer(opt("folds", 10L)), mc.cores = cores, mc.preschedule = FALSE)
    bad <- vapply(res, inherits, NA, "try-error")
    if (any(bad)) warning("data sets failed: ", paste(unique(unlist(res[bad])), collapse = "; "))
  }
  if ("cost" %in% parts) run_cost(as.integer(opt("cost-sets", 3L)), as.integer(opt("cost-reps", 5L)))
}

# ---- tables ---------------------------------------------------------------------------------
options(width = 220)
read_parts <- function(pattern) lapply(list.files(part_dir, pattern, full.names = TRUE), readRDS)
sims <- read_parts("^cell.*\\.rds$")
pct <- function(p) 100 * p
se <- function(p, n) 100 * sqrt(p * (1 - p) / n)
fmt <- function(p, n) sprintf("%.1f (%.1f)", 100 * p, se(p, n))
# the mean of a paired difference of unit indicators, and its s.e. with
# the replicate as the cluster (a ratio estimator over the replicates)
paired <- function(a, b, key) {
  dlt <- a - b
  U <- length(dlt)
  m <- sum(dlt) / U
  D <- tapply(dlt, key, sum)
  u <- tapply(dlt, key, length)
  R <- length(D)
  s <- if (R > 1L) sqrt(R / (R - 1) * sum((D - u * m)^2)) / U else NA_real_
  c(diff = 100 * m, se = 100 * s)
}
if (length(sims)) {
  units <- do.call(rbind, lapply(sims, `[[`, "units"))
  fits <- do.call(rbind, lapply(sims, `[[`, "fits"))
  units <- merge(units, cells[c("id", "part", "family", "label", "quiet")], by.x = "cell", by.y = "id")
  fits <- merge(fits, cells[c("id", "part", "family", "label")], by.x = "cell", by.y = "id")
  write.csv(units, file.path(out_dir, "variance_units.csv"), row.names = FALSE)
  write.csv(fits, file.path(out_dir, "variance_fits.csv"), row.names = FALSE)
  if (any(!is.na(fits$error))) {
    cat("fits that failed:\n")
    print(unique(fits[!is.na(fits$error), c("label", "method", "error")]), row.names = FALSE)
  }
  methods <- unique(units$method)
  rates <- function(u) {
    U <- nrow(u)
    lin <- u[u$true == 0L, ]
    data.frame(units = U, exact = fmt(mean(u$found == u$true), U), more = fmt(mean(u$found > u$true), U),
               fewer = fmt(mean(u$found < u$true), U),
               false = if (nrow(lin)) fmt(mean(lin$found > 0L), nrow(lin)) else "",
               stringsAsFactors = FALSE)
  }
  took_group <- function(f) if (all(is.na(f$variance))) "" else sprintf("%.1f", 100 * mean(f$variance == "group", na.rm = TRUE))
  fam_tab <- cell_tab <- list()
  by_family <- function(u, f, keys) {
    out <- list()
    for (k in keys) for (m in methods) {
      uk <- u[u$key == k & u$method == m, ]
      if (!nrow(uk)) next
      out[[length(out) + 1L]] <- cbind(data.frame(key = k, method = m, stringsAsFactors = FALSE), rates(uk),
                                       reps = length(unique(paste(uk$cell, uk$rep))),
                                       took_group = took_group(f[f$key == k & f$method == m, ]),
                                       ms = 1000 * stats::median(f$time[f$key == k & f$method == m], na.rm = TRUE))
    }
    do.call(rbind, out)
  }
  # unequal noise: the quieter group and the other, by family and by cell
  uq <- units[units$part == "unequal", ]
  if (nrow(uq)) {
    uq$which <- ifelse(uq$group == uq$quiet, "quieter", "noisier")
    fq <- fits[fits$part == "unequal", ]
    for (w in c("quieter", "noisier")) {
      u <- uq[uq$which == w, ]
      u$key <- u$family
      fq$key <- fq$family
      t1 <- by_family(u, fq, unique(u$family))
      u$key <- u$label
      fq$key <- fq$label
      t2 <- by_family(u, fq, unique(cells$label[cells$part == "unequal"]))
      cat(sprintf("\nUnequal noise, the %s group: rates %% (s.e.) by family, then by cell\n", w))
      print(t1[c("key", "method", "units", "exact", "more", "fewer", "took_group", "ms")], row.names = FALSE)
      print(t2[c("key", "method", "units", "exact", "more", "fewer", "took_group")], row.names = FALSE)
      fam_tab[[w]] <- cbind(which = w, t1)
      cell_tab[[w]] <- cbind(which = w, t2)
    }
    # the exact count of each variant against the shared variance and
    # against segmented, on the same units
    dt <- list()
    for (w in c("quieter", "noisier")) for (fm in unique(uq$family)) for (m in intersect(methods, names(variants)))
      for (ref in setdiff(intersect(c("shared", "segmented"), methods), m)) {
        a <- merge(uq[uq$which == w & uq$family == fm & uq$method == m, ],
                   uq[uq$which == w & uq$family == fm & uq$method == ref, ], by = c("cell", "rep", "group", "cov"),
                   suffixes = c("", ".r"))
        ex <- paired(a$found == a$true, a$found.r == a$true.r, paste(a$cell, a$rep))
        dt[[length(dt) + 1L]] <- data.frame(group = w, family = fm, method = m, against = ref, units = nrow(a),
                                            exact = sprintf("%+.1f (%.1f)", ex[1L], ex[2L]))
      }
    cat("\nUnequal noise: exact count minus that of the shared variance or of segmented, points (paired s.e.)\n")
    print(do.call(rbind, dt), row.names = FALSE)
  }
  ue <- units[units$part == "equal", ]
  if (nrow(ue)) {
    fe <- fits[fits$part == "equal", ]
    u <- ue
    u$key <- u$family
    fe$key <- fe$family
    t1 <- by_family(u, fe, unique(u$family))
    u$key <- u$label
    fe$key <- fe$label
    t2 <- by_family(u, fe, unique(cells$label[cells$part == "equal"]))
    cat("\nEqual noise: rates % (s.e.) by family (false: units of a linear truth with any knot), then by cell\n")
    print(t1[c("key", "method", "units", "exact", "more", "fewer", "false", "took_group", "ms")], row.names = FALSE)
    print(t2[c("key", "method", "units", "exact", "more", "fewer", "false", "took_group")], row.names = FALSE)
    fam_tab$equal <- cbind(which = "both", t1)
    cell_tab$equal <- cbind(which = "both", t2)
    # each variant against the shared variance, on the same units
    if ("shared" %in% methods) {
      cat("\nEqual noise: each variant minus the shared variance, points (paired s.e.)\n")
      dt <- list()
      for (fm in unique(ue$family)) for (m in setdiff(intersect(methods, names(variants)), "shared")) {
        a <- ue[ue$family == fm & ue$method == m, ]
        b <- ue[ue$family == fm & ue$method == "shared", ]
        a <- merge(a, b, by = c("cell", "rep", "group", "cov"), suffixes = c("", ".s"))
        key <- paste(a$cell, a$rep)
        lin <- a$true == 0L
        mo <- paired(a$found > a$true, a$found.s > a$true.s, key)
        fa <- if (any(lin)) paired(a$found[lin] > 0L, a$found.s[lin] > 0L, key[lin]) else c(NA, NA)
        ex <- paired(a$found == a$true, a$found.s == a$true.s, key)
        dt[[length(dt) + 1L]] <- data.frame(family = fm, method = m, units = nrow(a),
                                            more = sprintf("%+.1f (%.1f)", mo[1L], mo[2L]),
                                            false = sprintf("%+.1f (%.1f)", fa[1L], fa[2L]),
                                            exact = sprintf("%+.1f (%.1f)", ex[1L], ex[2L]))
      }
      print(do.call(rbind, dt), row.names = FALSE)
    }
  }
  if (length(fam_tab)) {
    write.csv(do.call(rbind, fam_tab), file.path(out_dir, "variance_family.csv"), row.names = FALSE)
    write.csv(do.call(rbind, cell_tab), file.path(out_dir, "variance_cells.csv"), row.names = FALSE)
  }
}
rdl <- read_parts("^realdata_.*\\.rds$")
if (length(rdl)) {
  rtab <- do.call(rbind, rdl)
  write.csv(rtab, file.path(out_dir, "variance_realdata.csv"), row.names = FALSE)
  cat("\nReal data: CV RMSE per variant, the variance model taken on the full data and in the training folds (%)\n")
  print(rtab[c("set", "n0", "n1", "variant", "knots", "variance", "criterion", "cv_rmse", "folds_group", "fold_errors")],
        digits = 5, row.names = FALSE)
  if (all(c("shared", "choose") %in% rtab$variant)) {
    w <- merge(rtab[rtab$variant == "choose", c("set", "cv_rmse")], rtab[rtab$variant == "shared", c("set", "cv_rmse")],
               by = "set", suffixes = c(".choose", ".shared"))
    w$ratio <- w$cv_rmse.choose / w$cv_rmse.shared
    cat("\n\"choose\" / \"shared\" CV RMSE:\n")
    print(w[order(-w$ratio), ], digits = 5, row.names = FALSE)
    cat(sprintf("  largest %.4f (%s); more than 1 %% worse: %d of %d sets\n", max(w$ratio), w$set[which.max(w$ratio)],
                sum(w$ratio > 1.01), nrow(w)))
  }
}
cost_file <- file.path(part_dir, "cost.rds")
if (!file.exists(cost_file)) cost_file <- file.path(part_dir, "cost_partial.rds")
if (file.exists(cost_file)) {
  ct <- readRDS(cost_file)
  write.csv(ct, file.path(out_dir, "variance_cost.csv"), row.names = FALSE)
  cat("\nCost at 1e4 rows x 3 covariates per group: median seconds per data set, and the paired ratio to \"shared\"\n")
  ag <- stats::aggregate(sec ~ set + variant + variance, data = ct, FUN = stats::median)
  print(ag[order(ag$set, ag$variant), ], digits = 4, row.names = FALSE)
  if ("shared" %in% ct$variant) for (v in setdiff(unique(ct$variant), "shared")) {
    a <- ct[ct$variant == v, ]
    b <- ct[ct$variant == "shared", ]
    m <- merge(a, b, by = c("set", "rep"))
    cat(sprintf("  %s / shared: median of paired ratios %.3f (range %.3f-%.3f); medians %.3f s against %.3f s\n", v,
                stats::median(m$sec.x / m$sec.y), min(m$sec.x / m$sec.y), max(m$sec.x / m$sec.y),
                stats::median(a$sec), stats::median(b$sec)))
  }
}
cat(sprintf("\n%.0f s\n", proc.time()[["elapsed"]] - t_start))
