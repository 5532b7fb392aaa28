// The piecewise-linear basis block of one covariate.
#ifndef QUELMO_BASIS_BASIS_BLOCK_HPP
#define QUELMO_BASIS_BASIS_BLOCK_HPP

#include "core/table.hpp"

namespace quelmo::basis {

// Writes the K + 1 columns of the block of x with knots t_1 .. t_K into
// `block` (x.size() rows, knots.size() + 1 columns). Knots are used in the
// order given. `block` must not overlap x or knots.
void basis_block(Span<const Real> x, Span<const Real> knots, Table<Real> block) noexcept;

}  // namespace quelmo::basis

#endif
