// The vector exponentials against the C library's expf, bit for bit: every
// one of the 2^32 float inputs through each raw kernel (under the sanitizers
// a strided sample, said in the output), and exp_floats() on every path with
// lengths around the vector width, aliasing, and the special values.
#include "core/vexp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/kernels.h"
#include "core/vexp_kernels.h"
#include "isa_test_util.h"

namespace tarvix {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kStride = 4099;  // sanitizers make the full sweep too slow
#else
constexpr std::uint64_t kStride = 1;
#endif

using ExpFn = void (*)(const float* x, float* y, std::uint64_t n);

struct Kernel {
  Isa isa;
  ExpFn fn;
};

// The raw kernels this CPU can run.
std::vector<Kernel> kernels() {
  std::vector<Kernel> k;
#if defined(__x86_64__) || defined(__i386__)
  if (isa_available(Isa::Avx2)) k.push_back({Isa::Avx2, exp_floats_avx2});
  if (isa_available(Isa::Avx512)) k.push_back({Isa::Avx512, exp_floats_avx512});
#endif
  return k;
}

struct Mismatches {
  std::uint64_t count = 0;
  std::uint32_t first_bits = 0;
};

// Inputs with bit patterns begin, begin + kStride, ... below end, in chunks;
// expf is called once per input for all kernels.
std::vector<Mismatches> sweep(const std::vector<Kernel>& ks, std::uint64_t begin, std::uint64_t end) {
  constexpr std::uint64_t kChunk = 1 << 14;
  std::vector<float> x(kChunk), want(kChunk), y(kChunk);
  std::vector<Mismatches> found(ks.size());
  for (std::uint64_t base = begin; base < end; base += kChunk * kStride) {
    std::uint64_t n = 0;
    for (std::uint64_t b = base; n < kChunk && b < end; b += kStride, ++n) {
      const std::uint32_t bits = static_cast<std::uint32_t>(b);
      std::memcpy(&x[n], &bits, sizeof(float));
      want[n] = expf(x[n]);
    }
    for (std::size_t k = 0; k < ks.size(); ++k) {
      ks[k].fn(x.data(), y.data(), n);
      for (std::uint64_t i = 0; i < n; ++i) {
        if (std::isnan(want[i]) ? std::isnan(y[i]) : std::memcmp(&want[i], &y[i], sizeof(float)) == 0) continue;
        if (found[k].count++ == 0) std::memcpy(&found[k].first_bits, &x[i], sizeof(float));
      }
    }
  }
  return found;
}

// The raw kernels, before any fallback to expf, so a wrong rounding anywhere
// fails here rather than being hidden by the check at first use.
TEST(VectorExp, EveryFloatInputMatchesExpf) {
  if (kStride != 1) std::printf("sanitizer build: every %llu-th input only\n", static_cast<unsigned long long>(kStride));
  const std::vector<Kernel> ks = kernels();
  if (ks.empty()) GTEST_SKIP() << "no vector path on this CPU";
  constexpr std::uint64_t kAll = std::uint64_t{1} << 32;
  constexpr std::uint64_t kHalf = kAll / 2;
  std::vector<Mismatches> halves[2];
  std::thread other([&] { halves[1] = sweep(ks, kHalf, kAll); });
  halves[0] = sweep(ks, 0, kHalf);
  other.join();
  for (std::size_t k = 0; k < ks.size(); ++k) {
    for (const auto& half : halves) {
      EXPECT_EQ(half[k].count, 0u) << isa_name(ks[k].isa) << ": first at bits 0x" << std::hex
                                   << half[k].first_bits;
    }
    EXPECT_TRUE(vector_exp_verified(ks[k].isa)) << isa_name(ks[k].isa);
  }
}

using ExpFloats = IsaTest;

TEST_P(ExpFloats, MatchesExpfAtEveryLength) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float pool[] = {0.0f,   -0.0f,   1.0f,     -1.0f,    88.72283f, 88.72284f, -87.33655f, -103.97208f,
                        -104.0f, 1e-30f, -1e-30f, kInf,     -kInf,     std::numeric_limits<float>::quiet_NaN(),
                        3e38f,  -3e38f,  0x1.fefe02p-16f, -0.5f, 20.0f, -20.0f};
  constexpr std::size_t kPool = sizeof(pool) / sizeof(pool[0]);
  // Lengths around the 8- and 16-lane vectors, in place and not.
  for (std::uint64_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 100}) {
    std::vector<float> x(n);
    for (std::uint64_t i = 0; i < n; ++i) x[i] = pool[(i * 7) % kPool] * (i % 3 == 2 ? 0.37f : 1.0f);
    std::vector<float> want(n);
    for (std::uint64_t i = 0; i < n; ++i) want[i] = expf(x[i]);
    std::vector<float> got(n + 1, 42.0f);
    exp_floats(x.data(), got.data(), n);
    EXPECT_EQ(got[n], 42.0f) << "wrote past the end, n " << n;
    got.resize(n);
    EXPECT_TRUE(same_bits(want, got)) << "n " << n;
    exp_floats(x.data(), x.data(), n);
    EXPECT_TRUE(same_bits(want, x)) << "in place, n " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ExpFloats, ::testing::Values(Isa::Scalar, Isa::Avx2, Isa::Avx512),
                         [](const ::testing::TestParamInfo<Isa>& info) {
                           return std::string(isa_name(info.param));
                         });

}  // namespace

}  // namespace tarvix
