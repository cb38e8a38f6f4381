// Builds without ISA-L: no parity is made or used, and Repair is not announced.
#include "vx/net/erasure.hpp"

namespace vx::net {

NetResult<std::vector<std::vector<std::uint8_t>>> encode_parity(
    std::span<const std::span<const std::uint8_t>>, std::size_t, std::size_t) {
  return io_error("no erasure coder");
}

NetResult<void> recover_data(std::vector<std::vector<std::uint8_t>>&, const std::vector<bool>&,
                             std::span<const ParityShard>, std::size_t) {
  return io_error("no erasure coder");
}

}  // namespace vx::net
