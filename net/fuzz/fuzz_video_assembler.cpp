// Pushes a sequence of arbitrary fragments into one VideoAssembler.
#include <cstdlib>

#include "split.hpp"
#include "vx/net/fragment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vx::net::VideoAssembler assembler;
  // Running total of every payload byte pushed so far; no assembled frame can hold more data than
  // this.
  std::size_t pushed_bytes = 0;
  vx::net::fuzz::for_each_payload(data, size, [&](std::span<const std::uint8_t> payload) {
    pushed_bytes += payload.size();
    auto result = assembler.push(payload);
    // A successful push that yields a completed frame aborts the run if that frame's data exceeds
    // all bytes pushed into this assembler.
    if (result && *result && (*result)->data.size() > pushed_bytes) std::abort();
  });
  return 0;
}
