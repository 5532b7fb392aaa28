// The basis blocks of several covariates side by side.
#ifndef QUELMO_BASIS_BASIS_TABLE_HPP
#define QUELMO_BASIS_BASIS_TABLE_HPP

#include "core/table.hpp"

namespace quelmo::basis {

// Number of columns of the blocks of all covariates, sum of (K_j + 1), or -1
// when some K_j lies outside 0 .. ldknots and so cannot be laid out
// without reading past its column of the knot table.
std::ptrdiff_t basis_columns(Span<const Count> nknots, std::ptrdiff_t ldknots) noexcept;

// Lays the block of covariate j (column j of x, the first nknots[j] entries
// of column j of knots) at column offset d_j of `out`, d_1 = 0 and
// d_(j+1) = d_j + K_j + 1. The counts must have passed basis_columns() and
// `out` must have at least that many columns.
void basis_table(Table<const Real> x, Table<const Real> knots, Span<const Count> nknots,
                 Table<Real> out) noexcept;

}  // namespace quelmo::basis

#endif
