// The piecewise-linear basis: splinei_ for one covariate, spline_ for several.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quelmo.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kSentinel = -123.25;

// Runs splinei_ on a buffer with sentinels after the block and returns the
// rows of the block; checks that nothing past it and no input changed.
std::vector<std::vector<double>> rows_of(const std::vector<double>& x, const std::vector<double>& knots) {
    const int n = static_cast<int>(x.size());
    const int K = static_cast<int>(knots.size());
    const size_t cells = static_cast<size_t>(n) * (K + 1);
    std::vector<double> out(cells + 8, kSentinel);
    const std::vector<double> x_before = x, knots_before = knots;
    const int n_before = n, K_before = K;
    splinei_(x.data(), &n, knots.data(), &K, out.data());
    for (size_t i = cells; i < out.size(); ++i) EXPECT_EQ(out[i], kSentinel) << "wrote past the block at " << i;
    EXPECT_EQ(n, n_before);
    EXPECT_EQ(K, K_before);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(std::memcmp(&x[i], &x_before[i], sizeof(double)) == 0);
    EXPECT_EQ(knots, knots_before);
    std::vector<std::vector<double>> rows(n, std::vector<double>(K + 1));
    for (int i = 0; i < n; ++i)
        for (int k = 0; k <= K; ++k) rows[i][k] = out[static_cast<size_t>(k) * n + i];
    return rows;
}

struct BlockCase {
    std::string name;
    std::vector<double> x, knots;
    std::vector<std::vector<double>> rows;
};

TEST(SingleCovariateBasis, WorkedCases) {
    const std::vector<BlockCase> cases = {
        {"no knots copies x", {3, -1, 2.5}, {}, {{3}, {-1}, {2.5}}},
        {"one knot at zero", {-1, 0, 2}, {0}, {{-1, 0}, {0, 0}, {0, 2}}},
        {"knots 1 3 6",
         {-2, 0, 1, 2, 3, 4.5, 6, 8},
         {1, 3, 6},
         {{-2, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 0, 0}, {1, 2, 1.5, 0}, {1, 2, 3, 0},
          {1, 2, 3, 2}}},
        {"equal knots give a zero column", {1, 2, 3}, {2, 2}, {{1, 0, 0}, {2, 0, 0}, {2, 0, 1}}},
        {"descending knots are used as given", {0, 2, 4}, {3, 1}, {{0, 0, 0}, {2, -2, 1}, {3, -2, 3}}},
        {"NaN takes the last branch of every rule", {kNaN}, {1, 3, 6}, {{1, 0, 0, 0}}},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rows_of(c.x, c.knots), c.rows);
    }
}

TEST(SingleCovariateBasis, NothingWrittenForNoRowsOrNegativeCounts) {
    std::vector<double> out(6, kSentinel);
    const double x[3] = {1, 2, 3};
    const double knots[2] = {1, 2};
    for (int n : {0, -4}) {
        const int K = 2;
        splinei_(x, &n, knots, &K, out.data());
    }
    // A negative count leaves the block without columns of its own.
    const int n = 3, K = -1;
    splinei_(x, &n, knots, &K, out.data());
    for (double v : out) EXPECT_EQ(v, kSentinel);
}

TEST(SingleCovariateBasis, AscendingKnotsAreContinuousAndRowsAddUpToX) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-5, 15);
    std::vector<double> knots = {0.5, 2.0, 2.25, 7.0, 9.5};
    // Values on both sides of and exactly at every knot, and random ones.
    std::vector<double> x;
    for (double t : knots) x.insert(x.end(), {t, std::nextafter(t, -1e9), std::nextafter(t, 1e9)});
    for (int i = 0; i < 200; ++i) x.push_back(u(rng));
    const auto rows = rows_of(x, knots);
    const int K = static_cast<int>(knots.size());
    for (size_t i = 0; i < x.size(); ++i) {
        double sum = 0;
        for (int k = 0; k <= K; ++k) {
            sum += rows[i][k];
            if (k >= 1 && k < K) {
                EXPECT_GE(rows[i][k], 0.0);
                EXPECT_LE(rows[i][k], knots[k] - knots[k - 1]);
            }
        }
        EXPECT_GE(rows[i][K], 0.0);
        EXPECT_NEAR(sum, x[i], 1e-12 * (1 + std::fabs(x[i])));
    }
    // At a knot both neighbouring rules agree: the rows just below and just
    // above differ from the row at the knot by no more than the step in x.
    for (size_t t = 0; t < knots.size(); ++t) {
        for (int k = 0; k <= K; ++k) {
            EXPECT_NEAR(rows[3 * t][k], rows[3 * t + 1][k], 1e-14);
            EXPECT_NEAR(rows[3 * t][k], rows[3 * t + 2][k], 1e-14);
        }
    }
}

TEST(SingleCovariateBasis, EveryEntryOfTheBlockIsWritten) {
    const double x[2] = {5, -5};
    const double knots[2] = {0, 1};
    const int n = 2, K = 2;
    std::vector<double> out(6, kNaN);
    splinei_(x, &n, knots, &K, out.data());
    for (double v : out) EXPECT_FALSE(std::isnan(v));
}

// spline_ with n = 3, ncov = 2, columns (1, 2, 3) and (5, 6, 7), counts 1 and 0
// and the knot 2 gives columns (1, 2, 2), (0, 0, 1), (5, 6, 7). The knot table
// has 3 rows; the entries after each column's knots must never be read.
TEST(MultiCovariateBasis, BlocksSideBySide) {
    const double x[6] = {1, 2, 3, 5, 6, 7};
    const double knots[6] = {2, kNaN, kNaN, kNaN, kNaN, kNaN};
    const int nknots[2] = {1, 0};
    const int n = 3, ncov = 2, ld = 3;
    for (int ignored : {-5, 0, 3, 1000}) {
        std::vector<double> out(9 + 3, kSentinel);
        spline_(x, &n, &ncov, knots, nknots, &ld, &ignored, out.data());
        EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 9), (std::vector<double>{1, 2, 2, 0, 0, 1, 5, 6, 7}))
            << "ignored = " << ignored;
        for (int i = 9; i < 12; ++i) EXPECT_EQ(out[i], kSentinel);
    }
}

TEST(MultiCovariateBasis, EachBlockEqualsTheSingleCovariateBlock) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 10);
    const int n = 17, ncov = 3, ld = 4;
    std::vector<double> x(n * ncov), knots(ld * ncov);
    for (double& v : x) v = u(rng);
    for (int j = 0; j < ncov; ++j)
        for (int l = 0; l < ld; ++l) knots[j * ld + l] = 2.0 * l + j;
    const int nknots[ncov] = {2, 0, 4};
    const int M = (2 + 1) + (0 + 1) + (4 + 1);
    std::vector<double> out(n * M), single(n * 5);
    const int ignored = 0;
    spline_(x.data(), &n, &ncov, knots.data(), nknots, &ld, &ignored, out.data());
    int d = 0;
    for (int j = 0; j < ncov; ++j) {
        splinei_(&x[j * n], &n, &knots[j * ld], &nknots[j], single.data());
        for (int c = 0; c < (nknots[j] + 1) * n; ++c) EXPECT_EQ(out[d * n + c], single[c]);
        d += nknots[j] + 1;
    }
}

TEST(MultiCovariateBasis, NoCovariatesOrNoRowsWriteNothing) {
    const double x[3] = {1, 2, 3};
    const double knots[1] = {2};
    const int nknots[1] = {1};
    const int ld = 1, ignored = 0;
    std::vector<double> out(6, kSentinel);
    for (int ncov : {0, -1}) {
        const int n = 3;
        spline_(x, &n, &ncov, knots, nknots, &ld, &ignored, out.data());
    }
    const int n = 0, ncov = 1;
    spline_(x, &n, &ncov, knots, nknots, &ld, &ignored, out.data());
    for (double v : out) EXPECT_EQ(v, kSentinel);
}

// Counts below zero or above ldknots cannot be laid out inside the caller's
// tables: the stated n × sum(K + 1) entries become NaN, nothing else moves.
TEST(MultiCovariateBasis, CountsOutsideTheKnotTableGiveNaN) {
    const double x[4] = {1, 2, 3, 4};
    const double knots[2] = {1.5, 3.5};
    const int n = 2, ncov = 2, ld = 1, ignored = 0;
    struct Case {
        int k0, k1, stated_cols;
    };
    for (const Case& c : {Case{2, 0, 4}, Case{-1, 1, 2}, Case{-3, 1, 0}}) {
        const int nknots[2] = {c.k0, c.k1};
        std::vector<double> out(10, kSentinel);
        spline_(x, &n, &ncov, knots, nknots, &ld, &ignored, out.data());
        for (int i = 0; i < 10; ++i) {
            if (i < n * c.stated_cols)
                EXPECT_TRUE(std::isnan(out[i])) << c.k0 << "," << c.k1 << " entry " << i;
            else
                EXPECT_EQ(out[i], kSentinel) << c.k0 << "," << c.k1 << " entry " << i;
        }
    }
}

}  // namespace
