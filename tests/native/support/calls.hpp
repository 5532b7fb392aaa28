// Calls of the two-group entry points on the test problems.
#ifndef QUELMO_TESTS_SUPPORT_CALLS_HPP
#define QUELMO_TESTS_SUPPORT_CALLS_HPP

#include <cstring>
#include <numeric>
#include <vector>

#include "quelmo.h"
#include "support/two_groups.hpp"

namespace quelmo_test {

// Wraps the entry points modelfit0_, modelfit_ and selic_ so that a test hands over a TwoGroups
// and gets the outputs back by value. Each wrapper passes pointers into the problem's own arrays,
// sets up the outputs with known starting values, makes one call and returns them. chosen_at
// builds an ld × ncov table that can serve as sel0 or sel1 of the fit wrappers, so a test can
// refit one cut-off of a scan and compare the criteria.
struct Criteria {
    double bic = -1.0, aic = -1.0;
};

// Compares representations, not values: 0.0 and -0.0 differ, while a NaN matches a NaN with the
// same payload.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline Criteria call_modelfit0(const TwoGroups& p, const std::vector<int>& sel0, const std::vector<int>& sel1,
                               int totknots0 = -1, int totknots1 = -1) {
    const GroupData &a = p.g[0], &b = p.g[1];
    // A negative argument selects the sum of the knot counts; zero or more goes through as given.
    // Counts 3 and 2 send 5 by default, while an explicit 0 sends 0.
    const int t0 = totknots0 >= 0 ? totknots0 : a.total();
    const int t1 = totknots1 >= 0 ? totknots1 : b.total();
    Criteria c;
    modelfit0_(a.y.data(), b.y.data(), a.x.data(), b.x.data(), &a.n, &b.n, &p.ncov, &p.tol, a.knots.data(),
               a.nknots.data(), &a.ld, &t0, b.knots.data(), b.nknots.data(), &b.ld, &t1, sel0.data(), sel1.data(),
               &c.bic, &c.aic);
    return c;
}

struct FullFit {
    Criteria crit;
    int rank[2] = {-1, -1};
    std::vector<double> coef[2], resid[2], effects[2];
    std::vector<int> pivot[2];
};

// Output arrays sized for every candidate knot, pivots filled 1, 2, 3, ...
inline FullFit call_modelfit(const TwoGroups& p, const std::vector<int>& sel0, const std::vector<int>& sel1) {
    const GroupData &a = p.g[0], &b = p.g[1];
    const int t0 = a.total(), t1 = b.total();
    FullFit f;
    for (int g = 0; g < 2; ++g) {
        // With ncov 2 and ld 3 this is 2 + 6 + 1 = 9 entries. It counts ld rows per covariate,
        // whatever nknots says.
        const int width = p.ncov + p.g[g].ld * p.ncov + 1;
        f.coef[g].assign(width, -5.0);
        f.pivot[g].resize(width);
        std::iota(f.pivot[g].begin(), f.pivot[g].end(), 1);
        // At least one entry is kept, so data() is a real pointer even when the group has no rows.
        f.resid[g].assign(p.g[g].n > 0 ? p.g[g].n : 1, -5.0);
        f.effects[g].assign(p.g[g].n > 0 ? p.g[g].n : 1, -5.0);
    }
    modelfit_(a.y.data(), b.y.data(), a.x.data(), b.x.data(), &a.n, &b.n, &p.ncov, &p.tol, a.knots.data(),
              a.nknots.data(), &a.ld, &t0, &f.rank[0], b.knots.data(), b.nknots.data(), &b.ld, &t1, &f.rank[1],
              sel0.data(), sel1.data(), f.coef[0].data(), f.pivot[0].data(), f.coef[1].data(), f.pivot[1].data(),
              f.resid[0].data(), f.resid[1].data(), f.effects[0].data(), f.effects[1].data(), &f.crit.bic,
              &f.crit.aic);
    return f;
}

struct Scan {
    std::vector<double> bic, aic;
    std::vector<int> bicsel[2], aicsel[2];
};

// bic and aic carry two sentinel entries past ncutoff + 1; the selection
// outputs start as `fill`.
inline Scan call_selic(const TwoGroups& p, const std::vector<double>& cutoff, int ncutoff = -1000, int fill = 0) {
    const GroupData &a = p.g[0], &b = p.g[1];
    const int t0 = a.total(), t1 = b.total();
    // -1000 stands for the length of cutoff; other values, negative ones included, reach the
    // routine unchanged.
    const int nc = ncutoff == -1000 ? static_cast<int>(cutoff.size()) : ncutoff;
    const int fits = (nc > 0 ? nc : 0) + 1;
    Scan s;
    s.bic.assign(fits + 2, -7.0);
    s.aic.assign(fits + 2, -7.0);
    for (int g = 0; g < 2; ++g) {
        const size_t cells = static_cast<size_t>(p.g[g].ld > 0 ? p.g[g].ld : 0) * (p.ncov > 0 ? p.ncov : 0);
        s.bicsel[g].assign(cells > 0 ? cells : 1, fill);
        s.aicsel[g].assign(cells > 0 ? cells : 1, fill);
    }
    selic_(a.y.data(), b.y.data(), a.x.data(), b.x.data(), &a.n, &b.n, &p.ncov, &p.tol, a.knots.data(),
           a.nknots.data(), &a.ld, &t0, b.knots.data(), b.nknots.data(), &b.ld, &t1, a.score.data(), b.score.data(),
           cutoff.data(), &nc, s.bic.data(), s.aic.data(), s.bicsel[0].data(), s.bicsel[1].data(),
           s.aicsel[0].data(), s.aicsel[1].data());
    return s;
}

// The selection that a single pass at `cutoff` writes into an all-zero table.
inline std::vector<int> chosen_at(const GroupData& d, int ncov, double cutoff) {
    std::vector<int> sel(static_cast<size_t>(d.ld) * ncov, 0);
    for (int j = 0; j < ncov; ++j) {
        int k = 0;
        // A score equal to the cut-off is chosen. Scores 0.7, 0.2, 0.4 at cut-off 0.4 give the
        // column 2, 3, 0: 1-based knot numbers packed at the top.
        for (int l = 0; l < d.nknots[j] && l < d.ld; ++l)
            if (cutoff >= d.score[static_cast<size_t>(j) * d.ld + l]) sel[static_cast<size_t>(j) * d.ld + k++] = l + 1;
    }
    return sel;
}

}  // namespace quelmo_test

#endif
