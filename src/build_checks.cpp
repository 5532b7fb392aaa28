// The build checks of core/build_checks.hpp in a translation unit of their
// own, so that they stop a build even before any routine is compiled. It
// stands at the top of src/, where R expects at least one source file.
#include "core/build_checks.hpp"
