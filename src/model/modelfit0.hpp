// BIC and AIC of one knot choice for both groups, without handing the fits back.
#ifndef QUELMO_MODEL_MODELFIT0_HPP
#define QUELMO_MODEL_MODELFIT0_HPP

#include "model/infocrit.hpp"
#include "model/two_group.hpp"

namespace quelmo::model {

// Compacts each group's knots by its selection table, fits group 0 and then
// group 1 into `scratch`, and scores the pair. Both criteria are NaN when
// scratch cannot be had or a selection table names a row outside its knot
// table. Writes nothing of the caller's.
Criteria modelfit0(const TwoGroupProblem& p, Table<const Count> sel0, Table<const Count> sel1,
                   ModelScratch& scratch) noexcept;

}  // namespace quelmo::model

#endif
