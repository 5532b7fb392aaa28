#include "fit/splinefit.hpp"

#include <R_ext/Applic.h>
#include <R_ext/RS.h>

#include <limits>

#include "basis/basis_table.hpp"

namespace quelmo::fit {

namespace {
constexpr Real kIntercept = 1.0;
}

std::ptrdiff_t design_columns(Span<const Count> nknots, std::ptrdiff_t ldknots, Count totknots) noexcept {
    const std::ptrdiff_t blocks = basis::basis_columns(nknots, ldknots);
    if (blocks < 0) return -1;
    if (blocks - nknots.size() != static_cast<std::ptrdiff_t>(totknots)) return -1;
    // dqrls takes the column count as a 32-bit integer.
    if (blocks >= std::numeric_limits<Count>::max()) return -1;
    return 1 + blocks;
}

void lay_design(Table<const Real> x, Table<const Real> knots, Span<const Count> nknots,
                Table<Real> design) noexcept {
    Real* intercept = design.col(0);
    for (std::ptrdiff_t i = 0; i < design.rows(); ++i) intercept[i] = kIntercept;
    basis::basis_table(x, knots, nknots, design.columns(1, design.cols() - 1));
}

bool splinefit(Span<const Real> y, Table<const Real> x, Table<const Real> knots, Span<const Count> nknots,
               std::ptrdiff_t ncol, Real tol, FitScratch& scratch, const FitOutput& out) noexcept {
    const std::ptrdiff_t n = y.size();
    if (!scratch.reserve(n, ncol)) return false;

    Table<Real> design(scratch.design.get(), n, ncol);
    lay_design(x, knots, nknots, design);

    // With no column kept (rank 0: a tolerance of 1 or more, a NaN one, a
    // design of zeros) dqrls leaves the effects alone; the effects of such a
    // fit are Q'y with Q the identity, y itself, which is also what lm.fit
    // returns then. So they start as y, and any rank of 1 or more overwrites
    // all n of them.
    for (std::ptrdiff_t i = 0; i < n; ++i) out.effects[i] = y[i];

    // dqrls takes every argument by address and none as const. It reads the
    // response and never writes it: it copies y into the residuals (and,
    // when it keeps a column, into the effects) and transforms those; the
    // splinefit fuzz target checks y bit for bit after every call. So the
    // caller's y goes in as it is; the counts and the tolerance are copies.
    int rows = static_cast<int>(n);
    int cols = static_cast<int>(ncol);
    int ny = 1;
    double tolerance = tol;
    F77_CALL(dqrls)(design.data(), &rows, &cols, const_cast<double*>(y.data()), &ny, &tolerance, out.coef,
                    out.resid, out.effects, out.rank, out.pivot, scratch.qraux.get(), scratch.work.get());
    return true;
}

void mark_failed(std::ptrdiff_t n, const FitOutput& out) noexcept {
    const Real nan = std::numeric_limits<Real>::quiet_NaN();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        out.resid[i] = nan;
        out.effects[i] = nan;
    }
    *out.rank = 0;
}

}  // namespace quelmo::fit
