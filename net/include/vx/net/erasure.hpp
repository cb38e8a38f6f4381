#pragma once
// Reed–Solomon erasure coding over GF(2^8) for the parity of video frames (kind
// Repair), from Intel's ISA-L. Builds without the library (the Windows cross build)
// keep the same interface but have no coder: kErasureBuilt is false there, every
// call fails with "no erasure coder", and the program does not announce Repair.
//
// Any k of the k + m shards rebuild the k data shards. Parity row p depends only
// on k and p, so a receiver can use whichever parity shards arrived.
//
// Stateless; any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vx/net/error.hpp"

namespace vx::net {

#ifdef VX_NET_HAVE_ERASURE
inline constexpr bool kErasureBuilt = true;
#else
inline constexpr bool kErasureBuilt = false;
#endif

// Data shards plus parity shards of one block stay within the field's 255.
inline constexpr std::size_t kMaxErasureShards = 255;

// m parity shards of `length` bytes over the k data shards (each exactly `length`
// bytes). Error: "bad erasure block" for k or m of 0, k + m above the limit, or
// shards of another length.
NetResult<std::vector<std::vector<std::uint8_t>>> encode_parity(
    std::span<const std::span<const std::uint8_t>> data, std::size_t parity_count,
    std::size_t length);

struct ParityShard {
  std::size_t index = 0;  // 0-based parity row
  std::span<const std::uint8_t> bytes;
};

// Rebuilds the missing data shards in place: data has k entries of `length` bytes
// where present[i], anything where not. Needs at least as many parity shards as
// data shards are missing. Errors: "bad erasure block", "too few shards",
// "singular erasure matrix".
NetResult<void> recover_data(std::vector<std::vector<std::uint8_t>>& data,
                             const std::vector<bool>& present, std::span<const ParityShard> parity,
                             std::size_t length);

}  // namespace vx::net
