#include "model/two_group.hpp"

#include "model/compactknots.hpp"

namespace quelmo::model {

namespace {

// Compaction output of one group.
struct Compacted {
    Table<const Real> knots;  // the compacted knot table
    Span<const Count> counts; // selected counts, ncov entries (none when ncov <= 0)
    Count total = 0;          // selected total
};

bool reserve_compaction(GroupScratch& s, std::ptrdiff_t rows, std::ptrdiff_t ncov) noexcept {
    std::size_t table = 0;
    return checked_mul(static_cast<std::size_t>(rows), static_cast<std::size_t>(ncov), table) &&
           s.compacted.reserve(table) && s.counts.reserve(static_cast<std::size_t>(ncov));
}

bool reserve_fit_outputs(GroupScratch& s, std::ptrdiff_t n, std::ptrdiff_t ncol) noexcept {
    const auto rows = static_cast<std::size_t>(n);
    const auto cols = static_cast<std::size_t>(ncol);
    return s.coef.reserve(cols) && s.pivot.reserve(cols) && s.resid.reserve(rows) && s.effects.reserve(rows);
}

// Reserves the compaction scratch of group g and compacts its knot table by
// `sel`. With ncov <= 0 nothing is read and the selected total is 0. Returns
// false when scratch cannot be had or `sel` names a row outside the table.
bool compact_group(const TwoGroupProblem& p, int g, Table<const Count> sel, GroupScratch& s,
                   Compacted& out) noexcept {
    const Table<const Real>& knots = p.group[g].knots;
    const std::ptrdiff_t ncov = knots.cols();
    out = Compacted{};
    if (ncov == 0) return true;

    if (!reserve_compaction(s, knots.rows(), ncov)) return false;

    Table<Real> compacted(s.compacted.get(), knots.rows(), ncov);
    if (!compactknots(knots, sel, compacted, s.counts.get(), out.total)) return false;
    out.knots = compacted;
    out.counts = Span<const Count>(s.counts.get(), ncov);
    return true;
}

}  // namespace

// The coefficient and pivot arrays of each group are sized from the group's
// selected total, ncov + total + 1 entries: exactly what its fit uses, so a
// caller's totknots below the selected total can never overflow them, and
// totknots has no effect on anything.
//
// Both responses go to dqrls as they are: it only reads y (see splinefit.cpp).
Criteria fit_two_groups(const TwoGroupProblem& p, Table<const Count> sel0, Table<const Count> sel1,
                        ModelScratch& scratch, const fit::FitOutput* out) noexcept {
    const Table<const Count> sel[2] = {sel0, sel1};
    Compacted compacted[2];
    std::ptrdiff_t ncol[2] = {0, 0};
    fit::FitOutput fits[2];
    Count rank[2] = {0, 0};

    // Everything that can fail, for both groups, before the first fit.
    bool ok = true;
    for (int g = 0; g < 2 && ok; ++g) {
        const std::ptrdiff_t n = p.group[g].y.size();
        GroupScratch& s = scratch.group[g];
        ok = compact_group(p, g, sel[g], s, compacted[g]);
        if (ok) ncol[g] = fit::design_columns(compacted[g].counts, p.group[g].knots.rows(), compacted[g].total);
        ok = ok && ncol[g] >= 1 && scratch.fit.reserve(n, ncol[g]);
        if (ok && !out) {
            ok = reserve_fit_outputs(s, n, ncol[g]);
            if (ok) {
                Count* pivot = s.pivot.get();
                for (std::ptrdiff_t k = 0; k < ncol[g]; ++k) pivot[k] = static_cast<Count>(k + 1);
                fits[g] = fit::FitOutput{&rank[g], s.coef.get(), pivot, s.resid.get(), s.effects.get()};
            }
        }
        if (ok && out) fits[g] = out[g];
    }

    // The fit scratch now holds the larger of the two fits, so neither fit
    // allocates and neither can fail.
    for (int g = 0; g < 2 && ok; ++g) {
        ok = fit::splinefit(p.group[g].y, p.group[g].x, compacted[g].knots, compacted[g].counts, ncol[g], p.tol,
                            scratch.fit, fits[g]);
    }
    if (!ok) {
        if (out) {
            for (int g = 0; g < 2; ++g) fit::mark_failed(p.group[g].y.size(), out[g]);
        }
        return failed_criteria();
    }

    return infocrit(Span<const Real>(fits[0].resid, p.group[0].y.size()),
                    Span<const Real>(fits[1].resid, p.group[1].y.size()), p.group[0].n, p.group[1].n,
                    *fits[0].rank, *fits[1].rank);
}

bool reserve_model(const TwoGroupProblem& p, const std::ptrdiff_t max_total[2], ModelScratch& s) noexcept {
    const std::ptrdiff_t ncov = p.group[0].x.cols();
    for (int g = 0; g < 2; ++g) {
        const Group& group = p.group[g];
        GroupScratch& gs = s.group[g];
        const std::ptrdiff_t n = group.y.size();
        const std::ptrdiff_t ncol = ncov + max_total[g] + 1;
        if (ncov > 0 && !reserve_compaction(gs, group.knots.rows(), ncov)) return false;
        if (!reserve_fit_outputs(gs, n, ncol)) return false;
        if (!s.fit.reserve(n, ncol)) return false;
    }
    return true;
}

}  // namespace quelmo::model
