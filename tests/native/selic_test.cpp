// The cut-off scan.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/calls.hpp"

namespace {

using namespace quelmo_test;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One covariate per group with four candidates scored 0.5, 0.1, 0.3, 0.05.
TwoGroups out_of_order_problem() {
    TwoGroups p = make_two_groups(40, 40, 1, 4, 21);
    for (int g = 0; g < 2; ++g) p.g[g].score = {0.5, 0.1, 0.3, 0.05};
    return p;
}

// Descending cut-offs reuse what earlier passes left below the new run: 0.4
// writes 2, 3, 4; 0.2 then writes 2, 4 and leaves the 4 in row 3, so the
// second fit uses knots 2, 4 and 4.
TEST(CutoffScan, OutOfOrderCutoffsReuseStaleRows) {
    const TwoGroups p = out_of_order_problem();
    const Scan s = call_selic(p, {0.4, 0.2});
    const Criteria first = call_modelfit0(p, {2, 3, 4, 0}, {2, 3, 4, 0});
    const Criteria second = call_modelfit0(p, {2, 4, 4, 0}, {2, 4, 4, 0});
    EXPECT_TRUE(same_bits(s.bic[1], first.bic));
    EXPECT_TRUE(same_bits(s.aic[1], first.aic));
    EXPECT_TRUE(same_bits(s.bic[2], second.bic));
    EXPECT_TRUE(same_bits(s.aic[2], second.aic));

    // Ascending: 2, 4 and then 2, 3, 4.
    const Scan up = call_selic(p, {0.2, 0.4});
    EXPECT_TRUE(same_bits(up.bic[1], call_modelfit0(p, {2, 4, 0, 0}, {2, 4, 0, 0}).bic));
    EXPECT_TRUE(same_bits(up.bic[2], first.bic));
}

// With ascending cut-offs each entry is the model of exactly the knots chosen
// at its cut-off, and the outputs are the arg-min tables.
TEST(CutoffScan, AscendingCutoffsScoreTheirOwnKnotsAndKeepTheMinimum) {
    for (std::uint32_t seed : {3u, 4u, 5u}) {
        const TwoGroups p = make_two_groups(60, 50, 2, 5, seed);
        const std::vector<double> cutoff = {0.05, 0.2, 0.35, 0.5, 0.65, 0.8, 1.0};
        const Scan s = call_selic(p, cutoff);
        const std::vector<int> zero0(p.g[0].ld * p.ncov, 0), zero1(p.g[1].ld * p.ncov, 0);
        const Criteria none = call_modelfit0(p, zero0, zero1);
        EXPECT_TRUE(same_bits(s.bic[0], none.bic));
        double best_bic = none.bic, best_aic = none.aic;
        std::vector<int> bic0 = zero0, bic1 = zero1, aic0 = zero0, aic1 = zero1;
        for (size_t i = 0; i < cutoff.size(); ++i) {
            const auto sel0 = chosen_at(p.g[0], p.ncov, cutoff[i]);
            const auto sel1 = chosen_at(p.g[1], p.ncov, cutoff[i]);
            const Criteria c = call_modelfit0(p, sel0, sel1);
            EXPECT_TRUE(same_bits(s.bic[i + 1], c.bic)) << "seed " << seed << " cut-off " << i;
            EXPECT_TRUE(same_bits(s.aic[i + 1], c.aic)) << "seed " << seed << " cut-off " << i;
            if (c.aic <= best_aic) best_aic = c.aic, aic0 = sel0, aic1 = sel1;
            if (c.bic <= best_bic) best_bic = c.bic, bic0 = sel0, bic1 = sel1;
        }
        EXPECT_EQ(s.bicsel[0], bic0);
        EXPECT_EQ(s.bicsel[1], bic1);
        EXPECT_EQ(s.aicsel[0], aic0);
        EXPECT_EQ(s.aicsel[1], aic1);
        EXPECT_EQ(s.bic[cutoff.size() + 1], -7.0) << "wrote past bic";
        EXPECT_EQ(s.aic[cutoff.size() + 1], -7.0) << "wrote past aic";
    }
}

// A cut-off equal to a knot's score chooses it; a repeated cut-off repeats
// the values; a NaN cut-off chooses nothing and repeats the fit before it.
TEST(CutoffScan, EqualRepeatedAndNaNCutoffs) {
    const TwoGroups p = out_of_order_problem();
    const Scan s = call_selic(p, {kNaN, 0.1, 0.1, kNaN});
    EXPECT_TRUE(same_bits(s.bic[1], s.bic[0])) << "NaN first pass repeats the model without knots";
    EXPECT_TRUE(same_bits(s.bic[2], call_modelfit0(p, {2, 4, 0, 0}, {2, 4, 0, 0}).bic));
    EXPECT_TRUE(same_bits(s.bic[3], s.bic[2]));
    EXPECT_TRUE(same_bits(s.aic[4], s.aic[3]));
}

// A later model that ties with the best takes its place: here a candidate knot
// beyond every observation adds a zero column, which leaves rank and
// residuals, and so both criteria, exactly as without it.
TEST(CutoffScan, TiesGoToTheLaterCutoff) {
    TwoGroups p = make_two_groups(30, 30, 1, 1, 12);
    for (int g = 0; g < 2; ++g) {
        p.g[g].knots = {1e3};
        p.g[g].score = {0.5};
    }
    const Scan s = call_selic(p, {0.9});
    ASSERT_TRUE(same_bits(s.bic[1], s.bic[0])) << "the fixture no longer ties";
    ASSERT_TRUE(same_bits(s.aic[1], s.aic[0]));
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(s.bicsel[g], std::vector<int>{1});
        EXPECT_EQ(s.aicsel[g], std::vector<int>{1});
    }
}

// Every score above every cut-off: every pass refits the model without knots.
TEST(CutoffScan, NothingChosen) {
    TwoGroups p = make_two_groups(30, 30, 2, 3, 13);
    for (int g = 0; g < 2; ++g)
        for (double& v : p.g[g].score) v = 2.0;
    const Scan s = call_selic(p, {0.1, 0.5, 1.0}, -1000, 9);
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(same_bits(s.bic[i], s.bic[0]));
        EXPECT_TRUE(same_bits(s.aic[i], s.aic[0]));
    }
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(s.bicsel[g], std::vector<int>(6, 0));
        EXPECT_EQ(s.aicsel[g], std::vector<int>(6, 0));
    }
}

// A NaN criterion never compares at or below the best, so a scan whose
// models are all NaN (a NaN response) keeps the empty selection on both
// sides although every cut-off chose knots.
TEST(CutoffScan, NaNCriteriaNeverBecomeTheBest) {
    TwoGroups p = make_two_groups(40, 40, 1, 2, 14);
    p.g[1].y[3] = kNaN;
    for (int g = 0; g < 2; ++g) p.g[g].score = {0.1, 0.2};
    const Scan s = call_selic(p, {0.5, 1.0});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(std::isnan(s.bic[i]) && std::isnan(s.aic[i]));
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(s.bicsel[g], std::vector<int>(2, 0));
        EXPECT_EQ(s.aicsel[g], std::vector<int>(2, 0));
    }
}

TEST(CutoffScan, NoCutoffsOrNoCovariates) {
    const TwoGroups p = make_two_groups(30, 30, 2, 3, 15);
    for (int ncutoff : {0, -4}) {
        const Scan s = call_selic(p, {0.5}, ncutoff, 9);
        EXPECT_TRUE(std::isfinite(s.bic[0]));
        EXPECT_EQ(s.bic[1], -7.0);
        EXPECT_EQ(s.aic[1], -7.0);
        for (int g = 0; g < 2; ++g) EXPECT_EQ(s.bicsel[g], std::vector<int>(6, 0));
    }
    // ncov <= 0: every fit is the same intercept-only model and the output
    // tables keep what the caller put in them.
    for (int ncov : {0, -1}) {
        TwoGroups q = p;
        q.ncov = ncov;
        const Scan s = call_selic(q, {0.1, 0.9}, -1000, 9);
        EXPECT_TRUE(same_bits(s.bic[1], s.bic[0]));
        EXPECT_TRUE(same_bits(s.bic[2], s.bic[0]));
        EXPECT_TRUE(same_bits(s.aic[2], s.aic[0]));
        for (int g = 0; g < 2; ++g) EXPECT_EQ(s.bicsel[g], std::vector<int>{9});
    }
}

// Knot counts above the table's rows are clipped to the rows; counts of zero
// or below leave their column empty throughout.
TEST(CutoffScan, KnotCountsAreClippedToTheTable) {
    const TwoGroups p = make_two_groups(40, 40, 2, 3, 16);
    TwoGroups over = p;
    over.g[0].nknots = {3 + 50, 0};
    over.g[1].nknots = {-2, 3 + 1};
    TwoGroups clipped = p;
    clipped.g[0].nknots = {3, 0};
    clipped.g[1].nknots = {0, 3};
    const std::vector<double> cutoff = {0.3, 0.6, 1.0};
    const Scan a = call_selic(over, cutoff), b = call_selic(clipped, cutoff);
    for (size_t i = 0; i < a.bic.size(); ++i) EXPECT_TRUE(same_bits(a.bic[i], b.bic[i]));
    EXPECT_EQ(a.bicsel[0], b.bicsel[0]);
    EXPECT_EQ(a.aicsel[1], b.aicsel[1]);
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(a.bicsel[0][3 + l], 0) << "covariate without candidates";
        EXPECT_EQ(a.aicsel[1][l], 0) << "negative count";
    }
}

TEST(CutoffScan, ReadOnlyArgumentsAndRepeatability) {
    const TwoGroups p = make_two_groups(35, 45, 2, 4, 18);
    const TwoGroups before = p;
    const std::vector<double> cutoff = {0.2, 0.5, 0.8};
    const Scan a = call_selic(p, cutoff);
    const Scan b = call_selic(p, cutoff);
    for (size_t i = 0; i < a.bic.size(); ++i) {
        EXPECT_TRUE(same_bits(a.bic[i], b.bic[i]));
        EXPECT_TRUE(same_bits(a.aic[i], b.aic[i]));
    }
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(a.bicsel[g], b.bicsel[g]);
        EXPECT_EQ(p.g[g].y, before.g[g].y);
        EXPECT_EQ(p.g[g].x, before.g[g].x);
        EXPECT_EQ(p.g[g].knots, before.g[g].knots);
        EXPECT_EQ(p.g[g].score, before.g[g].score);
        EXPECT_EQ(p.g[g].nknots, before.g[g].nknots);
    }
}

}  // namespace
