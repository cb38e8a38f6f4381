#pragma once
// Whether an encoded access unit can be decoded on its own (it starts a new chain
// of references), read from the bitstream itself so that no side channel is needed.
#include <cstdint>
#include <span>

namespace vx::codec {

// codec: 1 H.264 (IDR slice), 2 HEVC (IRAP picture), 3 AV1 (a sequence header,
// which encoders emit with every key frame); 0 is read as H.264. Annex-B start
// codes for H.264 and HEVC, low-overhead OBUs for AV1. Anything else: false.
bool is_key_frame(std::uint8_t codec, std::span<const std::uint8_t> data);

}  // namespace vx::codec
