# The formatting layer: how group labels, knots (dates and times too),
# cut-offs and criteria read in print(), summary(), tidy(), the plots and the
# messages. Every such text is built here, so that a knot or a criterion
# reads the same wherever it is shown.

# ---------------------------------------------------------------------------
# Groups

# The name of the group variable, "group" when the group was not given as a
# variable (a vector or an expression).
group_name <- function(groups) if (is.null(groups$var)) "group" else groups$var

# The label of a group in messages and coefficient names: the variable name
# and the value, as R names a factor's coefficients ("group1").
group_label <- function(groups, g) paste0(group_name(groups), groups$levels[g])

# A group in a message: "`group` = 1".
group_phrase <- function(groups, g) sprintf("`%s` = %s", group_name(groups), groups$levels[g])

# A group as a heading of printed or plotted output: "arm = ctl", or
# "group 1" when the group was not given as a variable.
group_title <- function(var, levels) {
  if (is.character(var) && length(var) == 1L) paste0(var, " = ", levels) else paste("group", levels)
}

# ---------------------------------------------------------------------------
# Criteria and cut-offs

# A criterion value (AIC, BIC, either the fitted model's or the scan's) to
# three decimals.
format_criterion <- function(v) formatC(v, format = "f", digits = 3)

format_cutoff <- function(cutoff, digits) {
  ifelse(is.na(cutoff), "none", format(cutoff, digits = digits, trim = TRUE))
}

# A criteria table for printing: cut-offs to `digits` significant digits
# ("none" for the model without knots), criteria to three decimals.
format_criteria <- function(tab, digits) {
  tab$cutoff <- format_cutoff(tab$cutoff, digits)
  tab$bic <- format_criterion(tab$bic)
  tab$aic <- format_criterion(tab$aic)
  tab
}

# ---------------------------------------------------------------------------
# Knots

format_knots <- function(k, digits) {
  if (length(k) == 0L) "none" else paste(format(k, digits = digits, trim = TRUE), collapse = ", ")
}

# One line per group: "cov: k1, k2; cov2: none", date and time knots in
# their covariates' classes.
format_choice <- function(knots, digits, classes = list()) {
  vapply(knots, knot_line, "", digits = digits, classes = classes)
}

# Knots of one covariate as text: in the covariate's class, or as numbers.
format_class_knots <- function(k, cls, digits) {
  if (is.null(cls) || length(k) == 0L) return(format_knots(k, digits))
  paste(format_knot_values(k, cls, digits), collapse = ", ")
}

# Each knot of one covariate as a text of its own (a list of knots chosen
# with their frequencies): in the covariate's class, or as a number to
# `digits` significant digits.
format_knot_values <- function(k, cls, digits) {
  if (!length(k)) return(character(0))
  if (is.null(cls)) return(vapply(k, format, "", digits = digits))
  v <- as_covariate_class(k, cls)
  if (cls$class == "difftime") format(v, digits = digits) else format(v)
}

# Shares and levels as percentages: "12%" (whole percent), or each to
# `digits` significant digits ("95%", "99.9%").
format_percent <- function(v, digits = NULL) {
  if (is.null(digits)) paste0(formatC(100 * v, format = "f", digits = 0), "%")
  else paste0(vapply(100 * v, format, "", digits = digits), "%")
}

# One line per group: "z1: 1.92, 3.5; z2: none".
knot_line <- function(k, digits, classes = list()) {
  txt <- vapply(names(k), function(cov) format_class_knots(k[[cov]], classes[[cov]], digits), "")
  paste(paste0(names(k), ": ", txt), collapse = "; ")
}

# Labels of the knots of one covariate in coefficient names, with as many
# significant digits as it takes to tell them apart (four at least).
knot_labels <- function(cov, t, cls = NULL) {
  if (length(t) == 0L) return(character(0))
  # a date or time knot in its class, where that tells the knots apart
  if (!is.null(cls) && cls$class != "difftime") {
    s <- format(as_covariate_class(t, cls))
    if (!anyDuplicated(s)) return(paste0("(", cov, "-", s, ")+"))
  }
  for (d in 4:17) {
    s <- formatC(abs(t), digits = d, format = "g")
    s <- trimws(s)
    if (!anyDuplicated(paste(sign(t), s))) break
  }
  paste0("(", cov, ifelse(t < 0, "+", "-"), s, ")+")
}

# The knot column of tidy(): the exact numbers, or, where a covariate is a
# date or time, every knot as text in its covariate's class (one column
# cannot hold several classes).
format_knot_column <- function(knot, covariate, classes) {
  if (!any(!vapply(classes, is.null, TRUE))) return(knot)
  kt <- as.character(knot)
  for (cov in names(classes)) {
    r <- which(covariate %in% cov & !is.na(knot))
    if (length(r) && !is.null(classes[[cov]])) kt[r] <- format(as_covariate_class(knot[r], classes[[cov]]))
  }
  kt
}
