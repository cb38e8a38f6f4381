#pragma once
#include <cstdint>
#include <span>

namespace vx {

// CRC-32 (IEEE 802.3, as zlib computes it). Pass the previous value to continue a
// running checksum over several pieces.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t previous = 0);

}  // namespace vx
