// exp_floats(): the vector exponential of the selected path once it has
// matched expf on a fixed sample, the C library's expf otherwise.
#include "core/vexp.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "core/kernels.h"

namespace tarvix {

namespace {

using ExpFn = void (*)(const float* x, float* y, std::uint64_t n);

// Inputs the check at first use compares with expf: bit patterns spread over
// every exponent of both signs, then arguments whose exponentials lie within
// a hair of a float rounding midpoint, where a C library that rounds
// otherwise would differ.
bool matches_libm(ExpFn fn) {
  constexpr std::uint32_t kSpread = 4096;
  const std::uint32_t hard[] = {0x37ff7f01u, 0x38ad9e29u, 0x38e69cc1u, 0x38efdc7du, 0x38fddc11u, 0x39312c2bu,
                                0x39438b55u, 0x394b2af6u, 0x395baa1cu, 0x3965e98cu, 0x3967297au, 0x39776887u,
                                0x7f800000u, 0xff800000u, 0x7fc00000u, 0x42b17218u, 0x42b17217u, 0xc2cff1b5u,
                                0xc2aeac50u, 0xc2ce8ed0u, 0x00000001u, 0x80000000u};
  constexpr std::uint32_t kHard = sizeof(hard) / sizeof(hard[0]);
  float x[kSpread + kHard];
  float y[kSpread + kHard];
  for (std::uint32_t i = 0; i < kSpread; ++i) {
    const std::uint32_t bits = i * 1048573u;  // odd: visits kSpread distinct patterns
    std::memcpy(&x[i], &bits, sizeof(float));
  }
  for (std::uint32_t i = 0; i < kHard; ++i) std::memcpy(&x[kSpread + i], &hard[i], sizeof(float));
  fn(x, y, kSpread + kHard);
  for (std::uint32_t i = 0; i < kSpread + kHard; ++i) {
    const float want = expf(x[i]);
    if (std::isnan(want) ? !std::isnan(y[i]) : std::memcmp(&want, &y[i], sizeof(float)) != 0) return false;
  }
  return true;
}

enum : int { kUnchecked = 0, kVerified = 1, kRejected = 2 };
// One state per Isa value; the check is cheap and idempotent, so a race
// between first callers only repeats it.
std::atomic<int> g_state[3] = {};

ExpFn verified_kernel(Isa isa) {
  const ExpFn fn = kernels_for(isa).exp;
  if (fn == nullptr || !isa_available(isa)) return nullptr;
  std::atomic<int>& state = g_state[static_cast<int>(isa)];
  int s = state.load(std::memory_order_acquire);
  if (s == kUnchecked) {
    s = matches_libm(fn) ? kVerified : kRejected;
    state.store(s, std::memory_order_release);
  }
  return s == kVerified ? fn : nullptr;
}

}  // namespace

bool vector_exp_verified(Isa isa) { return verified_kernel(isa) != nullptr; }

void exp_floats(const float* x, float* y, std::uint64_t n) {
  if (const ExpFn fn = verified_kernel(kernel_isa())) {
    fn(x, y, n);
    return;
  }
  for (std::uint64_t i = 0; i < n; ++i) y[i] = expf(x[i]);
}

}  // namespace tarvix
