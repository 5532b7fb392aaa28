#include "basis/basis_block.hpp"

namespace quelmo::basis {

// Column 1 holds v up to the first knot, column k (2 <= k <= K) the part of v
// inside [t_(k-1), t_k], column K + 1 the part above the last knot:
//
//   col 1:    v <= t_1 ? v : t_1
//   col k:    t_(k-1) <= v && v <= t_k ? v - t_(k-1) : (v > t_k ? t_k - t_(k-1) : 0)
//   col K+1:  v > t_K ? v - t_K : 0
//
// Every value is a copy or one subtraction chosen by ordered comparisons, so
// a NaN fails every test and takes the last branch: its row reads
// (t_1, 0, ..., 0). Writing min/max clamps instead would round differently,
// treat NaN differently and change the block for knots out of order (equal
// neighbours give a zero column, a descending pair a negative constant).
//
// Each entry is written exactly once with its final value, which equals
// clearing the block and then writing the entries that a rule fills.
void basis_block(Span<const Real> x, Span<const Real> knots, Table<Real> block) noexcept {
    const std::ptrdiff_t n = x.size();
    const std::ptrdiff_t K = knots.size();
    if (n == 0) return;

    if (K == 0) {
        Real* out = block.col(0);
        for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = x[i];
        return;
    }

    {
        const Real t1 = knots[0];
        Real* out = block.col(0);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const Real v = x[i];
            out[i] = v <= t1 ? v : t1;
        }
    }
    for (std::ptrdiff_t k = 1; k < K; ++k) {
        const Real a = knots[k - 1];
        const Real b = knots[k];
        const Real width = b - a;
        Real* out = block.col(k);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const Real v = x[i];
            Real value = 0.0;
            if (a <= v && v <= b) {
                value = v - a;
            } else if (v > b) {
                value = width;
            }
            out[i] = value;
        }
    }
    {
        const Real tK = knots[K - 1];
        Real* out = block.col(K);
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const Real v = x[i];
            out[i] = v > tK ? v - tK : 0.0;
        }
    }
}

}  // namespace quelmo::basis
