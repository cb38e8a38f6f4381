/*
 * Encodes TURN requests and reads fields from TURN answers, on top of the STUN message and
 * attribute helpers. The request builders gather their own attributes and pass them to
 * authenticated_request. That function appends USERNAME, REALM and NONCE, encodes the message and
 * seals it with with_integrity. Sealing and integrity_verifies both go through integrity_over, so
 * the HMAC is formed the same way in each direction. Readers take a whole message and give 0 or
 * nullopt when a field is absent or short, and no state survives a call.
 */
#include "turn_wire.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "bytes.hpp"
#include "digest.hpp"
#include "vx/core/utf8.hpp"

namespace vx::net::turn_wire {
namespace {

constexpr std::size_t kIntegritySize = 20;
// The attribute header (type and length, 4 bytes) plus the digest makes 24 bytes, already a
// multiple of 4, so the attribute needs no padding.
constexpr std::size_t kIntegrityAttributeSize = 4 + kIntegritySize;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

using Digest = std::array<std::uint8_t, kIntegritySize>;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Digest hmac_sha1(const TurnKey& key, std::span<const std::uint8_t> data) {
  return digest::hmac_sha1(key, data);
}

// HMAC over the message up to `end`, with the header's length field saying the
// message ends right after a MESSAGE-INTEGRITY attribute placed at `end`.
Digest integrity_over(std::span<const std::uint8_t> message, std::size_t end, const TurnKey& key) {
  std::vector<std::uint8_t> covered(message.begin(), message.begin() + static_cast<long>(end));
  // Hashing a copy leaves the caller's bytes, possibly a received datagram, untouched. The patched
  // length counts everything after the header through the MESSAGE-INTEGRITY attribute and nothing
  // beyond it. For example, 40 bytes of attributes before it give 40 + 24 = 64, stored as 0x00
  // 0x40.
  const auto length = static_cast<std::uint16_t>(end + kIntegrityAttributeSize - kStunHeaderSize);
  covered[2] = static_cast<std::uint8_t>(length >> 8);
  covered[3] = static_cast<std::uint8_t>(length);
  return hmac_sha1(key, covered);
}

// A valid sequence is copied whole. A byte that starts no valid sequence is replaced and decoding
// resumes at the next byte, so one bad byte never hides the valid text after it.
std::string replace_malformed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (auto cp = utf8::decode(text, pos)) {
      out.append(text.substr(pos, cp->length));
      pos += cp->length;
    } else {
      out.append(kReplacement);
      ++pos;
    }
  }
  return out;
}

std::vector<std::uint8_t> channel_number_value(std::uint16_t channel) {
  std::vector<std::uint8_t> value;
  wire::put_u16(value, channel);
  wire::put_u16(value, 0);
  return value;
}

}  // namespace

// The joined string holds the password in clear, so it is zeroed once the digest exists. The
// reserve, with + 2 for the colons, keeps the appends from reallocating and leaving an unzeroed
// copy in freed memory.
TurnKey long_term_key(std::string_view user, std::string_view realm, std::string_view password) {
  std::string input;
  input.reserve(user.size() + realm.size() + password.size() + 2);
  input.append(user).append(":").append(realm).append(":").append(password);
  const TurnKey key = digest::md5(as_bytes(input));
  sodium_memzero(input.data(), input.size());
  return key;
}

std::vector<std::uint8_t> authenticated_request(std::uint16_t type, const TransactionId& id,
                                                std::vector<std::uint8_t> attributes,
                                                const TurnAllocation& credentials) {
  append_attribute(attributes, kAttrUsername, as_bytes(credentials.user));
  append_attribute(attributes, kAttrRealm, as_bytes(credentials.realm));
  append_attribute(attributes, kAttrNonce, as_bytes(credentials.nonce));
  return with_integrity(encode_stun_message(type, id, attributes), credentials.key);
}

// The HMAC is taken before the attribute exists, over a copy whose length already counts it. After
// appending, message.size() is the old size plus kIntegrityAttributeSize, so the real header gets
// exactly the length that was hashed.
std::vector<std::uint8_t> with_integrity(std::vector<std::uint8_t> message, const TurnKey& key) {
  const Digest mac = integrity_over(message, message.size(), key);
  std::vector<std::uint8_t> integrity;
  append_attribute(integrity, kAttrMessageIntegrity, mac);
  message.insert(message.end(), integrity.begin(), integrity.end());
  const auto length = static_cast<std::uint16_t>(message.size() - kStunHeaderSize);
  message[2] = static_cast<std::uint8_t>(length >> 8);
  message[3] = static_cast<std::uint8_t>(length);
  return message;
}

// Only the first MESSAGE-INTEGRITY counts. The HMAC is recomputed over the bytes before its
// header, so attributes after it are not covered, and a wrong-sized value fails at once.
// sodium_memcmp takes the same time wherever the bytes differ.
bool integrity_verifies(std::span<const std::uint8_t> message, const TurnKey& key) {
  for (const auto& attribute : stun_attributes(message)) {
    if (attribute.type != kAttrMessageIntegrity) {
      continue;
    }
    if (attribute.value.size() != kIntegritySize) {
      return false;
    }
    const Digest expected = integrity_over(message, attribute.offset, key);
    return sodium_memcmp(expected.data(), attribute.value.data(), kIntegritySize) == 0;
  }
  return false;
}

std::uint16_t message_type(std::span<const std::uint8_t> message) {
  return message.size() < 2 ? 0 : wire::read_u16(message, 0);
}

// Each qualifying ERROR-CODE overwrites code, so the last one wins. For example, value bytes 00 00
// 04 26 give 100 × 4 + 38 = 438, which is kStaleNonce.
std::optional<int> error_code(std::span<const std::uint8_t> message) {
  std::optional<int> code;
  for (const auto& attribute : stun_attributes(message)) {
    if (attribute.type == kAttrErrorCode && attribute.value.size() >= 4) {
      code = 100 * attribute.value[2] + attribute.value[3];
    }
  }
  return code;
}

std::optional<std::string> text_attribute(std::span<const std::uint8_t> message,
                                          std::uint16_t type) {
  auto value = find_attribute(message, type, AttributeMatch::Last);
  if (!value) {
    return std::nullopt;
  }
  return replace_malformed(
      std::string_view(reinterpret_cast<const char*>(value->data()), value->size()));
}

std::optional<std::chrono::seconds> lifetime(std::span<const std::uint8_t> message) {
  auto value = find_attribute(message, kAttrLifetime, AttributeMatch::Last);
  if (!value || value->size() < 4) {
    return std::nullopt;
  }
  return std::chrono::seconds(wire::read_u32(*value, 0));
}

// The value is a zero byte and family 0x01, then the port XORed with 0x2112, then each IPv4 byte
// XORed with the matching cookie byte, 8 bytes in all. For example, port 50000 (0xC350) is sent as
// 0xE242.
std::vector<std::uint8_t> xor_peer_address(const SocketAddress& peer) {
  const auto octets = peer.ipv4_octets();
  std::vector<std::uint8_t> value = {0x00, 0x01};
  wire::put_u16(value, peer.port() ^ 0x2112);
  for (std::size_t i = 0; i < octets.size(); ++i) {
    value.push_back(octets[i] ^ kStunMagicCookie[i]);
  }
  return value;
}

// The length field keeps the unpadded size, and zero bytes then fill to a multiple of 4. For
// example, a 5-byte payload makes 9 bytes, and (9 + 3) / 4 × 4 = 12, so three zeros follow. The
// reserve allows for the largest padding of 3.
std::vector<std::uint8_t> channel_data(std::uint16_t channel,
                                       std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + payload.size() + 3);
  wire::put_u16(out, channel);
  wire::put_u16(out, static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize((out.size() + 3) / 4 * 4, 0);
  return out;
}

std::vector<std::uint8_t> create_permission(const TransactionId& id,
                                            const TurnAllocation& allocation,
                                            const SocketAddress& peer) {
  std::vector<std::uint8_t> attributes;
  append_attribute(attributes, kAttrXorPeerAddress, xor_peer_address(peer));
  return authenticated_request(kCreatePermissionRequest, id, std::move(attributes), allocation);
}

std::vector<std::uint8_t> channel_bind(const TransactionId& id, const TurnAllocation& allocation,
                                       const SocketAddress& peer) {
  std::vector<std::uint8_t> attributes;
  append_attribute(attributes, kAttrChannelNumber, channel_number_value(allocation.channel));
  append_attribute(attributes, kAttrXorPeerAddress, xor_peer_address(peer));
  return authenticated_request(kChannelBindRequest, id, std::move(attributes), allocation);
}

std::vector<std::uint8_t> refresh(const TransactionId& id, const TurnAllocation& allocation,
                                  std::optional<std::chrono::seconds> lifetime) {
  std::vector<std::uint8_t> attributes;
  // No LIFETIME attribute is sent without a value. A zero duration is sent as 0, which in TURN
  // asks the server to delete the allocation.
  if (lifetime) {
    std::vector<std::uint8_t> value;
    wire::put_u32(value, static_cast<std::uint32_t>(lifetime->count()));
    append_attribute(attributes, kAttrLifetime, value);
  }
  return authenticated_request(kRefreshRequest, id, std::move(attributes), allocation);
}

}  // namespace vx::net::turn_wire
