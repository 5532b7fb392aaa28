# knot_stability() on the example data: B bootstrap replicates of the
# formula fit select_knots(y ~ z1 + z2, data = knotdemo, group = group),
# run sequentially and on background R sessions (future's multisession
# plan). The pool's start-up (launching the sessions, and the first call,
# which loads the package in each of them) is timed apart from calls on the
# warm pool. Forked workers (multicore) are timed too, for comparison, where
# the platform has them. Every plan must give the sequential result.
#
#   Rscript bench/r/stability.R [--B=200] [--workers=4] [--reps=3] [--out=DIR]
#
# quelmo must be installed where R finds it (R_LIBS). Prints the figures and
# writes DIR/r_stability.csv when --out is given. Target: the warm pool of 4
# workers at least 3 times faster than the sequential run.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
B <- as.integer(opt("B", "200"))
workers <- as.integer(opt("workers", "4"))
reps <- as.integer(opt("reps", "3"))
out_dir <- opt("out", "")
target <- 3

suppressPackageStartupMessages({
  library(quelmo)
  library(future)
})
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
elapsed <- function(expr) unname(system.time(expr)[["elapsed"]])
strip <- function(s) { s$call <- NULL; s }
run <- function() { set.seed(1); knot_stability(fit, B = B) }

cat(sprintf("knot_stability(fit, B = %d) on knotdemo (%d + %d rows, %d candidate knots), refine = %s\n",
            B, length(fit$scan$data$y0), length(fit$scan$data$y1),
            sum(lengths(unlist(fit$settings$candidates, recursive = FALSE))), fit$settings$refine))
cat(sprintf("R %s, future %s, future.apply %s, %d cores\n", getRversion(), packageVersion("future"),
            packageVersion("future.apply"), parallelly::availableCores()))

rows <- list()
add <- function(plan, phase, seconds) {
  rows[[length(rows) + 1L]] <<- data.frame(plan = plan, phase = phase, seconds = seconds)
  cat(sprintf("  %-22s %-34s %8.3f s\n", plan, phase, seconds))
}

plan(sequential)
ref <- run()  # warm-up: byte-compiled closures, caches
seq_times <- vapply(seq_len(reps), function(i) elapsed(run()), 0)
add("sequential", sprintf("median of %d runs", reps), stats::median(seq_times))
add("sequential", "per replicate", stats::median(seq_times) / B)

time_pool <- function(label, set_plan) {
  start <- elapsed(set_plan())
  add(label, "start-up: launching the workers", start)
  first <- NULL
  add(label, "first call (loads the package)", elapsed(first <- run()))
  if (!identical(strip(first), strip(ref))) stop(label, ": the result differs from the sequential one")
  warm <- vapply(seq_len(reps), function(i) elapsed(run()), 0)
  add(label, sprintf("warm pool, median of %d runs", reps), stats::median(warm))
  plan(sequential)
  stats::median(warm)
}

warm_ms <- time_pool(sprintf("multisession (%d)", workers), function() plan(multisession, workers = workers))
# R's socket connections send with Nagle's algorithm on unless asked
# otherwise; the workers ask (parallelly sets the option there), but this
# session's end of each connection is made by plan() under this session's
# options. Each future's message to a worker is many small writes, and a
# message of a few kilobytes (this call's data) then waits for the worker's
# delayed acknowledgement, about 40 ms per future on Linux.
old_opt <- options(socketOptions = "no-delay")
warm_nd <- time_pool(sprintf("multisession (%d), no-delay", workers), function() plan(multisession, workers = workers))
options(old_opt)
speedup <- stats::median(seq_times) / warm_ms
speedup_nd <- stats::median(seq_times) / warm_nd
if (parallelly::supportsMulticore()) {
  warm_mc <- time_pool(sprintf("multicore (%d)", workers), function() plan(multicore, workers = workers))
  cat(sprintf("\nmulticore speed-up: %.2f\n", stats::median(seq_times) / warm_mc))
}
cat(sprintf("multisession speed-up (warm pool of %d against sequential): %.2f (target >= %g: %s)\n",
            workers, speedup, target, if (speedup >= target) "met" else "missed"))
cat(sprintf("multisession speed-up with socketOptions = \"no-delay\": %.2f (target >= %g: %s)\n",
            speedup_nd, target, if (speedup_nd >= target) "met" else "missed"))

if (nzchar(out_dir)) {
  dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
  utils::write.csv(do.call(rbind, rows), file.path(out_dir, "r_stability.csv"), row.names = FALSE)
}
