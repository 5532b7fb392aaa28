// The two-group problem shared by the criteria-only fit, the full fit and
// the scan: both groups' data, knot tables and the rank tolerance, and the
// steps that turn one pair of selection tables into two fits.
#ifndef QUELMO_MODEL_TWO_GROUP_HPP
#define QUELMO_MODEL_TWO_GROUP_HPP

#include "core/scratch.hpp"
#include "core/table.hpp"
#include "fit/splinefit.hpp"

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

// Compaction output of one group.
struct Compacted {
    Table<const Real> knots;  // the compacted knot table
    Span<const Count> counts; // selected counts, ncov entries (none when ncov <= 0)
    Count total = 0;          // selected total
};

// Scratch of one group's fit inside a two-group call. The arrays grow only,
// so a scan that reserves them once for its largest model never allocates
// again.
struct GroupScratch {
    Scratch<Real> compacted;  // ldknots × ncov
    Scratch<Count> counts;    // ncov
    Scratch<Real> y;          // copy of the response handed to dqrls
    Scratch<Real> coef;       // ncol
    Scratch<Count> pivot;     // ncol
    Scratch<Real> resid;      // n
    Scratch<Real> effects;    // n
};

struct ModelScratch {
    GroupScratch group[2];
    fit::FitScratch fit;
};

// Grow-only reservations of a group's scratch: the compaction tables
// (rows × ncov knots, ncov counts) and the arrays one fit writes (response
// copy, ncol coefficients and pivots, n residuals and effects).
bool reserve_compaction(GroupScratch& s, std::ptrdiff_t rows, std::ptrdiff_t ncov) noexcept;
bool reserve_fit_outputs(GroupScratch& s, std::ptrdiff_t n, std::ptrdiff_t ncol) noexcept;

// Reserves the compaction scratch of group g and compacts its knot table by
// `sel`. With ncov <= 0 nothing is read and the selected total is 0. Returns
// false when scratch cannot be had or `sel` names a row outside the table.
bool compact_group(const TwoGroupProblem& p, int g, Table<const Count> sel, GroupScratch& s,
                   Compacted& out) noexcept;

// Design-matrix columns of compacted group g, ncov + total + 1, or -1 when
// that does not fit a count.
std::ptrdiff_t fit_columns(const TwoGroupProblem& p, int g, const Compacted& c) noexcept;

// Fits response y on group g's covariates and compacted knots into `out`.
bool fit_group(const TwoGroupProblem& p, int g, Span<const Real> y, const Compacted& c,
               fit::FitScratch& scratch, const fit::FitOutput& out) noexcept;

// Reserves everything a criteria-only fit of up to `max_total[g]` selected
// knots per group needs, so that later calls with such selections allocate
// nothing.
bool reserve_model(const TwoGroupProblem& p, const std::ptrdiff_t max_total[2], ModelScratch& s) noexcept;

}  // namespace quelmo::model

#endif
