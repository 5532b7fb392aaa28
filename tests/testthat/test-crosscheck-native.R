# The copy under another name must really be the package's compiled code,
# reached by dynamic lookup, or none of the cross-checks would mean anything.

test_that("the renamed copy exposes the exported routines by dynamic lookup", {
  skip_if_no_native()
  dll <- qnative_load()
  expect_true(dll[["dynamicLookup"]])
  expect_identical(normalizePath(dll[["path"]]), normalizePath(qnative_state$path))
  # No R_init_qnative: nothing registered, so lookups go to the symbol table.
  routines <- getDLLRegisteredRoutines(dll)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.C, 0)
  for (name in c("splinei_", "spline_", "splinefit_", "modelfit0_", "modelfit_", "selic_")) {
    expect_true(is.loaded(name, PACKAGE = "qnative"), label = name)
    info <- getNativeSymbolInfo(name, PACKAGE = "qnative")
    expect_identical(info$dll[["name"]], "qnative")
  }
  # The package itself still hides them.
  expect_false(is.loaded("splinefit_", PACKAGE = "quelmo"))
})

test_that("selic_ in the copy and the registered selic give the same bits", {
  skip_if_no_native()
  set.seed(11)
  g0 <- xc_random_group(40, c(3, 2))
  g1 <- xc_random_group(35, c(2, 4), shift = 1)
  score0 <- list(c(0.3, 0.1, 0.7), c(0.5, 0.2))
  score1 <- list(c(0.05, 0.6), c(0.4, 0.9, 0.15, 0.3))
  args <- pkg_selic_args(g0, g1, score0, score1, c(0.1, 0.35, 0.8))
  via_pkg <- do.call(.Fortran, c(list("selic"), args, list(NAOK = TRUE, PACKAGE = "quelmo")))
  via_copy <- do.call(.C, c(list("selic_"), args, list(NAOK = TRUE, PACKAGE = "qnative")))
  expect_identical(via_copy, via_pkg)
  # The routine did write its outputs (they came in as zeros and -1).
  expect_true(all(is.finite(via_copy$bic)) && all(via_copy$bic != 0))
  expect_false(any(via_copy$bicsel0 == -1L))
})
