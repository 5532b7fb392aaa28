# anova() of fits, and what drop1() needs of one.
#
# Every test here holds the chosen knots given: the null model of a row, or
# the smaller of two fits, is refitted by least squares (its remaining knots
# placed again), and the statistic is referred to its usual distribution.
# Where the larger model adds knots, the knots' locations are not
# identified under the smaller one, so those p-values are not calibrated for
# the knot search (bend_test() is, for a bend; group_test() for a
# difference between the groups). The degrees of freedom count every knot
# location as a parameter, as logLik() of a fit does.

anova.quelmo_fit <- function(object, ..., test = c("F", "Chisq")) {
  test <- match_choice(test, c("F", "Chisq"), "test")
  dots <- list(...)
  if (length(dots)) {
    ok <- vapply(dots, inherits, NA, "quelmo_fit")
    if (!all(ok))
      stop_arg("anova() compares fits of select_knots(); argument %d is %s", which(!ok)[1L] + 1L,
               paste0("an object of class \"", class(dots[[which(!ok)[1L]]])[1L], "\""))
    nm <- vapply(as.list(match.call(expand.dots = FALSE)$...), deparse1, "")
    return(anova_fits(c(list(object), dots), c(deparse1(substitute(object)), nm), test))
  }
  anova_terms(object, test)
}

# ---------------------------------------------------------------------------
# One fit: a table by group and covariate

# For each group and each covariate with knots, two rows: the covariate
# (its slope and its knots: "no effect of z in this group") and its knots
# alone ("a straight line in z"); for a covariate without knots its slope;
# for a factor, all its indicators. Each null model is the fit less those
# columns in that group, with the group's other knots placed again by least
# squares (the other group is unchanged: the groups' columns are disjoint).
# F = ((RSS0 - RSS) / df) / sigma^2 on the fit's residual degrees of
# freedom; Chisq the likelihood ratio N log(RSS0 / RSS).
anova_terms <- function(fit, test) {
  z <- fit$lm
  N <- stats::nobs(z)
  rss <- stats::deviance(fit)
  s2 <- fit$joint$sigma^2
  dfr <- fit$joint$df
  par <- fit$parametric
  terms <- attr(fit$terms, "term.labels")
  rows <- list()
  for (g in 1:2) {
    d <- group_data(fit, g)
    kn <- fit$knots[[g]]
    # (a variance per group: the group's own, on its own degrees of freedom)
    if (identical(fit$variance, "group")) {
      s2 <- fit$joint$sigma[[g]]^2
      dfr <- fit$joint$df_group[[g]]
    }
    full <- group_rank_rss(d, kn, fit$scan$tol)
    for (term in terms) {
      is_factor <- term %in% names(attr(par, "levels"))
      cols <- if (is_factor) names(par)[vapply(par, `[[`, "", "term") == term] else term
      k <- sum(lengths(kn[cols]))
      tests <- if (is_factor) list(c(term, "levels", TRUE)) else if (k > 0L)
        list(c(term, "slope and knots", TRUE), c(term, "knots", FALSE)) else list(c(term, "slope", TRUE))
      for (tt in tests) {
        drop_cols <- as.logical(tt[3L])
        null <- if (drop_cols) {
          keep <- setdiff(colnames(d$x), cols)
          group_rank_rss(list(y = d$y, x = d$x[, keep, drop = FALSE], w = d$w), kn[keep], fit$scan$tol)
        } else {
          k2 <- kn
          k2[cols] <- list(numeric(0))
          group_rank_rss(d, k2, fit$scan$tol)
        }
        df <- (full$rank - null$rank) + (if (isTRUE(fit$refinement$refined)) k else 0L)
        ss <- max(null$rss - full$rss, 0)
        rows[[length(rows) + 1L]] <- data.frame(group = fit$groups$levels[g], term = tt[1L], tested = tt[2L],
                                                Df = df, `Sum Sq` = ss, s2 = s2, dfr = dfr, rss = full$rss,
                                                check.names = FALSE, stringsAsFactors = FALSE)
      }
    }
  }
  tab <- do.call(rbind, rows)
  group_var <- identical(fit$variance, "group")
  if (test == "F") {
    tab$`F value` <- ifelse(tab$Df > 0, (tab$`Sum Sq` / tab$Df) / tab$s2, NA_real_)
    tab$`Pr(>F)` <- stats::pf(tab$`F value`, tab$Df, tab$dfr, lower.tail = FALSE)
  } else {
    # the likelihood ratio: with one variance N log(RSS0 / RSS), with a
    # variance per group n_g log(RSS0_g / RSS_g) of the group tested
    ng <- fit_group_sizes(fit)[match(tab$group, fit$groups$levels)]
    tab$Chisq <- if (group_var) ng * log((tab$rss + tab$`Sum Sq`) / tab$rss) else N * log((rss + tab$`Sum Sq`) / rss)
    tab$`Pr(>Chi)` <- stats::pchisq(tab$Chisq, tab$Df, lower.tail = FALSE)
  }
  tab$s2 <- tab$dfr <- tab$rss <- NULL
  rownames(tab) <- paste0(group_title(fit$groups$var, tab$group), ": ", tab$term, " (", tab$tested, ")")
  tab$group <- tab$term <- tab$tested <- NULL
  res <- data.frame(Df = fit$joint$df, `Sum Sq` = rss, check.names = FALSE)
  res[names(tab)[-(1:2)]] <- NA_real_
  rownames(res) <- "Residuals"
  tab <- rbind(tab, res)
  structure(tab, heading = c(
    "Analysis of variance of a two-group spline fit, by group and covariate\n",
    paste0("Response: ", deparse1(fit$formula[[2L]]), "\n"),
    wrap_heading(paste0("Each row refits its group without the named part, the group's other knots placed again; ",
                        "Df counts each knot location", if (group_var) " (F on the group's own variance)", ".")),
    wrap_heading(paste("p-values hold the chosen knots given; for the evidence of a bend, use bend_test(), and for a",
                       "difference between the groups, group_test(), which account for the knot search."))),
    class = c("anova", "data.frame"))
}

# The rank and residual sum of squares of one group's model with knots kn,
# placed by least squares from where they are (the refinement of the final
# choice, to convergence).
group_rank_rss <- function(d, kn, tol) {
  m <- group_fit(d$y, d$x, kn, tol, weights = d$w)
  if (is.null(m)) m <- group_fit(d$y, d$x, kn, tol, refine = FALSE, weights = d$w)
  list(rank = m$rank, rss = m$rss)
}

# A heading line of an anova table, wrapped to the console's width.
wrap_heading <- function(txt) paste0(paste(strwrap(txt, width = getOption("width")), collapse = "\n"), "\n")

# ---------------------------------------------------------------------------
# Several fits of the same rows

# The fits in order of their degrees of freedom, each against the one
# before: F on the larger model's residual degrees of freedom, or the
# likelihood ratio. Fits of other rows are refused; when two neighbours are
# not nested (a covariate or a knot of the smaller missing from the larger)
# there is no test, and the table says so.
anova_fits <- function(fits, names, test) {
  y <- lapply(fits, function(f) c(f$scan$data$y0, f$scan$data$y1))
  sizes <- lapply(fits, fit_group_sizes)
  for (i in seq_along(fits)[-1L]) {
    if (!identical(sizes[[i]], sizes[[1L]]) || !isTRUE(all.equal(y[[i]], y[[1L]], tolerance = 0)) ||
        !identical(fits[[i]]$groups$levels, fits[[1L]]$groups$levels))
      stop_arg("`%s` and `%s` are not fits of the same rows: anova() compares fits of one data set, groups and response",
               names[1L], names[i])
  }
  df <- vapply(fits, function(f) attr(stats::logLik(f), "df"), 0)
  o <- order(df)
  fits <- fits[o]
  names <- names[o]
  rdf <- vapply(fits, function(f) f$joint$df, 0)
  rss <- vapply(fits, stats::deviance, 0)
  ll <- vapply(fits, function(f) c(stats::logLik(f)), 0)
  nested <- vapply(seq_along(fits)[-1L], function(i) fits_nested(fits[[i - 1L]], fits[[i]]), NA)
  tab <- data.frame(Res.Df = rdf, RSS = rss, Df = c(NA, -diff(rdf)), `Sum of Sq` = c(NA, -diff(rss)),
                    check.names = FALSE)
  scale <- rss[length(rss)] / rdf[length(rdf)]
  # the F test needs one shared variance in every fit; with a variance per
  # group the comparison is by the likelihood ratio
  group_var <- any(vapply(fits, function(f) identical(f$variance, "group"), NA))
  if (group_var) test <- "Chisq"
  if (test == "F") {
    f <- c(NA, (tab$`Sum of Sq`[-1L] / tab$Df[-1L]) / scale)
    f[-1L][!nested] <- NA
    tab$F <- f
    tab$`Pr(>F)` <- stats::pf(f, tab$Df, rdf[length(rdf)], lower.tail = FALSE)
  } else {
    lr <- c(NA, 2 * diff(ll))
    lr[-1L][!nested] <- NA
    tab$LR <- lr
    tab$`Pr(>Chi)` <- stats::pchisq(lr, tab$Df, lower.tail = FALSE)
  }
  desc <- vapply(seq_along(fits), function(i) {
    f <- fits[[i]]
    sprintf("Model %d (%s): %s; knots %s", i, names[i], deparse1(f$formula),
            paste(sprintf("%s: %d", group_title(f$groups$var, f$groups$levels),
                          vapply(f$knots, function(k) sum(lengths(k)), 0L)), collapse = ", "))
  }, "")
  note <- if (!all(nested)) {
    wrap_heading(paste("Models", paste(sprintf("%d and %d", which(!nested), which(!nested) + 1L), collapse = ", "),
                       "are not nested (a covariate or a knot of the smaller is missing from the larger): there is",
                       "no test between them; compare them by AIC() or BIC()."))
  } else if (any(vapply(seq_along(fits)[-1L], function(i) adds_knots(fits[[i - 1L]], fits[[i]]), NA))) {
    wrap_heading(paste("p-values hold the chosen knots given; where the larger model adds knots, their locations",
                       "are not identified under the smaller and the test is not calibrated for the knot search",
                       "(see bend_test())."))
  } else {
    wrap_heading(paste("The models have the same numbers of knots; the test compares their other parameters",
                       "(for knots that both groups share in the smaller model, one location against one per",
                       "group), given those numbers."))
  }
  if (group_var) note <- c(note, "With a variance per group the test is the likelihood ratio.\n")
  structure(tab, heading = c("Analysis of variance of two-group spline fits (each knot location counted)\n",
                             paste0(paste(desc, collapse = "\n"), "\n"), note),
            class = c("anova", "data.frame"))
}

# Whether fit a is nested in fit b: every covariate of a is one of b, in
# each group each covariate has at most as many knots in a as in b (a knot
# more is a hinge whose slope change may be zero), and b has a variance per
# group if a has.
fits_nested <- function(a, b) {
  if (!all(a$scan$covariates %in% b$scan$covariates)) return(FALSE)
  # one shared variance is the case of a variance per group with equal ones
  if (identical(a$variance, "group") && !identical(b$variance, "group")) return(FALSE)
  all(vapply(1:2, function(g) {
    ka <- lengths(a$knots[[g]])
    kb <- lengths(b$knots[[g]])[names(ka)]
    all(ka <= kb)
  }, NA))
}

# Whether fit b has a knot more than fit a in some group and covariate.
adds_knots <- function(a, b) {
  any(vapply(1:2, function(g) {
    kb <- lengths(b$knots[[g]])
    ka <- lengths(a$knots[[g]])[names(kb)]
    ka[is.na(ka)] <- 0L
    any(kb > ka)
  }, NA))
}

# drop1() of a fit: the terms whose removal leaves a numeric covariate (a
# fit needs one); drop1.default() then refits each by update(), the knot
# choice rerun, and compares extractAIC().
drop1.quelmo_fit <- function(object, scope, ...) {
  if (missing(scope)) {
    labels <- attr(object$terms, "term.labels")
    numeric_terms <- setdiff(labels, vapply(object$parametric, `[[`, "", "term"))
    scope <- if (length(numeric_terms) > 1L) labels else setdiff(labels, numeric_terms)
  }
  NextMethod(scope = scope)
}
