// Calls of the entry points on a two-group problem: run_* with the outputs
// wherever the caller keeps them, call_* with outputs in vectors.
#ifndef QUELMO_TESTS_SUPPORT_CALLS_HPP
#define QUELMO_TESTS_SUPPORT_CALLS_HPP

#include <numeric>
#include <vector>

#include "quelmo.h"
#include "support/arrays.hpp"
#include "support/two_groups.hpp"

namespace quelmo_test {

// Where one fit goes: a group's rank, coef, pivot, resid and effects.
struct FitPtrs {
    // These pointers own nothing; the storage behind them must outlive the call. The rank is a
    // single int.
    int* rank;
    double* coef;
    // Must hold 1, 2, 3, ... before the call, so whoever supplies the storage fills it.
    int* pivot;
    double* resid;
    double* effects;
};

// The totals passed default to the sums of the knot counts.
inline void run_splinefit(const TwoGroups& p, int g, const FitPtrs& o, int totknots = -1) {
    const GroupData& d = p.g[g];
    // A negative totknots is replaced by the sum of this group's counts, so a test can pass a
    // total that disagrees with them, but not a negative one.
    const int t = totknots >= 0 ? totknots : d.total();
    // Here the tolerance follows the knot arguments, whereas the two-group entry points take it
    // right after ncov.
    splinefit_(d.y.data(), d.x.data(), &d.n, &p.ncov, d.knots.data(), d.nknots.data(), &d.ld, &t, &p.tol, o.rank,
               o.coef, o.pivot, o.resid, o.effects);
}

inline void run_modelfit0(const TwoGroups& p, const int* sel0, const int* sel1, double* bic, double* aic,
                          int totknots0 = -1, int totknots1 = -1) {
    const GroupData &a = p.g[0], &b = p.g[1];
    // Each total is overridden on its own, so one group can carry a mismatched total while the
    // other keeps its sum.
    const int t0 = totknots0 >= 0 ? totknots0 : a.total();
    const int t1 = totknots1 >= 0 ? totknots1 : b.total();
    modelfit0_(a.y.data(), b.y.data(), a.x.data(), b.x.data(), &a.n, &b.n, &p.ncov, &p.tol, a.knots.data(),
               a.nknots.data(), &a.ld, &t0, b.knots.data(), b.nknots.data(), &b.ld, &t1, sel0, sel1, bic, aic);
}

inline void run_modelfit(const TwoGroups& p, const int* sel0, const int* sel1, const FitPtrs& f0, const FitPtrs& f1,
                         double* bic, double* aic) {
    const GroupData &a = p.g[0], &b = p.g[1];
    const int t0 = a.total(), t1 = b.total();
    // The ranks sit next to each group's knot arguments; later come coef and pivot group by group,
    // then both resid, then both effects. Many neighbours share a type, so the compiler would not
    // catch a swap.
    modelfit_(a.y.data(), b.y.data(), a.x.data(), b.x.data(), &a.n, &b.n, &p.ncov, &p.tol, a.knots.data(),
              a.nknots.data(), &a.ld, &t0, f0.rank, b.knots.data(), b.nknots.data(), &b.ld, &t1, f1.rank, sel0, sel1,
              f0.coef, f0.pivot, f1.coef, f1.pivot, f0.resid, f1.resid, f0.effects, f1.effects, bic, aic);
}

inline void run_selic(const TwoGroups& p, const double* cutoff, int ncutoff, double* bic, double* aic, int* bicsel0,
                      int* bicsel1, int* aicsel0, int* aicsel1) {
    const GroupData &a = p.g[0], &b = p.g[1];
    const int t0 = a.total(), t1 = b.total();
    // The count is taken by value and its address passed on, so the caller needs no variable for
    // it. The caller's bic and aic need room for ncutoff + 1 entries, or one if ncutoff is
    // negative.
    selic_(a.y.data(), b.y.data(), a.x.data(), b.x.data(), &a.n, &b.n, &p.ncov, &p.tol, a.knots.data(),
           a.nknots.data(), &a.ld, &t0, b.knots.data(), b.nknots.data(), &b.ld, &t1, a.score.data(), b.score.data(),
           cutoff, &ncutoff, bic, aic, bicsel0, bicsel1, aicsel0, aicsel1);
}

inline Criteria call_modelfit0(const TwoGroups& p, const std::vector<int>& sel0, const std::vector<int>& sel1,
                               int totknots0 = -1, int totknots1 = -1) {
    Criteria c;
    // The totals are forwarded unresolved; run_modelfit0 turns a negative one into the sum of the
    // counts.
    run_modelfit0(p, sel0.data(), sel1.data(), &c.bic, &c.aic, totknots0, totknots1);
    return c;
}

struct FullFit {
    Criteria crit;
    // Starts at -1, which differs from the rank 0 that marks a fit not made.
    int rank[2] = {-1, -1};
    std::vector<double> coef[2], resid[2], effects[2];
    std::vector<int> pivot[2];
    FitPtrs ptrs(int g) {
        // The pointers lead into this object's own vectors, so take them after sizing and drop
        // them once the object is resized, moved or destroyed.
        return FitPtrs{&rank[g], coef[g].data(), pivot[g].data(), resid[g].data(), effects[g].data()};
    }
};

// Output arrays sized for every candidate knot, pivots filled 1, 2, 3, ...
inline FullFit call_modelfit(const TwoGroups& p, const std::vector<int>& sel0, const std::vector<int>& sel1) {
    FullFit f;
    for (int g = 0; g < 2; ++g) {
        // One entry per covariate, one per cell of the knot table, and one more: ncov 1 and ld 4
        // give 1 + 4 + 1 = 6. Neither ncov nor ld may be negative here.
        const int width = p.ncov + p.g[g].ld * p.ncov + 1;
        f.coef[g].assign(width, -5.0);
        f.pivot[g].resize(width);
        std::iota(f.pivot[g].begin(), f.pivot[g].end(), 1);
        f.resid[g].assign(p.g[g].n > 0 ? p.g[g].n : 1, -5.0);
        f.effects[g].assign(p.g[g].n > 0 ? p.g[g].n : 1, -5.0);
    }
    // ptrs() is called only now because the loop above allocates the vectors it points into.
    run_modelfit(p, sel0.data(), sel1.data(), f.ptrs(0), f.ptrs(1), &f.crit.bic, &f.crit.aic);
    return f;
}

struct Scan {
    std::vector<double> bic, aic;
    std::vector<int> bicsel[2], aicsel[2];
};

// bic and aic carry two sentinel entries past ncutoff + 1; the selection
// outputs start as `fill`.
inline Scan call_selic(const TwoGroups& p, const std::vector<double>& cutoff, int ncutoff = -1000, int fill = 0) {
    const int nc = ncutoff == -1000 ? static_cast<int>(cutoff.size()) : ncutoff;
    // Three cut-offs make 4 fits and arrays of 6 entries, the last two staying -7.0 unless
    // something writes too far. A zero or negative count still leaves room for one fit.
    const int fits = (nc > 0 ? nc : 0) + 1;
    Scan s;
    s.bic.assign(fits + 2, -7.0);
    s.aic.assign(fits + 2, -7.0);
    for (int g = 0; g < 2; ++g) {
        // Negative dimensions count as zero, and the cast makes the product a size_t. An empty
        // table still gets one entry below, to have a valid pointer.
        const size_t cells = static_cast<size_t>(p.g[g].ld > 0 ? p.g[g].ld : 0) * (p.ncov > 0 ? p.ncov : 0);
        s.bicsel[g].assign(cells > 0 ? cells : 1, fill);
        s.aicsel[g].assign(cells > 0 ? cells : 1, fill);
    }
    run_selic(p, cutoff.data(), nc, s.bic.data(), s.aic.data(), s.bicsel[0].data(), s.bicsel[1].data(),
              s.aicsel[0].data(), s.aicsel[1].data());
    return s;
}

// The selection that a single pass at `cutoff` writes into an all-zero table.
inline std::vector<int> chosen_at(const GroupData& d, int ncov, double cutoff) {
    std::vector<int> sel(static_cast<size_t>(d.ld) * ncov, 0);
    for (int j = 0; j < ncov; ++j) {
        // Counts the knots chosen so far in this column, so each column is packed from its own top
        // and the rest stays 0.
        int k = 0;
        // The second bound keeps the reads inside the column when a test gives nknots larger than
        // ld.
        for (int l = 0; l < d.nknots[j] && l < d.ld; ++l)
            if (cutoff >= d.score[static_cast<size_t>(j) * d.ld + l]) sel[static_cast<size_t>(j) * d.ld + k++] = l + 1;
    }
    return sel;
}

}  // namespace quelmo_test

#endif
