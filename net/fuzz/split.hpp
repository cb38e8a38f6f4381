#pragma once
// Cuts one fuzzer input into a sequence of payloads, so that a single input can
// drive an assembler through many pushes: each payload is a one-byte length
// followed by that many bytes (the last one takes whatever is left).
#include <cstddef>
#include <cstdint>
#include <span>

namespace vx::net::fuzz {

template <typename Fn>
void for_each_payload(const std::uint8_t* data, std::size_t size, Fn&& fn) {
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    const std::size_t length = std::min<std::size_t>(rest[0], rest.size() - 1);
    fn(rest.subspan(1, length));
    rest = rest.subspan(1 + length);
  }
}

}  // namespace vx::net::fuzz
