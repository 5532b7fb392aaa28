# The formula method: the model frame as lm() builds it, the coding of the
# two groups, the covariate terms it accepts, and the hand-over to the scan.

small <- knotdemo[c(1:40, 201:240), ]
cand <- list(group0 = list(z1 = c(3, 5, 7), z2 = c(4, 6)), group1 = list(z1 = c(4, 7), z2 = 5))
sc <- list(group0 = list(z1 = c(0.01, 0.2, 0.5), z2 = c(0.3, 0.02)), group1 = list(z1 = c(0.4, 0.03), z2 = 0.1))

test_that("the formula method hands the groups' rows to the same scan as the matrix interface", {
  f <- select_knots(y ~ z1 + z2, data = small, group = group, candidates = cand, score = sc, refine = FALSE)
  g0 <- small[small$group == 0, ]
  g1 <- small[small$group == 1, ]
  x0 <- as.matrix(g0[c("z1", "z2")])
  x1 <- as.matrix(g1[c("z1", "z2")])
  s <- select_knots(g0$y, x0, g1$y, x1, cand$group0, sc$group0, cand$group1, sc$group1)
  for (field in c("criteria", "bic", "aic", "candidates", "selection", "covariates", "tol"))
    expect_identical(f$scan[[field]], s[[field]], info = field)
  expect_identical(f$scan$data$y0, g0$y)
  expect_identical(unname(f$scan$data$x1), unname(x1))
  expect_identical(f$knots, s$bic$knots)
  expect_identical(f$frame_rows, 1:80)
  expect_identical(f$settings$criterion, "bic")
  # candidates and scores may be named by the group values, in any order, and
  # the covariates in any order
  by_value <- list(`1` = list(z2 = 5, z1 = c(4, 7)), `0` = cand$group0)
  sc_value <- list(`1` = sc$group1, `0` = sc$group0)
  f2 <- select_knots(y ~ z1 + z2, data = small, group = group, candidates = by_value, score = sc_value,
                     refine = FALSE)
  expect_identical(f2$scan$criteria, f$scan$criteria)
  expect_identical(f2$scan$candidates, f$scan$candidates)
})

test_that("the groups are coded as factor() would order them", {
  d <- small
  cases <- list(
    factor = list(factor(ifelse(d$group == 0, "ctl", "trt"), levels = c("trt", "ctl", "none")), c("trt", "ctl")),
    logical = list(d$group == 1, c("FALSE", "TRUE")),
    numeric = list(ifelse(d$group == 0, 5, -2), c("-2", "5")),
    character = list(ifelse(d$group == 0, "b", "a"), c("a", "b"))
  )
  for (nm in names(cases)) {
    d$g <- cases[[nm]][[1L]]
    f <- select_knots(y ~ z1 + z2, data = d, group = g, candidates = 3, refine = FALSE)
    expect_identical(f$groups$levels, cases[[nm]][[2L]], info = nm)
    expect_identical(f$groups$var, "g")
    first <- as.character(d$g) == cases[[nm]][[2L]][1L]
    expect_identical(f$scan$data$y0, d$y[first], info = nm)
    expect_identical(names(knots(f)), cases[[nm]][[2L]], info = nm)
    lv <- cases[[nm]][[2L]]
    expect_identical(names(coef(f))[c(3L, 4L + length(knots(f)[[1L]]$z1))], paste0("g", lv[1L], c(":z1", ":z2")),
                     info = nm)
    expect_identical(names(coef(f))[2L], paste0("g", lv[2L]), info = nm)
  }
  # a group given as an expression is evaluated again in new data
  d$arm <- ifelse(d$group == 0, "a", "b")
  fe <- select_knots(y ~ z1 + z2, data = d, group = arm == "b", candidates = 3)
  expect_identical(fe$groups$levels, c("FALSE", "TRUE"))
  expect_equal(unname(predict(fe, d[c(1, 41), ])), unname(fitted(fe)[c(1, 41)]), tolerance = 1e-12)
  expect_error(predict(fe, d[c("z1", "z2")]), "`newdata` needs the group values: the model's group was `arm == \"b\"`")
  # a string naming a column of data stands for the column
  fs <- select_knots(y ~ z1 + z2, data = small, group = "group", candidates = 3)
  expect_identical(coef(fs), coef(select_knots(y ~ z1 + z2, data = small, group = group, candidates = 3)))
  # ... also when a variable holds the string, as in a loop over columns
  d$g2 <- d$group
  for (v in c("group", "g2")) {
    fv <- select_knots(y ~ z1 + z2, data = d, group = v, candidates = 3)
    expect_identical(unname(coef(fv)), unname(coef(fs)), info = v)
    expect_identical(fv$groups$var, v)
  }
  # a vector for `group` (not a variable name) labels the groups "group"
  f <- select_knots(y ~ z1 + z2, data = small, group = small$group == 1, candidates = 3)
  expect_null(f$groups$var)
  expect_identical(names(coef(f))[3L], "groupFALSE:z1")
  expect_true("groupTRUE" %in% names(coef(f)))
  nd <- data.frame(z1 = 5, z2 = 5, group = TRUE)
  expect_equal(predict(f, nd), predict(f, data.frame(z1 = 5, z2 = 5, group = "TRUE")))
})

test_that("`.` takes every column but the response and the group variable", {
  f <- select_knots(y ~ ., data = small, group = group, candidates = 3)
  expect_identical(f$scan$covariates, c("z1", "z2"))
  expect_identical(deparse(formula(f)), "y ~ z1 + z2")
  d <- small
  d$grp <- d$group
  d$group <- NULL
  expect_identical(select_knots(y ~ ., data = d, group = grp, candidates = 3)$scan$covariates, c("z1", "z2"))
})

test_that("subset and na.action act on the response, the covariates and the group", {
  sub <- select_knots(y ~ z1 + z2, data = knotdemo, group = group, subset = z2 > 2, candidates = 4)
  direct <- select_knots(y ~ z1 + z2, data = knotdemo[knotdemo$z2 > 2, ], group = group, candidates = 4)
  expect_identical(coef(sub), coef(direct))
  expect_identical(sub$frame_rows, which(knotdemo$z2 > 2))
  expect_null(na.action(sub))
  d <- small
  d$group[c(3, 60)] <- NA
  f <- select_knots(y ~ z1 + z2, data = d, group = group, candidates = 3)
  expect_identical(unname(c(na.action(f))), c(3L, 60L))
  expect_identical(nobs(f), 78L)
  expect_error(select_knots(y ~ z1 + z2, data = d, group = group, na.action = na.fail), "missing values")
})

test_that("the fit's rows are positions in data and its residuals are named by data's row names, of any kind", {
  cases <- list(reordered = small[80:1, ], character = `rownames<-`(small, paste0("r", 1:80)))
  for (nm in names(cases)) {
    d <- cases[[nm]]
    f <- select_knots(y ~ z1 + z2, data = d, group = group, subset = z2 > 2, candidates = 3)
    keep <- which(d$z2 > 2)
    expect_identical(f$frame_rows, keep, info = nm)
    expect_identical(names(residuals(f)), rownames(d)[keep], info = nm)
  }
})

test_that("inputs whose model would be meaningless stop with a message naming the term or group", {
  d <- small
  d$f <- factor(d$z1 > 5)
  d$l <- d$z1 > 5
  d$ch <- letters[1:2][1 + (d$z1 > 5)]
  d$k <- 1
  d$k0 <- ifelse(d$group == 0, 2, d$z1)
  d$g3 <- rep(c("a", "b", "c"), length.out = nrow(d))
  d$y_ch <- as.character(d$y)
  d$y_inf <- replace(d$y, 4, Inf)
  d$one <- replace(rep(1, nrow(d)), 5, 0)
  cases <- list(
    list(y ~ l, "group", "the formula has no numeric covariate: the model needs at least one, with knots, beside `l`"),
    list(y ~ z1 * z2, "group", "interactions are not supported: the term `z1:z2`"),
    list(y ~ z1 + offset(z2), "group",
         "the term `offset\\(z2\\)` is not supported: subtract the offset from the response instead, as in I\\(y - z2\\) ~ z1$"),
    list(y ~ poly(z1, 2), "group", "the term `poly\\(z1, 2\\)` is a matrix \\(2 columns\\)"),
    list(y ~ scale(z1), "group", "the term `scale\\(z1\\)` is a matrix \\(1 column\\)"),
    list(y ~ 1, "group", "the formula has no covariates"),
    list(y ~ z1 - 1, "group", "the model always has an intercept in each group"),
    list(y_ch ~ z1, "group", "the response `y_ch` must be a numeric vector"),
    list(cbind(y, z2) ~ z1, "group", "the response `cbind\\(y, z2\\)` must be a numeric vector"),
    list(y_inf ~ z1, "group", "the response `y_inf` has infinite values"),
    list(y ~ z1 + k, "group", "the covariate `k` is constant \\(1\\) where `group` = 0"),
    list(y ~ z1 + k0, "group", "the covariate `k0` is constant \\(2\\) where `group` = 0"),
    list(y ~ z1, "g3", "`group` must have exactly two distinct values; found 3: a, b, c"),
    list(y ~ z1, "k", "`group` must have exactly two distinct values; found 1: 1"),
    list(y ~ z1, "one", "there is 1 observation where `one` = 0: each group needs at least two"),
    list(y ~ z1, "f", NA)
  )
  for (case in cases) {
    args <- list(case[[1L]], data = d, group = as.name(case[[2L]]), candidates = 3)
    if (is.na(case[[3L]])) expect_no_error(do.call(select_knots, args))
    else expect_error(do.call(select_knots, args), case[[3L]], info = deparse(case[[1L]]))
  }
  expect_error(select_knots(y ~ z1, data = d), "`group` is missing")
  expect_error(select_knots(y ~ z1, data = d, group = 1:3), "`group` must have one value per row")
  expect_error(select_knots(y ~ z1, data = d, group = list(1)), "`group` must be a factor, logical, numeric")
  expect_error(select_knots(y ~ z1, data = d, group = group, subset = group == 0),
               "found 1: 0")
  expect_error(select_knots(y ~ z1, data = d, group = group, criterion = "cp"), "should be one of")
  expect_error(select_knots(y ~ z1, data = d, group = group, refine = NA), "`refine` must be TRUE or FALSE")
  expect_error(select_knots(y ~ z1, data = d, group = group, candidates = list(a = 1, b = 2)),
               paste("the names of `candidates` \\(a, b\\) must be covariate terms \\(z1\\), for knots of both",
                     "groups, or the group values \\(0, 1\\) or group0, group1, for a list per group"))
  expect_error(select_knots(y ~ z1 + z2, data = d, group = group,
                            candidates = list(`0` = list(z1 = 3, z3 = 4), `1` = list(z1 = 3, z2 = 4))),
               "the names of `candidates` for the group `group` = 0 \\(z1, z3\\) must be the covariates \\(z1, z2\\)")
  expect_error(select_knots(y ~ z1 + z2, data = d, group = group, score = list(`0` = 1, `1` = 2)),
               "`score` for the group `group` = 0 must be a list with one numeric vector per covariate")
  # arguments of the wrong kind are named, not met deep inside the pipeline,
  # in the caller's terms: `candidates`, `score`, the covariate's term and
  # the group values (here "ctrl" and "trt"), whether the lists are named by
  # the group values or group0/group1
  d$arm <- ifelse(d$group == 0, "ctrl", "trt")
  two <- list(group0 = list(z1 = c(3, 5), z2 = 4), group1 = list(z1 = 4, z2 = c(3, 6)))
  arg_cases <- list(
    list(list(candidates = "a"), "`candidates` must be NULL, a single whole number \\(1 or more\\) or a list"),
    list(list(candidates = c(3, 4)), "`candidates` must be NULL, a single whole number"),
    list(list(candidates = 0), "`candidates` must be NULL, a single whole number"),
    list(list(candidates = NA), "`candidates` must be NULL, a single whole number"),
    list(list(candidates = list(group0 = list(z1 = "3", z2 = 4), group1 = two$group1)),
         "`candidates\\$ctrl\\$z1` must be a numeric vector"),
    list(list(candidates = list(group0 = two$group0, group1 = list(z1 = NA, z2 = 4))),
         "`candidates\\$trt\\$z1` must be a numeric vector"),
    list(list(candidates = list(group0 = two$group0, group1 = list(z1 = c(4, NaN), z2 = 4))),
         "`candidates\\$trt\\$z1` contains missing, NaN or infinite values"),
    list(list(candidates = two, score = list(group0 = list(z1 = 1, z2 = 2), group1 = list(z1 = 1, z2 = 1:2))),
         "`score\\$ctrl` has 1 score for `z1`, which has 2 candidate knots"),
    list(list(candidates = two, score = list(group0 = list(z1 = 1:2, z2 = "a"), group1 = list(z1 = 1, z2 = 1:2))),
         "`score\\$ctrl` must hold numeric vectors; the one for `z2` is not"),
    list(list(candidates = two, score = function(y, x, knots, tol) 1),
         "the `score` function's result for `arm` = ctrl must be a list with one numeric vector per covariate \\(z1, z2\\)"),
    list(list(candidates = two, score = function(y, x, knots, tol) list(1, 2)),
         "the `score` function's result for `arm` = ctrl has 1 score for `z1`, which has 2 candidate knots"),
    list(list(candidates = list(ctrl = list(z1 = c(3, 5, 3), z2 = 4), trt = two$group1)),
         "`candidates\\$ctrl\\$z1` contains repeated knots"),
    list(list(candidates = list(trt = two$group1, ctrl = list(z1 = c(3, 5), z2 = "4"))),
         "`candidates\\$ctrl\\$z2` must be a numeric vector"),
    list(list(candidates = two, score = list(trt = list(z1 = 1, z2 = 1:2), ctrl = list(z1 = NA, z2 = 1))),
         "`score\\$ctrl` has 1 score for `z1`, which has 2 candidate knots"),
    list(list(score = function(y, x) 1),
         "`score` must be a function\\(y, x, knots, tol\\) \\(or take `...`\\).*the function given takes \\(y, x\\)"),
    list(list(score = function(y, x, knots, tol, extra) 1), "the function given takes \\(y, x, knots, tol, extra\\)"),
    list(list(score = function() 1), "the function given takes \\(no arguments\\)"),
    list(list(criterion = c("aic", "bic")), "`criterion` should be one of \"bic\", \"aic\""),
    list(list(criterion = NA), "`criterion` should be one of"),
    list(list(subset = quote(z1 > 100)), "no observations are left for the model")
  )
  for (case in arg_cases)
    expect_error(do.call(select_knots, c(list(y ~ z1 + z2, data = d, group = quote(arm)), case[[1L]])),
                 case[[2L]], info = case[[2L]])
  expect_error(select_knots("y", data = d, group = group), "`formula` written as a string must be a two-sided formula")
  # a score function that takes `...` or more arguments with defaults is called
  rule <- function(y, x, knots, tol, rule = "single") score_knots(y, x, knots, tol = tol, rule = rule)
  expect_no_error(select_knots(y ~ z1 + z2, data = d, group = arm, candidates = 3, score = rule))
  expect_no_error(select_knots(y ~ z1 + z2, data = d, group = arm, candidates = 3,
                               score = function(...) lapply(list(...)[[3L]], function(k) rep(0.01, length(k)))))
  # warnings name the group values too
  expect_warning(select_knots(y ~ z1 + z2, data = d, group = arm, refine = FALSE,
                              candidates = list(ctrl = list(z1 = c(3, 50), z2 = 4), trt = two$group1)),
                 "never chosen: `arm` = ctrl, z1 \\(range [0-9.]+ to [0-9.]+\\): 50$")
  # messages of the scan and its helpers, which the formula method rarely
  # reaches, in the same terms (group values with a hyphen and a space)
  groups <- list(var = "origin", levels = c("USA", "non-USA"))
  said <- function(expr) tryCatch(quelmo:::in_caller_terms(expr, groups, c("z1", "`a b`")),
                                  condition = conditionMessage)
  rewrites <- list(
    c("`knots1[[2]]` contains repeated knots", "`candidates[[\"non-USA\"]][[\"a b\"]]` contains repeated knots"),
    c("`score0[[1]]` has 2 values but `knots0[[1]]` has 3",
      "`score$USA$z1` has 2 values but `candidates$USA$z1` has 3"),
    c("covariate 'z1' is constant in group 1 (`x1[, 1]`)", "covariate 'z1' is constant where `origin` = non-USA"),
    c("group 0 has 9 candidate knots", "the group `origin` = USA has 9 candidate knots"),
    c("`x0` has 9 entries", "the covariates where `origin` = USA have 9 entries"),
    c("the `cutoff` is fine", "the `cutoff` is fine"))
  for (r in rewrites) {
    expect_identical(said(stop(r[1], call. = FALSE)), r[2])
    expect_identical(said(warning(r[1], call. = FALSE)), r[2])
  }
  # a first argument that is neither a formula nor a numeric response
  for (first in list(d, NULL, list(1), factor("a")))
    expect_error(select_knots(first, group = arm),
                 "the first argument of select_knots\\(\\) must be a formula such as y ~ z1 \\+ z2")
  expect_error(select_knots(d$y), "`x0` is missing: with a numeric response `y0` first")
  # a scan that failed (NaN criteria: no working memory) is an error, not a
  # model without knots
  with_failed_scan(expect_error(select_knots(y ~ z1 + z2, data = d, group = arm, candidates = 3),
                                "the knot scan failed, so no model was fitted: the scan returned NaN for every model"))
})

test_that("arguments the model has no place for, and misspelt names, are errors that say so", {
  d <- small
  d$y_na <- replace(d$y, 3, NA)
  z_far <- small$z2^2  # found in the formula's environment
  # (call, message): every call is select_knots(<formula>, data = d, group = group, <more>)
  cases <- list(
    list(y ~ z1, list(family = quote(gaussian)),
         "^`family` is not supported: quelmo fits Gaussian least squares \\(one error variance shared by both groups\\)"),
    list(y ~ z1, list(offset = quote(z2)),
         "^`offset` is not supported: subtract the offset from the response instead, as in I\\(y - z2\\) ~ z1$"),
    list(y ~ z1, list(method = "qr"),
         "^`method` is not an argument of select_knots\\(\\) with a formula \\(its arguments are formula, data, group, subset"),
    list(y ~ z1, list(canditates = 3), "^`canditates` is not an argument of select_knots\\(\\) with a formula; did you mean `candidates`\\?$"),
    list(y ~ z1, list(NULL, NULL, NULL, 3, NULL, "bic", NULL, 1e-7, TRUE, NULL, "shared", "none", 5),
         "^select_knots\\(\\) with a formula was given the unnamed argument `5` beyond its own"),
    list(y ~ z11, list(), "^`data` has no variable `z11` \\(named in the formula\\); did you mean `z1`\\?$"),
    list(y ~ z1, list(group = quote(gruop)), "^`data` has no variable `gruop` \\(named by `group`\\); did you mean `group`\\?$"),
    list(y ~ z1, list(subset = quote(Z2 > 3)), "^`data` has no variable `Z2` \\(named in `subset`\\); did you mean `z2`\\?$"),
    list(y ~ log(zzz), list(), "^`data` has no variable `zzz` \\(named in the formula\\); its variables are group, y, z1, z2, y_na$"),
    list(y ~ z1 + df, list(), "`data` has no variable `df` \\(named in the formula; the only `df` found is a function\\)"),
    list(y ~ z1 + z_far, list(), NA),
    list(y ~ z1, list(group = NULL), "^`group` is NULL: give the variable"),
    list(y_na ~ z1, list(na.action = quote(na.fail)), "^`na.action` stopped at missing values of the response"),
    list(y ~ z1, list(na.action = "nope"), "^`na.action` must be a function such as na.omit")
  )
  for (case in cases) {
    args <- c(list(case[[1L]], data = d, group = quote(group)), case[[2L]])
    args <- args[!duplicated(names(args), fromLast = TRUE) | names(args) == ""]
    if (is.na(case[[3L]])) expect_no_error(do.call(select_knots, args))
    else expect_error(do.call(select_knots, args), case[[3L]], info = case[[3L]])
  }
  expect_error(select_knots(y ~ zzz, group = small$group),
               "^there is no variable `y` \\(named in the formula\\): no `data` was given")
  # the first argument named, as lm() users write it
  expect_error(select_knots(formula = 5, data = d, group = group),
               "^`formula` must be a two-sided formula such as y ~ z1 \\+ z2; it is of class numeric$")
  expect_error(select_knots(data = d, group = group), "select_knots\\(\\) needs a formula .* neither was given")
  ref <- select_knots(y ~ z1, data = small, group = group, candidates = 3)
  for (f in list(y ~ z1, "y ~ z1"))
    expect_identical(coef(select_knots(formula = f, data = small, group = group, candidates = 3)), coef(ref))
})

test_that("candidates per covariate apply to both groups: NULL is the default grid, numeric(0) no knots", {
  x <- function(g, v) small[[v]][small$group == g]
  grid <- lapply(c(0, 1), function(g) candidate_knots(x(g, "z1")))
  linear_z2 <- list(group0 = list(z1 = grid[[1L]], z2 = numeric(0)), group1 = list(z1 = grid[[2L]], z2 = numeric(0)))
  ref <- select_knots(y ~ z1 + z2, data = small, group = group, candidates = linear_z2)
  # named, partly named (a covariate left out takes the default), unnamed,
  # and per group with NULL for the default
  forms <- list(list(z1 = NULL, z2 = numeric(0)), list(z2 = numeric(0)), list(NULL, numeric(0)),
                list(`1` = list(z2 = numeric(0)), `0` = list(z1 = NULL, z2 = numeric(0))))
  for (cand in forms) {
    f <- select_knots(y ~ z1 + z2, data = small, group = group, candidates = cand)
    expect_identical(f$scan$candidates, ref$scan$candidates, info = deparse(cand))
    expect_identical(f$knots, ref$knots, info = deparse(cand))
  }
  expect_identical(lengths(c(ref$knots$group0["z2"], ref$knots$group1["z2"]), use.names = FALSE), c(0L, 0L))
  # the default everywhere is candidates = NULL
  all_default <- select_knots(y ~ z1 + z2, data = small, group = group, candidates = list(z1 = NULL))
  expect_identical(all_default$scan$criteria, select_knots(y ~ z1 + z2, data = small, group = group)$scan$criteria)
  expect_null(all_default$settings$candidate_arg)
  # given knots, in any order, for both groups; a whole group left to the default
  f <- select_knots(y ~ z1 + z2, data = small, group = group, refine = FALSE,
                    candidates = list(z1 = c(6, 3), z2 = 5))
  expect_identical(f$scan$candidates$group1$knots, list(z1 = c(3, 6), z2 = 5))
  g <- select_knots(y ~ z1 + z2, data = small, group = group, candidates = list(group0 = list(z1 = 4, z2 = 5)))
  expect_identical(g$scan$candidates$group1$knots, candidate_knots(cbind(z1 = x(1, "z1"), z2 = x(1, "z2"))))
  refused <- list(
    list(list(z1 = NULL, z3 = 4), "the names of `candidates` \\(z1, z3\\) must be covariate terms \\(z1, z2\\)"),
    list(list(4, 5, 6), "`candidates` without names must have one element per covariate \\(z1, z2\\)"),
    list(list(z1 = c(3, 5, 3)), "^`candidates\\$z1` contains repeated knots$"),
    list(list(z2 = "5"), "^`candidates\\$z2` must be a numeric vector$"),
    list(list(z2 = c(5, NA)), "^`candidates\\$z2` contains missing, NaN or infinite values$"))
  for (r in refused)
    expect_error(select_knots(y ~ z1 + z2, data = small, group = group, candidates = r[[1L]]), r[[2L]],
                 info = r[[2L]])
})

test_that("a rerun on other data places the default candidates there and keeps the given ones", {
  grid0 <- candidate_knots(small$z1[small$group == 0])
  grid1 <- candidate_knots(small$z1[small$group == 1])
  default <- select_knots(y ~ z1 + z2, data = small, group = group, candidates = list(z2 = numeric(0)))
  given <- select_knots(y ~ z1 + z2, data = small, group = group,
                        candidates = list(`0` = list(z1 = grid0, z2 = numeric(0)), `1` = list(z1 = grid1, z2 = numeric(0))))
  expect_identical(given$knots, default$knots)
  # the same data with z1 moved far off: the default grid moves with it,
  # the given knots stay where they were (outside the data, never chosen)
  d <- lapply(0:1, function(g) {
    r <- small[small$group == g, ]
    list(y = r$y, x = cbind(z1 = r$z1 + 100, z2 = r$z2))
  })
  rerun <- function(fit) quelmo:::rerun_pipeline(quelmo:::fit_settings(fit), d[[1]]$y, d[[1]]$x, d[[2]]$y, d[[2]]$x)
  moved <- rerun(default)
  expect_equal(moved$group0$z1, default$knots$group0$z1 + 100, tolerance = 1e-6)
  expect_length(c(moved$group0$z2, moved$group1$z2), 0L)
  expect_warning(kept <- rerun(given), "never chosen")
  expect_length(unlist(kept), 0L)
  # a rerun on one covariate's columns (a group test's partial residuals)
  # takes that covariate's candidates
  one <- quelmo:::rerun_pipeline(quelmo:::fit_settings(default), d[[1]]$y, d[[1]]$x[, "z1", drop = FALSE],
                                 d[[2]]$y, d[[2]]$x[, "z1", drop = FALSE])
  expect_named(one$group0, "z1")
  expect_true(all(one$group0$z1 > 100))
})

test_that("a formula written as a string is that formula", {
  form <- "y ~ z1 + z2"
  f <- select_knots(form, data = small, group = group, candidates = 3)
  expect_identical(coef(f), coef(select_knots(y ~ z1 + z2, data = small, group = group, candidates = 3)))
  expect_identical(f$call$formula, quote(y ~ z1 + z2))
  expect_identical(knots(update(f, . ~ . - z2)),
                   knots(select_knots(y ~ z1, data = small, group = group, candidates = 3)))
})

test_that("names that lm() takes in backticks are covariates like any other", {
  d <- small
  d$`dose (mg)` <- d$z1
  d$`x\`y` <- d$z2
  cand <- list(group0 = list(z1 = c(3, 5), z2 = 4), group1 = list(z1 = 4, z2 = c(3, 6)))
  plain <- select_knots(y ~ z1 + z2, data = d, group = group, candidates = cand)
  odd <- select_knots(y ~ `dose (mg)` + `x\`y`, data = d, group = group,
                      candidates = list(group0 = list(`dose (mg)` = c(3, 5), `x\`y` = 4),
                                        group1 = list(`dose (mg)` = 4, `x\`y` = c(3, 6))))
  expect_identical(odd$criteria, plain$criteria)
  expect_identical(unname(fitted(odd)), unname(fitted(plain)))
  expect_identical(unname(unlist(knots(odd))), unname(unlist(knots(plain))))
  expect_equal(predict(odd, d[1:5, ]), predict(plain, d[1:5, ]))
  # lm() on the same columns: the linear model without knots
  lin <- select_knots(y ~ `dose (mg)` + `x\`y`, data = d[d$group == 0, ], group = rep(1:2, length.out = 40),
                      candidates = list(`1` = list(numeric(0), numeric(0)), `2` = list(numeric(0), numeric(0))))
  ref <- lm(y ~ `dose (mg)` + `x\`y`, data = d[d$group == 0, ][c(TRUE, FALSE), ])
  expect_equal(unname(coef(lin)[c(1L, 3L, 4L)]), unname(coef(ref)), tolerance = 1e-10)
})
