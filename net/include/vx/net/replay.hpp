#pragma once
// Refuses media datagrams that were already received, so that recorded session
// traffic (input events above all) cannot be played into the session again.
//
// Contract:
// - One window per receiving loop, fed with every datagram right after open()
//   succeeded and before the datagram is acted on. Owned by that loop's thread; not
//   thread-safe.
// - The sequence judged is the authenticated one, the first four nonce bytes. A
//   datagram whose unauthenticated header sequence disagrees with it is refused.
// - Each sequence is accepted once. The window covers the newest accepted sequence
//   and the kSize - 1 before it (serial-number arithmetic, so it runs across the
//   32-bit wrap): reordering inside it is accepted, anything older is refused. A
//   sequence more than 2^31 ahead counts as old.
// - A call with a different media key than the previous call starts afresh: each
//   session has its own key and the peer's counter restarts with it.
// - The wire format is unchanged; the window only ever drops datagrams.
#include <array>
#include <cstdint>

#include "vx/net/seal.hpp"

namespace vx::net {

class ReplayWindow {
 public:
  static constexpr std::uint32_t kSize = 1024;

  ReplayWindow();

  // True when the datagram is new (and is now remembered); false when it must be
  // dropped.
  bool accept(const MediaKey& key, const OpenedDatagram& datagram);

  // Forgets every sequence seen, as a key change does.
  void reset();

 private:
  bool accept_sequence(std::uint32_t sequence);
  bool seen(std::uint32_t sequence) const;
  void mark(std::uint32_t sequence);
  void forget(std::uint32_t sequence);

  std::array<std::uint64_t, kSize / 64> bits_{};
  std::uint32_t newest_ = 0;
  bool started_ = false;
  // A keyed hash of the current media key, so the window notices a new key without
  // holding a second copy of the secret. The hash key is random per window.
  std::array<std::uint8_t, 16> fingerprint_key_{};
  std::array<std::uint8_t, 8> fingerprint_{};
  bool keyed_ = false;
};

}  // namespace vx::net
