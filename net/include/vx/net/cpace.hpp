#pragma once
// The password-authenticated key exchange that upgrades a session's key: CPace
// (draft-irtf-cfrg-cpace-21) in the cipher suite CPACE-RISTR255-SHA512, in the
// initiator-responder setting, with the draft's explicit key confirmation.
//
//   group      ristretto255 (RFC 9496); elements travel as their 32-byte encoding
//   DSI        "CPaceRistretto255"
//   hash H     SHA-512, input block s_in_bytes = 128
//   generator  g = element_derivation(SHA-512(generator_string(DSI, PRS, CI, sid)))
//              generator_string = lv_cat(DSI, PRS, zero_bytes(len_zpad), CI, sid)
//   scalars    uniform in 1 .. group order - 1
//   shares     Ya = ya * g (initiator A), Yb = yb * g (responder B)
//   K          scalar_mult_vfy: the peer's share must decode and the product must not
//              be the identity, otherwise the exchange aborts
//   ISK        SHA-512(lv_cat(DSI || "_ISK", sid, K) || lv_cat(Ya, ADa) || lv_cat(Yb, ADb))
//   confirm    mac_key = SHA-512("CPaceMac" || sid || ISK);
//              Ta = HMAC-SHA-512(mac_key, lv_cat(Ya, ADa)), Tb = HMAC-SHA-512(mac_key, lv_cat(Yb,
//              ADb))
// lv_cat prefixes each string with its length as LEB128. Built from libsodium's
// crypto_core_ristretto255_from_hash, crypto_core_ristretto255_scalar_random,
// crypto_scalarmult_ristretto255, crypto_hash_sha512 and crypto_auth_hmacsha512.
//
// What the session keys are made of, beyond the draft: session_secrets expands the
// ISK with HKDF-SHA-512 (RFC 5869) into one ChaCha20-Poly1305 key per direction and
// a six-digit short authentication string.
//
// Objects here keep no state between calls except a party's own secrets, which are
// wiped when it goes away; any thread may use its own objects.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vx/net/error.hpp"
#include "vx/net/seal.hpp"

namespace vx::net::cpace {

inline constexpr std::size_t kElementSize = 32;
inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kIskSize = 64;
inline constexpr std::size_t kTagSize = 64;

using Element = std::array<std::uint8_t, kElementSize>;
using Tag = std::array<std::uint8_t, kTagSize>;
using Bytes = std::span<const std::uint8_t>;

// The draft's string helpers.
std::vector<std::uint8_t> prepend_len(Bytes data);
std::vector<std::uint8_t> lv_cat(std::initializer_list<Bytes> parts);
std::vector<std::uint8_t> generator_string(Bytes prs, Bytes ci, Bytes sid);
Element calculate_generator(Bytes prs, Bytes ci, Bytes sid);

// A secret scalar, wiped when it goes away.
class Scalar {
 public:
  static Scalar random();
  // A chosen value, little-endian, as the draft's test vectors give them.
  explicit Scalar(std::span<const std::uint8_t, kScalarSize> bytes);
  Scalar(const Scalar&) = delete;
  Scalar& operator=(const Scalar&) = delete;
  Scalar(Scalar&& other) noexcept;
  Scalar& operator=(Scalar&& other) noexcept;
  ~Scalar();

  std::span<const std::uint8_t, kScalarSize> bytes() const { return bytes_; }

 private:
  Scalar() = default;
  std::array<std::uint8_t, kScalarSize> bytes_{};
};

// scalar_mult_vfy: error "cpace: invalid share" when the point does not decode or
// the product is the identity.
NetResult<Element> scalar_mult_vfy(const Scalar& scalar, const Element& point);

// ISK of the initiator-responder transcript.
std::array<std::uint8_t, kIskSize> intermediate_session_key(Bytes sid, const Element& k,
                                                            const Element& ya, Bytes ada,
                                                            const Element& yb, Bytes adb);

enum class Role { initiator, responder };

// One side of one exchange. start draws the scalar and computes the share; finish
// takes the peer's share and associated data and yields the ISK and both tags.
class Party {
 public:
  static Party start(Role role, Bytes prs, Bytes ci, Bytes sid, Bytes own_ad);
  // The same with a chosen scalar, for known-answer tests.
  static Party start_with(Role role, Scalar scalar, Bytes prs, Bytes ci, Bytes sid, Bytes own_ad);
  Party(Party&&) noexcept = default;
  Party& operator=(Party&&) noexcept = default;
  ~Party();

  Role role() const { return role_; }
  const Element& share() const { return share_; }
  const std::vector<std::uint8_t>& own_ad() const { return own_ad_; }

  // Errors: "cpace: invalid share", or "cpace: finished" for a second call.
  NetResult<void> finish(const Element& peer_share, Bytes peer_ad);
  bool finished() const { return finished_; }

  // After finish: the ISK, this side's tag, and whether a tag is the peer's
  // (compared in constant time).
  std::span<const std::uint8_t, kIskSize> isk() const { return isk_; }
  const Tag& own_tag() const { return own_tag_; }
  bool is_peer_tag(std::span<const std::uint8_t, kTagSize> tag) const;

 private:
  Party(Role role, Scalar scalar, Bytes sid, Bytes own_ad);

  Role role_;
  Scalar scalar_;
  std::vector<std::uint8_t> sid_;
  std::vector<std::uint8_t> own_ad_;
  Element share_{};
  bool finished_ = false;
  std::array<std::uint8_t, kIskSize> isk_{};
  Tag own_tag_{};
  Tag peer_tag_{};
};

// What the two sides take from one ISK: a key for each direction and the short
// authentication string ("123 456") the two people may compare.
struct SessionSecrets {
  MediaKey initiator_to_responder;
  MediaKey responder_to_initiator;
  std::string short_code;
};
SessionSecrets session_secrets(std::span<const std::uint8_t, kIskSize> isk);

// HKDF-SHA-512 (RFC 5869), for its own test vectors; at most 255 * 64 bytes.
std::vector<std::uint8_t> hkdf_sha512(Bytes salt, Bytes ikm, Bytes info, std::size_t length);

}  // namespace vx::net::cpace
