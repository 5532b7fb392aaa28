#include "model/infocrit.hpp"

#include <cmath>
#include <limits>

namespace quelmo::model {

namespace {

// 1 + ln(2 pi), the nearest double.
constexpr Real kOnePlusLogTwoPi = 2.8378770664093453;

// Sum of squares in index order. Each square is stored through a volatile
// before it is added, which forces it to be rounded to double on its own: no
// compiler may fuse it with the addition into a multiply-add, whatever its
// -ffp-contract default on the target (the CMake build also passes
// -ffp-contract=off). The residuals of the two groups are summed separately.
Real sum_of_squares(Span<const Real> r) noexcept {
    Real sum = 0.0;
    for (std::ptrdiff_t i = 0; i < r.size(); ++i) {
        volatile Real square = r[i] * r[i];
        sum += square;
    }
    return sum;
}

}  // namespace

// With N = n0 + n1 and M = rank0 + rank1 + 1 (the coefficients of both fits
// and the one shared variance), K = N (1 + ln 2pi + ln(RSS / N)) is minus
// twice the maximised log-likelihood; AIC = 2M + K and BIC = M ln N + K.
//
// The returned values are defined by the exact steps below, three of which
// run in single precision: Ns = float(N), Ls = float(ln Ns) and P = Ls * Ms
// multiplied as floats. Evaluating the formula in double precision instead
// moves the result in the sixth decimal already at N = 100.
Criteria infocrit(Span<const Real> resid0, Span<const Real> resid1, Count n0, Count n1, Count rank0,
                  Count rank1) noexcept {
    const Real rss1 = sum_of_squares(resid1);
    const Real rss0 = sum_of_squares(resid0);
    const Real rss = rss1 + rss0;

    const Count N = wrapping_add(n0, n1);
    const float Ns = static_cast<float>(N);
    const float Ls = static_cast<float>(std::log(static_cast<double>(Ns)));
    const Real LR = std::log(rss);
    const Real K = ((kOnePlusLogTwoPi - static_cast<Real>(Ls)) + LR) * static_cast<Real>(Ns);

    const Count M = wrapping_add(wrapping_add(rank0, rank1), 1);
    const float Ms = static_cast<float>(M);
    // The product is rounded to float before it is widened; the volatile keeps
    // it from being contracted into the double addition.
    volatile float P = Ls * Ms;

    Criteria c;
    c.aic = (static_cast<Real>(Ms) + static_cast<Real>(Ms)) + K;
    c.bic = static_cast<Real>(P) + K;
    return c;
}

Criteria failed_criteria() noexcept {
    const Real nan = std::numeric_limits<Real>::quiet_NaN();
    return Criteria{nan, nan};
}

}  // namespace quelmo::model
