#include <algorithm>
#include <cstdlib>

#include "vx/net/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto event = vx::net::parse_input({data, size});
  if (event.has_value() != (size >= vx::net::kInputEventSize)) std::abort();
  if (event && !std::ranges::equal(vx::net::encode_input(*event),
                                   std::span(data, vx::net::kInputEventSize))) {
    std::abort();
  }
  return 0;
}
