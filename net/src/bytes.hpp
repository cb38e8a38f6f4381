/*
 * Encodes and decodes unsigned integers in big-endian byte order. The read functions build a value
 * from consecutive bytes of a span, starting at a given offset. The put functions append bytes to
 * a growing vector, most significant byte first. write_u32 stores into a raw buffer that the
 * caller has already sized. Wider widths are built from narrower ones, so a 64-bit value is two
 * 32-bit halves, high half first.
 */
#pragma once
// Big-endian reads and writes for the media wire formats. Callers check lengths
// before reading; these helpers do no bounds checks of their own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vx::net::wire {

inline std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  // b[at] is promoted to int before the shift, so the high byte survives; bytes 0x12 0x34 give
  // 0x1234.
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

inline std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}

inline std::uint64_t read_u64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t{read_u32(b, at)} << 32 | read_u32(b, at + 4);
}

inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }

inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v));
}

inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}

inline void write_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

}  // namespace vx::net::wire
