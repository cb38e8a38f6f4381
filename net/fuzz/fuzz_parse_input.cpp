#include <algorithm>
#include <cstdlib>

#include "vx/net/input.hpp"

// The plain event must rebuild to its eleven bytes; a numbered payload that parses
// must rebuild to the bytes it was read from, up to the end of its list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto event = vx::net::parse_input(input);
  if (event.has_value() != (size >= vx::net::kInputEventSize)) std::abort();
  if (event &&
      !std::ranges::equal(vx::net::encode_input(*event), input.first(vx::net::kInputEventSize))) {
    std::abort();
  }
  auto numbered = vx::net::parse_numbered_input(input);
  if (numbered) {
    if (numbered->listed.size() > vx::net::kMaxListedInput) std::abort();
    const auto rebuilt = vx::net::encode_numbered_input(*numbered);
    if (rebuilt.size() > size || !std::ranges::equal(rebuilt, input.first(rebuilt.size()))) {
      std::abort();
    }
  }
  return 0;
}
