test_that("R can reach selic and nothing else by name", {
  routines <- getDLLRegisteredRoutines("quelmo")
  expect_equal(names(routines$.Fortran), "selic")
  expect_equal(routines$.Fortran$selic$numParameters, 26L)
  expect_length(routines$.C, 0)
  expect_length(routines$.Call, 0)
  expect_length(routines$.External, 0)
  for (name in c("splinei_", "spline_", "splinefit_", "modelfit0_", "modelfit_", "selic_")) {
    expect_false(is.loaded(name, PACKAGE = "quelmo"), label = name)
  }
})
