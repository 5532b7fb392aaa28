// Two-group problems laid out as the entry points take them, and a
// deterministic maker of them, for the native tests.
#ifndef QUELMO_TESTS_SUPPORT_TWO_GROUPS_HPP
#define QUELMO_TESTS_SUPPORT_TWO_GROUPS_HPP

#include <cstdint>
#include <random>
#include <vector>

namespace quelmo_test {

struct GroupData {
    int n = 0;
    std::vector<double> y, x;       // n, n × ncov
    std::vector<double> knots;      // ld × ncov, ascending in each column's first nknots entries
    std::vector<int> nknots;        // ncov
    int ld = 0;
    std::vector<double> score;      // ld × ncov
    std::vector<int> sel;           // ld × ncov, a selection table where a test keeps one with its data
    int total() const {
        int t = 0;
        for (int k : nknots) t += k;
        return t;
    }
};

struct TwoGroups {
    int ncov = 0;
    double tol = 1e-7;
    GroupData g[2];
    std::vector<double> cutoff;     // where a test keeps its cut-offs with its data
};

// Covariates uniform on (0, 10); a response with a kink in covariate 0 at a
// group-specific place plus noise; candidate knots at evenly spaced interior
// points; scores uniform on (0, 1). Unused rows of the knot and score tables
// hold values that would show if they were ever read (1e6, and 0.0 scores
// which every cut-off would choose).
inline TwoGroups make_two_groups(int n0, int n1, int ncov, int ld, std::uint32_t seed,
                                 std::vector<int> nknots0 = {}, std::vector<int> nknots1 = {}) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 0.3);
    TwoGroups p;
    p.ncov = ncov;
    const int n[2] = {n0, n1};
    std::vector<int>* counts[2] = {&nknots0, &nknots1};
    for (int g = 0; g < 2; ++g) {
        GroupData& d = p.g[g];
        d.n = n[g];
        d.ld = ld;
        d.x.resize(static_cast<size_t>(n[g]) * ncov);
        for (double& v : d.x) v = 10.0 * unit(rng);
        d.y.resize(n[g]);
        const double kink = g == 0 ? 4.0 : 6.5;
        for (int i = 0; i < n[g]; ++i) {
            double v = 1.0 + noise(rng);
            for (int j = 0; j < ncov; ++j) {
                const double xv = d.x[static_cast<size_t>(j) * n[g] + i];
                v += (j + 1) * 0.2 * xv;
                if (j == 0 && xv > kink) v += 1.5 * (xv - kink);
            }
            d.y[i] = v;
        }
        d.nknots = counts[g]->empty() ? std::vector<int>(ncov, ld) : *counts[g];
        d.knots.assign(static_cast<size_t>(ld) * ncov, 1e6);
        d.score.assign(static_cast<size_t>(ld) * ncov, 0.0);
        for (int j = 0; j < ncov; ++j) {
            const int K = d.nknots[j];
            for (int l = 0; l < K && l < ld; ++l) {
                d.knots[static_cast<size_t>(j) * ld + l] = 10.0 * (l + 1) / (K + 1);
                d.score[static_cast<size_t>(j) * ld + l] = unit(rng);
            }
        }
    }
    return p;
}

}  // namespace quelmo_test

#endif
