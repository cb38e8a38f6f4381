/*
 * Routes the free functions to the process-wide native codec library, answering no encoders and a
 * null decoder when it is not installed.
 */
#include "vx/codec/hardware.hpp"

namespace vx::codec {

std::span<const HardwareEncoderBackend> hardware_encoder_backends() {
  if (auto library = NativeCodecLibrary::installed()) {
    return library->encoder_backends();
  }
  return {};
}

std::unique_ptr<HardwareDecoder> open_hardware_decoder(std::uint8_t codec, std::uint32_t width,
                                                       std::uint32_t height) {
  if (auto library = NativeCodecLibrary::installed()) {
    return library->decoder_opener()(codec, width, height);
  }
  return nullptr;
}

}  // namespace vx::codec
