// One group's fit: the design matrix of intercept and basis blocks, fitted by
// R's dqrls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "quelmo.h"

namespace {

struct Fit {
    int rank = -1;
    std::vector<double> coef;
    std::vector<int> pivot;
    std::vector<double> resid, effects;
};

struct Problem {
    std::vector<double> y, x, knots;
    std::vector<int> nknots;
    int n, ncov, ld, totknots;
    double tol = 1e-7;
};

Fit fit(const Problem& p, int ncol_capacity = -1) {
    const int ncol = ncol_capacity >= 0 ? ncol_capacity : p.ncov + p.totknots + 1;
    Fit f;
    f.coef.assign(ncol + 2, -5.0);
    f.pivot.resize(ncol + 2);
    std::iota(f.pivot.begin(), f.pivot.end(), 1);
    f.resid.assign(p.n + 2, -5.0);
    f.effects.assign(p.n + 2, -5.0);
    const Problem before = p;
    splinefit_(p.y.data(), p.x.data(), &p.n, &p.ncov, p.knots.data(), p.nknots.data(), &p.ld, &p.totknots, &p.tol,
               &f.rank, f.coef.data(), f.pivot.data(), f.resid.data(), f.effects.data());
    // Read-only arguments come back as they were; nothing past the outputs.
    EXPECT_EQ(p.y, before.y);
    EXPECT_EQ(p.x, before.x);
    EXPECT_EQ(p.knots, before.knots);
    EXPECT_EQ(p.nknots, before.nknots);
    EXPECT_EQ(0, std::memcmp(&p.tol, &before.tol, sizeof p.tol));
    for (int i = ncol; i < ncol + 2; ++i) EXPECT_EQ(f.coef[i], -5.0);
    for (int i = p.n; i < p.n + 2; ++i) {
        EXPECT_EQ(f.resid[i], -5.0);
        EXPECT_EQ(f.effects[i], -5.0);
    }
    return f;
}

double hinge(double v, double t) { return v > t ? v - t : 0.0; }

// ncov = 2 with knots (1) and (2, 3) gives six columns: intercept, the block
// of covariate 1 at columns 2-3 and the block of covariate 2 at columns 4-6.
// A response that is an exact combination of them is fitted with residuals
// zero up to rounding, full rank, and the combination's coefficients.
Problem exact_problem() {
    Problem p;
    p.n = 40;
    p.ncov = 2;
    p.ld = 3;
    p.nknots = {1, 2};
    p.totknots = 3;
    p.knots = {1.0, 99, 99, 2.0, 3.0, 99};
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0, 4);
    p.x.resize(80);
    for (double& v : p.x) v = u(rng);
    const double beta[6] = {0.5, 2.0, -1.0, 0.25, 3.0, -2.0};
    for (int i = 0; i < p.n; ++i) {
        const double a = p.x[i], b = p.x[40 + i];
        const double cols[6] = {1.0, a <= 1 ? a : 1, hinge(a, 1), b <= 2 ? b : 2,
                                (b >= 2 && b <= 3) ? b - 2 : (b > 3 ? 1 : 0), hinge(b, 3)};
        double v = 0;
        for (int k = 0; k < 6; ++k) v += beta[k] * cols[k];
        p.y.push_back(v);
    }
    return p;
}

TEST(SplineFit, ExactResponseHasZeroResiduals) {
    const Problem p = exact_problem();
    const Fit f = fit(p);
    EXPECT_EQ(f.rank, 6);
    for (int i = 0; i < p.n; ++i) EXPECT_NEAR(f.resid[i], 0.0, 1e-12);
    const double beta[6] = {0.5, 2.0, -1.0, 0.25, 3.0, -2.0};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(f.pivot[k], k + 1);
        EXPECT_NEAR(f.coef[k], beta[k], 1e-10);
    }
}

TEST(SplineFit, RankDeficientDesignsReportTheirRank) {
    struct Case {
        const char* name;
        Problem p;
        int rank;
    };
    Problem constant = exact_problem();
    for (int i = 0; i < constant.n; ++i) constant.x[i] = 0.5;  // below its knot: column 2 constant, 3 zero
    Problem equal = exact_problem();
    equal.knots = {1.0, 99, 99, 2.0, 2.0, 99};  // equal knots: the interval column is zero
    for (const Case& c : {Case{"constant covariate", constant, 4}, Case{"equal knots", equal, 5}}) {
        SCOPED_TRACE(c.name);
        const Fit f = fit(c.p);
        EXPECT_EQ(f.rank, c.rank);
        EXPECT_LT(f.rank, 6);
    }
}

TEST(SplineFit, InterceptOnlyAndLinearColumns) {
    Problem p = exact_problem();
    p.ncov = 0;
    p.totknots = 0;
    Fit f = fit(p);
    EXPECT_EQ(f.rank, 1);
    const double mean = std::accumulate(p.y.begin(), p.y.end(), 0.0) / p.n;
    for (int i = 0; i < p.n; ++i) EXPECT_NEAR(f.resid[i], p.y[i] - mean, 1e-12);

    // No knots: the intercept followed by the raw covariate columns.
    p = exact_problem();
    p.nknots = {0, 0};
    p.totknots = 0;
    for (int i = 0; i < p.n; ++i) p.y[i] = 1.0 + 2.0 * p.x[i] - 3.0 * p.x[40 + i];
    f = fit(p);
    EXPECT_EQ(f.rank, 3);
    EXPECT_NEAR(f.coef[0], 1.0, 1e-12);
    EXPECT_NEAR(f.coef[1], 2.0, 1e-12);
    EXPECT_NEAR(f.coef[2], -3.0, 1e-12);
}

// A fit that keeps no column (a tolerance of 1 or more, or NaN) leaves every
// column out: coefficients 0, residuals y and effects Q'y = y, as lm.fit
// gives then, whatever the caller's arrays held before.
TEST(SplineFit, RankZeroFitHandsBackTheResponse) {
    for (double tol : {2.0, 10.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(tol);
        Problem p = exact_problem();
        p.tol = tol;
        const Fit f = fit(p);
        EXPECT_EQ(f.rank, 0);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(f.coef[k], 0.0);
        for (int i = 0; i < p.n; ++i) {
            EXPECT_EQ(0, std::memcmp(&f.resid[i], &p.y[i], sizeof(double))) << "row " << i;
            EXPECT_EQ(0, std::memcmp(&f.effects[i], &p.y[i], sizeof(double))) << "row " << i;
        }
    }
}

// Two identical calls give identical results, bit for bit.
TEST(SplineFit, RepeatableToTheBit) {
    const Problem p = exact_problem();
    const Fit a = fit(p), b = fit(p);
    EXPECT_EQ(a.rank, b.rank);
    EXPECT_EQ(0, std::memcmp(a.coef.data(), b.coef.data(), a.coef.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(a.resid.data(), b.resid.data(), a.resid.size() * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(a.effects.data(), b.effects.data(), a.effects.size() * sizeof(double)));
}

// A layout that breaks the caller's guarantees is not handed to dqrls:
// rank 0, residuals and effects NaN, coefficients and pivot untouched.
TEST(SplineFit, BrokenLayoutIsNotFitted) {
    struct Case {
        const char* name;
        std::vector<int> nknots;
        int totknots;
    };
    for (const Case& c : {Case{"total above the sum", {1, 2}, 5}, Case{"total below the sum", {1, 2}, 1},
                          Case{"count above ldknots", {4, 0}, 4}, Case{"negative count", {-1, 2}, 1}}) {
        SCOPED_TRACE(c.name);
        Problem p = exact_problem();
        p.nknots = c.nknots;
        p.totknots = c.totknots;
        const Fit f = fit(p, 6);
        EXPECT_EQ(f.rank, 0);
        for (int i = 0; i < p.n; ++i) {
            EXPECT_TRUE(std::isnan(f.resid[i]));
            EXPECT_TRUE(std::isnan(f.effects[i]));
        }
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(f.coef[k], -5.0);
            EXPECT_EQ(f.pivot[k], k + 1);
        }
    }
}

// No observations: the fit is made with zero rows and writes no residual.
TEST(SplineFit, NoRows) {
    for (int n : {0, -3}) {
        Problem p = exact_problem();
        p.n = n;
        Fit f;
        f.coef.assign(8, -5.0);
        f.pivot = {1, 2, 3, 4, 5, 6, 7, 8};
        double resid[2] = {-5, -5}, effects[2] = {-5, -5};
        splinefit_(p.y.data(), p.x.data(), &p.n, &p.ncov, p.knots.data(), p.nknots.data(), &p.ld, &p.totknots,
                   &p.tol, &f.rank, f.coef.data(), f.pivot.data(), resid, effects);
        EXPECT_EQ(f.rank, 0);
        EXPECT_EQ(resid[0], -5.0);
        EXPECT_EQ(effects[0], -5.0);
        EXPECT_EQ(f.coef[6], -5.0);
    }
}

}  // namespace
