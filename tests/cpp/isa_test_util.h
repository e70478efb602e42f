// Shared pieces of the tests that run one check on every kernel path: a
// fixture that forces the path for the test's duration and restores it, and a
// bit-for-bit comparison of float lists.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <vector>

#include "core/kernels.h"

namespace tarvix {

// Names the path in test output instead of a raw byte.
inline void PrintTo(Isa isa, std::ostream* os) { *os << isa_name(isa); }

// Runs each test on the path it is instantiated with; skips paths the CPU lacks.
class IsaTest : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    saved_ = kernel_isa();
    if (!set_kernel_isa(GetParam())) GTEST_SKIP() << isa_name(GetParam()) << " not available on this CPU";
  }
  void TearDown() override { set_kernel_isa(saved_); }

 private:
  Isa saved_ = Isa::Scalar;
};

// got[i] must carry the bits of want[i]; where the reference is NaN only
// NaN-ness is compared, since payloads depend on operand order.
inline ::testing::AssertionResult same_bits(const float* want, const float* got, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(want[i]) ? std::isnan(got[i]) : std::memcmp(&want[i], &got[i], sizeof(float)) == 0) continue;
    return ::testing::AssertionFailure() << "index " << i << ": want " << want[i] << " got " << got[i];
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_bits(const std::vector<float>& want, const std::vector<float>& got) {
  if (want.size() != got.size()) return ::testing::AssertionFailure() << "length " << got.size();
  return same_bits(want.data(), got.data(), want.size());
}

}  // namespace tarvix
