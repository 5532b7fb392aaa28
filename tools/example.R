# The knot scan on the example data set: candidate knots at the interior
# deciles of each covariate, scored by the p-value of each hinge term, every
# distinct score as a cut-off. Prints the criteria of every model, the knots
# of the lowest BIC and AIC beside the true ones, and writes the plot to
# out/knot-scan.png in the repository.
#
#   Rscript tools/example.R          (after bash tools/run-example.sh has
#                                      installed the package into .Rlib/)

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", args[grep("^--file=", args)])
repo <- if (length(script) == 1L) normalizePath(file.path(dirname(script), "..")) else getwd()
lib <- file.path(repo, ".Rlib")
if (dir.exists(file.path(lib, "quelmo"))) {
  library(quelmo, lib.loc = lib)
} else {
  library(quelmo)
}

truth <- attr(knotdemo, "true_knots")
covs <- c("z1", "z2")
g0 <- knotdemo[knotdemo$group == 0, ]
g1 <- knotdemo[knotdemo$group == 1, ]
x0 <- as.matrix(g0[covs])
x1 <- as.matrix(g1[covs])

knots0 <- candidate_knots(x0, n = 9)
knots1 <- candidate_knots(x1, n = 9)
score0 <- score_knots(g0$y, x0, knots0)
score1 <- score_knots(g1$y, x1, knots1)

scan <- select_knots(g0$y, x0, g1$y, x1, knots0, score0, knots1, score1)

cat(sprintf("knotdemo: group 0 %d rows, group 1 %d rows, covariates %s, %d cut-offs\n\n",
            nrow(g0), nrow(g1), paste(covs, collapse = ", "), nrow(scan$criteria) - 1L))
cat("Criteria of every model (row 1: no knots):\n")
crit <- scan$criteria
crit$cutoff <- ifelse(is.na(crit$cutoff), "none", format(crit$cutoff, digits = 4))
print(crit, digits = 7)
cat("\n")
print(scan)

cat("\nChosen knots against the true ones:\n")
fmt <- function(k) if (length(k)) paste(format(k, digits = 4, trim = TRUE), collapse = ", ") else "none"
for (g in c("group0", "group1")) {
  for (v in covs) {
    cat(sprintf("  group %s, %s\n    true:       %s\n    lowest BIC: %s\n    lowest AIC: %s\n",
                sub("group", "", g), v, fmt(truth[[g]][[v]]), fmt(scan$bic$knots[[g]][[v]]),
                fmt(scan$aic$knots[[g]][[v]])))
  }
}

out_dir <- file.path(repo, "out")
dir.create(out_dir, showWarnings = FALSE)
png_file <- file.path(out_dir, "knot-scan.png")
# Cairo works without an X display; fall back to the default device type
# where R was built without it.
png_type <- if (capabilities("cairo")) "cairo" else getOption("bitmapType")
png(png_file, width = 1600, height = 1400, res = 130, type = png_type)
plot(scan, truth = truth)
invisible(dev.off())
cat("\nPlot written to", png_file, "\n")
