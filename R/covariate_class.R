# Dates and times as covariates.
#
# A Date (days since 1970-01-01), POSIXct (seconds since 1970-01-01 UTC) or
# difftime covariate enters the model on its numeric scale, as lm() takes
# it: the knots are found there (the search frame of frame.R makes the size
# of these numbers, 1.7e9 seconds, irrelevant) and the model's coefficients
# are per day, per second or per the difftime's unit. What the user reads,
# the knots, is shown in the covariate's own class, and new data for
# predict() come in that class too.
#
# The class of one covariate is NULL (a plain number) or list(class =
# "Date" | "POSIXct" | "difftime", tz = the time zone of a POSIXct, units =
# the units of a difftime).

covariate_class <- function(v) {
  if (inherits(v, "Date")) return(list(class = "Date"))
  if (inherits(v, "POSIXct")) {
    tz <- attr(v, "tzone")
    return(list(class = "POSIXct", tz = if (is.null(tz)) "" else tz[1L]))
  }
  if (inherits(v, "POSIXlt")) {
    tz <- attr(v, "tzone")
    return(list(class = "POSIXct", tz = if (is.null(tz)) "" else tz[1L]))
  }
  if (inherits(v, "difftime")) return(list(class = "difftime", units = units(v)))
  NULL
}

is_time_class <- function(v) inherits(v, c("Date", "POSIXct", "POSIXlt", "difftime"))

# The numeric scale of a date or time covariate.
time_number <- function(v) {
  if (inherits(v, "POSIXlt")) v <- as.POSIXct(v)
  if (inherits(v, "difftime")) return(as.double(unclass(v)))
  as.double(unclass(v))
}

# Numbers on a covariate's numeric scale as values of its class.
as_covariate_class <- function(t, cls) {
  t <- as.double(t)
  if (is.null(cls)) return(t)
  switch(cls$class,
         Date = structure(t, class = "Date"),
         POSIXct = .POSIXct(t, tz = cls$tz),
         difftime = structure(t, units = cls$units, class = "difftime"),
         t)
}

# A covariate of new data on the numeric scale of the model's covariate of
# class cls (`label` its term): the same class (a POSIXlt for a POSIXct; a
# difftime in any unit, converted to the model's), or plain numbers for a
# plain covariate.
covariate_number <- function(v, cls, label) {
  if (is.null(cls)) {
    if (is_time_class(v))
      stop_arg("the covariate `%s` in `newdata` is a %s, but the model's `%s` was numeric", label,
               class(v)[1L], label)
    return(NULL)
  }
  ok <- switch(cls$class,
               Date = inherits(v, "Date"),
               POSIXct = inherits(v, c("POSIXct", "POSIXlt")),
               difftime = inherits(v, "difftime"))
  if (!isTRUE(ok))
    stop_arg("the covariate `%s` in `newdata` must be a %s, as it was in the data of the fit", label,
             cls$class)
  if (cls$class == "difftime") return(as.double(v, units = cls$units))
  time_number(v)
}

# The classes of a fit's covariates (a named list, NULL for plain ones).
fit_classes <- function(object) {
  cl <- object$covariate_classes
  if (is.null(cl)) list() else cl
}

# A fit's knots (list(group0 = list(<cov> = ...), ...)) in their covariates'
# classes.
class_knots <- function(knots, classes) {
  lapply(knots, function(g) {
    for (cov in intersect(names(g), names(classes)))
      if (!is.null(classes[[cov]])) g[[cov]] <- as_covariate_class(g[[cov]], classes[[cov]])
    g
  })
}

# The x axis of a plot whose horizontal scale is a covariate of class cls
# (in its numbers): dates and times labelled as such, at the dates and times
# pretty() chooses over the axis and with its labels. (axis.Date() given
# only the axis limits labels one tick of them.)
class_axis <- function(cls, side = 1L) {
  lim <- graphics::par("usr")[1:2]
  if (!cls$class %in% c("Date", "POSIXct")) {
    graphics::axis(side)
    return(invisible(NULL))
  }
  at <- pretty(as_covariate_class(lim, cls))
  keep <- as.double(at) >= lim[1L] & as.double(at) <= lim[2L]
  graphics::axis(side, at = as.double(at)[keep], labels = attr(at, "labels")[keep])
  invisible(NULL)
}
