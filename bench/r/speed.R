# The whole knot search against its own scan, and against segmented and
# earth, on the same simulated two-group data: seconds and peak memory per
# two-group fit at 1e3, 1e4, 1e5 and 3e5 rows per group with 1, 3 and 6
# covariates, and where quelmo's time goes.
#
#   Rscript bench/r/speed.R [--n=1e3,1e4,1e5,3e5] [--p=1,3,6] [--reps=1]
#                           [--methods=quelmo,segmented,earth] [--jobs=6]
#                           [--cap=1200] [--seed=20261221] [--out=DIR] [--resume]
#
# (bash tools/bench-speed.sh installs the package and runs it.) Each fit runs
# in an Rscript process of its own, so that its peak memory is its own: the
# process reads its data set, fits the first 200 rows of each group once (so
# that what the method loads and compiles is in place), resets its peak
# resident size, notes its resident size, fits, and reports the growth of the
# peak (VmHWM in /proc/self/status) over that.
# --jobs processes run at a time, the largest cells first; a fit still running
# after --cap seconds is stopped and its cell reported as skipped (with the
# cap as a lower bound of its time). --resume keeps the fits that DIR holds
# already (finished or stopped at the cap) and runs the others.
#
# The data: x ~ U(0, 10), independently per covariate; each covariate of
# each group bends at 1, 2 or 3 knots (drawn per data set) with slope 1
# before the first and changes of -2, +2, -2; the response is the sum over
# covariates plus normal noise with sd = sd(f) / 2.
#
# Per fit:
#   quelmo     select_knots(y ~ ., data, group = g) with every default, timed
#              whole; the same call also times its phases, the candidate
#              knots, their scores, the scan (with the R around it), the
#              refinement, the exact evaluation of the refined knots (whose
#              own scan the scan's figure counts too) and the final lm (the
#              rest: model frame, checks, result), by timing
#              the package's functions where the pipeline calls them. "scan
#              alone" is the one .Fortran("selic") call of the same scan
#              (select_knots.default() rerun on the fit's data, candidates
#              and scores; the median of 3 calls, the .Fortran call alone).
#              Also: the size of the final lm's design and of the result.
#   segmented  per group, the number of breakpoints per covariate chosen by
#              BIC: with one covariate bench/r/recovery.R's search (every
#              count 0..4); with more, each covariate's count 0..3 by BIC
#              with it alone segmented and the others linear, then one fit
#              of all at their counts (3p + 1 fits). recovery.R's search over every
#              combination of counts would be 4^p - 1 fits, 63 with three
#              covariates (over 2 minutes at 1e3 rows), 4095 with six.
#   earth      per group, earth(x, y, degree = 1) (recovery.R's helper).
# and, for each method, the share of (group, covariate) cells whose knot
# count is the true one.
#
# Writes DIR/speed_fits.csv (one row per fit), DIR/speed_summary.csv (medians
# per cell) and prints the tables that BENCHMARKS.md shows.

args <- commandArgs(trailingOnly = TRUE)
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
here <- dirname(script)
source(file.path(here, "workload.R"))  # opt(), vm_kb(), reset_peak(), speed_data()

# recovery.R's peer helpers (cov_names, seg_group, earth_group), read from
# its source without running the benchmark around them.
peer_helpers <- function(env) {
  for (e in parse(file.path(here, "recovery.R"), keep.source = FALSE)) {
    if (is.call(e) && identical(e[[1L]], as.name("<-")) && is.name(e[[2L]]) &&
        as.character(e[[2L]]) %in% c("cov_names", "seg_group", "earth_group"))
      eval(e, env)
  }
  env
}


# ---- one fit, in its own process ------------------------------------------------
child <- opt("child", "")
if (nzchar(child)) {
  method <- opt("method", "quelmo")
  # The packages and the data first: the growth measured is the fit's.
  suppressPackageStartupMessages(library(method, character.only = TRUE))
  now <- bench::hires_time
  d <- readRDS(child)
  df <- data.frame(y = c(d$group0$y, d$group1$y), rbind(d$group0$x, d$group1$x),
                   g = rep(0:1, c(length(d$group0$y), length(d$group1$y))))
  res <- list(method = method)
  # A first small fit loads and compiles what the method calls; then the
  # peak resident size is reset (Linux: 5 into clear_refs), so the peak read
  # at the end is that of the timed fit.
  small <- lapply(d, function(g) list(y = g$y[1:200], x = g$x[1:200, , drop = FALSE]))
  warm <- if (method == "quelmo") function() {
    w <- data.frame(y = c(small$group0$y, small$group1$y), rbind(small$group0$x, small$group1$x),
                    g = rep(0:1, each = 200))
    quelmo::select_knots(y ~ ., data = w, group = g)
  }
  invisible(gc())
  if (method == "quelmo") {
    ns <- asNamespace("quelmo")
    phase_time <- new.env()
    # Each phase function, where the pipeline finds it, becomes a timed
    # wrapper around itself (a phase missing from this version is left out).
    phases <- c(resolve_candidates = "candidates", candidates_engine = "candidates",
                resolve_scores = "scores", select_knots.default = "scan", scan_engine = "scan",
                refine_knots = "refine",
                evaluate_knots = "evaluate", refit_lm = "lm")
    # where the pipeline calls the engines beneath the exported functions,
    # the exported ones are not timed as well (they call the same engines)
    if (exists("scan_engine", envir = ns, inherits = FALSE))
      phases <- phases[setdiff(names(phases), c("resolve_candidates", "select_knots.default"))]
    for (f in names(phases)) {
      if (!exists(f, envir = ns, inherits = FALSE)) next
      local({
        orig <- get(f, envir = ns)
        ph <- phases[[f]]
        wrapper <- function(...) {
          t0 <- now()
          on.exit(assign(ph, (if (exists(ph, envir = phase_time, inherits = FALSE))
            get(ph, envir = phase_time) else 0) + now() - t0, envir = phase_time))
          orig(...)
        }
        unlockBinding(f, ns)
        assign(f, wrapper, envir = ns)
        lockBinding(f, ns)
      })
    }
    warm()
    rm(list = ls(phase_time), envir = phase_time)
    reset_peak()
    rss0 <- vm_kb("VmRSS")
    t0 <- now()
    fit <- select_knots(y ~ ., data = df, group = g)
    res$time <- now() - t0
    res$peak_mb <- (vm_kb("VmHWM") - rss0) / 1024
    res$phases <- unlist(as.list(phase_time))
    res$knots <- fit$knots
    res$design_mb <- 8 * prod(dim(stats::model.matrix(fit$lm))) / 2^20
    res$object_mb <- as.double(utils::object.size(fit)) / 2^20
    # The scan alone: the same select_knots.default() call on the fit's own
    # candidates and scores, in one piece (a long scan would otherwise go
    # out in chunks of cut-offs), with .Fortran seen through a timer.
    fortran_time <- 0
    scan_env <- new.env(parent = ns)
    scan_env$.Fortran <- function(...) {
      t0 <- now()
      on.exit(fortran_time <<- fortran_time + now() - t0)
      base::.Fortran(...)
    }
    rerun <- ns$select_knots.default
    if (!is.null(environment(rerun)$orig)) rerun <- environment(rerun)$orig
    environment(rerun) <- scan_env
    # (the call itself is in run_selic(), which must see the timer too;
    # where the scan runs through an engine beneath select_knots.default(),
    # run_selic() itself is timed in the namespace for the reruns)
    if (exists("run_selic", envir = ns, inherits = FALSE)) {
      orig_run <- get("run_selic", envir = ns)
      scan_env$run_selic <- orig_run
      environment(scan_env$run_selic) <- scan_env
      if (exists("scan_engine", envir = ns, inherits = FALSE)) {
        timed_run <- function(args) {
          t0 <- now()
          on.exit(fortran_time <<- fortran_time + now() - t0)
          orig_run(args)
        }
        unlockBinding("run_selic", ns)
        assign("run_selic", timed_run, envir = ns)
        lockBinding("run_selic", ns)
      }
    }
    # the scan a fit holds (older versions: the fit itself)
    scan <- if (!is.null(fit$scan)) fit$scan else fit
    cand <- scan$candidates
    # At least 3 calls, more while they take under 0.5 s in all (at most 50).
    scan_times <- numeric(0)
    while (length(scan_times) < 3L || (sum(scan_times) < 0.5 && length(scan_times) < 50L)) {
      fortran_time <- 0
      rerun(scan$data$y0, scan$data$x0, scan$data$y1, scan$data$x1, cand$group0$knots, cand$group0$score,
            cand$group1$knots, cand$group1$score, tol = scan$tol, chunks = 1L)
      scan_times <- c(scan_times, fortran_time)
    }
    res$scan_time <- stats::median(scan_times)
  } else {
    h <- peer_helpers(new.env())
    # segmented with more covariates than the full search can take: each
    # covariate's count by BIC with it alone segmented (the others linear),
    # then one fit with every covariate at its count.
    seg_by_covariate <- function(y, x, kmax = 3L) {
      nm <- h$cov_names(ncol(x))
      dfr <- data.frame(y = y, x)
      names(dfr) <- c("y", nm)
      base <- stats::lm(stats::reformulate(nm, "y"), data = dfr)
      seg <- function(k) {
        z <- nm[k > 0]
        f <- tryCatch(suppressWarnings(segmented::segmented(base, seg.Z = stats::reformulate(z),
                                                           npsi = as.list(k[z]))),
                      error = function(e) NULL)
        if (is.null(f) || is.null(f$psi) || nrow(f$psi) != sum(k)) NULL else f
      }
      k <- setNames(integer(length(nm)), nm)
      for (v in nm) {
        best <- stats::BIC(base)
        for (m in seq_len(kmax)) {
          kv <- setNames(integer(length(nm)), nm)
          kv[[v]] <- m
          f <- seg(kv)
          if (!is.null(f) && is.finite(b <- stats::BIC(f)) && b < best) { best <- b; k[[v]] <- m }
        }
      }
      kn <- setNames(rep(list(numeric(0)), length(nm)), nm)
      f <- if (sum(k)) seg(k)
      if (!is.null(f)) for (v in nm[k > 0])
        kn[[v]] <- sort(f$psi[grep(paste0("\\.", v, "$"), rownames(f$psi)), 2])
      list(knots = kn)
    }
    fit_group <- if (method == "earth") h$earth_group else
      if (ncol(d$group0$x) == 1L) h$seg_group else function(y, x, xt) seg_by_covariate(y, x)
    xt <- d$group0$x[1:2, , drop = FALSE]
    fit_group(small$group0$y, small$group0$x, xt)
    reset_peak()
    rss0 <- vm_kb("VmRSS")
    t0 <- now()
    r0 <- fit_group(d$group0$y, d$group0$x, xt)
    r1 <- fit_group(d$group1$y, d$group1$x, xt)
    res$time <- now() - t0
    res$peak_mb <- (vm_kb("VmHWM") - rss0) / 1024
    res$knots <- list(group0 = r0$knots, group1 = r1$knots)
  }
  saveRDS(res, opt("result", ""))
  quit(save = "no")
}

# ---- the parent: data, the fits in their processes, the tables --------------------
ns_ <- as.numeric(strsplit(opt("n", "1e3,1e4,1e5,3e5"), ",")[[1L]])
ps_ <- as.integer(strsplit(opt("p", "1,3,6"), ",")[[1L]])
reps <- as.integer(opt("reps", "1"))
methods <- strsplit(opt("methods", "quelmo,segmented,earth"), ",")[[1L]]
jobs <- as.integer(opt("jobs", "6"))
cap <- as.numeric(opt("cap", "1200"))
seed <- as.integer(opt("seed", "20261221"))
out_dir <- opt("out", "bench-out")
resume <- "--resume" %in% args
dir.create(file.path(out_dir, "speed"), showWarnings = FALSE, recursive = TRUE)
out_dir <- normalizePath(out_dir)

simulate <- speed_data

cells <- expand.grid(rep = seq_len(reps), p = ps_, n = ns_, KEEP.OUT.ATTRS = FALSE)
cells$id <- sprintf("n%g_p%d_r%d", cells$n, cells$p, cells$rep)
for (i in seq_len(nrow(cells))) {
  f <- file.path(out_dir, "speed", paste0(cells$id[i], ".rds"))
  if (!file.exists(f)) saveRDS(simulate(cells$n[i], cells$p[i], seed + i), f)
}
todo <- merge(cells, data.frame(method = methods), by = NULL)
# segmented first, then quelmo: the slow fits start early
todo <- todo[order(-todo$n * todo$p, match(todo$method, c("segmented", "quelmo", "earth"))), ]

run_fit <- function(k) {
  job <- todo[k, ]
  data_file <- file.path(out_dir, "speed", paste0(job$id, ".rds"))
  res_file <- file.path(out_dir, "speed", paste0(job$id, "_", job$method, ".result.rds"))
  skip_file <- sub("result.rds$", "skipped.rds", res_file)
  if (resume && file.exists(res_file)) return(c(list(id = job$id, skipped = FALSE), readRDS(res_file)))
  if (resume && file.exists(skip_file)) return(readRDS(skip_file))
  unlink(c(res_file, skip_file))
  t0 <- proc.time()[["elapsed"]]
  status <- system2("timeout", c(cap, file.path(R.home("bin"), "Rscript"), "--vanilla", script,
                                 paste0("--child=", data_file), paste0("--method=", job$method),
                                 paste0("--result=", res_file)),
                    stdout = FALSE, stderr = file.path(out_dir, "speed", paste0(job$id, "_", job$method, ".log")),
                    env = paste0("R_LIBS=", Sys.getenv("R_LIBS")))
  wall <- proc.time()[["elapsed"]] - t0
  if (file.exists(res_file)) return(c(list(id = job$id, skipped = FALSE), readRDS(res_file)))
  skipped <- list(id = job$id, method = job$method, skipped = TRUE, time = if (status == 124L) cap else NA_real_,
                  wall = wall, status = status)
  saveRDS(skipped, skip_file)
  skipped
}
t_start <- proc.time()[["elapsed"]]
res <- parallel::mclapply(seq_len(nrow(todo)), run_fit, mc.cores = jobs, mc.preschedule = FALSE)

exact_share <- function(r, d) {
  if (isTRUE(r$skipped) || is.null(r$knots)) return(NA_real_)
  hits <- unlist(lapply(c("group0", "group1"), function(g)
    vapply(seq_along(d[[g]]$truth), function(j) length(r$knots[[g]][[j]]) == length(d[[g]]$truth[[j]]), NA)))
  100 * mean(hits)
}
phase_names <- c("candidates", "scores", "scan", "refine", "evaluate", "lm")
rows <- lapply(seq_along(res), function(k) {
  r <- res[[k]]
  job <- todo[k, ]
  d <- readRDS(file.path(out_dir, "speed", paste0(job$id, ".rds")))
  ph <- setNames(rep(NA_real_, length(phase_names)), phase_names)
  if (!is.null(r$phases)) ph[intersect(names(r$phases), phase_names)] <- r$phases[intersect(names(r$phases), phase_names)]
  data.frame(n = job$n, p = job$p, rep = job$rep, method = job$method, skipped = isTRUE(r$skipped),
             time = if (is.null(r$time)) NA_real_ else r$time,
             peak_mb = if (is.null(r$peak_mb)) NA_real_ else r$peak_mb,
             scan_time = if (is.null(r$scan_time)) NA_real_ else r$scan_time,
             design_mb = if (is.null(r$design_mb)) NA_real_ else r$design_mb,
             object_mb = if (is.null(r$object_mb)) NA_real_ else r$object_mb,
             exact = exact_share(r, d), t(ph))
})
fits <- do.call(rbind, rows)
write.csv(fits, file.path(out_dir, "speed_fits.csv"), row.names = FALSE)

med <- function(v) if (all(is.na(v))) NA_real_ else stats::median(v, na.rm = TRUE)
summ <- do.call(rbind, lapply(split(fits, list(fits$p, fits$n), drop = TRUE), function(f) {
  q <- f[f$method == "quelmo", ]
  s <- f[f$method == "segmented", ]
  e <- f[f$method == "earth", ]
  qt <- med(q$time[!q$skipped])
  data.frame(n = f$n[1L], p = f$p[1L],
             quelmo_s = qt, scan_s = med(q$scan_time), whole_over_scan = qt / med(q$scan_time),
             segmented_s = med(s$time), segmented_skipped = any(s$skipped), earth_s = med(e$time),
             segmented_over_quelmo = med(s$time) / qt, quelmo_over_earth = qt / med(e$time),
             quelmo_mb = med(q$peak_mb), segmented_mb = med(s$peak_mb), earth_mb = med(e$peak_mb),
             design_mb = med(q$design_mb), object_mb = med(q$object_mb),
             peak_over_design = med(q$peak_mb) / med(q$design_mb),
             quelmo_exact = med(q$exact), segmented_exact = med(s$exact), earth_exact = med(e$exact),
             t(vapply(phase_names, function(ph) 100 * med(q[[ph]] / q$time), 0)))
}))
summ <- summ[order(summ$n, summ$p), ]
write.csv(summ, file.path(out_dir, "speed_summary.csv"), row.names = FALSE)

options(width = 200)
cat(sprintf("%d data set(s) per cell, seed %d, %d fits at a time on %d cores, cap %g s, %.0f s in all\n",
            reps, seed, jobs, parallel::detectCores(), cap, proc.time()[["elapsed"]] - t_start))
cat("\nseconds per two-group fit (medians over data sets; skipped: stopped at the cap)\n")
print(summ[c("n", "p", "quelmo_s", "scan_s", "whole_over_scan", "segmented_s", "segmented_skipped", "earth_s",
             "segmented_over_quelmo", "quelmo_over_earth")], digits = 3, row.names = FALSE)
cat("\npeak memory added by the fit (MB), the final lm's design and the result object (MB)\n")
print(summ[c("n", "p", "quelmo_mb", "segmented_mb", "earth_mb", "design_mb", "object_mb", "peak_over_design")],
      digits = 3, row.names = FALSE)
cat("\nexact knot count (% of group x covariate cells)\n")
print(summ[c("n", "p", "quelmo_exact", "segmented_exact", "earth_exact")], digits = 3, row.names = FALSE)
cat("\nquelmo's phases (% of the whole call; the rest is the model frame, checks and result)\n")
print(summ[c("n", "p", phase_names)], digits = 3, row.names = FALSE)
sk <- fits[fits$skipped, c("n", "p", "rep", "method")]
if (nrow(sk)) {
  cat("\nskipped (stopped at the cap, or failed):\n")
  print(sk, row.names = FALSE)
}
