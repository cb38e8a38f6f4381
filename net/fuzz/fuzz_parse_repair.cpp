#include <algorithm>
#include <cstdlib>

#include "vx/net/repair.hpp"

// Whatever parses rebuilds to the same bytes (the reserved byte aside), and its
// block lies inside its frame.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto repair = vx::net::parse_repair(input);
  if (!repair) return 0;
  const auto& h = repair->header;
  if (h.block_first + h.block_size > h.fragment_count || h.parity_index >= h.parity_count) {
    std::abort();
  }
  auto rebuilt = vx::net::build_repair(h, repair->shard);
  rebuilt[27] = data[27];
  if (!std::ranges::equal(rebuilt, input)) std::abort();
  return 0;
}
