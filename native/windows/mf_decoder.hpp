#pragma once
// The Media Foundation decoder behind an MfDecoder handle.
//
// Ownership: the record owns its transform; mfdec_close deletes it. Threading: one
// record is used by one thread at a time (the viewer session thread, or the host's
// encoder probe).
#include <cstdint>
#include <vector>

#include "mf.hpp"

struct MfDecoder {
  vx::native::win::ComPtr<IMFTransform> transform;
  int codec = 0;
  int width = 0;  // the size it was opened for, and that pictures are given at
  int height = 0;
  bool ready = false;
  std::vector<std::uint8_t> compact;  // NV12 without the decoder's padding

  MfDecoder() = default;
  MfDecoder(const MfDecoder&) = delete;
  MfDecoder& operator=(const MfDecoder&) = delete;
};

namespace vx::native::win {

// Sets a decoder transform's types (the codec's input, NV12 output at width x height,
// or the NV12 type the transform offers) and starts its stream. False when it takes
// none of them.
bool configure_decoder(IMFTransform* transform, int codec, int width, int height);

}  // namespace vx::native::win
