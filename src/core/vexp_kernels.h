// Internal: the vector exponentials behind exp_floats(), unchecked. For every
// float x, y = float(2^k * P(r)) with x = k ln2 + r, |r| <= ln2 / 2, in double
// precision (P: Taylor polynomial of degree 10, error below 2^-40 relative).
// A lane falls back to expf when x is NaN, when the float result would be
// subnormal (-104 <= x < -87) or when the double result lies within 2^21
// double ulps (1/256 float ulp) of a float rounding midpoint.
#pragma once

#include <cstdint>

namespace tarvix {

// The float nearest the double y is settled by y's low 29 fraction bits
// unless they sit within this many units of the midpoint 2^28.
constexpr std::int64_t kExpMidpointWindow = std::int64_t{1} << 21;

#if defined(__x86_64__) || defined(__i386__)
void exp_floats_avx2(const float* x, float* y, std::uint64_t n);
void exp_floats_avx512(const float* x, float* y, std::uint64_t n);
#endif

}  // namespace tarvix
