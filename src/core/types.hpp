// Scalar kinds shared by every routine, and the small integer helpers that
// keep count arithmetic well defined.
#ifndef QUELMO_CORE_TYPES_HPP
#define QUELMO_CORE_TYPES_HPP

#include <cstddef>
#include <cstdint>

#include "core/build_checks.hpp"

namespace quelmo {

// A count is a 32-bit signed integer (R's integer), a real an IEEE double.
using Count = std::int32_t;
using Real = double;

static_assert(sizeof(Real) == 8, "Real must be a 64-bit IEEE double");

// Sizes and strides treat a negative count as zero.
constexpr std::ptrdiff_t extent(Count c) noexcept {
    return c > 0 ? static_cast<std::ptrdiff_t>(c) : 0;
}

// 32-bit two's-complement addition as the counts of the criteria and the
// selected totals are defined: it wraps instead of being undefined behaviour
// for sums past INT32_MAX (which no valid call reaches).
constexpr Count wrapping_add(Count a, Count b) noexcept {
    return static_cast<Count>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace quelmo

#endif
