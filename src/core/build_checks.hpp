// Compile-time checks of the arithmetic that the library's results depend on.
// Several results are defined to the last bit: IEEE doubles and floats, the
// single-precision steps of the criteria really rounding to float, and no
// fast-math reassociation. A build that breaks one of these stops here
// instead of producing numbers that differ in the last digits. Every
// translation unit that uses the core's types (core/types.hpp) makes them.
#ifndef QUELMO_CORE_BUILD_CHECKS_HPP
#define QUELMO_CORE_BUILD_CHECKS_HPP

#include <cfloat>
#include <cstdint>
#include <limits>

#if defined(__FAST_MATH__)
#error "quelmo must not be compiled with -ffast-math: its results are defined to the last bit"
#endif

#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
#error "float arithmetic must be evaluated in float (FLT_EVAL_METHOD 0) for the criteria's single-precision steps"
#endif

static_assert(std::numeric_limits<double>::is_iec559, "double must be IEEE 754 binary64");
static_assert(std::numeric_limits<float>::is_iec559, "float must be IEEE 754 binary32");
static_assert(sizeof(int) == sizeof(std::int32_t), "R's integer must be a 32-bit count");

#endif
