// NVENC on Windows goes through the driver's own encode interface, whose headers this
// build does not have: the opener reports the back-end unavailable, and encoder
// selection moves on to Media Foundation and then to software.
#include "debug.hpp"
#include "vx/native/native_codec.h"

struct NvencEncoder {};

extern "C" {

NvencEncoder* nvenc_open(int, int, int, int, int, int, int*, int*) {
  vx::native::debug_line("nvenc", "not available in this build");
  return nullptr;
}

int nvenc_encode(NvencEncoder*, const uint8_t*, int, int, uint8_t*, int, int* out_length) {
  if (out_length != nullptr) {
    *out_length = 0;
  }
  return VX_NATIVE_BAD_ARGUMENT;
}

const char* nvenc_label(const NvencEncoder*) { return ""; }

void nvenc_close(NvencEncoder*) {}

}  // extern "C"
