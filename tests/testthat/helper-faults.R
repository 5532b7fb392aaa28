# with_failed_scan(expr): evaluates expr with the scan's result builder
# given NaN criteria, as the native scan writes them when it cannot obtain
# its working memory (the fault itself needs a process with too little
# memory, which a test cannot arrange portably).
with_failed_scan <- function(expr) {
  ns <- asNamespace("quelmo")
  real <- get("new_quelmo_scan", envir = ns)
  failing <- function(bic, aic, ...) real(bic = bic * NaN, aic = aic * NaN, ...)
  unlockBinding("new_quelmo_scan", ns)
  assign("new_quelmo_scan", failing, envir = ns)
  on.exit({
    assign("new_quelmo_scan", real, envir = ns)
    lockBinding("new_quelmo_scan", ns)
  }, add = TRUE)
  expr
}
