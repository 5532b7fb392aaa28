# The knot selection on the example data set through the formula interface,
# with every default: candidate knots at interior quantiles of each covariate
# in each group, stepwise scores (log p-values, one low score per bend), every
# distinct score as a cut-off, the knots of the lowest BIC kept and then
# placed continuously by the refinement. Prints the fitted model, the criteria of every
# model of the scan, the found knots beside the true ones, and writes the plot
# (criteria path and fitted curves with the true knots marked) to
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
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
covs <- fit$scan$covariates

cat(sprintf("knotdemo: %d rows, groups %s, covariates %s, %d cut-offs\n\n",
            nrow(knotdemo), paste(fit$groups$levels, collapse = " and "),
            paste(covs, collapse = ", "), nrow(fit$scan$criteria) - 1L))
print(fit)

cat("\nCriteria of every model of the scan (row 1: no knots):\n")
crit <- fit$scan$criteria
crit$cutoff <- ifelse(is.na(crit$cutoff), "none", format(crit$cutoff, digits = 4))
print(crit, digits = 7)

cat("\nFound knots against the true ones:\n")
fmt <- function(k) if (length(k)) paste(format(k, digits = 4, trim = TRUE), collapse = ", ") else "none"
found <- knots(fit)
for (g in seq_along(found)) {
  grp <- paste0("group", g - 1L)
  for (v in covs) {
    cat(sprintf("  group %s, %s\n    true:  %s\n    found: %s%s\n", names(found)[g], v, fmt(truth[[grp]][[v]]),
                fmt(found[[g]][[v]]),
                if (isTRUE(fit$refinement$refined)) sprintf("  (scan's grid choice: %s)", fmt(fit$refinement$scan_knots[[grp]][[v]])) else ""))
  }
}

out_dir <- file.path(repo, "out")
dir.create(out_dir, showWarnings = FALSE)
png_file <- file.path(out_dir, "knot-scan.png")
# Cairo works without an X display; fall back to the default device type
# where R was built without it.
png_type <- if (capabilities("cairo")) "cairo" else getOption("bitmapType")
png(png_file, width = 1600, height = 1400, res = 130, type = png_type)
plot(fit, truth = truth, ask = FALSE)
invisible(dev.off())
cat("\nPlot written to", png_file, "\n")
