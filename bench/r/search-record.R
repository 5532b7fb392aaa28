# The knots of the whole search on fixed problems, stored once and compared
# after a change of the search's arithmetic: where the search path is the
# same, every knot must be the same to 1e-10 of its covariate's range, with
# the same counts, in the stepwise path, the scores and the final choice.
#
#   Rscript bench/r/search-record.R save    FILE.rds   # store the results
#   Rscript bench/r/search-record.R compare FILE.rds [NEW.rds]
#                                   # compare with them (and store the new)
#
# Where a change moves the search path on purpose, the comparison lists the
# problems whose knots or counts differ, and each result holds the true
# counts (`truth`, group0's covariates then group1's) to judge them by.
#
# The problems: knotdemo (both groups, the formula interface) and 30
# simulated two-group problems (200-3000 rows per group, 1-3 covariates,
# 0-3 bends per covariate, rounded covariates in some for repeated values),
# drawn from a fixed seed.
#
# These problems have fewer rows than basis_min_rows, below which the moves
# refit by QR and the stepwise candidates use running sums; with
# QUELMO_BASIS_MIN_ROWS=0 in the environment the updated basis and the
# binned sums run at every size, so that a change to those paths is
# compared on the same problems (store and compare with the same setting).
suppressPackageStartupMessages(library(quelmo))
args <- commandArgs(trailingOnly = TRUE)
mode <- args[1L]
file <- args[2L]
ns <- asNamespace("quelmo")
min_rows <- Sys.getenv("QUELMO_BASIS_MIN_ROWS")
if (nzchar(min_rows)) {
  unlockBinding("basis_min_rows", ns)
  assign("basis_min_rows", as.integer(min_rows), envir = ns)
  lockBinding("basis_min_rows", ns)
}

problems <- function() {
  set.seed(20261221L, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  out <- list()
  for (i in 1:30) {
    p <- sample(1:3, 1L)
    one <- function(n) {
      x <- matrix(runif(n * p, 0, 10), n, p, dimnames = list(NULL, paste0("z", seq_len(p))))
      if (i %% 4L == 0L) x <- round(x, 1)
      f <- rowSums(x)
      truth <- integer(p)
      for (j in seq_len(p)) {
        k <- sort(runif(sample(0:3, 1L), 1, 9))
        truth[j] <- length(k)
        for (l in seq_along(k)) f <- f + c(-2, 2, -2)[l] * pmax(x[, j] - k[l], 0)
      }
      list(y = f + rnorm(n, sd = max(sd(f), 1) / 3), x = x, truth = truth)
    }
    g0 <- one(sample(200:3000, 1L))
    g1 <- one(sample(200:3000, 1L))
    out[[i]] <- list(y0 = g0$y, x0 = g0$x, y1 = g1$y, x1 = g1$x, truth = c(g0$truth, g1$truth))
  }
  data("knotdemo", package = "quelmo", envir = environment())
  d0 <- knotdemo[knotdemo$group == levels(factor(knotdemo$group))[1L], ]
  d1 <- knotdemo[knotdemo$group == levels(factor(knotdemo$group))[2L], ]
  out$knotdemo <- list(y0 = d0$y, x0 = as.matrix(d0[c("z1", "z2")]),
                       y1 = d1$y, x1 = as.matrix(d1[c("z1", "z2")]))
  out
}

run <- function(d) {
  r <- ns$quelmo_pipeline(d$y0, d$x0, d$y1, d$x1)
  list(knots = r$knots, scan_knots = r$scan_knots, truth = d$truth,
       paths = lapply(list(group0 = list(d$y0, d$x0), group1 = list(d$y1, d$x1)), function(g) {
         cand <- ns$candidate_knots(g[[2]])
         s <- ns$score_knots(g[[1]], g[[2]], cand)
         list(scores = unclass(s)[seq_along(s)], path = attr(s, "path"))
       }),
       ranges = list(group0 = apply(rbind(d$x0, d$x1), 2, function(v) diff(range(v)))))
}

probs <- problems()
t0 <- proc.time()[["elapsed"]]
res <- lapply(probs, run)
cat(sprintf("%d problems in %.1f s\n", length(probs), proc.time()[["elapsed"]] - t0))
if (mode == "save") {
  saveRDS(res, file)
  quit(save = "no")
}
# compare FILE NEW: the new results are stored as NEW, and compared as well
if (length(args) > 2L) saveRDS(res, args[3L])
old <- readRDS(file)
worst <- 0
bad <- character(0)
flat <- function(x) {
  # every knot vector in the result, named by its place
  out <- list()
  walk <- function(v, nm) {
    if (is.list(v)) for (k in seq_along(v)) walk(v[[k]], paste0(nm, "/", if (is.null(names(v))) k else names(v)[k]))
    else out[[nm]] <<- v
  }
  walk(x, "")
  out
}
for (i in seq_along(res)) {
  rg <- max(res[[i]]$ranges$group0)
  a <- flat(old[[i]][c("knots", "scan_knots", "paths")])
  b <- flat(res[[i]][c("knots", "scan_knots", "paths")])
  if (!identical(names(a), names(b)) || !identical(lengths(a), lengths(b))) {
    bad <- c(bad, sprintf("%s: different counts or structure", i))
    next
  }
  for (k in names(a)) {
    if (grepl("/rss", k)) {
      d <- max(abs(a[[k]] - b[[k]]) / pmax(abs(a[[k]]), 1e-300), 0)
      if (d > 1e-8) bad <- c(bad, sprintf("problem %s %s: rss rel. diff %.2g", i, k, d))
      next
    }
    if (!length(a[[k]])) next
    na <- is.na(a[[k]])
    if (!identical(na, is.na(b[[k]]))) { bad <- c(bad, sprintf("problem %s %s: NA pattern", i, k)); next }
    scale <- if (grepl("scores", k)) pmax(abs(a[[k]][!na]), 1) else rg
    d <- max(abs(a[[k]][!na] - b[[k]][!na]) / scale, 0)
    worst <- max(worst, if (grepl("scores", k)) 0 else d)
    if (d > 1e-10) bad <- c(bad, sprintf("problem %s %s: diff %.3g", i, k, d))
  }
}
cat(sprintf("largest knot difference: %.3g of the range\n", worst))
if (length(bad)) {
  cat(bad, sep = "\n")
  quit(status = 1L)
}
cat("all knots, counts and scores as stored\n")
