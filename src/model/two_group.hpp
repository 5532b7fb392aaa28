// The two-group problem shared by the criteria-only fit, the full fit and
// the scan: both groups' data, knot tables and the rank tolerance, and the
// one path that turns a pair of selection tables into two fits and their
// criteria.
#ifndef QUELMO_MODEL_TWO_GROUP_HPP
#define QUELMO_MODEL_TWO_GROUP_HPP

#include "core/scratch.hpp"
#include "core/table.hpp"
#include "fit/splinefit.hpp"
#include "model/infocrit.hpp"

namespace quelmo::model {

struct Group {
    Count n = 0;             // as the caller passed it; enters N of the criteria unchanged
    Span<const Real> y;      // max(n, 0) values
    Table<const Real> x;     // max(n, 0) × max(ncov, 0)
    Table<const Real> knots; // max(ldknots, 0) × max(ncov, 0)
};

struct TwoGroupProblem {
    Count ncov = 0;
    Real tol = 0.0;
    Group group[2];
};

// Scratch of one group's fit inside a two-group call. The arrays grow only,
// so a scan that reserves them once for its largest model never allocates
// again. coef, pivot, resid and effects receive the fit when the caller does
// not take it.
struct GroupScratch {
    Scratch<Real> compacted;  // ldknots × ncov
    Scratch<Count> counts;    // ncov
    Scratch<Real> coef;       // ncol
    Scratch<Count> pivot;     // ncol
    Scratch<Real> resid;      // n
    Scratch<Real> effects;    // n
};

struct ModelScratch {
    GroupScratch group[2];
    fit::FitScratch fit;
};

// Compacts each group's knot table by its selection table, fits group 0 and
// then group 1, and scores the pair.
//
// With `out` null the fits go to the output arrays of `scratch` (pivots
// filled 1, 2, .. here) and nothing of the caller's is written. Otherwise
// they go to out[0] and out[1], the caller's arrays (coef and pivot of
// ncov + selected total + 1 entries, pivot filled 1, 2, .. by the caller).
// The criteria are the same bits either way.
//
// Everything both fits need is reserved, and both selections are checked,
// before the first fit, so a call either makes both fits or none. When
// scratch cannot be had or a selection table names a row outside its knot
// table, both criteria are NaN and, with `out`, both groups are marked as
// failed fits (NaN residuals and effects, rank 0) while coefficients and
// pivots are not written.
Criteria fit_two_groups(const TwoGroupProblem& p, Table<const Count> sel0, Table<const Count> sel1,
                        ModelScratch& scratch, const fit::FitOutput* out) noexcept;

// BIC and AIC of one knot choice; the fits stay in `scratch`.
inline Criteria modelfit0(const TwoGroupProblem& p, Table<const Count> sel0, Table<const Count> sel1,
                          ModelScratch& scratch) noexcept {
    return fit_two_groups(p, sel0, sel1, scratch, nullptr);
}

// The same with both fits handed back in the caller's arrays out[0], out[1].
inline Criteria modelfit(const TwoGroupProblem& p, Table<const Count> sel0, Table<const Count> sel1,
                         const fit::FitOutput out[2]) noexcept {
    ModelScratch scratch;
    return fit_two_groups(p, sel0, sel1, scratch, out);
}

// Reserves everything a criteria-only fit of up to `max_total[g]` selected
// knots per group needs, so that later calls with such selections allocate
// nothing.
bool reserve_model(const TwoGroupProblem& p, const std::ptrdiff_t max_total[2], ModelScratch& s) noexcept;

}  // namespace quelmo::model

#endif
