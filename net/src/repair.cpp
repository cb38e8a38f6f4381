/*
 * Builds and checks repair datagrams for a frame's erasure coding. Each one carries a 28-byte
 * header describing the frame and one block of its fragments, followed by one parity shard.
 * parse_repair reads the same offsets that build_repair writes. It refuses any header whose counts
 * and sizes do not describe one consistent frame. It then bounds the shard by the block's longest
 * fragment, which fragment_length computes.
 */
#include "vx/net/repair.hpp"

#include <algorithm>

#include "bytes.hpp"
#include "vx/net/datagram.hpp"
#include "vx/net/erasure.hpp"

namespace vx::net {

// Gives the length of fragment index when the frame is cut into fragment_size pieces: full size
// for all but the last, and zero past the end. With fragment_size 1000 and frame_bytes 2500, index
// 2 gives 500 and index 3 gives 0.
std::size_t fragment_length(const RepairHeader& header, std::size_t index) {
  const std::size_t start = index * header.fragment_size;
  if (start >= header.frame_bytes) {
    return 0;
  }
  return std::min<std::size_t>(header.fragment_size, header.frame_bytes - start);
}

std::vector<std::uint8_t> build_repair(const RepairHeader& h, std::span<const std::uint8_t> shard) {
  std::vector<std::uint8_t> out;
  out.reserve(kRepairHeaderSize + shard.size());
  wire::put_u32(out, h.frame_id);
  wire::put_u32(out, h.width);
  wire::put_u32(out, h.height);
  wire::put_u8(out, h.codec);
  wire::put_u8(out, h.parity_count);
  wire::put_u16(out, h.fragment_count);
  wire::put_u32(out, h.frame_bytes);
  wire::put_u16(out, h.fragment_size);
  wire::put_u16(out, h.block_first);
  wire::put_u16(out, h.block_size);
  wire::put_u8(out, h.parity_index);
  wire::put_u8(out, 0);
  out.insert(out.end(), shard.begin(), shard.end());
  return out;
}

NetResult<Repair> parse_repair(std::span<const std::uint8_t> payload) {
  // At least one shard byte must follow the header, so a payload of exactly kRepairHeaderSize
  // bytes is refused too.
  if (payload.size() <= kRepairHeaderSize) {
    return io_error("short repair");
  }
  RepairHeader h;
  h.frame_id = wire::read_u32(payload, 0);
  h.width = wire::read_u32(payload, 4);
  h.height = wire::read_u32(payload, 8);
  h.codec = payload[12];
  h.parity_count = payload[13];
  h.fragment_count = wire::read_u16(payload, 14);
  h.frame_bytes = wire::read_u32(payload, 16);
  h.fragment_size = wire::read_u16(payload, 20);
  h.block_first = wire::read_u16(payload, 22);
  h.block_size = wire::read_u16(payload, 24);
  h.parity_index = payload[26];
  const auto shard = payload.subspan(kRepairHeaderSize);

  const std::size_t n = h.fragment_count;
  const std::size_t size = h.fragment_size;
  const bool counts_ok = n >= 1 && n <= kMaxVideoFragments && h.parity_count >= 1 &&
                         h.parity_index < h.parity_count && h.block_size >= 1 &&
                         std::size_t{h.block_first} + h.block_size <= n &&
                         std::size_t{h.block_size} + h.parity_count <= kMaxErasureShards;
  // n must be exactly the fragment count the frame needs, so only the last fragment can be short.
  // For example, size 1000 with n 3 requires frame_bytes from 2001 to 3000.
  const bool sizes_ok = size >= kMinFragmentSize && size <= kFragmentSize &&
                        h.frame_bytes <= n * size && (n == 1 || h.frame_bytes > (n - 1) * size);
  if (!counts_ok || !sizes_ok) {
    return io_error("bad repair");
  }
  // Fragment lengths never grow with the index, so the block's first fragment is its longest, and
  // a parity shard must cover it. The max with 1 still refuses an empty shard when longest is 0.
  const std::size_t longest = fragment_length(h, h.block_first);
  if (shard.size() < std::max<std::size_t>(longest, 1) || shard.size() > size) {
    return io_error("bad repair");
  }
  return Repair{h, shard};
}

}  // namespace vx::net
