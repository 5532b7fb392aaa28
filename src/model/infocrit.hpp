// AIC and BIC of two fits scored as one normal model with a single error
// variance shared by both groups.
#ifndef QUELMO_MODEL_INFOCRIT_HPP
#define QUELMO_MODEL_INFOCRIT_HPP

#include "core/table.hpp"

namespace quelmo::model {

struct Criteria {
    Real bic;
    Real aic;
};

// resid0 and resid1 hold the residuals of the two fits (max(n, 0) entries);
// n0 and n1 are the counts as the caller passed them.
Criteria infocrit(Span<const Real> resid0, Span<const Real> resid1, Count n0, Count n1, Count rank0,
                  Count rank1) noexcept;

// Both criteria NaN: the mark of a model that could not be scored.
Criteria failed_criteria() noexcept;

}  // namespace quelmo::model

#endif
