// The edge between the host's C calling convention and the C++ core.
#ifndef QUELMO_HOST_BOUNDARY_HPP
#define QUELMO_HOST_BOUNDARY_HPP

#include <R_ext/Visibility.h>

// Marks one of the library's entry points as exported; everything else is
// compiled with hidden visibility.
#define QUELMO_EXPORT extern "C" attribute_visible

namespace quelmo {

// Runs the body of an entry point so that nothing can escape into the host.
// The core reports every failure as a value (scratch comes from nothrow
// allocation and its absence is marked in the outputs), so this catch is the
// last line only: should a throwing call ever be added below, the exception
// ends here and the routine returns, instead of unwinding through R's frames.
template <class Body>
void at_boundary(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace quelmo

#endif
