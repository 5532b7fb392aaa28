# The peak memory of one select_knots() call, phase by phase: speed.R's
# simulated data (1-3 bends per covariate) at --n rows per group and --p
# covariates, one process. Each phase function, where the pipeline calls it,
# is wrapped: on entry the peak resident size is reset (Linux: 5 into
# /proc/self/clear_refs), on exit its growth over the resident size at the
# start of the call is read from VmHWM, and the stretches between phases
# (the model frame and group split before the pipeline, the result after) are
# read the same way. No gc() is forced inside the call: the peaks are those
# of the call as a user runs it.
#
#   R_LIBS=<lib> Rscript bench/r/phase-memory.R [--n=1e5] [--p=6] [--seed=20261221]
args <- commandArgs(trailingOnly = TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench/r"
})
source(file.path(here, "workload.R"))  # opt(), vm_kb(), reset_peak(), speed_data()
n <- as.numeric(opt("n", "1e5"))
p <- as.integer(opt("p", "6"))
seed <- as.integer(opt("seed", "20261221"))
force_gc <- "--gc" %in% args  # a collection at every phase boundary (to tell live data from garbage)
suppressPackageStartupMessages(library(quelmo))

clear_peak <- function() writeLines("5", "/proc/self/clear_refs")

d <- speed_data(n, p, seed)
df <- data.frame(y = c(d$group0$y, d$group1$y), rbind(d$group0$x, d$group1$x),
                 g = rep(0:1, each = n))
rm(d)

ns <- asNamespace("quelmo")
phases <- c("quelmo_pipeline", "candidates_engine", "scores_engine", "scan_engine",
            "choose_knots", "evaluate_knots", "new_quelmo_fit")
rec <- new.env()
rec$log <- list()
rec$depth <- 0L
rec$rss0 <- 0
mark <- function(label) {
  if (force_gc) invisible(gc())
  rec$log[[length(rec$log) + 1L]] <- data.frame(phase = label,
                                                 peak_mb = (vm_kb("VmHWM") - rec$rss0) / 1024)
  clear_peak()
}
for (f in phases) local({
  orig <- get(f, envir = ns)
  ph <- f
  wrapper <- function(...) {
    # only the outermost phase below the pipeline is read (scan_engine()
    # inside evaluate_knots() counts as evaluate_knots())
    top <- rec$depth <= (if (ph == "quelmo_pipeline") 0L else 1L)
    if (top) mark(paste("before", ph))
    rec$depth <- rec$depth + 1L
    on.exit({
      rec$depth <- rec$depth - 1L
      if (top) mark(ph)
    })
    orig(...)
  }
  unlockBinding(f, ns)
  assign(f, wrapper, envir = ns)
  lockBinding(f, ns)
})
w <- df[c(1:200, n + 1:200), ]
invisible(select_knots(y ~ ., data = w, group = g))
rec$log <- list()
invisible(gc())
rec$rss0 <- vm_kb("VmRSS")
heap0 <- gc(reset = TRUE)[2L, 2L]
clear_peak()
t0 <- proc.time()[["elapsed"]]
fit <- select_knots(y ~ ., data = df, group = g)
el <- proc.time()[["elapsed"]] - t0
mark("after the pipeline (result)")
# R's own vector heap at its largest, as its collections saw it (live data
# and the garbage not yet collected), over what it held before the call
heap_mb <- gc()[2L, 6L] - heap0
tab <- do.call(rbind, rec$log)
design_mb <- 8 * prod(dim(stats::model.matrix(fit$lm))) / 2^20
cat(sprintf("n = %g per group, p = %d: %.1f s; design %.1f MB; whole-call peak %.0f MB (%.1f x the design)\n",
            n, p, el, design_mb, max(tab$peak_mb), max(tab$peak_mb) / design_mb))
cat(sprintf("R's vector heap at its largest (at collections): %.0f MB over its size before the call (%.1f x the design)\n",
            heap_mb, heap_mb / design_mb))
tab$x_design <- round(tab$peak_mb / design_mb, 2)
tab$peak_mb <- round(tab$peak_mb)
print(tab, row.names = FALSE)
