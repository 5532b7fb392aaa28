// The two-group fits: criteria only (modelfit0_) and with both fits handed
// back (modelfit_).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "support/calls.hpp"

namespace {

using namespace quelmo_test;

const double kInf = std::numeric_limits<double>::infinity();

// A random well-formed selection: per column a random subset of the
// candidates in random order (repeats allowed), then zeros.
std::vector<int> random_selection(const GroupData& d, int ncov, std::mt19937& rng) {
    std::vector<int> sel(static_cast<size_t>(d.ld) * ncov, 0);
    for (int j = 0; j < ncov; ++j) {
        const int K = d.nknots[j];
        if (K == 0) continue;
        const int count = std::uniform_int_distribution<int>(0, K)(rng);
        for (int l = 0; l < count; ++l) sel[static_cast<size_t>(j) * d.ld + l] = std::uniform_int_distribution<int>(1, K)(rng);
    }
    return sel;
}

TEST(TwoGroupFit, FullFitGivesTheSameCriteriaBitForBit) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        const TwoGroups p = make_two_groups(30 + seed, 25 + 2 * seed, 1 + seed % 3, 4, seed);
        std::mt19937 rng(seed);
        const auto sel0 = random_selection(p.g[0], p.ncov, rng);
        const auto sel1 = random_selection(p.g[1], p.ncov, rng);
        const Criteria a = call_modelfit0(p, sel0, sel1);
        const FullFit b = call_modelfit(p, sel0, sel1);
        EXPECT_TRUE(same_bits(a.bic, b.crit.bic)) << "seed " << seed;
        EXPECT_TRUE(same_bits(a.aic, b.crit.aic)) << "seed " << seed;
        EXPECT_TRUE(std::isfinite(a.bic));
    }
}

// modelfit_'s per-group outputs are those of splinefit_ called directly with
// a knot table that starts with the selected knots, in the listed order.
TEST(TwoGroupFit, EachGroupIsTheOneGroupFitOfItsSelectedKnots) {
    const TwoGroups p = make_two_groups(40, 35, 2, 3, 99);
    // group 0: covariate 1 knots 3 then 1, covariate 2 none; group 1: knot 2 twice, then all three.
    const std::vector<int> sel0 = {3, 1, 0, 0, 5, 5}, sel1 = {2, 2, 0, 1, 2, 3};
    // (sel0's second column starts with 0: the 5s below it are never used.)
    const FullFit f = call_modelfit(p, sel0, sel1);
    const std::vector<int>* sel[2] = {&sel0, &sel1};
    for (int g = 0; g < 2; ++g) {
        const GroupData& d = p.g[g];
        std::vector<double> knots(d.ld * p.ncov, 0.0);
        std::vector<int> nknots(p.ncov, 0);
        int total = 0;
        for (int j = 0; j < p.ncov; ++j) {
            const int* col = sel[g]->data() + j * d.ld;
            if (col[0] == 0) continue;
            for (int l = 0; l < d.ld && col[l] > 0; ++l) {
                knots[j * d.ld + l] = d.knots[j * d.ld + col[l] - 1];
                ++nknots[j];
            }
            total += nknots[j];
        }
        const int ncol = p.ncov + total + 1;
        int rank = -1;
        std::vector<double> coef(ncol), resid(d.n), effects(d.n);
        std::vector<int> pivot(ncol);
        std::iota(pivot.begin(), pivot.end(), 1);
        splinefit_(d.y.data(), d.x.data(), &d.n, &p.ncov, knots.data(), nknots.data(), &d.ld, &total, &p.tol, &rank,
                   coef.data(), pivot.data(), resid.data(), effects.data());
        EXPECT_EQ(f.rank[g], rank);
        for (int k = 0; k < ncol; ++k) {
            EXPECT_TRUE(same_bits(f.coef[g][k], coef[k]));
            EXPECT_EQ(f.pivot[g][k], pivot[k]);
        }
        for (int i = 0; i < d.n; ++i) {
            EXPECT_TRUE(same_bits(f.resid[g][i], resid[i]));
            EXPECT_TRUE(same_bits(f.effects[g][i], effects[i]));
        }
        EXPECT_EQ(f.coef[g][ncol], -5.0) << "wrote past ncol";
    }
}

// With no column kept in either group (a tolerance of 2) both fits hand back
// the response as residuals and effects, never what the arrays held.
TEST(TwoGroupFit, RankZeroFitsHandBackTheResponses) {
    TwoGroups p = make_two_groups(12, 30, 2, 3, 41);
    p.tol = 2.0;
    const FullFit f = call_modelfit(p, {1, 0, 0, 2, 3, 0}, {0, 0, 0, 1, 0, 0});
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(f.rank[g], 0);
        for (int i = 0; i < p.g[g].n; ++i) {
            EXPECT_TRUE(same_bits(f.resid[g][i], p.g[g].y[i])) << "group " << g << ", row " << i;
            EXPECT_TRUE(same_bits(f.effects[g][i], p.g[g].y[i])) << "group " << g << ", row " << i;
        }
    }
}

// Knot counts and totals have no effect: the selection tables decide. A
// totknots below the selected total is safe too.
TEST(TwoGroupFit, KnotCountsAndTotalsHaveNoEffect) {
    TwoGroups p = make_two_groups(50, 45, 2, 4, 5);
    const std::vector<int> sel0 = {1, 2, 3, 4, 2, 0, 0, 0}, sel1 = {4, 0, 0, 0, 1, 3, 0, 0};
    const Criteria ref = call_modelfit0(p, sel0, sel1);
    for (int t : {0, 1, 3, 1000}) {
        const Criteria c = call_modelfit0(p, sel0, sel1, t, t);
        EXPECT_TRUE(same_bits(c.bic, ref.bic)) << "totknots " << t;
        EXPECT_TRUE(same_bits(c.aic, ref.aic)) << "totknots " << t;
    }
    p.g[0].nknots = {-3, 77};
    p.g[1].nknots = {0, 0};
    const Criteria c = call_modelfit0(p, sel0, sel1);
    EXPECT_TRUE(same_bits(c.bic, ref.bic));
}

// All-zero tables give the model without knots, which is the one-group fit of
// each group on its raw covariates; choosing every knot in order gives the fit
// on the whole knot table.
TEST(TwoGroupFit, EmptyAndFullSelections) {
    const TwoGroups p = make_two_groups(30, 30, 2, 3, 8, {3, 2}, {1, 3});
    const std::vector<int> zero(6, 0);
    const std::vector<int> all0 = {1, 2, 3, 1, 2, 0}, all1 = {1, 0, 0, 1, 2, 3};
    TwoGroups linear = p;
    for (int g = 0; g < 2; ++g) linear.g[g].nknots = {0, 0};
    const FullFit none = call_modelfit(p, zero, zero);
    EXPECT_EQ(none.rank[0], 3);
    EXPECT_EQ(none.rank[1], 3);
    const FullFit every = call_modelfit(p, all0, all1);
    EXPECT_EQ(every.rank[0], 2 + 5 + 1);
    EXPECT_EQ(every.rank[1], 2 + 4 + 1);
    EXPECT_LT(every.crit.aic, none.crit.aic) << "the kinked response should favour knots";
}

TEST(TwoGroupFit, NoCovariatesReadNoTables) {
    TwoGroups p = make_two_groups(20, 10, 0, 0, 4);
    const GroupData &a = p.g[0], &b = p.g[1];
    const int zero = 0;
    Criteria c;
    modelfit0_(a.y.data(), b.y.data(), nullptr, nullptr, &a.n, &b.n, &p.ncov, &p.tol, nullptr, nullptr, &zero, &zero,
               nullptr, nullptr, &zero, &zero, nullptr, nullptr, &c.bic, &c.aic);
    // Intercept-only fits: RSS is the sum of squared deviations from each mean.
    double rss = 0;
    for (const GroupData* d : {&a, &b}) {
        double mean = 0;
        for (double v : d->y) mean += v;
        mean /= d->n;
        for (double v : d->y) rss += (v - mean) * (v - mean);
    }
    const double K = 30 * (1 + std::log(2 * M_PI) + std::log(rss / 30));
    EXPECT_NEAR(c.aic, 2 * 3 + K, 1e-4);
}

// As many observations as columns: QR leaves no residual at all, so RSS is 0
// and both criteria are -inf. With no observations they are NaN.
TEST(TwoGroupFit, ExactAndEmptyGroups) {
    TwoGroups p = make_two_groups(2, 3, 1, 2, 6);
    p.g[0].x = {2, 7};
    p.g[1].x = {1, 5, 9};  // on both sides of the first knot, 10/3
    const std::vector<int> zero(2, 0), one_knot = {1, 0};
    const Criteria exact = call_modelfit0(p, zero, one_knot);
    EXPECT_EQ(exact.aic, -kInf);
    EXPECT_EQ(exact.bic, -kInf);

    p.g[0].n = 0;
    p.g[1].n = 0;
    const Criteria empty = call_modelfit0(p, zero, zero);
    EXPECT_TRUE(std::isnan(empty.aic));
    EXPECT_TRUE(std::isnan(empty.bic));
}

// A selection entry that names no row of its knot table is refused: NaN
// criteria, and modelfit_ marks both fits as failed.
TEST(TwoGroupFit, SelectionOutsideTheTableGivesNaN) {
    const TwoGroups p = make_two_groups(20, 20, 1, 3, 2);
    const std::vector<int> good = {1, 0, 0};
    for (const std::vector<int>& bad : {std::vector<int>{4, 0, 0}, std::vector<int>{1, -2, 3}}) {
        const Criteria c = call_modelfit0(p, good, bad);
        EXPECT_TRUE(std::isnan(c.bic));
        EXPECT_TRUE(std::isnan(c.aic));
        const FullFit f = call_modelfit(p, bad, good);
        EXPECT_TRUE(std::isnan(f.crit.bic));
        for (int g = 0; g < 2; ++g) {
            EXPECT_EQ(f.rank[g], 0);
            EXPECT_TRUE(std::isnan(f.resid[g][0]));
            EXPECT_EQ(f.coef[g][0], -5.0);
        }
    }
}

// Arguments 1 to 18 come back as they were, and a second call repeats the
// first bit for bit.
TEST(TwoGroupFit, ReadOnlyArgumentsAndRepeatability) {
    const TwoGroups p = make_two_groups(25, 30, 2, 3, 17);
    const TwoGroups before = p;
    const std::vector<int> sel0 = {2, 3, 0, 1, 0, 0}, sel1 = {3, 0, 0, 1, 2, 3};
    const std::vector<int> sel0_before = sel0, sel1_before = sel1;
    const Criteria a = call_modelfit0(p, sel0, sel1);
    const FullFit f = call_modelfit(p, sel0, sel1);
    const Criteria b = call_modelfit0(p, sel0, sel1);
    EXPECT_TRUE(same_bits(a.bic, b.bic) && same_bits(a.aic, b.aic));
    EXPECT_TRUE(same_bits(a.bic, f.crit.bic));
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(p.g[g].y, before.g[g].y);
        EXPECT_EQ(p.g[g].x, before.g[g].x);
        EXPECT_EQ(p.g[g].knots, before.g[g].knots);
        EXPECT_EQ(p.g[g].nknots, before.g[g].nknots);
    }
    EXPECT_EQ(sel0, sel0_before);
    EXPECT_EQ(sel1, sel1_before);
}

}  // namespace
