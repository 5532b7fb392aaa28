// Guarded outputs of the fits and of the scan, for the tests that watch every
// entry a routine writes (the fuzz targets, the allocation-failure test).
#ifndef QUELMO_TESTS_SUPPORT_FIT_OUT_HPP
#define QUELMO_TESTS_SUPPORT_FIT_OUT_HPP

#include <cmath>
#include <cstddef>

#include "support/arrays.hpp"
#include "support/calls.hpp"

namespace quelmo_test {

// The outputs of one fit (splinefit_, or one group of modelfit_), each in a
// guard zone, with the pivot filled 1, 2, .., ncol as the callers must.
struct FitOut {
    Guarded<int> rank{1};
    Guarded<double> coef, resid, effects;
    Guarded<int> pivot;
    FitOut(std::ptrdiff_t ncol, std::ptrdiff_t rows) : coef(ncol), resid(rows), effects(rows), pivot(ncol) {
        for (std::ptrdiff_t k = 0; k < ncol; ++k) pivot[k] = static_cast<int>(k + 1);
    }
    FitPtrs ptrs() { return FitPtrs{rank.data(), coef.data(), pivot.data(), resid.data(), effects.data()}; }
    bool same_as(const FitOut& o) const {
        return rank.same_as(o.rank) && coef.same_as(o.coef) && resid.same_as(o.resid) &&
               effects.same_as(o.effects) && pivot.same_as(o.pivot);
    }
    bool guards_intact() const {
        return rank.guards_intact() && coef.guards_intact() && resid.guards_intact() &&
               effects.guards_intact() && pivot.guards_intact();
    }
    // The mark of a fit that was not made: rank 0, every residual and effect
    // NaN, coef not written, pivot as the caller filled it, guards intact.
    bool marked_failed() const {
        if (rank[0] != 0 || !coef.all_untouched() || !guards_intact()) return false;
        for (std::ptrdiff_t i = 0; i < resid.size(); ++i)
            if (!std::isnan(resid[i]) || !std::isnan(effects[i])) return false;
        for (std::ptrdiff_t k = 0; k < pivot.size(); ++k)
            if (pivot[k] != k + 1) return false;
        return true;
    }
};

// The criteria of one two-group fit, each in a guard zone.
struct CritOut {
    Guarded<double> bic{1}, aic{1};
    bool same_as(const CritOut& o) const { return bic.same_as(o.bic) && aic.same_as(o.aic); }
    bool guards_intact() const { return bic.guards_intact() && aic.guards_intact(); }
};

// The outputs of the scan: ncutoff + 1 criteria and the four selection
// tables (cells0 and cells1 entries, ldknots × ncov of each group).
struct ScanOut {
    Guarded<double> bic, aic;
    Guarded<int> bicsel0, bicsel1, aicsel0, aicsel1;
    ScanOut(std::ptrdiff_t fits, std::ptrdiff_t cells0, std::ptrdiff_t cells1)
        : bic(fits), aic(fits), bicsel0(cells0), bicsel1(cells1), aicsel0(cells0), aicsel1(cells1) {}
    bool same_as(const ScanOut& o) const {
        return bic.same_as(o.bic) && aic.same_as(o.aic) && bicsel0.same_as(o.bicsel0) &&
               bicsel1.same_as(o.bicsel1) && aicsel0.same_as(o.aicsel0) && aicsel1.same_as(o.aicsel1);
    }
    bool guards_intact() const {
        return bic.guards_intact() && aic.guards_intact() && bicsel0.guards_intact() && bicsel1.guards_intact() &&
               aicsel0.guards_intact() && aicsel1.guards_intact();
    }
};

}  // namespace quelmo_test

#endif
