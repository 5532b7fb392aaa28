library(testthat)
library(quelmo)

test_check("quelmo")
