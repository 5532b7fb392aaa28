// AIC and BIC of two fits with one shared error variance, and the exact
// precision of each step.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/infocrit.hpp"

namespace {

using quelmo::Span;
using quelmo::model::Criteria;
using quelmo::model::infocrit;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Criteria score(const std::vector<double>& r0, const std::vector<double>& r1, int n0, int n1, int rank0,
               int rank1) {
    return infocrit(Span<const double>(r0.data(), n0), Span<const double>(r1.data(), n1), n0, n1, rank0, rank1);
}

double round6(double v) { return std::round(v * 1e6) / 1e6; }

// 60 + 40 observations, RSS = 1, ranks 5 and 4 (M = 10).
TEST(InformationCriteria, WorkedExampleToSixDecimals) {
    std::vector<double> r0(60, 0.0), r1(40, 0.0);
    r0[0] = 1.0;
    const Criteria c = score(r0, r1, 60, 40, 5, 4);
    EXPECT_EQ(round6(c.aic), -156.729318);
    EXPECT_EQ(round6(c.bic), -130.677614);
}

// The same quantities evaluated with the wrong precision would not pass the
// test above: P multiplied in double, or ln N in double throughout.
TEST(InformationCriteria, WrongPrecisionVariantsDiffer) {
    const double N = 100, M = 10, rss = 1;
    const float Ls = static_cast<float>(std::log(100.0));
    const double K_single = ((2.8378770664093453 - static_cast<double>(Ls)) + std::log(rss)) * N;
    const double bic_double_product = static_cast<double>(Ls) * M + K_single;
    EXPECT_EQ(round6(bic_double_product), -130.677616);

    const double K_double = ((2.8378770664093453 - std::log(N)) + std::log(rss)) * N;
    EXPECT_EQ(round6(2 * M + K_double), -156.729312);
    EXPECT_EQ(round6(std::log(N) * M + K_double), -130.677610);

    std::vector<double> r0(60, 0.0), r1(40, 0.0);
    r0[0] = 1.0;
    const Criteria c = score(r0, r1, 60, 40, 5, 4);
    EXPECT_NE(round6(c.bic), round6(bic_double_product));
    EXPECT_NE(round6(c.aic), round6(2 * M + K_double));
    EXPECT_NE(round6(c.bic), round6(std::log(N) * M + K_double));
}

// The residual sums are taken per group in index order and added once; a
// running sum over both groups rounds differently on this data.
TEST(InformationCriteria, GroupSumsAreSeparate) {
    const std::vector<double> r0 = {1e8, 1.0, 1.0};
    const std::vector<double> r1 = {1.0, 1.0, 1.0, 1.0};
    const Criteria c = score(r0, r1, 3, 4, 2, 2);
    double rss0 = 0, rss1 = 0;
    for (double v : r0) rss0 += v * v;
    for (double v : r1) rss1 += v * v;
    const float Ns = 7.0f;
    const float Ls = static_cast<float>(std::log(static_cast<double>(Ns)));
    const double K = ((2.8378770664093453 - Ls) + std::log(rss1 + rss0)) * Ns;
    EXPECT_EQ(c.aic, 10.0 + K);
    double running = 0;
    for (double v : r0) running += v * v;
    for (double v : r1) running += v * v;
    EXPECT_NE(running, rss1 + rss0) << "the data no longer tells the two orders apart";
}

TEST(InformationCriteria, NonFiniteOutcomes) {
    const std::vector<double> zeros(5, 0.0);
    struct Case {
        const char* name;
        std::vector<double> r0, r1;
        int n0, n1;
        bool nan;
        double value;  // when not NaN
    };
    const std::vector<Case> cases = {
        {"exact fits give -inf", zeros, zeros, 5, 5, false, -kInf},
        {"no observations give NaN", {}, {}, 0, 0, true, 0},
        {"a NaN residual gives NaN", {1, kNaN}, {1}, 2, 1, true, 0},
        {"an infinite residual gives +inf", {1, kInf}, {1}, 2, 1, false, kInf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Criteria r = score(c.r0, c.r1, c.n0, c.n1, 1, 1);
        if (c.nan) {
            EXPECT_TRUE(std::isnan(r.aic));
            EXPECT_TRUE(std::isnan(r.bic));
        } else {
            EXPECT_EQ(r.aic, c.value);
            EXPECT_EQ(r.bic, c.value);
        }
    }
}

// A group with a negative count adds no residuals but its count enters N.
TEST(InformationCriteria, NegativeCountEntersTheObservationTotal) {
    const std::vector<double> r1 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Criteria c = infocrit(Span<const double>(nullptr, 0), Span<const double>(r1.data(), 10), -3, 10, 0, 2);
    const float Ns = 7.0f;
    const float Ls = static_cast<float>(std::log(7.0));
    const double K = ((2.8378770664093453 - Ls) + std::log(385.0)) * Ns;
    EXPECT_EQ(c.aic, 6.0 + K);
    EXPECT_EQ(c.bic, static_cast<double>(Ls * 3.0f) + K);
}

}  // namespace
