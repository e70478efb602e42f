// CPU feature detection and the kernel table. The table is chosen once, on
// first use, with __builtin_cpu_supports (which also checks that the
// operating system saves the vector registers).
#include "core/kernels.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "core/attn_kernels.h"
#include "core/logits_kernels.h"
#include "core/quant_kernels.h"
#include "core/vexp_kernels.h"

namespace tarvix {

namespace {

constexpr Kernels kScalarKernels{Isa::Scalar, matvec_ref, matmul_ref, nullptr, nullptr, nullptr, nullptr, nullptr};

#if defined(__x86_64__) || defined(__i386__)
void matvec_avx2_entry(const QuantLinear& w, const float* x, float* y) {
  for_each_block(w, 1, [&](const QuantView& v, std::uint64_t j0) { matvec_avx2(v, x, y + j0); });
}
void matmul_avx2_entry(const QuantLinear& w, const float* x, std::uint64_t n, float* y) {
  for_each_block(w, n, [&](const QuantView& v, std::uint64_t j0) { matmul_avx2(v, x, n, y + j0); });
}
void matvec_avx512_entry(const QuantLinear& w, const float* x, float* y) {
  for_each_block(w, 1, [&](const QuantView& v, std::uint64_t j0) { matvec_avx512(v, x, y + j0); });
}
void matmul_avx512_entry(const QuantLinear& w, const float* x, std::uint64_t n, float* y) {
  for_each_block(w, n, [&](const QuantView& v, std::uint64_t j0) { matmul_avx512(v, x, n, y + j0); });
}

constexpr Kernels kAvx2Kernels{Isa::Avx2,        matvec_avx2_entry, matmul_avx2_entry, logits_avx2,
                               head_scores_avx2, weighted_sum_avx2, weighted_sums_avx2, exp_floats_avx2};
constexpr Kernels kAvx512Kernels{Isa::Avx512,        matvec_avx512_entry, matmul_avx512_entry, logits_avx512,
                                 head_scores_avx512, weighted_sum_avx512, weighted_sums_avx512, exp_floats_avx512};
#endif

// Null until the first kernels() call selects a path.
std::atomic<const Kernels*> g_kernels{nullptr};

Isa initial_isa() {
  Isa isa = best_isa();
  // Test-only override; see kernels() in kernels.h.
  const char* env = std::getenv("TARVIX_ISA");
  if (env == nullptr) return isa;
  for (Isa want : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
    if (std::strcmp(env, isa_name(want)) == 0 && isa_available(want)) return want;
  }
  return isa;
}

}  // namespace

const Kernels& kernels_for(Isa isa) {
  switch (isa) {
#if defined(__x86_64__) || defined(__i386__)
    case Isa::Avx2:
      return kAvx2Kernels;
    case Isa::Avx512:
      return kAvx512Kernels;
#endif
    default:
      return kScalarKernels;
  }
}

const Kernels& kernels() {
  const Kernels* k = g_kernels.load(std::memory_order_acquire);
  if (k != nullptr) return *k;
  const Kernels* chosen = &kernels_for(initial_isa());
  const Kernels* expected = nullptr;
  // A concurrent first call or set_kernel_isa() may have won; keep theirs.
  if (g_kernels.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel)) return *chosen;
  return *expected;
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Avx2:
      return "avx2";
    case Isa::Avx512:
      return "avx512";
    default:
      return "scalar";
  }
}

#if defined(__x86_64__) || defined(__i386__)
// F16C from CPUID leaf 1 (ECX bit 29); not every compiler's
// __builtin_cpu_supports knows the feature's name.
static bool has_f16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}
#endif

bool isa_available(Isa isa) {
  switch (isa) {
    case Isa::Scalar:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case Isa::Avx2:
      __builtin_cpu_init();
      // The AVX2 logits kernel widens F16 panels with F16C.
      return __builtin_cpu_supports("avx2") && has_f16c();
    case Isa::Avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl");
#endif
    default:
      return false;
  }
}

Isa best_isa() {
  if (isa_available(Isa::Avx512)) return Isa::Avx512;
  if (isa_available(Isa::Avx2)) return Isa::Avx2;
  return Isa::Scalar;
}

Isa kernel_isa() { return kernels().isa; }

bool set_kernel_isa(Isa isa) {
  if (!isa_available(isa)) return false;
  g_kernels.store(&kernels_for(isa), std::memory_order_release);
  return true;
}

}  // namespace tarvix
