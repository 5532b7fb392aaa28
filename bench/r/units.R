# The knots in any units: the whole grid of changes of units that the test
# suite samples, the precision of a bend found on dates, and the cost of the
# knot search's frame.
#
#   Rscript bench/r/units.R [--seeds=N] [--out=DIR]
#
# quelmo must be installed where R finds it (R_LIBS).
#
#   grid    every covariate changed to a * z + b * a * range(z) and the
#           response to c * y, for a in {1e-300, 1e-8, 1, 1e10, 1e200},
#           b in {0, -1e5, 2e4, 1e5}, c in {1e-150, 1, 1e150}, on knotdemo
#           and on a simulated set with three bends: the largest distance of
#           a knot from a * t + b * a * range, in units of a * range (Inf when
#           a count differs)
#   integer knotdemo's z1 as whole numbers up to 1.9e9 (a rounding of an
#           affine map): the knots, mapped back
#   dates   a daily series over three years with a bend on 2022-05-17 (noise a
#           quarter of the signal's standard deviation), over N seeds: the
#           found date less the true one, in days
#
# With --out writes DIR/r_units_grid.csv and DIR/r_units_dates.csv.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
seeds <- as.integer(opt("seeds", "40"))
out_dir <- opt("out", "")

suppressPackageStartupMessages(library(quelmo))
data(knotdemo)

three_bends <- function(n = 150, seed = 7) {
  set.seed(seed)
  z <- c(runif(n, 0, 10), runif(n, 0, 10))
  group <- rep(c("a", "b"), each = n)
  y <- ifelse(group == "a", z - 2 * pmax(z - 3, 0) + 2.5 * pmax(z - 7, 0), 0.5 * z - 1.5 * pmax(z - 5, 0))
  data.frame(z = z, group = group, y = y + rnorm(2 * n, sd = 0.2))
}

deviation <- function(d, ref, covs, form, a, b, c) {
  d2 <- d
  for (v in covs) d2[[v]] <- a * d[[v]] + b * a * diff(range(d[[v]]))
  d2$y <- c * d$y
  fit <- suppressWarnings(select_knots(form, data = d2, group = group))
  worst <- 0
  for (g in c("group0", "group1")) for (v in covs) {
    k0 <- ref$knots[[g]][[v]]
    k1 <- fit$knots[[g]][[v]]
    if (length(k0) != length(k1)) return(Inf)
    r <- a * diff(range(d[[v]]))
    if (length(k0)) worst <- max(worst, abs(k1 - (a * k0 + b * r)) / r)
  }
  worst
}

sets <- list(knotdemo = list(data = knotdemo, formula = y ~ z1 + z2, covs = c("z1", "z2")),
             three_bends = list(data = three_bends(), formula = y ~ z, covs = "z"))
grid <- expand.grid(a = c(1e-300, 1e-8, 1, 1e10, 1e200), b = c(0, -1e5, 2e4, 1e5), c = c(1e-150, 1, 1e150))
for (nm in names(sets)) {
  s <- sets[[nm]]
  ref <- select_knots(s$formula, data = s$data, group = group)
  grid[[nm]] <- mapply(function(a, b, c) deviation(s$data, ref, s$covs, s$formula, a, b, c),
                       grid$a, grid$b, grid$c)
}
cat("Largest knot deviation over the grid, in units of the covariate's range:\n")
for (nm in names(sets)) cat(sprintf("  %-12s %.3g (%d cases, %d with another count)\n", nm,
                                    max(grid[[nm]]), nrow(grid), sum(!is.finite(grid[[nm]]))))

d <- knotdemo
d$z1 <- round(d$z1 / max(knotdemo$z1) * 1.9e9)
fi <- select_knots(y ~ z1 + z2, data = d, group = group)
ref <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
cat("\nknotdemo, z1 as whole numbers up to 1.9e9, z1 knots mapped back (reference):\n")
for (g in c("group0", "group1"))
  cat(sprintf("  %s: %s (%s)\n", g, paste(format(fi$knots[[g]]$z1 / 1.9e9 * max(knotdemo$z1), digits = 7), collapse = ", "),
              paste(format(ref$knots[[g]]$z1, digits = 7), collapse = ", ")))

day <- seq(as.Date("2021-01-01"), as.Date("2023-12-31"), by = "day")
bend <- as.Date("2022-05-17")
dates <- do.call(rbind, lapply(seq_len(seeds), function(seed) {
  set.seed(seed)
  dd <- data.frame(day = rep(day, 2), group = rep(c("a", "b"), each = length(day)))
  t <- as.numeric(dd$day - bend)
  s <- ifelse(dd$group == "a", -abs(t), 0.5 * t)
  dd$y <- s + rnorm(nrow(dd), sd = sd(s[dd$group == "a"]) / 4)
  f <- select_knots(y ~ day, data = dd, group = group)
  k <- knots(f)
  data.frame(seed = seed, knots_a = length(k$a$day), knots_b = length(k$b$day),
             error_days = if (length(k$a$day) == 1L) as.numeric(k$a$day - bend) else NA_real_)
}))
cat(sprintf("\nDaily series, bend on %s, %d seeds: one knot in group a in %d, none in group b in %d;\n",
            format(bend), seeds, sum(dates$knots_a == 1L), sum(dates$knots_b == 0L)))
e <- dates$error_days[!is.na(dates$error_days)]
cat(sprintf("  error in days: sd %.2f, median |error| %.2f, within one day %d of %d, largest |error| %.2f\n",
            sd(e), median(abs(e)), sum(abs(e) <= 1), length(e), max(abs(e))))

if (nzchar(out_dir)) {
  dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
  utils::write.csv(grid, file.path(out_dir, "r_units_grid.csv"), row.names = FALSE)
  utils::write.csv(dates, file.path(out_dir, "r_units_dates.csv"), row.names = FALSE)
}
