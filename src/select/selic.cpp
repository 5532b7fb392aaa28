#include "select/selic.hpp"

#include <limits>

#include "model/two_group.hpp"

namespace quelmo::select {

namespace {

using model::Criteria;

// A knot count above the table's row count would make a pass write past its
// column of the working table (and read past the score column), so counts
// are clipped to the row count; a negative count chooses nothing.
std::ptrdiff_t clipped_count(Count k, std::ptrdiff_t rows) noexcept {
    if (k <= 0) return 0;
    return k < rows ? static_cast<std::ptrdiff_t>(k) : rows;
}

void copy_table(Table<const Count> from, Table<Count> to) noexcept {
    for (std::ptrdiff_t j = 0; j < from.cols(); ++j) {
        const Count* src = from.col(j);
        Count* dst = to.col(j);
        for (std::ptrdiff_t i = 0; i < from.rows(); ++i) dst[i] = src[i];
    }
}

// Writes the numbers of the knots whose score is at or below the cut-off into
// the leading rows of each column, in increasing knot order, and leaves the
// rows after them as earlier passes left them. The comparison is ordered: a
// NaN score is never chosen and a NaN cut-off chooses nothing.
void rebuild(Real cutoff, Span<const Count> nknots, Table<const Real> score, Table<Count> sel) noexcept {
    for (std::ptrdiff_t j = 0; j < sel.cols(); ++j) {
        const std::ptrdiff_t K = clipped_count(nknots[j], sel.rows());
        const Real* s = score.col(j);
        Count* column = sel.col(j);
        std::ptrdiff_t k = 0;
        for (std::ptrdiff_t l = 0; l < K; ++l) {
            if (cutoff >= s[l]) column[k++] = static_cast<Count>(l + 1);
        }
    }
}

void mark_failed(const ScanOutput& out, std::ptrdiff_t fits) noexcept {
    const Real nan = std::numeric_limits<Real>::quiet_NaN();
    for (std::ptrdiff_t i = 0; i < fits; ++i) out.bic[i] = out.aic[i] = nan;
}

}  // namespace

void selic(const model::TwoGroupProblem& p, const ScanInput& in, const ScanOutput& out) noexcept {
    const bool has_cov = p.ncov > 0;
    const std::ptrdiff_t ncutoff = in.cutoff.size();
    const std::ptrdiff_t ncov = has_cov ? p.ncov : 0;

    // Working tables and the fit scratch, obtained once for the whole scan and
    // sized for its largest model: a pass never lists more knots in a column
    // than the clipped count of that column.
    Scratch<Count> work[2];
    Table<Count> sel[2];
    std::ptrdiff_t max_total[2] = {0, 0};
    model::ModelScratch scratch;
    for (int g = 0; g < 2; ++g) {
        const std::ptrdiff_t rows = p.group[g].knots.rows();
        std::size_t size = 0;
        if (!checked_mul(static_cast<std::size_t>(rows), static_cast<std::size_t>(ncov), size) ||
            !work[g].reserve(size)) {
            mark_failed(out, ncutoff + 1);
            return;
        }
        sel[g] = Table<Count>(work[g].get(), rows, ncov);
        for (std::ptrdiff_t j = 0; j < ncov; ++j) max_total[g] += clipped_count(in.nknots[g][j], rows);
    }
    if (!model::reserve_model(p, max_total, scratch)) {
        mark_failed(out, ncutoff + 1);
        return;
    }

    // Cleared here and at no other time: later passes overwrite leading runs only.
    for (int g = 0; g < 2; ++g) {
        for (std::ptrdiff_t j = 0; j < sel[g].cols(); ++j) {
            Count* column = sel[g].col(j);
            for (std::ptrdiff_t i = 0; i < sel[g].rows(); ++i) column[i] = 0;
        }
    }

    const Criteria first = model::modelfit0(p, sel[0], sel[1], scratch);
    out.bic[0] = first.bic;
    out.aic[0] = first.aic;
    Real best_bic = first.bic;
    Real best_aic = first.aic;
    if (has_cov) {
        copy_table(sel[0], out.bicsel[0]);
        copy_table(sel[1], out.bicsel[1]);
        copy_table(sel[0], out.aicsel[0]);
        copy_table(sel[1], out.aicsel[1]);
    }

    for (std::ptrdiff_t i = 0; i < ncutoff; ++i) {
        const Real cutoff = in.cutoff[i];
        for (int g = 0; g < 2; ++g) rebuild(cutoff, in.nknots[g], in.score[g], sel[g]);
        const Criteria c = model::modelfit0(p, sel[0], sel[1], scratch);
        out.bic[i + 1] = c.bic;
        out.aic[i + 1] = c.aic;
        // Ordered comparisons: a NaN never becomes the best, and when the
        // first model's value is NaN that criterion keeps the empty selection.
        // A tie replaces the best, so the last cut-off reaching the minimum wins.
        if (c.aic <= best_aic) {
            best_aic = c.aic;
            if (has_cov) {
                copy_table(sel[0], out.aicsel[0]);
                copy_table(sel[1], out.aicsel[1]);
            }
        }
        if (c.bic <= best_bic) {
            best_bic = c.bic;
            if (has_cov) {
                copy_table(sel[0], out.bicsel[0]);
                copy_table(sel[1], out.bicsel[1]);
            }
        }
    }
}

}  // namespace quelmo::select
