// splinefit_: one group's fit by R's dqrls.
//
// A layout within the caller's guarantees (every count in 0 .. ldknots,
// totknots their sum; negative n and ncov act as 0) is fitted: rank, coef,
// pivot, resid and effects are bit for bit those of dqrls called directly on
// the design matrix [1 | basis blocks] built here from the reference block
// (effects starting as y, so that a fit of rank 0 hands back y as lm.fit does).
// Any other layout is not fitted: rank 0, the n residuals and effects NaN,
// coef and pivot as the caller left them. Always: inputs unchanged, nothing
// written outside the arrays' extents, the same result from a second call.
#include <R_ext/Applic.h>
#include <R_ext/RS.h>

#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "quelmo.h"
#include "support/fit_out.hpp"

using namespace quelmo_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const int n = in.wild_count(-2, 12);
    const int ncov = in.wild_count(-2, 3);
    const int ld = in.count(-2, 4);
    const std::ptrdiff_t rows = extent(n), cov = extent(ncov), ldx = extent(ld);
    if (rows > 64 || cov > 8) return 0;

    // Counts within 0 .. ldknots and the true total, or anything.
    const bool within = in.flag();
    Exact<int> nknots(cov);
    long long sum = 0;
    for (std::ptrdiff_t j = 0; j < cov; ++j) {
        nknots[j] = within ? in.count(0, static_cast<int>(ldx)) : in.count(-2, static_cast<int>(ldx) + 2);
        sum += nknots[j];
    }
    int totknots = static_cast<int>(sum);
    if (!within || in.byte() < 32) totknots = static_cast<int>(sum) + in.count(-3, 3);
    if (in.byte() == 255) totknots = in.flag() ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min();
    const double tol = in.tol();

    Exact<double> y(rows), x(rows * cov), knots(ldx * cov);
    for (std::ptrdiff_t i = 0; i < y.size(); ++i) y[i] = in.real();
    for (std::ptrdiff_t i = 0; i < x.size(); ++i) x[i] = in.real();
    for (std::ptrdiff_t j = 0; j < cov; ++j) {
        double* col = knots.data() + j * ldx;
        for (std::ptrdiff_t l = 0; l < ldx; ++l) col[l] = in.real();
        if (in.flag()) sort_reals(col, col + std::min<std::ptrdiff_t>(std::max(nknots[j], 0), ldx));
    }
    y.snapshot();
    x.snapshot();
    knots.snapshot();
    nknots.snapshot();
    const int n_in = n, ncov_in = ncov, ld_in = ld, tot_in = totknots;
    const double tol_in = tol;

    bool valid = (static_cast<long long>(totknots) == sum);
    for (std::ptrdiff_t j = 0; j < cov; ++j) valid = valid && nknots[j] >= 0 && nknots[j] <= ldx;

    // The caller sizes coef and pivot from its own ncov + totknots + 1. An
    // invalid layout must not write them at all, so a smaller array than the
    // stated one (for an extreme totknots) still shows any write.
    const long long stated = cov + static_cast<long long>(totknots) + 1;
    const std::ptrdiff_t ncol = stated > 0 ? static_cast<std::ptrdiff_t>(std::min<long long>(stated, 256)) : 0;

    FitOut got(ncol, rows);
    splinefit_(y.data(), x.data(), &n, &ncov, knots.data(), nknots.data(), &ld, &totknots, &tol, got.rank.data(),
               got.coef.data(), got.pivot.data(), got.resid.data(), got.effects.data());
    QF_CHECK(y.unchanged() && x.unchanged() && knots.unchanged() && nknots.unchanged());
    QF_CHECK(n == n_in && ncov == ncov_in && ld == ld_in && totknots == tot_in && same_bits(tol, tol_in));
    QF_CHECK(got.guards_intact());

    if (!valid) {
        QF_CHECK(got.marked_failed());
    } else {
        // The design matrix from its definition, and dqrls on it.
        std::vector<double> design(static_cast<std::size_t>(rows * ncol));
        for (std::ptrdiff_t i = 0; i < rows; ++i) design[i] = 1.0;
        std::ptrdiff_t start = 1;
        for (std::ptrdiff_t j = 0; j < cov; ++j) {
            reference_block(x.data() + j * rows, rows, knots.data() + j * ldx, nknots[j],
                            design.data() + start * rows);
            start += nknots[j] + 1;
        }
        QF_CHECK(start == ncol);
        // The effects start as y, as in lm.fit: a fit that keeps no column
        // leaves them to the caller, and with no column kept Q'y is y.
        FitOut want(ncol, rows);
        for (std::ptrdiff_t i = 0; i < rows; ++i) want.effects[i] = y[i];
        std::vector<double> ycopy(y.data(), y.data() + rows), qraux(ncol), work(2 * ncol);
        int r = static_cast<int>(rows), p = static_cast<int>(ncol), ny = 1;
        double t = tol;
        F77_CALL(dqrls)(design.data(), &r, &p, ycopy.data(), &ny, &t, want.coef.data(), want.resid.data(),
                        want.effects.data(), want.rank.data(), want.pivot.data(), qraux.data(), work.data());
        QF_CHECK(got.same_as(want));

        // What a fit must look like: a rank no larger than the matrix allows,
        // a permutation as pivot, every coefficient written.
        QF_CHECK(got.rank[0] >= 0 && got.rank[0] <= std::min(rows, ncol));
        std::vector<bool> seen(ncol, false);
        for (std::ptrdiff_t k = 0; k < ncol; ++k) {
            const int v = got.pivot[k];
            QF_CHECK(v >= 1 && v <= ncol && !seen[v - 1]);
            seen[v - 1] = true;
        }
        QF_CHECK(got.coef.all_written());
        QF_CHECK(got.resid.all_written());
        QF_CHECK(got.effects.all_written());
        if (got.rank[0] == 0)
            for (std::ptrdiff_t i = 0; i < rows; ++i) QF_CHECK(same_bits(got.effects[i], y[i]));
    }

    FitOut again(ncol, rows);
    splinefit_(y.data(), x.data(), &n, &ncov, knots.data(), nknots.data(), &ld, &totknots, &tol, again.rank.data(),
               again.coef.data(), again.pivot.data(), again.resid.data(), again.effects.data());
    QF_CHECK(again.same_as(got));
    return 0;
}
