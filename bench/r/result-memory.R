# The memory of the result: the size of a fit and of its lm, and the peak
# resident memory of the final refit (the building of the fitted model from
# the chosen knots, new_quelmo_fit()), against the size of the final lm's
# design (rows x columns x 8 bytes).
#
#   R_LIBS=<library> Rscript bench/r/result-memory.R [--n=3e5] [--p=6] [--seed=20261221]
#
# The data are those of bench/r/speed.R (x ~ U(0, 10), 1-3 bends per
# covariate and group). The search is not what is measured here, so the
# knots are handed in: the true knots as the only candidates, with given
# scores and one cut-off above them, and no refinement, so that the call is
# a scan of one model and the refit. The peak of the refit is the growth of
# VmHWM (reset through /proc/self/clear_refs on entry to new_quelmo_fit())
# over the resident size on entry; the peak of the whole call likewise from
# its start. Linux only.

args <- commandArgs(trailingOnly = TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench/r"
})
source(file.path(here, "workload.R"))  # opt(), vm_kb(), reset_peak(), speed_data()
n <- as.numeric(opt("n", "3e5"))
p <- as.integer(opt("p", "6"))
seed <- as.integer(opt("seed", "20261221"))

suppressPackageStartupMessages(library(quelmo))

d <- speed_data(n, p, seed)
df <- data.frame(y = c(d$group0$y, d$group1$y), rbind(d$group0$x, d$group1$x),
                 g = rep(0:1, each = n))
cand <- list(group0 = d$group0$truth, group1 = d$group1$truth)
score <- lapply(cand, function(g) lapply(g, function(k) rep(-1, length(k))))
call_it <- function(data) select_knots(y ~ ., data = data, group = g, candidates = cand, score = score,
                                       cutoff = 0, refine = FALSE)

# A first small call loads and compiles what the call uses.
invisible(call_it(df[c(1:200, n + 1:200), ]))

ns <- asNamespace("quelmo")
refit <- new.env()
orig <- get("new_quelmo_fit", envir = ns)
wrapper <- function(...) {
  reset_peak()
  refit$rss0 <- vm_kb("VmRSS")
  t0 <- proc.time()[["elapsed"]]
  on.exit({
    refit$peak <- vm_kb("VmHWM") - refit$rss0
    refit$time <- proc.time()[["elapsed"]] - t0
  })
  orig(...)
}
unlockBinding("new_quelmo_fit", ns)
assign("new_quelmo_fit", wrapper, envir = ns)
lockBinding("new_quelmo_fit", ns)

reset_peak()
rss0 <- vm_kb("VmRSS")
t0 <- proc.time()[["elapsed"]]
fit <- call_it(df)
elapsed <- proc.time()[["elapsed"]] - t0
whole_peak <- vm_kb("VmHWM") - rss0
fit_lm <- as_lm(fit)
design_mb <- 8 * stats::nobs(fit_lm) * length(stats::coef(fit_lm)) / 2^20
mb <- function(v) sprintf("%.1f MB", v)
cat(sprintf("rows per group %g, covariates %d: lm design %d x %d\n", n, p, stats::nobs(fit_lm),
            length(stats::coef(fit_lm))))
cat("  the final lm's design:        ", mb(design_mb), "\n")
cat("  object.size(fit):             ", mb(as.double(utils::object.size(fit)) / 2^20),
    sprintf("(%.2f x the lm)\n", as.double(utils::object.size(fit)) / as.double(utils::object.size(fit_lm))))
cat("  object.size(as_lm(fit)):      ", mb(as.double(utils::object.size(fit_lm)) / 2^20), "\n")
cat("  peak growth of the refit:     ", mb(refit$peak / 1024),
    sprintf("(%.2f x the design)\n", refit$peak / 1024 / design_mb))
cat("  peak growth of this call:     ", mb(whole_peak / 1024),
    sprintf("(%.2f x the design; the search here is a scan of one model)\n", whole_peak / 1024 / design_mb))
rm(fit_lm)
invisible(gc())
cat("  resident after the call, fit kept:", mb((vm_kb("VmRSS") - rss0) / 1024), "\n")
cat(sprintf("  time of the call: %.2f s, of it the refit %.2f s\n", elapsed, refit$time))
