#include "model/compactknots.hpp"

namespace quelmo::model {

namespace {

Count selected_count(Span<const Count> sel) noexcept {
    if (sel.size() == 0 || sel[0] == 0) return 0;
    Count count = 0;
    for (std::ptrdiff_t l = 0; l < sel.size(); ++l) {
        if (sel[l] > 0) ++count;
    }
    return count;
}

}  // namespace

bool compactknots(Table<const Real> knots, Table<const Count> sel, Table<Real> compacted, Count* counts,
                  Count& total) noexcept {
    const std::ptrdiff_t ncov = knots.cols();
    const std::ptrdiff_t rows = knots.rows();
    total = 0;

    for (std::ptrdiff_t j = 0; j < ncov; ++j) {
        const Real* from = knots.col(j);
        Real* to = compacted.col(j);
        for (std::ptrdiff_t i = 0; i < rows; ++i) to[i] = from[i];
    }

    for (std::ptrdiff_t j = 0; j < ncov; ++j) {
        const Span<const Count> column = sel.column(j);
        const Count count = selected_count(column);
        // Every knot is read from the caller's table, never from the copy
        // being written, so numbers in any order and repeated numbers give
        // exactly the listed knots.
        for (Count l = 0; l < count; ++l) {
            const Count row = column[l];
            if (row < 1 || row > rows) return false;
        }
        const Real* from = knots.col(j);
        Real* to = compacted.col(j);
        for (Count l = 0; l < count; ++l) to[l] = from[column[l] - 1];
        counts[j] = count;
        total = wrapping_add(total, count);
    }
    return true;
}

}  // namespace quelmo::model
