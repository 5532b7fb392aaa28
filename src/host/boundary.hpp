// The edge between the host's C calling convention and the C++ core.
//
// No exception crosses it, and none is caught here, because none can arise:
// scratch comes from nothrow allocation and its absence is marked in the
// outputs, dqrls is Fortran, and every function of the core is noexcept. An
// exception thrown below one of them would call std::terminate at that
// function, so a catch at the entry points could never run; there is none,
// and a throwing call added below would end the process rather than unwind
// through R's frames.
#ifndef QUELMO_HOST_BOUNDARY_HPP
#define QUELMO_HOST_BOUNDARY_HPP

#include <R_ext/Visibility.h>

// Marks one of the library's entry points as exported; everything else is
// compiled with hidden visibility.
#define QUELMO_EXPORT extern "C" attribute_visible

#endif
