# The final choice against its own criterion: the lowest value of the
# criterion that BIC(fit) reports (both groups' rows, one variance, log N
# per parameter, each knot's location counted), as found by two searches
# that do not use quelmo's:
#
#   segmented-based  per group, segmented fitted for every number of
#                    breakpoints 0..3 per covariate (at most `max_total` in
#                    all), from its own starts; every pair of the groups'
#                    sets is then scored by the criterion above, from the
#                    hinge lm at segmented's breakpoints;
#   exhaustive       one covariate, 0, 1 or 2 knots per group: every place on
#                    a grid of 80 quantiles (every pair for two knots), the
#                    best places then refined by optimize() between their
#                    neighbouring grid points; only sets that quelmo's rules
#                    admit (knots_supported(), max_group_knots()).
#
# Sourced by realdata.R and recovery.R (the functions only; nothing runs).

# A group's entry of the criterion: the hinge lm's residual sum of squares
# and rank, and the number of knots.
gap_entry <- function(y, x, knots) {
  cols <- list(rep(1, nrow(x)), x)
  for (j in seq_len(ncol(x))) for (t in knots[[j]]) cols[[length(cols) + 1L]] <- pmax(x[, j] - t, 0)
  f <- stats::.lm.fit(do.call(cbind, cols), y)
  list(rss = sum(f$residuals^2), rank = f$rank, k = sum(lengths(knots)), knots = knots)
}

# Whether quelmo's rules admit the knots: every piece supported and the
# group's knot cap.
gap_admissible <- function(x, knots) {
  n <- nrow(x)
  if (sum(lengths(knots)) > quelmo:::max_group_knots(n, ncol(x))) return(FALSE)
  for (j in seq_len(ncol(x))) {
    if (!length(knots[[j]])) next
    sv <- sort(x[, j])
    if (!quelmo:::knots_supported(sv, unique(sv), sort(knots[[j]]), quelmo:::default_min_obs(n))) return(FALSE)
  }
  TRUE
}

# The lowest criterion over every pair of the two groups' entries (lists),
# with the counts of the best pair.
gap_pair_min <- function(e0, e1, N, pen = log(N)) {
  best <- list(value = Inf)
  for (a in e0) for (b in e1) {
    v <- N * (log(2 * pi) + 1 + log((a$rss + b$rss) / N)) + pen * (a$rank + b$rank + 1 + a$k + b$k)
    if (is.finite(v) && v < best$value) best <- list(value = v, k0 = lengths(a$knots), k1 = lengths(b$knots))
  }
  best
}

# segmented's sets of one group, one per count vector (0..kmax per
# covariate, at most max_total in all); each entry also says whether
# quelmo's rules admit it. Failed fits are skipped.
gap_segmented_group <- function(y, x, kmax = 3L, max_total = Inf) {
  nm <- paste0("v", seq_len(ncol(x)))
  df <- data.frame(y = y, x)
  names(df) <- c("y", nm)
  base <- stats::lm(stats::reformulate(nm, "y"), data = df)
  grid <- as.matrix(expand.grid(rep(list(0:kmax), ncol(x))))
  grid <- grid[rowSums(grid) <= max_total, , drop = FALSE]
  none <- rep(list(numeric(0)), ncol(x))
  out <- list(c(gap_entry(y, x, none), admissible = TRUE))
  for (r in seq_len(nrow(grid))) {
    k <- grid[r, ]
    if (sum(k) == 0L) next
    z <- nm[k > 0]
    f <- tryCatch(suppressWarnings(segmented::segmented(base, seg.Z = stats::reformulate(z),
                                                       npsi = stats::setNames(as.list(k[k > 0]), z))),
                  error = function(e) NULL)
    if (is.null(f) || is.null(f$psi) || nrow(f$psi) != sum(k)) next
    kn <- none
    for (j in which(k > 0)) kn[[j]] <- sort(unname(f$psi[grep(paste0("\\.", nm[j], "$"), rownames(f$psi)), 2]))
    e <- gap_entry(y, x, kn)
    e$admissible <- gap_admissible(x, kn)
    out[[length(out) + 1L]] <- e
  }
  out
}

# The exhaustive sets of one group with one covariate: the best admissible
# set with 0, 1 and 2 knots.
gap_exhaustive_group <- function(y, x, grid_size = 80L) {
  v <- x[, 1L]
  n <- length(v)
  sv <- sort(v)
  u <- unique(sv)
  min_obs <- quelmo:::default_min_obs(n)
  cap <- quelmo:::max_group_knots(n, 1L)
  ok <- function(t) length(t) <= cap && !is.unsorted(t, strictly = TRUE) && quelmo:::knots_supported(sv, u, t, min_obs)
  rss <- function(t) {
    if (!ok(t)) return(Inf)
    sum(stats::.lm.fit(cbind(1, v, vapply(t, function(s) pmax(v - s, 0), numeric(n))), y)$residuals^2)
  }
  g <- unique(stats::quantile(v, seq(0, 1, length.out = grid_size), names = FALSE))
  g <- g[vapply(g, function(t) ok(t), NA)]
  out <- list(gap_entry(y, x, list(numeric(0))))
  if (!length(g)) return(out)
  # one knot: every grid place, the best three refined between their
  # neighbours
  r1 <- vapply(g, rss, 0)
  local1 <- function(i) {
    lo <- g[max(1L, i - 1L)]
    hi <- g[min(length(g), i + 1L)]
    o <- stats::optimize(function(t) rss(t), c(lo, hi))
    if (o$objective < r1[i]) o$minimum else g[i]
  }
  best1 <- vapply(order(r1)[seq_len(min(3L, length(g)))], local1, 0)
  t1 <- best1[which.min(vapply(best1, rss, 0))]
  if (is.finite(rss(t1))) out[[2L]] <- gap_entry(y, x, list(t1))
  if (cap < 2L || length(g) < 2L) return(out)
  # two knots: every pair of grid places, the best five refined one knot at
  # a time, three rounds
  pr <- which(upper.tri(matrix(0, length(g), length(g))), arr.ind = TRUE)
  r2 <- apply(pr, 1L, function(ij) rss(g[sort(ij)]))
  if (!any(is.finite(r2))) return(out)
  cand <- lapply(order(r2)[seq_len(min(5L, sum(is.finite(r2))))], function(i) g[sort(pr[i, ])])
  refine2 <- function(t) {
    step <- diff(range(g)) / length(g)
    for (round in 1:3) for (l in 1:2) {
      f <- function(s) {
        tt <- t
        tt[l] <- s
        rss(tt)
      }
      o <- stats::optimize(f, c(t[l] - step, t[l] + step))
      if (o$objective < rss(t)) t[l] <- o$minimum
    }
    t
  }
  cand <- lapply(cand, refine2)
  t2 <- cand[[which.min(vapply(cand, rss, 0))]]
  if (is.finite(rss(t2))) out[[3L]] <- gap_entry(y, x, list(t2))
  out
}

# One two-group data set (y0, x0, y1, x1) against quelmo's value `value`
# (BIC(fit)): the segmented-based search's lowest value (over all its sets,
# and over those that quelmo's rules admit), and with one covariate the
# exhaustive search's, with the counts of their best pairs.
search_gaps <- function(y0, x0, y1, x1, value, max_total = Inf, exhaustive = ncol(x0) == 1L) {
  N <- length(y0) + length(y1)
  s0 <- gap_segmented_group(y0, x0, max_total = max_total)
  s1 <- gap_segmented_group(y1, x1, max_total = max_total)
  seg <- gap_pair_min(s0, s1, N)
  adm <- gap_pair_min(Filter(function(e) e$admissible, s0), Filter(function(e) e$admissible, s1), N)
  ex <- if (exhaustive) gap_pair_min(gap_exhaustive_group(y0, x0), gap_exhaustive_group(y1, x1), N) else list(value = NA_real_)
  counts <- function(b) if (is.null(b$k0)) NA_character_ else paste(paste(b$k0, collapse = ","), paste(b$k1, collapse = ","), sep = "/")
  data.frame(bic = value, seg_min = seg$value, seg_counts = counts(seg), seg_adm_min = adm$value,
             seg_adm_counts = counts(adm), gap_seg = value - seg$value, gap_seg_adm = value - adm$value,
             exh_min = ex$value, exh_counts = counts(ex), gap_exh = value - ex$value, stringsAsFactors = FALSE)
}
