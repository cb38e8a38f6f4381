// Opens arbitrary bytes as a datagram, and seals arbitrary payloads to check they
// come back unchanged; every opened datagram also goes through a replay window.
#include <algorithm>
#include <cstdlib>

#include "vx/net/replay.hpp"
#include "vx/net/seal.hpp"

namespace {

const vx::net::MediaKey& key() {
  static const vx::net::MediaKey k = [] {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0x42);
    return vx::net::MediaKey(bytes);
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vx::net;
  static ReplayWindow window;
  const std::span<const std::uint8_t> input(data, size);

  if (auto opened = open(key(), input)) {
    if (opened->payload.size() + kDatagramOverhead != size) std::abort();
    window.accept(key(), *opened);
  }

  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 4); ++i)
    sequence = sequence << 8 | data[i];
  auto sealed = seal(key(), MessageKind::File, sequence, input);
  if (!sealed) std::abort();
  auto reopened = open(key(), *sealed);
  if (!reopened || reopened->sequence != sequence || reopened->nonce_sequence != sequence ||
      !std::ranges::equal(reopened->payload, input)) {
    std::abort();
  }
  window.accept(key(), *reopened);
  if (window.accept(key(), *reopened)) std::abort();  // whatever the first verdict, never twice
  return 0;
}
