#include "model/modelfit.hpp"

namespace quelmo::model {

Criteria modelfit(const TwoGroupProblem& p, Table<const Count> sel0, Table<const Count> sel1,
                  const fit::FitOutput out[2]) noexcept {
    const Table<const Count> sel[2] = {sel0, sel1};
    ModelScratch scratch;
    Compacted compacted[2];

    bool ok = true;
    for (int g = 0; g < 2 && ok; ++g) ok = compact_group(p, g, sel[g], scratch.group[g], compacted[g]);
    for (int g = 0; g < 2 && ok; ++g) {
        ok = fit_group(p, g, p.group[g].y, compacted[g], scratch.fit, out[g]);
    }
    if (!ok) {
        // A half-finished pair must not look like a result: group 0's fit, if
        // it was made, is marked as well.
        for (int g = 0; g < 2; ++g) fit::mark_failed(p.group[g].y.size(), out[g]);
        return failed_criteria();
    }

    return infocrit(Span<const Real>(out[0].resid, p.group[0].y.size()),
                    Span<const Real>(out[1].resid, p.group[1].y.size()), p.group[0].n, p.group[1].n,
                    *out[0].rank, *out[1].rank);
}

}  // namespace quelmo::model
