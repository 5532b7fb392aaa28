# What a fit reports, stored so that two versions of the package can be
# compared: knotdemo and `--problems` random two-group problems (drawn on the
# fly from fixed seeds, nothing stored but the results), each fitted by the
# formula interface and read only through exported functions: the knots,
# the scan's criteria and choices, coefficients, vcov, fitted values,
# residuals, predictions (with intervals), logLik, AIC, BIC, the lm's
# summary, tidy(), glance(), augment() and the printed output. knotdemo also
# gets a short knot_stability() run.
#
#   R_LIBS=<library> Rscript bench/r/compare-fits.R --out=before.rds [--problems=50]
#   Rscript bench/r/compare-fits.R --before=before.rds --after=after.rds
#
# The comparison prints, per quantity, how many problems agree bit for bit,
# how many to all.equal() only, and which differ.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}

if (nzchar(opt("before", ""))) {
  a <- readRDS(opt("before", ""))
  b <- readRDS(opt("after", ""))
  stopifnot(identical(names(a), names(b)))
  fields <- unique(unlist(lapply(a, names)))
  tab <- do.call(rbind, lapply(fields, function(f) {
    st <- vapply(names(a), function(p) {
      x <- a[[p]][[f]]
      y <- b[[p]][[f]]
      if (identical(x, y)) "identical" else if (isTRUE(all.equal(x, y, check.attributes = FALSE))) "all.equal"
      else "differs"
    }, "")
    data.frame(quantity = f, identical = sum(st == "identical"), all.equal = sum(st == "all.equal"),
               differs = sum(st == "differs"),
               where = paste(head(names(a)[st == "differs"], 5L), collapse = " "))
  }))
  print(tab, row.names = FALSE)
  quit(save = "no")
}

suppressPackageStartupMessages(library(quelmo))
nprob <- as.integer(opt("problems", "50"))

# The scan part of a fit, wherever the version keeps it.
scan_of <- function(f) if (!is.null(f$scan)) f$scan else f

record <- function(f, newdata) {
  s <- scan_of(f)
  lmf <- as_lm(f)
  sl <- summary(lmf)
  p <- suppressWarnings(predict(f, newdata = newdata, interval = "prediction"))
  out <- list(
    knots = knots(f), scan_knots = list(bic = s$bic$knots, aic = s$aic$knots),
    scan_criteria = s$criteria, scan_rows = c(s$bic$row, s$aic$row),
    candidates = s$candidates,
    coef = coef(f), vcov = vcov(f), fitted = fitted(f), residuals = residuals(f),
    predict = p, logLik = logLik(f), AIC = AIC(f), BIC = BIC(f),
    r.squared = c(sl$r.squared, sl$adj.r.squared), fstatistic = sl$fstatistic,
    tidy = tidy(f), glance = glance(f), augment = augment(f),
    print = utils::capture.output(print(f)),
    summary = utils::capture.output(print(summary(f))),
    scan_print = utils::capture.output(print(s)),
    size_fit = as.double(utils::object.size(f)), size_lm = as.double(utils::object.size(lmf)))
  out
}

problem <- function(i) {
  set.seed(1000L + i, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  q <- sample(1:3, 1L)
  n <- sample(40:150, 2L)
  N <- sum(n)
  g <- rep(c("a", "b"), n)
  x <- matrix(stats::runif(N * q, 0, 10), N, q, dimnames = list(NULL, paste0("z", seq_len(q))))
  mu <- numeric(N)
  for (j in seq_len(q)) {
    t <- stats::runif(2L, 2, 8)
    mu <- mu + x[, j] + ifelse(g == "a", 1.5, -1) * pmax(x[, j] - t[(g == "b") + 1L], 0)
  }
  d <- data.frame(y = mu + stats::rnorm(N, sd = 0.5), x, arm = g)
  # now and then a missing value, handled by na.exclude
  na <- i %% 4L == 0L
  if (na) d$y[sample.int(N, 3L)] <- NA
  f <- stats::reformulate(colnames(x), "y")
  fit <- if (na) select_knots(f, data = d, group = arm, na.action = na.exclude,
                              criterion = if (i %% 3L == 0L) "aic" else "bic")
         else select_knots(f, data = d, group = arm, criterion = if (i %% 3L == 0L) "aic" else "bic")
  nd <- d[seq(1L, N, length.out = 7L), ]
  nd$y <- NULL
  record(fit, nd)
}

res <- list()
fit <- select_knots(y ~ z1 + z2, data = knotdemo, group = group)
res$knotdemo <- record(fit, knotdemo[c(1, 50, 250, 300), ])
st <- knot_stability(fit, B = 12, seed = 1L)
res$knotdemo$stability <- st[c("frequencies", "counts", "agreement", "refined")]
res$knotdemo$stability_print <- utils::capture.output(print(st))
for (i in seq_len(nprob)) res[[sprintf("problem%02d", i)]] <- problem(i)
saveRDS(res, opt("out", "fits.rds"))
