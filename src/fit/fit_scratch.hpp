// Scratch of one least-squares fit: the design matrix handed to dqrls and
// dqrls's auxiliary and work arrays. Sized once for the largest fit that a
// caller will make and reused by every fit after it.
#ifndef QUELMO_FIT_FIT_SCRATCH_HPP
#define QUELMO_FIT_FIT_SCRATCH_HPP

#include <cstddef>

#include "core/scratch.hpp"
#include "core/types.hpp"

namespace quelmo::fit {

struct FitScratch {
    Scratch<Real> design;  // rows × cols, leading dimension rows
    Scratch<Real> qraux;   // cols
    Scratch<Real> work;    // 2 × cols

    bool reserve(std::ptrdiff_t rows, std::ptrdiff_t cols) noexcept {
        std::size_t cells = 0, work_cells = 0;
        const auto r = static_cast<std::size_t>(rows > 0 ? rows : 0);
        const auto c = static_cast<std::size_t>(cols > 0 ? cols : 0);
        if (!checked_mul(r, c, cells) || !checked_mul(2, c, work_cells)) return false;
        return qraux.reserve(c) && design.reserve(cells) && work.reserve(work_cells);
    }
};

}  // namespace quelmo::fit

#endif
