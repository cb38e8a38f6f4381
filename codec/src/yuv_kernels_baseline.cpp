/*
 * Hands out the kernel table that the included body defines, as the baseline.
 */
#include "yuv_kernels_body.inc"

namespace vx::codec::kernels {

const Table& baseline() { return kTable; }

}  // namespace vx::codec::kernels
