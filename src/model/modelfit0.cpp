#include "model/modelfit0.hpp"

namespace quelmo::model {

// The coefficient and pivot scratch of each group is sized from the group's
// selected total, ncov + total + 1 entries: exactly what its fit uses, so a
// caller's totknots below the selected total can never overflow it, and
// totknots has no effect on anything. The pivot is filled 1, 2, .., ncol
// before each fit, as dqrls expects.
//
// The response is copied before each fit so that the caller's y never
// reaches dqrls, whose contract does not promise to leave it alone. The
// covariate tables are only read, by the library's own basis code, and are
// used in place.
Criteria modelfit0(const TwoGroupProblem& p, Table<const Count> sel0, Table<const Count> sel1,
                   ModelScratch& scratch) noexcept {
    const Table<const Count> sel[2] = {sel0, sel1};
    Compacted compacted[2];
    Count rank[2] = {0, 0};

    for (int g = 0; g < 2; ++g) {
        if (!compact_group(p, g, sel[g], scratch.group[g], compacted[g])) return failed_criteria();
    }

    for (int g = 0; g < 2; ++g) {
        const Group& group = p.group[g];
        GroupScratch& s = scratch.group[g];
        const std::ptrdiff_t n = group.y.size();
        const std::ptrdiff_t ncol = fit_columns(p, g, compacted[g]);
        if (ncol < 1) return failed_criteria();
        if (!reserve_fit_outputs(s, n, ncol)) return failed_criteria();

        Real* y = s.y.get();
        for (std::ptrdiff_t i = 0; i < n; ++i) y[i] = group.y[i];
        Count* pivot = s.pivot.get();
        for (std::ptrdiff_t k = 0; k < ncol; ++k) pivot[k] = static_cast<Count>(k + 1);

        const fit::FitOutput out{&rank[g], s.coef.get(), pivot, s.resid.get(), s.effects.get()};
        if (!fit_group(p, g, Span<const Real>(y, n), compacted[g], scratch.fit, out)) return failed_criteria();
    }

    return infocrit(Span<const Real>(scratch.group[0].resid.get(), p.group[0].y.size()),
                    Span<const Real>(scratch.group[1].resid.get(), p.group[1].y.size()), p.group[0].n,
                    p.group[1].n, rank[0], rank[1]);
}

}  // namespace quelmo::model
