// Built with -march=x86-64-v3 (AVX2, FMA, BMI2). Only the table is visible outside;
// it is read solely after the CPU check in yuv_dispatch.cpp.
#include "yuv_kernels_body.inc"

namespace vx::codec::kernels {

extern const Table kX86_64V3Table;
const Table kX86_64V3Table = kTable;

}  // namespace vx::codec::kernels
