// Registration with R: the one routine R may call by name.
//
//   .Fortran("selic", <26 arguments>, PACKAGE = "quelmo")
//
// reaches selic_ (entry_points.cpp). Dynamic lookup is switched off, so R
// resolves no other name in this library; splinei_, spline_, splinefit_,
// modelfit0_ and modelfit_ remain for native callers only.

#include <R_ext/Rdynload.h>

#include "host/boundary.hpp"
#include "quelmo.h"

namespace {

const R_FortranMethodDef kFortranRoutines[] = {
    // Through a plain function pointer first: R stores every routine as DL_FUNC.
    {"selic", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&selic_)), 26, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

QUELMO_EXPORT void R_init_quelmo(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, nullptr, kFortranRoutines, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
