/*
 * Chooses the kernel table: the x86-64-v3 build if it was compiled in and the CPU supports it,
 * otherwise the baseline.
 */
#include "yuv_kernels.hpp"

namespace vx::codec::kernels {

#if defined(VX_CODEC_HAVE_X86_64_V3)
extern const Table kX86_64V3Table;

const Table* x86_64_v3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("x86-64-v3") ? &kX86_64V3Table : nullptr;
}
#else
const Table* x86_64_v3() { return nullptr; }
#endif

const Table& best() {
  // Decided once, on the first call.
  static const Table* const chosen = [] {
    const Table* v3 = x86_64_v3();
    return v3 != nullptr ? v3 : &baseline();
  }();
  return *chosen;
}

}  // namespace vx::codec::kernels
