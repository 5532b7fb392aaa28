// Selection tables and the compaction of a group's knot table by one.
//
// Column j of a selection table lists the numbers (rows, from 1) of the
// chosen knots of covariate j from row 1 on, followed by zeros. A column
// whose first entry is 0 chooses nothing.
#ifndef QUELMO_MODEL_COMPACTKNOTS_HPP
#define QUELMO_MODEL_COMPACTKNOTS_HPP

#include "core/table.hpp"

namespace quelmo::model {

// Compacts `knots` (ldknots × ncov) by `sel` (the same shape) into
// `compacted` (the same shape) and `counts` (ncov entries):
//   - compacted starts as a copy of knots;
//   - count(j) is 0 when sel(1, j) is 0 (or the table has no rows), else the
//     number of entries of column j of sel above 0, over the whole column;
//   - rows 1 .. count(j) of column j of compacted then hold the knots of rows
//     sel(1, j), .., sel(count(j), j) of the caller's table, in that order and
//     with repeats.
// `total` receives the sum of the counts (32-bit, wrapping).
//
// Returns false, after writing nothing but the copy, when one of the first
// count(j) entries of a column names no row of the table (below 1 or above
// ldknots): such an entry would read outside the caller's knot table, and
// the fit it would feed is not the one the caller asked for.
bool compactknots(Table<const Real> knots, Table<const Count> sel, Table<Real> compacted, Count* counts,
                  Count& total) noexcept;

}  // namespace quelmo::model

#endif
