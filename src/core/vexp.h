// Many exponentials at once, each equal bit for bit to the C library's expf.
// The vector paths evaluate exp in double precision and round once to float;
// where that rounding could go either way (within 1/256 of a float ulp of a
// midpoint, in the float subnormal range, NaN) they call expf for the lane.
// Before a vector path is first used it is checked against expf on a fixed
// sample; on any difference (a C library that rounds otherwise) expf is used.
#pragma once

#include <cstdint>

#include "core/kernels.h"

namespace tarvix {

// y[i] = expf(x[i]) for i < n, on the path of kernel_isa(). x and y may be the
// same array.
void exp_floats(const float* x, float* y, std::uint64_t n);

// True when the vector exponential of `isa` is available and passed its check
// against expf (false for Scalar, which is expf itself).
bool vector_exp_verified(Isa isa);

}  // namespace tarvix
