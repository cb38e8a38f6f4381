#pragma once
// Sealing and opening media datagrams with the session's media key:
// ChaCha20-Poly1305 (RFC 8439 AEAD, 96-bit nonce, empty associated data).
//
// seal and open keep no state and may run on any thread; the nonce's random half
// comes from the calling thread's own generator. The sequence counter belongs to
// the sending loop, which passes it in and advances it after a successful seal.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vx/net/datagram.hpp"
#include "vx/net/error.hpp"

namespace vx::net {

// The 32-byte session key. Its bytes are wiped when the object goes away, so
// every copy a loop makes is cleaned up with it.
class MediaKey {
 public:
  static constexpr std::size_t kSize = 32;

  MediaKey() = default;
  explicit MediaKey(std::span<const std::uint8_t, kSize> bytes);
  MediaKey(const MediaKey&) = default;
  MediaKey& operator=(const MediaKey&) = default;
  ~MediaKey();

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// 64 hexadecimal digits in either case, white space around them allowed. Errors:
// the hex decoder's text for an odd count or a stray character, otherwise
// "media key must be 32 bytes". Callers treat any error as "no key".
NetResult<MediaKey> parse_media_key(std::string_view text);

struct OpenedDatagram {
  std::uint8_t kind = 0;       // from the header, unauthenticated; see message_kind()
  std::uint32_t sequence = 0;  // from the header, unauthenticated
  // The first four nonce bytes, which the tag does authenticate. A sender writes
  // the same number into both places; ReplayWindow insists that they agree.
  std::uint32_t nonce_sequence = 0;
  std::vector<std::uint8_t> payload;
};

// A datagram of kDatagramOverhead + payload.size() bytes. Fails only when the
// cipher does ("aead encrypt: ..."), which a well-formed call never makes it do.
NetResult<std::vector<std::uint8_t>> seal(const MediaKey& key, MessageKind kind,
                                          std::uint32_t sequence,
                                          std::span<const std::uint8_t> payload);

// Errors: "short datagram" (36 bytes or fewer), "bad magic", "aead decrypt"
// (wrong key or any byte from the nonce on altered; no plaintext is released).
NetResult<OpenedDatagram> open(const MediaKey& key, std::span<const std::uint8_t> datagram);

}  // namespace vx::net
