#pragma once
// Parity over the fragments of one video frame (payload of kind Repair), host to
// viewer. A frame's fragments are coded in blocks of consecutive fragments; each
// Repair carries one parity shard of one block and enough of the frame's header
// that a lost fragment can be rebuilt whole, even when none of the frame arrived.
//
//    0 frame id u32, as in the frame's video fragments
//    4 width u32
//    8 height u32
//   12 codec u8
//   13 parity count u8: parity shards of this block (1..255)
//   14 fragment count u16: the frame's (1..4096)
//   16 frame bytes u32: the encoded frame's length
//   20 fragment size u16: the payload bytes of every fragment but the last (256..1100)
//   22 block first u16: index of the block's first fragment
//   24 block size u16: fragments in the block
//   26 parity index u8: which of the block's parity shards this is
//   27 reserved u8, sent as 0
//   28 the shard: as long as the block's longest fragment payload; shorter
//      payloads count as padded with zeros
//
// Unknown trailing bytes cannot exist here (the shard runs to the end), so a later
// version changes the layout only behind a new Hello feature.
#include <cstdint>
#include <span>
#include <vector>

#include "vx/net/error.hpp"

namespace vx::net {

inline constexpr std::size_t kRepairHeaderSize = 28;

struct RepairHeader {
  std::uint32_t frame_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t codec = 0;
  std::uint8_t parity_count = 0;
  std::uint16_t fragment_count = 0;
  std::uint32_t frame_bytes = 0;
  std::uint16_t fragment_size = 0;
  std::uint16_t block_first = 0;
  std::uint16_t block_size = 0;
  std::uint8_t parity_index = 0;

  friend bool operator==(const RepairHeader&, const RepairHeader&) = default;
};

// Payload length of fragment `index` of a frame described by the header.
std::size_t fragment_length(const RepairHeader& header, std::size_t index);

struct Repair {
  RepairHeader header;
  std::span<const std::uint8_t> shard;  // points into the parsed payload
};

std::vector<std::uint8_t> build_repair(const RepairHeader& header,
                                       std::span<const std::uint8_t> shard);

// Errors: "short repair" (no shard), "bad repair" (counts, sizes or the block out
// of range, or a shard shorter than the block's longest fragment or longer than a
// fragment can be).
NetResult<Repair> parse_repair(std::span<const std::uint8_t> payload);

}  // namespace vx::net
