// The cut-off scan: for each score cut-off, choose every knot whose score does
// not exceed it, score the two-group model, and keep the choices with the
// lowest BIC and the lowest AIC.
#ifndef QUELMO_SELECT_SELIC_HPP
#define QUELMO_SELECT_SELIC_HPP

#include "model/two_group.hpp"

namespace quelmo::select {

struct ScanInput {
    Span<const Count> nknots[2];  // candidate knot counts of each group, ncov entries
    Table<const Real> score[2];   // scores, the shape of the group's knot table
    Span<const Real> cutoff;      // ncutoff cut-offs
};

struct ScanOutput {
    Real* bic;  // ncutoff + 1 entries
    Real* aic;
    Table<Count> bicsel[2];
    Table<Count> aicsel[2];
};

// ncov <= 0 is passed as p.ncov; the tables of `in` and `out` are views of
// max(ncov, 0) columns.
void selic(const model::TwoGroupProblem& p, const ScanInput& in, const ScanOutput& out) noexcept;

}  // namespace quelmo::select

#endif
