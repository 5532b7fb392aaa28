// selic_: the scan over score cut-offs.
//
// Every output is compared, bit for bit, with a scan written here from its
// steps that scores each model by a fresh modelfit0_ call: the working tables
// cleared once, the model without knots, then per cut-off the leading run of
// the knots whose score is at or below it, the AIC test before the BIC test,
// ties replacing the best. Knot counts above the table's row count are
// clipped to it and negative ones choose nothing (the library's answer to
// counts outside the caller's guarantee), so the same comparison holds for
// them. Scores and cut-offs include ties, NaNs and cut-offs out of order.
//
// Always: arguments 1 to 20 unchanged; bic and aic written in exactly their
// ncutoff + 1 (at least 1) entries; the four tables written in their
// ldknots × ncov entries when ncov > 0 and not at all otherwise; nothing
// outside them; the same outputs from a second call.
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "quelmo.h"
#include "support/fit_out.hpp"

using namespace quelmo_fuzz;

namespace {

double score_value(Reader& in) {
    // Few distinct scores, so that cut-offs tie with them often.
    static const double kScore[] = {0.1, 0.2, 0.3, 0.5, 0.5, 0.7, 0.9, 0.0, -1.0, 2.0,
                                    std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity()};
    const std::uint8_t b = in.byte();
    return b < 240 ? kScore[b % (sizeof kScore / sizeof kScore[0])] : in.real();
}

void read_group(Reader& in, GroupIn& g, std::ptrdiff_t cov) {
    const bool within = in.byte() < 192;
    read_group_in(in, g, cov, -3, [&] {
        const int top = static_cast<int>(g.ldx);
        return within ? in.count(0, top) : in.wild_count(-2, top + 3);
    });
    g.score = Exact<double>(g.ldx * cov);
    for (std::ptrdiff_t i = 0; i < g.score.size(); ++i) g.score[i] = score_value(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    TwoGroupIn p;
    p.read_counts(in, 9);
    const int ncutoff = in.wild_count(-1, 6);
    const std::ptrdiff_t ncut = extent(ncutoff);
    if (p.too_large() || ncut > 16) return 0;
    GroupIn(&g)[2] = p.g;
    const int& ncov = p.ncov;
    const double& tol = p.tol;
    const std::ptrdiff_t cov = p.cov;
    for (auto& grp : g) read_group(in, grp, cov);
    Exact<double> cutoff(ncut);
    for (std::ptrdiff_t i = 0; i < ncut; ++i) cutoff[i] = score_value(in);
    if (in.byte() < 192) sort_reals(cutoff.data(), cutoff.data() + ncut);  // ascending, as expected
    p.snapshot();
    cutoff.snapshot();
    const int nc_in = ncutoff;

    const std::ptrdiff_t fits = ncut + 1;
    const std::ptrdiff_t cells[2] = {g[0].ldx * cov, g[1].ldx * cov};
    auto scan = [&](ScanOut& o) {
        selic_(g[0].y.data(), g[1].y.data(), g[0].x.data(), g[1].x.data(), &g[0].n, &g[1].n, &ncov, &tol,
               g[0].knots.data(), g[0].nknots.data(), &g[0].ld, &g[0].totknots, g[1].knots.data(),
               g[1].nknots.data(), &g[1].ld, &g[1].totknots, g[0].score.data(), g[1].score.data(), cutoff.data(),
               &ncutoff, o.bic.data(), o.aic.data(), o.bicsel0.data(), o.bicsel1.data(), o.aicsel0.data(),
               o.aicsel1.data());
        QF_CHECK(p.unchanged() && cutoff.unchanged() && ncutoff == nc_in);
    };

    ScanOut got(fits, cells[0], cells[1]);
    scan(got);
    QF_CHECK(got.guards_intact());
    QF_CHECK(got.bic.all_written() && got.aic.all_written());

    // The scan from its steps, each model scored by its own modelfit0_ call.
    ScanOut want(fits, cells[0], cells[1]);
    std::vector<int> sel[2];
    for (int k = 0; k < 2; ++k) sel[k].assign(static_cast<std::size_t>(cells[k]) + 1, 0);
    auto score_model = [&](std::ptrdiff_t i) {
        modelfit0_(g[0].y.data(), g[1].y.data(), g[0].x.data(), g[1].x.data(), &g[0].n, &g[1].n, &ncov, &tol,
                   g[0].knots.data(), g[0].nknots.data(), &g[0].ld, &g[0].totknots, g[1].knots.data(),
                   g[1].nknots.data(), &g[1].ld, &g[1].totknots, sel[0].data(), sel[1].data(), &want.bic[i],
                   &want.aic[i]);
    };
    auto keep = [&](Guarded<int>& t0, Guarded<int>& t1) {
        if (cov == 0) return;
        std::copy(sel[0].begin(), sel[0].begin() + cells[0], t0.data());
        std::copy(sel[1].begin(), sel[1].begin() + cells[1], t1.data());
    };
    score_model(0);
    double best_bic = want.bic[0], best_aic = want.aic[0];
    keep(want.bicsel0, want.bicsel1);
    keep(want.aicsel0, want.aicsel1);
    for (std::ptrdiff_t i = 0; i < ncut; ++i) {
        for (int k = 0; k < 2; ++k) {
            for (std::ptrdiff_t j = 0; j < cov; ++j) {
                const int K = g[k].nknots[j];
                const std::ptrdiff_t limit = K <= 0 ? 0 : std::min<std::ptrdiff_t>(K, g[k].ldx);
                std::ptrdiff_t row = 0;
                for (std::ptrdiff_t l = 0; l < limit; ++l)
                    if (cutoff[i] >= g[k].score[j * g[k].ldx + l]) sel[k][j * g[k].ldx + row++] = static_cast<int>(l + 1);
            }
        }
        score_model(i + 1);
        if (want.aic[i + 1] <= best_aic) {
            best_aic = want.aic[i + 1];
            keep(want.aicsel0, want.aicsel1);
        }
        if (want.bic[i + 1] <= best_bic) {
            best_bic = want.bic[i + 1];
            keep(want.bicsel0, want.bicsel1);
        }
    }
    QF_CHECK(got.same_as(want));
    if (cov > 0) {
        // Every entry of the four tables written; only knot numbers or 0 in them.
        for (Guarded<int>* t : {&got.bicsel0, &got.bicsel1, &got.aicsel0, &got.aicsel1}) {
            QF_CHECK(t->all_written());
            for (std::ptrdiff_t i = 0; i < t->size(); ++i) QF_CHECK((*t)[i] >= 0);
        }
    }

    ScanOut again(fits, cells[0], cells[1]);
    scan(again);
    QF_CHECK(again.same_as(got));
    return 0;
}
