#include "basis/basis_block.hpp"

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelmo::basis {

namespace {

// Two rows at a time with SSE2, which every x86-64 processor has. The
// comparisons are the same ordered IEEE predicates as the scalar rules
// (false when either operand is NaN), the subtraction the same double
// subtraction, and a rule's value is picked by masking its bits, so every
// entry gets exactly the bits of the scalar rule. The difference is formed
// for every row and kept only where the rule picks it; the scalar rules are
// written as branches, which compilers do not turn into such selects when
// floating-point operations may trap. The rows that remain (and every row
// on other processors) take the scalar loops. Only x86-64 is sure to do its
// scalar double arithmetic in SSE2 as well (32-bit x86 may use the x87 unit,
// which rounds differently), so that the two paths agree to the bit.
#if defined(__x86_64__) && defined(__SSE2__)
constexpr std::ptrdiff_t kLanes = 2;

// v <= t1 ? v : t1
std::ptrdiff_t first_column(const Real* x, std::ptrdiff_t n, Real t1, Real* out) noexcept {
    const __m128d t = _mm_set1_pd(t1);
    std::ptrdiff_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const __m128d v = _mm_loadu_pd(x + i);
        const __m128d below = _mm_cmple_pd(v, t);
        _mm_storeu_pd(out + i, _mm_or_pd(_mm_and_pd(below, v), _mm_andnot_pd(below, t)));
    }
    return i;
}

// a <= v && v <= b ? v - a : (v > b ? width : 0); the two conditions exclude
// one another, so at most one of the masked values is not zero.
std::ptrdiff_t interval_column(const Real* x, std::ptrdiff_t n, Real a, Real b, Real width, Real* out) noexcept {
    const __m128d lo = _mm_set1_pd(a);
    const __m128d hi = _mm_set1_pd(b);
    const __m128d w = _mm_set1_pd(width);
    std::ptrdiff_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const __m128d v = _mm_loadu_pd(x + i);
        const __m128d within = _mm_and_pd(_mm_cmple_pd(lo, v), _mm_cmple_pd(v, hi));
        const __m128d above = _mm_cmpgt_pd(v, hi);
        const __m128d value = _mm_or_pd(_mm_and_pd(within, _mm_sub_pd(v, lo)), _mm_and_pd(above, w));
        _mm_storeu_pd(out + i, value);
    }
    return i;
}

// v > tK ? v - tK : 0
std::ptrdiff_t last_column(const Real* x, std::ptrdiff_t n, Real tK, Real* out) noexcept {
    const __m128d t = _mm_set1_pd(tK);
    std::ptrdiff_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const __m128d v = _mm_loadu_pd(x + i);
        _mm_storeu_pd(out + i, _mm_and_pd(_mm_cmpgt_pd(v, t), _mm_sub_pd(v, t)));
    }
    return i;
}
#else
std::ptrdiff_t first_column(const Real*, std::ptrdiff_t, Real, Real*) noexcept { return 0; }
std::ptrdiff_t interval_column(const Real*, std::ptrdiff_t, Real, Real, Real, Real*) noexcept { return 0; }
std::ptrdiff_t last_column(const Real*, std::ptrdiff_t, Real, Real*) noexcept { return 0; }
#endif

}  // namespace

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
        for (std::ptrdiff_t i = first_column(x.data(), n, t1, out); i < n; ++i) {
            const Real v = x[i];
            out[i] = v <= t1 ? v : t1;
        }
    }
    for (std::ptrdiff_t k = 1; k < K; ++k) {
        const Real a = knots[k - 1];
        const Real b = knots[k];
        const Real width = b - a;
        Real* out = block.col(k);
        for (std::ptrdiff_t i = interval_column(x.data(), n, a, b, width, out); i < n; ++i) {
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
        for (std::ptrdiff_t i = last_column(x.data(), n, tK, out); i < n; ++i) {
            const Real v = x[i];
            out[i] = v > tK ? v - tK : 0.0;
        }
    }
}

}  // namespace quelmo::basis
