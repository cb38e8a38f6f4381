// Pushes a sequence of arbitrary fragments into one ClipboardAssembler; a text it
// hands out must be within the size limit.
#include <cstdlib>

#include "split.hpp"
#include "vx/net/datagram.hpp"
#include "vx/net/fragment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vx::net::ClipboardAssembler assembler;
  vx::net::fuzz::for_each_payload(data, size, [&](std::span<const std::uint8_t> payload) {
    auto result = assembler.push(payload);
    if (result && *result && (*result)->size() > vx::net::kMaxClipboardBytes) std::abort();
  });
  return 0;
}
