// modelfit0_ and modelfit_: both groups fitted with the knots that their
// selection tables choose, scored by BIC and AIC.
//
// Selection tables come in every form: empty, leading runs of knot numbers in
// any order and with repeats, runs followed by negative entries, and
// arbitrary entries (0 inside a run, numbers past the table, extremes).
// nknots0/1 and totknots0/1 are arbitrary too, since they must have no
// effect (totknots below the selected total included).
//
// For tables within the rules, modelfit_ hands back for each group exactly
// what splinefit_ gives on the knots that the selection picks (compacted
// here from the rules), its criteria are those computed here from those
// residuals and ranks, and modelfit0_'s criteria equal modelfit_'s bit for
// bit. A table that names a row outside its knot table gives NaN criteria
// from both, and modelfit_ marks both groups failed (rank 0, NaN residuals
// and effects) with coef and pivot untouched. Always: inputs unchanged,
// nothing written outside the outputs, the same criteria from a second call.
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "quelmo.h"
#include "support/fit_out.hpp"

using namespace quelmo_fuzz;

namespace {

// One column of a selection table, ldx rows.
void selection_column(Reader& in, std::ptrdiff_t ldx, int* col) {
    for (std::ptrdiff_t l = 0; l < ldx; ++l) col[l] = 0;
    if (ldx == 0) return;
    const int top = static_cast<int>(ldx);
    switch (in.byte() % 4) {
        case 0:  // no knot
            break;
        case 1:  // a leading run of knot numbers, then zeros
        case 2: {  // a leading run, then zeros and negative entries
            const bool tail = (in.byte() & 1) != 0;
            const int run = in.count(1, top);
            for (int l = 0; l < run; ++l) col[l] = in.count(1, top);
            if (tail)
                for (std::ptrdiff_t l = run; l < ldx; ++l) {
                    static const int kTail[] = {0, -1, -7, std::numeric_limits<int>::min()};
                    col[l] = kTail[in.byte() % 4];
                }
            break;
        }
        default:  // anything
            for (std::ptrdiff_t l = 0; l < ldx; ++l) col[l] = in.wild_count(-2, top + 2);
            break;
    }
}

void read_group(Reader& in, GroupIn& g, std::ptrdiff_t cov) {
    read_group_in(in, g, cov, -5, [&] { return in.wild_count(-2, 6); });
    g.sel = Exact<int>(g.ldx * cov);
    for (std::ptrdiff_t j = 0; j < cov; ++j) selection_column(in, g.ldx, g.sel.data() + j * g.ldx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    TwoGroupIn p;
    p.read_counts(in, 10);
    if (p.too_large()) return 0;
    GroupIn(&g)[2] = p.g;
    const int& ncov = p.ncov;
    const double& tol = p.tol;
    const std::ptrdiff_t cov = p.cov;
    for (auto& grp : g) read_group(in, grp, cov);
    p.snapshot();
    const int n0 = g[0].n, n1 = g[1].n;
    auto inputs_unchanged = [&] { return p.unchanged(); };

    Guarded<double> bic(1), aic(1);
    modelfit0_(g[0].y.data(), g[1].y.data(), g[0].x.data(), g[1].x.data(), &g[0].n, &g[1].n, &ncov, &tol,
               g[0].knots.data(), g[0].nknots.data(), &g[0].ld, &g[0].totknots, g[1].knots.data(),
               g[1].nknots.data(), &g[1].ld, &g[1].totknots, g[0].sel.data(), g[1].sel.data(), bic.data(),
               aic.data());
    QF_CHECK(inputs_unchanged());
    QF_CHECK(bic.guards_intact() && aic.guards_intact());
    QF_CHECK(bic.all_written() && aic.all_written());

    Compaction comp[2];
    for (int k = 0; k < 2; ++k)
        comp[k] = reference_compaction(g[k].knots.data(), g[k].sel.data(), g[k].ldx, cov);
    const bool valid = comp[0].valid && comp[1].valid;
    if (!valid) QF_CHECK(std::isnan(bic[0]) && std::isnan(aic[0]));

    // The full fit, with coef and pivot sized from the selection as its
    // caller must size them.
    FitOut out0(cov + comp[0].total + 1, g[0].rows), out1(cov + comp[1].total + 1, g[1].rows);
    Guarded<double> fbic(1), faic(1);
    modelfit_(g[0].y.data(), g[1].y.data(), g[0].x.data(), g[1].x.data(), &g[0].n, &g[1].n, &ncov, &tol,
              g[0].knots.data(), g[0].nknots.data(), &g[0].ld, &g[0].totknots, out0.rank.data(), g[1].knots.data(),
              g[1].nknots.data(), &g[1].ld, &g[1].totknots, out1.rank.data(), g[0].sel.data(), g[1].sel.data(),
              out0.coef.data(), out0.pivot.data(), out1.coef.data(), out1.pivot.data(), out0.resid.data(),
              out1.resid.data(), out0.effects.data(), out1.effects.data(), fbic.data(), faic.data());
    QF_CHECK(inputs_unchanged());
    QF_CHECK(out0.guards_intact() && out1.guards_intact() && fbic.guards_intact() && faic.guards_intact());
    QF_CHECK(same_bits(fbic[0], bic[0]) && same_bits(faic[0], aic[0]));

    FitOut* out[2] = {&out0, &out1};
    if (valid) {
        for (int k = 0; k < 2; ++k) {
            // The group's fit on the knots that its selection picks.
            FitOut want(cov + comp[k].total + 1, g[k].rows);
            Exact<double> knots(g[k].ldx * cov);
            std::copy(comp[k].knots.begin(), comp[k].knots.end(), knots.data());
            Exact<int> counts(cov);
            std::copy(comp[k].counts.begin(), comp[k].counts.end(), counts.data());
            int total = static_cast<int>(comp[k].total);
            splinefit_(g[k].y.data(), g[k].x.data(), &g[k].n, &ncov, knots.data(), counts.data(), &g[k].ld,
                       &total, &tol, want.rank.data(), want.coef.data(), want.pivot.data(), want.resid.data(),
                       want.effects.data());
            QF_CHECK(out[k]->same_as(want));
            QF_CHECK(out[k]->rank[0] >= 0);
        }
        const Criteria c = reference_criteria(out0.resid.data(), g[0].rows, out1.resid.data(), g[1].rows, n0, n1,
                                              out0.rank[0], out1.rank[0]);
        // A NaN's payload depends on the order in which a compiler puts the
        // operands of a commutative operation, so NaN matches any NaN here.
        QF_CHECK(same_value(c.bic, bic[0]) && same_value(c.aic, aic[0]));
    } else {
        for (int k = 0; k < 2; ++k) QF_CHECK(out[k]->marked_failed());
    }

    // Again, with other knot counts and totals: they have no effect.
    for (auto& grp : g) {
        for (std::ptrdiff_t j = 0; j < cov; ++j) grp.nknots[j] = ~grp.nknots[j];
        grp.totknots = grp.totknots == 0 ? std::numeric_limits<int>::min() : 0;
    }
    Guarded<double> bic2(1), aic2(1);
    modelfit0_(g[0].y.data(), g[1].y.data(), g[0].x.data(), g[1].x.data(), &g[0].n, &g[1].n, &ncov, &tol,
               g[0].knots.data(), g[0].nknots.data(), &g[0].ld, &g[0].totknots, g[1].knots.data(),
               g[1].nknots.data(), &g[1].ld, &g[1].totknots, g[0].sel.data(), g[1].sel.data(), bic2.data(),
               aic2.data());
    QF_CHECK(bic2.same_as(bic) && aic2.same_as(aic));
    return 0;
}
