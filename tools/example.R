# The knot selection on the example data set through the formula interface,
# with every default: candidate knots at interior quantiles of each covariate
# in each group, stepwise scores (log p-values, one low score per bend), every
# distinct score as a cut-off, the knots of the lowest BIC kept and then
# placed continuously by the refinement. Prints the fitted model, its BIC by
# number of knots, each found knot with its 95% interval beside the true ones,
# and writes the plot (the BIC by number of knots, and the fitted curves with
# the knots' intervals and the true knots marked) to out/knot-scan.png in the
# repository.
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

out_dir <- file.path(repo, "out")
dir.create(out_dir, showWarnings = FALSE)
png_file <- file.path(out_dir, "knot-scan.png")
# Cairo works without an X display; fall back to the default device type
# where R was built without it.
png_type <- if (capabilities("cairo")) "cairo" else getOption("bitmapType")
png(png_file, width = 1600, height = 1400, res = 130, type = png_type)
drawn <- plot(fit, truth = truth, knot_intervals = TRUE, ask = FALSE)
invisible(dev.off())

# The criterion that chose the knots, as the plot's top panel shows it: the
# fitted model's BIC at each total number of knots, the lowest among the
# candidate knot sets, and how much worse each count is than the chosen one.
crit <- drawn$criteria
cat(sprintf("\n%s of the fitted model by number of knots (both groups; each knot's location counted):\n",
            toupper(attr(crit, "criterion"))))
print(data.frame(knots = crit$knots, value = sprintf("%.3f", crit$value),
                 difference = ifelse(crit$chosen, "chosen", sprintf("%+.1f", crit$value - crit$value[crit$chosen]))),
      row.names = FALSE, right = TRUE)

# Each found knot with its 95% likelihood-ratio interval, beside the true
# knots of its group and covariate, and the segment slopes on either side:
# a knot the truth lacks is then seen to be weak (a long or open interval,
# slopes that hardly differ) or strong.
ci <- confint(fit, parm = "knots")
sl <- slopes(fit)
fmt <- function(k) if (length(k)) paste(format(k, digits = 4, trim = TRUE), collapse = ", ") else "none"
# an end that the data leave open is infinite, and shown as such
end_text <- function(v) if (is.finite(v)) formatC(v, format = "f", digits = 3) else "open"
levels <- names(knots(fit))
rows <- list()
for (g in seq_along(levels)) {
  grp <- paste0("group", g - 1L)
  for (v in covs) {
    true <- truth[[grp]][[v]]
    k <- ci[as.character(ci$group) == levels[g] & ci$covariate == v, , drop = FALSE]
    s <- sl[as.character(sl$group) == levels[g] & sl$covariate == v, , drop = FALSE]
    if (!nrow(k)) {
      rows[[length(rows) + 1L]] <- data.frame(group = levels[g], covariate = v, true = fmt(true), found = "none",
                                              interval = "", true_inside = "", slopes = "")
      next
    }
    for (i in seq_len(nrow(k))) {
      inside <- true[true >= k$conf.low[i] & true <= k$conf.high[i]]
      rows[[length(rows) + 1L]] <- data.frame(
        group = if (i == 1L) levels[g] else "", covariate = if (i == 1L) v else "",
        true = if (i == 1L) fmt(true) else "",
        found = formatC(k$estimate[i], format = "f", digits = 3),
        interval = sprintf("[%s, %s]", end_text(k$conf.low[i]), end_text(k$conf.high[i])),
        true_inside = if (length(inside)) fmt(inside) else "none",
        slopes = sprintf("%.3f -> %.3f", s$estimate[i], s$estimate[i + 1L]))
      if (!is.null(k$note) && !is.na(k$note[i]) && nzchar(k$note[i])) rows[[length(rows)]]$slopes <-
        paste0(rows[[length(rows)]]$slopes, "  (", k$note[i], ")")
    }
  }
}
tab <- do.call(rbind, rows)
names(tab) <- c("group", "covariate", "true", "found", "95% interval", "true inside", "slopes either side")
cat("\nFound knots with their 95% intervals (likelihood ratio, given the number of knots), against the true ones:\n")
print(tab, row.names = FALSE, right = FALSE)
extra <- which(tab[["true inside"]] == "none")
if (length(extra))
  cat(strwrap(sprintf(paste(
    "%d found knot%s no true knot inside %s interval. An interval is conditional on the number of knots:",
    "a bounded, short interval with clearly different slopes on either side is a bend the data support;",
    "the BIC by number of knots above says how much the model gains from it."),
    length(extra), if (length(extra) > 1L) "s have" else " has", if (length(extra) > 1L) "their" else "its"),
    width = 100, prefix = "\n", initial = "\n"), "\n", sep = "")

cat("\nPlot written to", png_file, "\n")
