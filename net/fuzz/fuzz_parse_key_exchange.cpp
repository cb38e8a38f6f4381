#include <algorithm>
#include <cstdlib>

#include "vx/net/key_exchange.hpp"

// Whatever parses rebuilds to the bytes it was read from, trailing bytes aside.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto message = vx::net::parse_key_exchange(input);
  if (!message) return 0;
  const auto rebuilt = vx::net::build_key_exchange(*message);
  if (rebuilt.size() > input.size() || !std::ranges::equal(rebuilt, input.first(rebuilt.size()))) {
    std::abort();
  }
  return 0;
}
