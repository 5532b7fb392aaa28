# Direct calls of the library's exported routines, for the cross-checks
# against R (test-crosscheck-*.R), plus the reference computations those
# checks compare with.
#
# The package registers only `selic` and switches dynamic symbol lookup off,
# so splinei_, spline_, splinefit_, modelfit0_ and modelfit_ cannot be called
# by name through the package. A copy of the very shared object that the
# package loaded, under the base name "qnative", has no R_init_qnative entry:
# R then registers nothing for it and leaves dynamic lookup on, and
# .C("splinefit_", ..., PACKAGE = "qnative") reaches the exported symbol.
# Every argument of every routine is an address, which is what .C passes.

qnative_state <- new.env(parent = emptyenv())

# Path of the shared object of the loaded package (the right sub-architecture
# comes for free), else the one in the installed package's libs folder.
quelmo_so_path <- function() {
  dlls <- getLoadedDLLs()
  if ("quelmo" %in% names(dlls)) return(dlls[["quelmo"]][["path"]])
  file <- paste0("quelmo", .Platform$dynlib.ext)
  arch <- .Platform$r_arch
  path <- if (nzchar(arch)) system.file("libs", arch, file, package = "quelmo") else ""
  if (!nzchar(path)) path <- system.file("libs", file, package = "quelmo")
  path
}

qnative_unload <- function() {
  if (!is.null(qnative_state$path)) {
    try(dyn.unload(qnative_state$path), silent = TRUE)
    unlink(dirname(qnative_state$path), recursive = TRUE)
  }
  qnative_state$path <- NULL
  qnative_state$dll <- NULL
}

# Loads the copy once per R session; NULL when that is impossible.
qnative_load <- function() {
  if (!is.null(qnative_state$dll)) return(qnative_state$dll)
  if (isTRUE(qnative_state$failed)) return(NULL)
  qnative_state$failed <- TRUE
  src <- quelmo_so_path()
  if (!nzchar(src) || !file.exists(src)) return(NULL)
  dir <- tempfile("qnative-")
  if (!dir.create(dir)) return(NULL)
  dest <- file.path(dir, paste0("qnative", .Platform$dynlib.ext))
  if (!file.copy(src, dest)) {
    unlink(dir, recursive = TRUE)
    return(NULL)
  }
  dll <- tryCatch(dyn.load(dest), error = function(e) NULL)
  if (is.null(dll)) {
    unlink(dir, recursive = TRUE)
    return(NULL)
  }
  qnative_state$path <- dest
  qnative_state$dll <- dll
  qnative_state$failed <- FALSE
  # Unload and delete the copy when the test run ends (or, outside a test
  # run, when R exits).
  registered <- tryCatch({
    withr::defer(qnative_unload(), envir = testthat::teardown_env())
    TRUE
  }, error = function(e) FALSE)
  if (!registered) reg.finalizer(qnative_state, function(e) qnative_unload(), onexit = TRUE)
  dll
}

skip_if_no_native <- function() {
  skip_if_not(!is.null(qnative_load()), "no loadable copy of the package's shared object")
}

# --- storage modes: .C hands over the vector's storage as it is, so every
# count must be integer and every real double, dimensions kept.
xc_as_count <- function(v) {
  storage.mode(v) <- "integer"
  v
}
xc_as_real <- function(v) {
  storage.mode(v) <- "double"
  v
}

# A knot table from a list of knot vectors (one per covariate). The rows past
# a covariate's knots hold NaN, so a routine that read them would show it.
xc_knot_table <- function(knots, ld = max(1L, lengths(knots))) {
  tab <- matrix(NaN, ld, max(1L, length(knots)))
  for (j in seq_along(knots)) tab[seq_along(knots[[j]]), j] <- knots[[j]]
  tab
}

# A selection table from a list of knot-number vectors, zeros after them.
xc_sel_table <- function(sel, ld) {
  tab <- matrix(0L, ld, max(1L, length(sel)))
  for (j in seq_along(sel)) tab[seq_along(sel[[j]]), j] <- as.integer(sel[[j]])
  tab
}

# A score table laid out like the knot table (NaN past each covariate's knots).
xc_score_table <- function(score, ld) xc_knot_table(score, ld)

# --- wrappers of the exported routines (through the copy)

nat_splinei <- function(x, knots) {
  n <- length(x)
  K <- length(knots)
  r <- .C("splinei_", x = xc_as_real(x), n = xc_as_count(n), knots = xc_as_real(if (K) knots else 0),
          nknots = xc_as_count(K), basis = double(n * (K + 1)), NAOK = TRUE, PACKAGE = "qnative")
  matrix(r$basis, n, K + 1)
}

nat_spline <- function(x, knots, ignored = 0L) {
  x <- as.matrix(x)
  K <- lengths(knots)
  M <- sum(K + 1)
  r <- .C("spline_", x = xc_as_real(x), n = xc_as_count(nrow(x)), ncov = xc_as_count(ncol(x)),
          knots = xc_as_real(xc_knot_table(knots)), nknots = xc_as_count(K),
          ldknots = xc_as_count(max(1L, K)), ignored = xc_as_count(ignored),
          basis = double(nrow(x) * M), NAOK = TRUE, PACKAGE = "qnative")
  matrix(r$basis, nrow(x), M)
}

# One group's fit. x is an n x ncov matrix (ncov may be 0), knots a list of
# ncov knot vectors; ld sets the knot table's row count.
nat_splinefit <- function(y, x, knots, tol = 1e-7, ld = max(1L, lengths(knots))) {
  x <- as.matrix(x)
  n <- nrow(x)
  ncov <- ncol(x)
  K <- lengths(knots)
  p <- ncov + sum(K) + 1L
  r <- .C("splinefit_", y = xc_as_real(y), x = xc_as_real(if (ncov) x else 0), n = xc_as_count(n),
          ncov = xc_as_count(ncov), knots = xc_as_real(xc_knot_table(knots, ld)),
          nknots = xc_as_count(if (ncov) K else 0L), ldknots = xc_as_count(ld),
          totknots = xc_as_count(sum(K)), tol = xc_as_real(tol), rank = 0L, coef = double(p),
          pivot = seq_len(p), resid = double(n), effects = double(n),
          NAOK = TRUE, PACKAGE = "qnative")
  r[c("rank", "coef", "pivot", "resid", "effects")]
}

# A group for the two-group routines: list(y, x, knots) with knots a list of
# candidate knot vectors, one per covariate.
xc_group_args <- function(g) {
  K <- lengths(g$knots)
  list(ld = max(1L, K), K = K, tab = xc_knot_table(g$knots))
}

# BIC and AIC of one knot choice; sel0 and sel1 are integer tables shaped like
# the groups' knot tables (see xc_sel_table()).
nat_modelfit0 <- function(g0, g1, sel0, sel1, tol = 1e-7) {
  a0 <- xc_group_args(g0)
  a1 <- xc_group_args(g1)
  ncov <- ncol(g0$x)
  r <- .C("modelfit0_", y0 = xc_as_real(g0$y), y1 = xc_as_real(g1$y), x0 = xc_as_real(g0$x),
          x1 = xc_as_real(g1$x), n0 = xc_as_count(length(g0$y)), n1 = xc_as_count(length(g1$y)),
          ncov = xc_as_count(ncov), tol = xc_as_real(tol),
          knots0 = xc_as_real(a0$tab), nknots0 = xc_as_count(a0$K), ldknots0 = xc_as_count(a0$ld),
          totknots0 = xc_as_count(sum(a0$K)),
          knots1 = xc_as_real(a1$tab), nknots1 = xc_as_count(a1$K), ldknots1 = xc_as_count(a1$ld),
          totknots1 = xc_as_count(sum(a1$K)),
          sel0 = xc_as_count(sel0), sel1 = xc_as_count(sel1), bic = 0, aic = 0,
          NAOK = TRUE, PACKAGE = "qnative")
  c(bic = r$bic, aic = r$aic)
}

# As nat_modelfit0(), with both fits handed back. Pivots are filled 1, 2, 3,
# ... over arrays sized for every candidate knot.
nat_modelfit <- function(g0, g1, sel0, sel1, tol = 1e-7) {
  a0 <- xc_group_args(g0)
  a1 <- xc_group_args(g1)
  ncov <- ncol(g0$x)
  n0 <- length(g0$y)
  n1 <- length(g1$y)
  p0 <- ncov + sum(a0$K) + 1L
  p1 <- ncov + sum(a1$K) + 1L
  r <- .C("modelfit_", y0 = xc_as_real(g0$y), y1 = xc_as_real(g1$y), x0 = xc_as_real(g0$x),
          x1 = xc_as_real(g1$x), n0 = xc_as_count(n0), n1 = xc_as_count(n1), ncov = xc_as_count(ncov),
          tol = xc_as_real(tol),
          knots0 = xc_as_real(a0$tab), nknots0 = xc_as_count(a0$K), ldknots0 = xc_as_count(a0$ld),
          totknots0 = xc_as_count(sum(a0$K)), rank0 = 0L,
          knots1 = xc_as_real(a1$tab), nknots1 = xc_as_count(a1$K), ldknots1 = xc_as_count(a1$ld),
          totknots1 = xc_as_count(sum(a1$K)), rank1 = 0L,
          sel0 = xc_as_count(sel0), sel1 = xc_as_count(sel1),
          coef0 = double(p0), pivot0 = seq_len(p0), coef1 = double(p1), pivot1 = seq_len(p1),
          resid0 = double(n0), resid1 = double(n1), effects0 = double(n0), effects1 = double(n1),
          bic = 0, aic = 0, NAOK = TRUE, PACKAGE = "qnative")
  r[c("rank0", "rank1", "coef0", "pivot0", "coef1", "pivot1", "resid0", "resid1",
      "effects0", "effects1", "bic", "aic")]
}

# The registered routine, through the package itself. score0/score1 are lists
# of score vectors laid out like the groups' knot lists.
pkg_selic_args <- function(g0, g1, score0, score1, cutoff, tol = 1e-7) {
  a0 <- xc_group_args(g0)
  a1 <- xc_group_args(g1)
  ncov <- ncol(g0$x)
  nc <- length(cutoff)
  sel <- function(ld) matrix(-1L, ld, ncov)
  quelmo:::selic_args(xc_as_real(g0$y), xc_as_real(g1$y), xc_as_real(g0$x), xc_as_real(g1$x),
                      ncov = ncov, tol = tol,
                      knots0 = a0$tab, nknots0 = a0$K, ldknots0 = a0$ld,
                      knots1 = a1$tab, nknots1 = a1$K, ldknots1 = a1$ld,
                      score0 = xc_score_table(score0, a0$ld), score1 = xc_score_table(score1, a1$ld),
                      cutoff = if (nc) cutoff else 0, ncutoff = nc,
                      bicsel0 = sel(a0$ld), bicsel1 = sel(a1$ld), aicsel0 = sel(a0$ld), aicsel1 = sel(a1$ld))
}

pkg_selic <- function(...) quelmo:::run_selic(pkg_selic_args(...))

# --- reference computations, written from the definition of the basis and
# independent of the library's code.

# Basis block by clamping: for knots in ascending order and values that are
# not NaN, min/max clamps give exactly the values of the piecewise rules (each
# entry is a copy, a knot, or the same single subtraction), so the design
# matrices below equal the library's bit for bit.
ref_basis <- function(v, t) {
  K <- length(t)
  if (K == 0) return(matrix(v, ncol = 1))
  cols <- vector("list", K + 1)
  cols[[1]] <- pmin(v, t[1])
  for (k in seq_len(K - 1) + 1) cols[[k]] <- pmin(pmax(v - t[k - 1], 0), t[k] - t[k - 1])
  cols[[K + 1]] <- pmax(v - t[K], 0)
  do.call(cbind, cols)
}

# Intercept column, then the block of every covariate.
ref_design <- function(x, knots) {
  x <- as.matrix(x)
  blocks <- lapply(seq_len(ncol(x)), function(j) ref_basis(x[, j], knots[[j]]))
  unname(do.call(cbind, c(list(rep(1, nrow(x))), blocks)))
}

# The two-group model as one lm: both groups stacked, each with its own
# intercept and spline columns (a block-diagonal design), one error variance.
# This spans the same space as lm(y ~ group * (spline columns)).
ref_two_group_lm <- function(g0, g1, knots0, knots1, tol = 1e-7) {
  X0 <- ref_design(g0$x, knots0)
  X1 <- ref_design(g1$x, knots1)
  X <- rbind(cbind(X0, matrix(0, nrow(X0), ncol(X1))),
             cbind(matrix(0, nrow(X1), ncol(X0)), X1))
  y <- c(g0$y, g1$y)
  stats::lm(y ~ 0 + X, tol = tol)
}

# The chosen knots of each covariate: knots[[j]][sel[[j]]].
xc_chosen_knots <- function(knots, sel) lapply(seq_along(knots), function(j) knots[[j]][sel[[j]]])

# A random group: n observations of ncov covariates on [-2, 3], a smooth
# response with noise, and K[j] distinct candidate knots inside the data.
xc_random_group <- function(n, K, shift = 0) {
  ncov <- length(K)
  x <- matrix(stats::runif(n * ncov, -2, 3), n, ncov)
  y <- shift + rowSums(sin(x * 1.3)) + 0.3 * rowSums(x[, seq_len(min(1, ncov)), drop = FALSE]^2) +
    stats::rnorm(n, sd = 0.4)
  knots <- lapply(K, function(k) sort(stats::runif(k, -1.6, 2.6)))
  list(y = y, x = x, knots = knots)
}
