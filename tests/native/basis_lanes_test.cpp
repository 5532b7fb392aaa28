// The basis block is laid out several rows at a time where the processor
// allows it, and row by row for the rest. Whatever row an awkward value
// lands in (NaN of either sign, infinities, signed zeros, subnormals, values
// on a knot), its entries must have exactly the bits of the rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "quelmo.h"

namespace {

// The rules, one entry at a time.
double rule(double v, const std::vector<double>& t, size_t k) {
    const size_t K = t.size();
    if (K == 0) return v;
    if (k == 0) return v <= t[0] ? v : t[0];
    if (k == K) return v > t[K - 1] ? v - t[K - 1] : 0.0;
    const double a = t[k - 1], b = t[k];
    if (a <= v && v <= b) return v - a;
    return v > b ? b - a : 0.0;
}

TEST(SingleCovariateBasis, EveryRowFollowsTheRulesToTheBit) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> awkward = {nan, -nan, inf, -inf, 0.0, -0.0, 4.9e-324, -4.9e-324, 1.0, 3.0, 6.0,
                                         3.0000000000000004, 2.9999999999999996, 1e308, -1e308};
    const std::vector<std::vector<double>> knot_sets = {
        {1, 3, 6}, {0.0}, {-0.0}, {-0.0, 0.0, 3}, {0.0, -0.0}, {2, 2}, {6, 3, 1}, {nan, 2}, {1, nan, 4}, {-inf, inf}, {}};
    std::mt19937_64 rng(20261220);
    for (const auto& t : knot_sets) {
        const int K = static_cast<int>(t.size());
        for (int n = 1; n <= 9; ++n) {
            for (int trial = 0; trial < 40; ++trial) {
                std::vector<double> x(n);
                for (double& v : x) {
                    v = rng() % 2 ? awkward[rng() % awkward.size()]
                                  : std::uniform_real_distribution<double>(-2.0, 8.0)(rng);
                }
                std::vector<double> out(static_cast<size_t>(n) * (K + 1), -7.0);
                splinei_(x.data(), &n, t.data(), &K, out.data());
                for (int k = 0; k <= K; ++k) {
                    for (int i = 0; i < n; ++i) {
                        const double want = rule(x[i], t, k);
                        const double got = out[static_cast<size_t>(k) * n + i];
                        ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0)
                            << "n " << n << " row " << i << " column " << k << " x " << x[i] << ": " << got
                            << " instead of " << want;
                    }
                }
            }
        }
    }
}

}  // namespace
