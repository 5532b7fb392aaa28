/*
 * Sizes and fills a side-by-side basis table: basis_columns checks and totals the knot counts,
 * which basis_table then uses unchecked.
 */
#include "basis/basis_table.hpp"

#include "basis/basis_block.hpp"

namespace quelmo::basis {

std::ptrdiff_t basis_columns(Span<const Count> nknots, std::ptrdiff_t ldknots) noexcept {
    std::ptrdiff_t total = 0;
    for (std::ptrdiff_t j = 0; j < nknots.size(); ++j) {
        const Count K = nknots[j];
        if (K < 0 || K > ldknots) return -1;
        // A covariate without knots still takes one column, a copy of x.
        total += static_cast<std::ptrdiff_t>(K) + 1;
    }
    return total;
}

void basis_table(Table<const Real> x, Table<const Real> knots, Span<const Count> nknots,
                 Table<Real> out) noexcept {
    std::ptrdiff_t d = 0;
    for (std::ptrdiff_t j = 0; j < nknots.size(); ++j) {
        const std::ptrdiff_t K = nknots[j];
        basis_block(x.column(j), Span<const Real>(knots.col(j), K), out.columns(d, K + 1));
        // Counts 2, 0, 3 start their blocks at columns 0, 3 and 4.
        d += K + 1;
    }
}

}  // namespace quelmo::basis
