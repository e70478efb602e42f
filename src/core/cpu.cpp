// CPU feature detection and the kernel table behind matvec/matmul. The table
// is chosen once, on first use, with __builtin_cpu_supports (which also checks
// that the operating system saves the vector registers).
#include "core/cpu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/quant_kernels.h"

namespace tarvix {

namespace {

// The Scalar path calls the reference products on the whole QuantLinear, without the per-block
// split the vector entries below use.
constexpr QuantKernels kScalarKernels{matvec_ref, matmul_ref};

#if defined(__x86_64__) || defined(__i386__)
// for_each_block hands the lambda each block's view and that block's first output index j0, so the
// kernel writes from y[j0] onward.
void matvec_avx2_entry(const QuantLinear& w, const float* x, float* y) {
  for_each_block(w, [&](const QuantView& v, std::uint64_t j0) { matvec_avx2(v, x, y + j0); });
}
void matmul_avx2_entry(const QuantLinear& w, const float* x, std::uint64_t n, float* y) {
  for_each_block(w, [&](const QuantView& v, std::uint64_t j0) { matmul_avx2(v, x, n, y + j0); });
}
void matvec_avx512_entry(const QuantLinear& w, const float* x, float* y) {
  for_each_block(w, [&](const QuantView& v, std::uint64_t j0) { matvec_avx512(v, x, y + j0); });
}
void matmul_avx512_entry(const QuantLinear& w, const float* x, std::uint64_t n, float* y) {
  for_each_block(w, [&](const QuantView& v, std::uint64_t j0) { matmul_avx512(v, x, n, y + j0); });
}

constexpr QuantKernels kAvx2Kernels{matvec_avx2_entry, matmul_avx2_entry};
constexpr QuantKernels kAvx512Kernels{matvec_avx512_entry, matmul_avx512_entry};
#endif

// Maps a path to its static table without checking the CPU; on non-x86 builds every value, and any
// unlisted one, gets the Scalar table.
const QuantKernels* kernels_for(QuantIsa isa) {
  switch (isa) {
#if defined(__x86_64__) || defined(__i386__)
    case QuantIsa::Avx2:
      return &kAvx2Kernels;
    case QuantIsa::Avx512:
      return &kAvx512Kernels;
#endif
    default:
      return &kScalarKernels;
  }
}

// Null until the first product or quant_isa() call selects a path.
std::atomic<const QuantKernels*> g_kernels{nullptr};

QuantIsa initial_isa() {
  QuantIsa isa = best_quant_isa();
  // Test-only override; see quant_isa() in cpu.h.
  const char* env = std::getenv("TARVIX_ISA");
  // Without TARVIX_ISA the widest available path is used, and so is it when the name matches a
  // path this CPU cannot run.
  if (env == nullptr) return isa;
  for (QuantIsa want : {QuantIsa::Scalar, QuantIsa::Avx2, QuantIsa::Avx512}) {
    if (std::strcmp(env, quant_isa_name(want)) == 0 && quant_isa_available(want)) return want;
  }
  return isa;
}

const QuantKernels& select_once() {
  // The acquire load pairs with the release store in set_quant_isa and with the compare-exchange,
  // so a non-null pointer refers to a finished static table.
  const QuantKernels* k = g_kernels.load(std::memory_order_acquire);
  if (k != nullptr) return *k;
  const QuantKernels* chosen = kernels_for(initial_isa());
  const QuantKernels* expected = nullptr;
  // A concurrent first call or set_quant_isa() may have won; keep theirs.
  if (g_kernels.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel)) return *chosen;
  // When compare_exchange_strong fails it loads the winning pointer into expected, and that table
  // is returned instead of chosen.
  return *expected;
}

}  // namespace

const char* quant_isa_name(QuantIsa isa) {
  switch (isa) {
    case QuantIsa::Avx2:
      return "avx2";
    case QuantIsa::Avx512:
      return "avx512";
    default:
      return "scalar";
  }
}

bool quant_isa_available(QuantIsa isa) {
  switch (isa) {
    case QuantIsa::Scalar:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case QuantIsa::Avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case QuantIsa::Avx512:
      __builtin_cpu_init();
      // AVX-512 is taken only when F, BW and VL are all reported; __builtin_cpu_init runs first so
      // that __builtin_cpu_supports has the CPU data.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl");
#endif
    default:
      return false;
  }
}

QuantIsa best_quant_isa() {
  if (quant_isa_available(QuantIsa::Avx512)) return QuantIsa::Avx512;
  if (quant_isa_available(QuantIsa::Avx2)) return QuantIsa::Avx2;
  return QuantIsa::Scalar;
}

QuantIsa quant_isa() {
  // This call fixes the choice if no selection has been made yet; the path is then recovered from
  // the table's address.
  const QuantKernels* k = &select_once();
#if defined(__x86_64__) || defined(__i386__)
  if (k == &kAvx2Kernels) return QuantIsa::Avx2;
  if (k == &kAvx512Kernels) return QuantIsa::Avx512;
#endif
  (void)k;
  return QuantIsa::Scalar;
}

bool set_quant_isa(QuantIsa isa) {
  if (!quant_isa_available(isa)) return false;
  // The store replaces whatever table is already there, even one picked by a first call, and no
  // compare-exchange guards it.
  g_kernels.store(kernels_for(isa), std::memory_order_release);
  return true;
}

const QuantKernels& quant_kernels() { return select_once(); }

}  // namespace tarvix
