#include <algorithm>
#include <cstdlib>

#include "vx/net/hello.hpp"

// Whatever parses must rebuild to the same first six bytes, apart from flag bits
// this version does not know.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto hello = vx::net::parse_hello(input);
  if (hello.has_value() != (size >= vx::net::kHelloSize && data[0] != 0)) std::abort();
  if (!hello) return 0;
  auto rebuilt = vx::net::build_hello(*hello);
  rebuilt[1] = data[1];
  if (!std::ranges::equal(rebuilt, input.first(vx::net::kHelloSize))) std::abort();
  return 0;
}
