# Example data for quelmo: a piecewise-linear response on two covariates in
# two groups whose knots differ. A deterministic script: it draws from its own
# seed with fixed generators, so it gives the same table in every session, and it
# puts the caller's random-number state back when it is done (data() runs it
# in the user's session when the package is not lazy-loaded).
knotdemo <- (function() {
  genv <- globalenv()
  had_seed <- exists(".Random.seed", envir = genv, inherits = FALSE)
  if (had_seed) old_seed <- get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit(if (had_seed) {
    assign(".Random.seed", old_seed, envir = genv)
  } else if (exists(".Random.seed", envir = genv, inherits = FALSE)) {
    rm(".Random.seed", envir = genv)
  })
  set.seed(20240611L, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")

  hinge <- function(v, t) pmax(v - t, 0)
  n <- c(200L, 160L)
  sd <- 0.5
  groups <- vector("list", 2L)
  for (g in 1:2) {
    z1 <- round(stats::runif(n[g], 0, 10), 2)
    z2 <- round(stats::runif(n[g], 0, 10), 2)
    mu <- if (g == 1L) {
      # group 0: z1 bends upwards at 4, z2 levels off at 6
      2 + 0.5 * z1 + 1.0 * hinge(z1, 4) + 1.0 * z2 - 1.0 * hinge(z2, 6)
    } else {
      # group 1: z1 turns downwards at 7; z2 is linear
      1 + 1.0 * z1 - 1.2 * hinge(z1, 7) + 0.8 * z2
    }
    y <- round(mu + stats::rnorm(n[g], sd = sd), 3)
    groups[[g]] <- data.frame(group = g - 1L, y = y, z1 = z1, z2 = z2)
  }
  d <- rbind(groups[[1L]], groups[[2L]])
  attr(d, "true_knots") <- list(group0 = list(z1 = 4, z2 = 6),
                                group1 = list(z1 = 7, z2 = numeric(0)))
  d
})()
