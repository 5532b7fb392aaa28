// BIC and AIC of one knot choice for both groups, with both fits handed back.
#ifndef QUELMO_MODEL_MODELFIT_HPP
#define QUELMO_MODEL_MODELFIT_HPP

#include "model/infocrit.hpp"
#include "model/two_group.hpp"

namespace quelmo::model {

// The same steps as modelfit0(), but dqrls writes straight into `out[g]`,
// the caller's arrays (coef and pivot of ncov + selected total + 1 entries,
// pivot filled 1, 2, .. by the caller). The criteria are bit-identical to
// those of modelfit0() for the same knot choice.
//
// When scratch cannot be had or a selection table names a row outside its
// knot table, both criteria are NaN and both groups are marked as failed
// fits (NaN residuals and effects, rank 0); coefficients and pivots are then
// not written.
Criteria modelfit(const TwoGroupProblem& p, Table<const Count> sel0, Table<const Count> sel1,
                  const fit::FitOutput out[2]) noexcept;

}  // namespace quelmo::model

#endif
