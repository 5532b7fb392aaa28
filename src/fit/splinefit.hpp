// One group's spline regression: the design matrix (an intercept column, then
// the basis block of every covariate) fitted by R's dqrls.
#ifndef QUELMO_FIT_SPLINEFIT_HPP
#define QUELMO_FIT_SPLINEFIT_HPP

#include "core/table.hpp"
#include "fit/fit_scratch.hpp"

namespace quelmo::fit {

// Where dqrls writes the fitted quantities: the caller's arrays.
struct FitOutput {
    Count* rank;
    Real* coef;     // ncol entries
    Count* pivot;   // ncol entries, 1 .. ncol on entry
    Real* resid;    // n entries
    Real* effects;  // n entries
};

// Number of design-matrix columns, 1 + ncov + totknots, when the layout is
// one dqrls can be handed safely: every K_j in 0 .. ldknots, totknots equal
// to their sum, so that the blocks fill the matrix exactly, and the column
// count a 32-bit integer. Returns -1 otherwise.
std::ptrdiff_t design_columns(Span<const Count> nknots, std::ptrdiff_t ldknots, Count totknots) noexcept;

// Writes the intercept column and the basis blocks into `design`
// (x.rows() × design_columns()).
void lay_design(Table<const Real> x, Table<const Real> knots, Span<const Count> nknots,
                Table<Real> design) noexcept;

// Fits y on the design of x, knots and nknots (which must have passed
// design_columns()) with one call of dqrls, using `scratch` for the design
// matrix. Every one of the n effects is written: by dqrls, or as y when the
// fit keeps no column. Returns false, and writes nothing, when the scratch
// cannot be had.
bool splinefit(Span<const Real> y, Table<const Real> x, Table<const Real> knots, Span<const Count> nknots,
               std::ptrdiff_t ncol, Real tol, FitScratch& scratch, const FitOutput& out) noexcept;

// Marks a fit that could not be made: NaN residuals and effects, so that any
// criterion computed from them is NaN as well, and rank 0. Coefficients and
// pivot are left alone, since their length is only known for a valid layout.
void mark_failed(std::ptrdiff_t n, const FitOutput& out) noexcept;

}  // namespace quelmo::fit

#endif
