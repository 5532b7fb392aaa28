#include "model/two_group.hpp"

#include <limits>

#include "model/compactknots.hpp"

namespace quelmo::model {

bool reserve_compaction(GroupScratch& s, std::ptrdiff_t rows, std::ptrdiff_t ncov) noexcept {
    std::size_t table = 0;
    return checked_mul(static_cast<std::size_t>(rows), static_cast<std::size_t>(ncov), table) &&
           s.compacted.reserve(table) && s.counts.reserve(static_cast<std::size_t>(ncov));
}

bool reserve_fit_outputs(GroupScratch& s, std::ptrdiff_t n, std::ptrdiff_t ncol) noexcept {
    const auto rows = static_cast<std::size_t>(n);
    const auto cols = static_cast<std::size_t>(ncol);
    return s.y.reserve(rows) && s.coef.reserve(cols) && s.pivot.reserve(cols) && s.resid.reserve(rows) &&
           s.effects.reserve(rows);
}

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

std::ptrdiff_t fit_columns(const TwoGroupProblem& p, int g, const Compacted& c) noexcept {
    const std::ptrdiff_t ncol = fit::design_columns(c.counts, p.group[g].knots.rows(), c.total);
    return ncol > std::numeric_limits<Count>::max() ? -1 : ncol;
}

bool fit_group(const TwoGroupProblem& p, int g, Span<const Real> y, const Compacted& c,
               fit::FitScratch& scratch, const fit::FitOutput& out) noexcept {
    const std::ptrdiff_t ncol = fit_columns(p, g, c);
    if (ncol < 1) return false;
    return fit::splinefit(y, p.group[g].x, c.knots, c.counts, ncol, p.tol, scratch, out);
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
