#include "vx/codec/hardware.hpp"

namespace vx::codec {
namespace {

// The native codec library adds its back-ends to these lists (NVENC before Media
// Foundation); until then every request falls through to the software paths.
std::span<const HardwareDecoderOpener> hardware_decoder_openers() { return {}; }

}  // namespace

std::span<const HardwareEncoderBackend> hardware_encoder_backends() { return {}; }

std::unique_ptr<HardwareDecoder> open_hardware_decoder(std::uint8_t codec, std::uint32_t width,
                                                       std::uint32_t height) {
  for (const HardwareDecoderOpener& open : hardware_decoder_openers()) {
    if (auto decoder = open(codec, width, height)) {
      return decoder;
    }
  }
  return nullptr;
}

}  // namespace vx::codec
