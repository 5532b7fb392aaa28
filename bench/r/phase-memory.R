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
# Two further readings tell the kinds of memory apart; each forces
# collections, so they are taken in runs of their own:
#   --heap  R's own vector heap at its largest within each phase (gc(reset =
#           TRUE) at every phase boundary, then its "max used"): R's live
#           data and the garbage it had not yet collected, as its
#           collections saw them;
#   --live  R's live data alone: a full collection at the entry of every
#           QR basis (qr.qy(), inside the refinements' qr.Q()) and of the
#           refit's lm.fit(), the heap in use after it; the largest per
#           phase, and which objects of the calls' frames were live then.
#           The basis's qr.Q() then allocates about 5 more of its n x r
#           matrices (the identity it is applied to, the as.double() copy of
#           the decomposition and the three copies that .Fortran() makes of
#           its arguments), lm.fit() one more design (its QR's copy).
# The resident peak minus R's heap at its largest is memory that R had freed
# and the C allocator kept.
#
#   R_LIBS=<lib> Rscript bench/r/phase-memory.R [--n=1e5] [--p=6] [--seed=20261221] [--gc] [--heap] [--live]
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
heap_phases <- "--heap" %in% args
live_probe <- "--live" %in% args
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
rec$heap0 <- 0
rec$live <- NA_real_
rec$on <- FALSE
mark <- function(label) {
  if (force_gc) invisible(gc())
  row <- data.frame(phase = label, peak_mb = (vm_kb("VmHWM") - rec$rss0) / 1024)
  if (heap_phases) {
    row$heap_max_mb <- gc()[2L, 6L] - rec$heap0
    invisible(gc(reset = TRUE))
  }
  if (live_probe) {
    row$live_mb <- rec$live
    rec$live <- NA_real_
  }
  rec$log[[length(rec$log) + 1L]] <- row
  clear_peak()
}
# the --live probe: the heap in use after a full collection, and the
# largest objects of every frame of the call at the largest reading
rec$best <- 0
rec$objects <- character(0)
probe <- function() {
  if (!rec$on) return(invisible())
  invisible(gc())
  h <- gc()[2L, 2L] - rec$heap0
  rec$live <- max(rec$live, h, na.rm = TRUE)
  if (h <= rec$best) return(invisible())
  rec$best <- h
  calls <- vapply(sys.calls(), function(cl) deparse(cl[[1L]])[1L], "")
  fr <- sys.frames()
  seen <- character(0)
  out <- sprintf("live %.1f MB over the call's start, at %s", h,
                 paste(calls[seq_len(max(which(calls %in% c("qr.qy", "lm.fit", "stats::lm.fit"))))], collapse = " > "))
  for (i in seq_along(fr)) for (nm in ls(fr[[i]], all.names = TRUE)) {
    v <- tryCatch(get(nm, envir = fr[[i]]), error = function(e) NULL)
    if (is.null(v) || is.environment(v) || is.function(v)) next
    sz <- as.double(utils::object.size(v)) / 2^20
    if (sz < 0.5 * n / 1e5) next
    a <- tryCatch({ a <- tracemem(v); untracemem(v); a }, error = function(e) "?")
    out <- c(out, sprintf("  %-22s %-10s %8.1f MB%s", calls[i], nm, sz, if (a %in% seen) "  (the same object)" else ""))
    seen <- c(seen, a)
  }
  rec$objects <- out
}
if (live_probe) suppressMessages({
  trace("qr.qy", tracer = probe, print = FALSE, where = baseenv())
  trace("lm.fit", tracer = probe, print = FALSE, where = asNamespace("stats"))
})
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
rec$heap0 <- heap0
clear_peak()
rec$on <- TRUE
t0 <- proc.time()[["elapsed"]]
fit <- select_knots(y ~ ., data = df, group = g)
el <- proc.time()[["elapsed"]] - t0
rec$on <- FALSE
mark("after the pipeline (result)")
# R's own vector heap at its largest, as its collections saw it (live data
# and the garbage not yet collected), over what it held before the call
heap_mb <- gc()[2L, 6L] - heap0
tab <- do.call(rbind, rec$log)
if (heap_phases) heap_mb <- max(tab$heap_max_mb)
design_mb <- 8 * prod(dim(stats::model.matrix(fit$lm))) / 2^20
cat(sprintf("n = %g per group, p = %d: %.1f s; design %.1f MB; whole-call peak %.0f MB (%.1f x the design)\n",
            n, p, el, design_mb, max(tab$peak_mb), max(tab$peak_mb) / design_mb))
cat(sprintf("R's vector heap at its largest (at collections): %.0f MB over its size before the call (%.1f x the design)\n",
            heap_mb, heap_mb / design_mb))
tab$x_design <- round(tab$peak_mb / design_mb, 2)
tab$peak_mb <- round(tab$peak_mb)
for (k in intersect(c("heap_max_mb", "live_mb"), names(tab))) {
  tab[[sub("_mb$", "_x", k)]] <- round(tab[[k]] / design_mb, 2)
  tab[[k]] <- round(tab[[k]])
}
print(tab, row.names = FALSE)
if (live_probe) cat(rec$objects, sep = "\n")
