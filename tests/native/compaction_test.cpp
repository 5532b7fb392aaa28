// Selection tables and the compaction of a knot table by one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/compactknots.hpp"

namespace {

using quelmo::Table;

struct Compacted {
    bool ok;
    std::vector<int> counts;
    int total;
    std::vector<double> table;
};

Compacted compact(const std::vector<double>& knots, const std::vector<int>& sel, int ld, int ncov) {
    const std::vector<double> knots_before = knots;
    const std::vector<int> sel_before = sel;
    Compacted r;
    r.counts.assign(ncov, -77);
    r.table.assign(static_cast<size_t>(ld > 0 ? ld : 0) * ncov, -1.0);
    r.total = -77;
    const std::ptrdiff_t rows = ld > 0 ? ld : 0;
    r.ok = quelmo::model::compactknots(Table<const double>(knots.data(), rows, ncov),
                                       Table<const int>(sel.data(), rows, ncov),
                                       Table<double>(r.table.data(), rows, ncov), r.counts.data(), r.total);
    EXPECT_EQ(knots, knots_before);
    EXPECT_EQ(sel, sel_before);
    return r;
}

struct Case {
    std::string name;
    std::vector<int> sel;             // one column of 4 rows
    int count;
    std::vector<double> leading;      // rows 1 .. count of the compacted column
    bool ok = true;                   // false: an entry names no knot and the table is refused
};

// One covariate with knots 10, 20, 30, 40.
TEST(Compaction, ColumnRules) {
    const std::vector<double> knots = {10, 20, 30, 40};
    const std::vector<Case> cases = {
        {"a zero first entry chooses nothing", {0, 3, 0, 0}, 0, {}},
        {"negative entries after the run are not counted", {2, 3, -1, 0}, 2, {20, 30}},
        {"listed order is kept", {3, 1, 0, 0}, 2, {30, 10}},
        {"repeats are kept", {2, 2, 0, 0}, 2, {20, 20}},
        {"every knot in order", {1, 2, 3, 4}, 4, {10, 20, 30, 40}},
        // The whole column is counted, so (4, 0, 0, 1) gives count 2 and uses
        // the entries 4 and 0; the 0 names no knot.
        {"positive entries below a zero are counted", {4, 0, 0, 1}, 2, {}, false},
        {"all zero", {0, 0, 0, 0}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Compacted r = compact(knots, c.sel, 4, 1);
        ASSERT_EQ(r.ok, c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r.counts[0], c.count);
        EXPECT_EQ(r.total, c.count);
        for (int l = 0; l < c.count; ++l) EXPECT_EQ(r.table[l], c.leading[l]);
        // Rows after the chosen knots keep the copy of the caller's table.
        for (int l = c.count; l < 4; ++l) EXPECT_EQ(r.table[l], knots[l]);
    }
}

TEST(Compaction, TotalsOverCovariatesAndEmptyTables) {
    const std::vector<double> knots = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<int> sel = {1, 2, 0, 0, 0, 0, 3, 1, 2};
    const Compacted r = compact(knots, sel, 3, 3);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.counts, (std::vector<int>{2, 0, 3}));
    EXPECT_EQ(r.total, 5);
}

TEST(Compaction, NoRowsMeansNoKnots) {
    for (int ld : {0, -2}) {
        const Compacted r = compact({}, {}, ld, 2);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.counts, (std::vector<int>{0, 0}));
        EXPECT_EQ(r.total, 0);
    }
}

// An entry among the first count(j) that names no row of the knot table is
// refused: reading through it would leave the caller's column.
TEST(Compaction, EntriesOutsideTheTableAreRefused) {
    const std::vector<double> knots = {10, 20, 30};
    for (const std::vector<int>& column :
         {std::vector<int>{4, 0, 0}, std::vector<int>{1, 2, 7}, std::vector<int>{2, -1, 1}, std::vector<int>{-1, 1, 0}}) {
        const Compacted r = compact(knots, column, 3, 1);
        EXPECT_FALSE(r.ok) << column[0] << "," << column[1] << "," << column[2];
    }
}

}  // namespace
