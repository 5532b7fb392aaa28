#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quelmo.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> block(std::vector<double> x, std::vector<double> knots) {
    const int n = static_cast<int>(x.size());
    const int K = static_cast<int>(knots.size());
    std::vector<double> out(static_cast<size_t>(n) * (K + 1), -99.0);
    splinei_(x.data(), &n, knots.data(), &K, out.data());
    return out;
}

TEST(Basis, SmokeKnotAtZero) {
    // rows (-1, 0), (0, 0), (0, 2), column-major
    EXPECT_EQ(block({-1, 0, 2}, {0}), (std::vector<double>{-1, 0, 0, 0, 0, 2}));
}

}  // namespace
