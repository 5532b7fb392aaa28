# The search frame: the knot search (scores and continuous refinement) runs
# on data that are centred and scaled, so that its results do not depend on
# the units of the data.
#
# The model does not change under u = (x - m) / s for a covariate (the
# intercept and the linear term absorb the shift and the scale, a hinge
# pmax(x - t, 0) becomes s * pmax(u - (t - m) / s, 0)) nor under a scaling of
# the response, and every score is a p-value of a nested comparison, which
# these maps leave alone. The search's arithmetic, though, is not
# equivariant: it forms sums of products of the columns (hinge_rss()), whose
# digits are lost to cancellation when a covariate is far from zero against
# its spread (years, seconds since 1970), and whose squares overflow or
# underflow for very large or small values (1e200, 1e-300). In the frame
# every column lies in [-1, 1] around its median, so the same search finds
# the same knots, to rounding, for the data in any units.
#
# The map of one column: first a division by a power of two at or above its
# largest absolute value (exact, and it keeps every later step finite for any
# finite data), then the centre m at the median and the scale s the largest
# distance from it (positive for a column that is not constant). Knots go
# back as t = (s * u + m) * p.

# The frame of the columns of a matrix (or of one vector): list(p, m, s), one
# value per column.
search_frame <- function(x) {
  if (is.null(dim(x))) x <- matrix(x, ncol = 1L)
  k <- ncol(x)
  p <- m <- s <- numeric(k)
  for (j in seq_len(k)) {
    v <- x[, j]
    a <- if (length(v)) max(abs(v)) else 0
    pj <- if (a > 0) 2^ceiling(log2(a)) else 1
    if (!is.finite(pj)) pj <- 2^1023
    z <- v / pj
    mj <- if (length(z)) stats::median(z) else 0
    sj <- if (length(z)) max(abs(z - mj)) else 0
    if (!(sj > 0)) sj <- 1
    p[j] <- pj
    m[j] <- mj
    s[j] <- sj
  }
  list(p = p, m = m, s = s)
}

# The columns of x (or a vector) in the frame fr.
to_frame <- function(x, fr) {
  if (is.null(dim(x))) return((x / fr$p[1L] - fr$m[1L]) / fr$s[1L])
  for (j in seq_len(ncol(x))) x[, j] <- (x[, j] / fr$p[j] - fr$m[j]) / fr$s[j]
  x
}

# Knots of column j in the frame, and back.
knots_to_frame <- function(t, fr, j) (t / fr$p[j] - fr$m[j]) / fr$s[j]
knots_from_frame <- function(u, fr, j) (fr$s[j] * u + fr$m[j]) * fr$p[j]

# A list of knots, element j belonging to column pos[j], into the frame or
# back.
knot_list_frame <- function(knots, fr, pos, back = FALSE) {
  f <- if (back) knots_from_frame else knots_to_frame
  for (j in seq_along(knots)) knots[[j]] <- f(as.double(knots[[j]]), fr, pos[j])
  knots
}

# Row weights in the search: what the frame does to the columns leaves them
# alone (a weight multiplies a squared residual, whose scale the response's
# map carries), and the weighted fit does not change when every weight is
# multiplied by one number. They are divided by a power of two at or above
# the largest (exact), so that the rows scaled by their square roots stay
# in the range of the unweighted search for weights of any size:
# list(p, rw), rw = sqrt(w / p) in the data's order, or NULL for no weights.
weight_frame <- function(w) {
  if (is.null(w)) return(NULL)
  p <- 2^ceiling(log2(max(w)))
  if (!is.finite(p)) p <- 2^1023
  list(p = p, rw = sqrt(w / p))
}

# The factor by which a sum of squares in the frame of the response fr
# becomes one in the response's units (and, with the weight frame fw, a
# weighted sum with the weights as given).
ss_scale <- function(fr, fw = NULL) {
  if (is.null(fw)) return((fr$s[1L] * fr$p[1L])^2)
  (fr$s[1L] * fr$p[1L])^2 * fw$p
}
