// The six computational entry points. Every argument arrives by address, as
// R's .Fortran and Fortran callers pass them; each wrapper reads the counts,
// makes views whose extents treat a negative count as zero, and hands over
// to the C++ core. Nothing is returned and no status is reported: every
// failure the core can meet (a broken layout, scratch that cannot be had) is
// marked in the outputs, and nothing below these functions throws (see
// boundary.hpp).
//
// selic_ is the one routine that R calls by name (see init.cpp); the others
// serve native callers through inst/include/quelmo.h.

#include <limits>

#include "basis/basis_block.hpp"
#include "basis/basis_table.hpp"
#include "core/table.hpp"
#include "fit/splinefit.hpp"
#include "host/boundary.hpp"
#include "model/two_group.hpp"
#include "quelmo.h"
#include "select/selic.hpp"

using quelmo::Count;
using quelmo::extent;
using quelmo::Real;
using quelmo::Span;
using quelmo::Table;

namespace {

// What boundary.hpp says of the core, checked: every call the entry points
// make into it is noexcept, so no exception can reach them.
template <class T>
T& any() noexcept;
static_assert(noexcept(quelmo::basis::basis_block(any<Span<const Real>>(), any<Span<const Real>>(),
                                                  any<Table<Real>>())));
static_assert(noexcept(quelmo::basis::basis_columns(any<Span<const Count>>(), 0)));
static_assert(noexcept(quelmo::basis::basis_table(any<Table<const Real>>(), any<Table<const Real>>(),
                                                  any<Span<const Count>>(), any<Table<Real>>())));
static_assert(noexcept(quelmo::fit::design_columns(any<Span<const Count>>(), 0, 0)));
static_assert(noexcept(quelmo::fit::splinefit(any<Span<const Real>>(), any<Table<const Real>>(),
                                              any<Table<const Real>>(), any<Span<const Count>>(), 0, 0.0,
                                              any<quelmo::fit::FitScratch>(), any<quelmo::fit::FitOutput>())));
static_assert(noexcept(quelmo::fit::mark_failed(0, any<quelmo::fit::FitOutput>())));
static_assert(noexcept(quelmo::model::modelfit0(any<quelmo::model::TwoGroupProblem>(), any<Table<const Count>>(),
                                                any<Table<const Count>>(), any<quelmo::model::ModelScratch>())));
static_assert(noexcept(quelmo::model::modelfit(any<quelmo::model::TwoGroupProblem>(), any<Table<const Count>>(),
                                               any<Table<const Count>>(), &any<quelmo::fit::FitOutput>())));
static_assert(noexcept(quelmo::select::selic(any<quelmo::model::TwoGroupProblem>(),
                                             any<quelmo::select::ScanInput>(), any<quelmo::select::ScanOutput>())));
static_assert(noexcept(quelmo::model::ModelScratch()) && noexcept(quelmo::fit::FitScratch()));

quelmo::model::TwoGroupProblem two_groups(const Real* y0, const Real* y1, const Real* x0, const Real* x1,
                                          Count n0, Count n1, Count ncov, Real tol, const Real* knots0,
                                          Count ldknots0, const Real* knots1, Count ldknots1) noexcept {
    quelmo::model::TwoGroupProblem p;
    p.ncov = ncov;
    p.tol = tol;
    const Real* y[2] = {y0, y1};
    const Real* x[2] = {x0, x1};
    const Count n[2] = {n0, n1};
    const Real* knots[2] = {knots0, knots1};
    const Count ld[2] = {ldknots0, ldknots1};
    for (int g = 0; g < 2; ++g) {
        p.group[g].n = n[g];
        p.group[g].y = Span<const Real>(y[g], extent(n[g]));
        p.group[g].x = Table<const Real>(x[g], extent(n[g]), extent(ncov));
        p.group[g].knots = Table<const Real>(knots[g], extent(ld[g]), extent(ncov));
    }
    return p;
}

}  // namespace

// splinei_(x, n, knots, nknots, basis): the basis block of one covariate,
// n × (nknots + 1) entries at basis.
//
// A negative knot count gives a block without columns: nothing is written.
// (Writing x into one column, as for no knots, would land on the next block
// of a caller that lays blocks side by side, or past the end of its table.)
QUELMO_EXPORT void splinei_(const Real* x, const Count* n, const Real* knots, const Count* nknots, Real* basis) {
    const std::ptrdiff_t rows = extent(*n);
    const Count K = *nknots;
    if (K < 0) return;
    quelmo::basis::basis_block(Span<const Real>(x, rows), Span<const Real>(knots, K),
                               Table<Real>(basis, rows, static_cast<std::ptrdiff_t>(K) + 1));
}

// spline_(x, n, ncov, knots, nknots, ldknots, ignored, basis): the blocks of
// all covariates side by side, n × M with M the sum of (nknots(j) + 1).
//
// When some knot count is negative or above ldknots the blocks cannot be laid
// out inside the caller's tables (a negative count moves later blocks onto or
// before earlier ones; a count above ldknots reads past its knot column).
// Then the n × M entries that the caller provided, if M > 0, are set to NaN
// and nothing else is written, so that no stale table passes for a basis.
QUELMO_EXPORT void spline_(const Real* x, const Count* n, const Count* ncov, const Real* knots,
                           const Count* nknots, const Count* ldknots, const Count* /*ignored*/, Real* basis) {
    const std::ptrdiff_t rows = extent(*n);
    const std::ptrdiff_t cov = extent(*ncov);
    const std::ptrdiff_t ld = extent(*ldknots);
    if (cov == 0) return;
    const Span<const Count> counts(nknots, cov);
    const std::ptrdiff_t M = quelmo::basis::basis_columns(counts, ld);
    if (M < 0) {
        std::ptrdiff_t stated = 0;
        for (std::ptrdiff_t j = 0; j < cov; ++j) stated += static_cast<std::ptrdiff_t>(counts[j]) + 1;
        Table<Real> out(basis, rows, stated);
        for (std::ptrdiff_t j = 0; j < out.cols(); ++j)
            for (std::ptrdiff_t i = 0; i < rows; ++i) out(i, j) = std::numeric_limits<Real>::quiet_NaN();
        return;
    }
    quelmo::basis::basis_table(Table<const Real>(x, rows, cov), Table<const Real>(knots, ld, cov), counts,
                               Table<Real>(basis, rows, M));
}

// splinefit_(y, x, n, ncov, knots, nknots, ldknots, totknots, tol, rank, coef,
// pivot, resid, effects): one group's fit by R's dqrls.
//
// Counts below zero act as zero. A layout that breaks the caller's side of
// the contract (a knot count below 0 or above ldknots, or totknots other
// than their sum) would make the blocks run past the design matrix or leave
// columns of it unwritten; such a call, and one whose scratch cannot be had,
// is not fitted: rank becomes 0 and the n residuals and effects NaN, and
// coef and pivot, whose length then is unknown, are left alone.
QUELMO_EXPORT void splinefit_(const Real* y, const Real* x, const Count* n, const Count* ncov, const Real* knots,
                              const Count* nknots, const Count* ldknots, const Count* totknots, const Real* tol,
                              Count* rank, Real* coef, Count* pivot, Real* resid, Real* effects) {
    const std::ptrdiff_t rows = extent(*n);
    const std::ptrdiff_t cov = extent(*ncov);
    const std::ptrdiff_t ld = extent(*ldknots);
    const Span<const Count> counts(nknots, cov);
    const quelmo::fit::FitOutput out{rank, coef, pivot, resid, effects};
    const std::ptrdiff_t ncol = quelmo::fit::design_columns(counts, ld, *totknots);
    quelmo::fit::FitScratch scratch;
    if (ncol < 1 ||
        !quelmo::fit::splinefit(Span<const Real>(y, rows), Table<const Real>(x, rows, cov),
                                Table<const Real>(knots, ld, cov), counts, ncol, *tol, scratch, out)) {
        quelmo::fit::mark_failed(rows, out);
    }
}

// modelfit0_(y0, y1, x0, x1, n0, n1, ncov, tol, knots0, nknots0, ldknots0,
// totknots0, knots1, nknots1, ldknots1, totknots1, sel0, sel1, bic, aic):
// BIC and AIC of one knot choice for both groups. nknots0/1 and totknots0/1
// are accepted and have no effect (the selection tables set the counts).
QUELMO_EXPORT void modelfit0_(const Real* y0, const Real* y1, const Real* x0, const Real* x1, const Count* n0,
                              const Count* n1, const Count* ncov, const Real* tol, const Real* knots0,
                              const Count* /*nknots0*/, const Count* ldknots0, const Count* /*totknots0*/,
                              const Real* knots1, const Count* /*nknots1*/, const Count* ldknots1,
                              const Count* /*totknots1*/, const Count* sel0, const Count* sel1, Real* bic,
                              Real* aic) {
    const auto p = two_groups(y0, y1, x0, x1, *n0, *n1, *ncov, *tol, knots0, *ldknots0, knots1, *ldknots1);
    const std::ptrdiff_t cov = extent(*ncov);
    quelmo::model::ModelScratch scratch;
    const auto c = quelmo::model::modelfit0(p, Table<const Count>(sel0, extent(*ldknots0), cov),
                                            Table<const Count>(sel1, extent(*ldknots1), cov), scratch);
    *bic = c.bic;
    *aic = c.aic;
}

// modelfit_(y0, y1, x0, x1, n0, n1, ncov, tol, knots0, nknots0, ldknots0,
// totknots0, rank0, knots1, nknots1, ldknots1, totknots1, rank1, sel0, sel1,
// coef0, pivot0, coef1, pivot1, resid0, resid1, effects0, effects1, bic, aic):
// as modelfit0_, with both fits written into the caller's arrays.
QUELMO_EXPORT void modelfit_(const Real* y0, const Real* y1, const Real* x0, const Real* x1, const Count* n0,
                             const Count* n1, const Count* ncov, const Real* tol, const Real* knots0,
                             const Count* /*nknots0*/, const Count* ldknots0, const Count* /*totknots0*/,
                             Count* rank0, const Real* knots1, const Count* /*nknots1*/, const Count* ldknots1,
                             const Count* /*totknots1*/, Count* rank1, const Count* sel0, const Count* sel1,
                             Real* coef0, Count* pivot0, Real* coef1, Count* pivot1, Real* resid0, Real* resid1,
                             Real* effects0, Real* effects1, Real* bic, Real* aic) {
    const auto p = two_groups(y0, y1, x0, x1, *n0, *n1, *ncov, *tol, knots0, *ldknots0, knots1, *ldknots1);
    const std::ptrdiff_t cov = extent(*ncov);
    const quelmo::fit::FitOutput out[2] = {{rank0, coef0, pivot0, resid0, effects0},
                                           {rank1, coef1, pivot1, resid1, effects1}};
    const auto c = quelmo::model::modelfit(p, Table<const Count>(sel0, extent(*ldknots0), cov),
                                           Table<const Count>(sel1, extent(*ldknots1), cov), out);
    *bic = c.bic;
    *aic = c.aic;
}

// selic_(y0, y1, x0, x1, n0, n1, ncov, tol, knots0, nknots0, ldknots0,
// totknots0, knots1, nknots1, ldknots1, totknots1, score0, score1, cutoff,
// ncutoff, bic, aic, bicsel0, bicsel1, aicsel0, aicsel1): the cut-off scan.
// From R:
//   .Fortran("selic", y0, y1, x0, x1, n0, n1, ncov, tol, knots0, nknots0,
//            ldknots0, totknots0, knots1, nknots1, ldknots1, totknots1,
//            score0, score1, cutoff, ncutoff, bic = double(ncutoff + 1),
//            aic = double(ncutoff + 1), bicsel0, bicsel1, aicsel0, aicsel1,
//            PACKAGE = "quelmo")
// with integer storage for every count and selection table.
QUELMO_EXPORT void selic_(const Real* y0, const Real* y1, const Real* x0, const Real* x1, const Count* n0,
                          const Count* n1, const Count* ncov, const Real* tol, const Real* knots0,
                          const Count* nknots0, const Count* ldknots0, const Count* /*totknots0*/,
                          const Real* knots1, const Count* nknots1, const Count* ldknots1,
                          const Count* /*totknots1*/, const Real* score0, const Real* score1, const Real* cutoff,
                          const Count* ncutoff, Real* bic, Real* aic, Count* bicsel0, Count* bicsel1,
                          Count* aicsel0, Count* aicsel1) {
    const auto p = two_groups(y0, y1, x0, x1, *n0, *n1, *ncov, *tol, knots0, *ldknots0, knots1, *ldknots1);
    const std::ptrdiff_t cov = extent(*ncov);
    const std::ptrdiff_t ld0 = extent(*ldknots0);
    const std::ptrdiff_t ld1 = extent(*ldknots1);
    quelmo::select::ScanInput in;
    in.nknots[0] = Span<const Count>(nknots0, cov);
    in.nknots[1] = Span<const Count>(nknots1, cov);
    in.score[0] = Table<const Real>(score0, ld0, cov);
    in.score[1] = Table<const Real>(score1, ld1, cov);
    in.cutoff = Span<const Real>(cutoff, extent(*ncutoff));
    quelmo::select::ScanOutput out;
    out.bic = bic;
    out.aic = aic;
    out.bicsel[0] = Table<Count>(bicsel0, ld0, cov);
    out.bicsel[1] = Table<Count>(bicsel1, ld1, cov);
    out.aicsel[0] = Table<Count>(aicsel0, ld0, cov);
    out.aicsel[1] = Table<Count>(aicsel1, ld1, cov);
    quelmo::select::selic(p, in, out);
}
