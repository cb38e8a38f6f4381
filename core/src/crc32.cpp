/*
 * Forwards to zlib's crc32_z, which takes a size_t length and a running value.
 */
#include "vx/core/crc32.hpp"

#include <zlib.h>

namespace vx {

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t previous) {
  return static_cast<std::uint32_t>(::crc32_z(previous, bytes.data(), bytes.size()));
}

}  // namespace vx
