// splinei_ and spline_: the basis block of one covariate and the blocks of
// several side by side.
//
// Input: one byte picks the routine, then the counts and values (see
// fuzz_support.hpp for how bytes become values).
//
// Within the callers' guarantees every entry of the block or table is
// written, and equals, bit for bit, the reference block built from the
// rules; outside them (a negative count for splinei_, a count below 0 or
// above ldknots for spline_) splinei_ writes nothing and spline_ sets the
// caller's n × sum(K_j + 1) entries to NaN. Always: inputs unchanged, no
// write outside the output's extent, the same result from a second call.
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "quelmo.h"

using namespace quelmo_fuzz;

namespace {

void one_covariate(Reader& in) {
    const int n = in.wild_count(-2, 12);
    const int K = in.count(-3, 6);
    const std::ptrdiff_t rows = extent(n);
    if (rows > 64) return;  // an extreme n: the caller would need that many values
    Exact<double> x(rows), knots(K > 0 ? K : 0);
    for (std::ptrdiff_t i = 0; i < rows; ++i) x[i] = in.real();
    for (std::ptrdiff_t k = 0; k < knots.size(); ++k) knots[k] = in.real();
    // A sorted list now and then, as real callers mostly pass.
    if (in.flag()) sort_reals(knots.data(), knots.data() + knots.size());
    x.snapshot();
    knots.snapshot();

    const std::ptrdiff_t cols = K >= 0 ? K + 1 : 0;
    Guarded<double> basis(rows * cols);
    splinei_(x.data(), &n, knots.data(), &K, basis.data());
    QF_CHECK(x.unchanged() && knots.unchanged());
    QF_CHECK(basis.guards_intact());
    if (K < 0) {
        QF_CHECK(basis.all_untouched());
        return;
    }
    std::vector<double> want(static_cast<std::size_t>(rows * cols));
    reference_block(x.data(), rows, knots.data(), K, want.data());
    for (std::ptrdiff_t i = 0; i < basis.size(); ++i) QF_CHECK(same_bits(basis[i], want[i]));

    Guarded<double> again(rows * cols);
    splinei_(x.data(), &n, knots.data(), &K, again.data());
    QF_CHECK(again.same_as(basis));
}

void several_covariates(Reader& in) {
    const int n = in.wild_count(-2, 10);
    const int ncov = in.wild_count(-2, 4);
    const int ld = in.count(-2, 5);
    const std::ptrdiff_t rows = extent(n), cov = extent(ncov), ldx = extent(ld);
    if (rows > 64 || cov > 8) return;
    const bool within = in.flag();
    Exact<int> nknots(cov);
    for (std::ptrdiff_t j = 0; j < cov; ++j)
        nknots[j] = within ? in.count(0, static_cast<int>(ldx)) : in.count(-2, static_cast<int>(ldx) + 2);
    Exact<double> x(rows * cov), knots(ldx * cov);
    for (std::ptrdiff_t i = 0; i < x.size(); ++i) x[i] = in.real();
    for (std::ptrdiff_t i = 0; i < knots.size(); ++i) knots[i] = in.real();
    const int ignored = in.wild_count(-5, 50);
    x.snapshot();
    knots.snapshot();
    nknots.snapshot();

    bool valid = true;
    std::ptrdiff_t M = 0;  // the columns that the caller sized from its counts
    for (std::ptrdiff_t j = 0; j < cov; ++j) {
        valid = valid && nknots[j] >= 0 && nknots[j] <= ldx;
        M += nknots[j] + 1;
    }
    Guarded<double> basis(rows * (M > 0 ? M : 0));
    spline_(x.data(), &n, &ncov, knots.data(), nknots.data(), &ld, &ignored, basis.data());
    QF_CHECK(x.unchanged() && knots.unchanged() && nknots.unchanged());
    QF_CHECK(basis.guards_intact());

    if (!valid) {
        for (std::ptrdiff_t i = 0; i < basis.size(); ++i) QF_CHECK(std::isnan(basis[i]) && !basis.untouched(i));
    } else {
        std::ptrdiff_t d = 0;
        for (std::ptrdiff_t j = 0; j < cov; ++j) {
            const std::ptrdiff_t K = nknots[j];
            std::vector<double> want(static_cast<std::size_t>(rows * (K + 1)));
            reference_block(x.data() + j * rows, rows, knots.data() + j * ldx, K, want.data());
            for (std::ptrdiff_t i = 0; i < rows * (K + 1); ++i) QF_CHECK(same_bits(basis[d * rows + i], want[i]));
            d += K + 1;
        }
    }

    // `ignored` is not read: any other value gives the same table.
    const int other = ignored ^ 0x5555;
    Guarded<double> again(basis.size());
    spline_(x.data(), &n, &ncov, knots.data(), nknots.data(), &ld, &other, again.data());
    QF_CHECK(again.same_as(basis));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    if (in.flag())
        several_covariates(in);
    else
        one_covariate(in);
    return 0;
}
