// CPace over ristretto255 with SHA-512; the construction and its parameters are
// listed in vx/net/cpace.hpp.
#include "vx/net/cpace.hpp"

#include <sodium.h>

#include <fmt/format.h>
#include <algorithm>
#include <string_view>

#include "vx/core/random.hpp"

namespace vx::net::cpace {
namespace {

// Ties the sizes declared in the header to libsodium's own, so any mismatch stops the build
// instead of leaving a buffer too short or too long.
static_assert(crypto_core_ristretto255_BYTES == kElementSize);
static_assert(crypto_core_ristretto255_HASHBYTES == 64);
static_assert(crypto_core_ristretto255_SCALARBYTES == kScalarSize);
static_assert(crypto_hash_sha512_BYTES == kIskSize);
static_assert(crypto_auth_hmacsha512_BYTES == kTagSize);

constexpr std::string_view kDsi = "CPaceRistretto255";
constexpr std::string_view kDsiIsk = "CPaceRistretto255_ISK";
constexpr std::string_view kMacPrefix = "CPaceMac";
constexpr std::size_t kHashBlock = 128;  // SHA-512's s_in_bytes

// Our own labels for what is drawn from the ISK.
constexpr std::string_view kSecretsSalt = "Velantrix session key 1";
constexpr std::string_view kInitiatorToResponder = "initiator to responder";
constexpr std::string_view kResponderToInitiator = "responder to initiator";
constexpr std::string_view kShortCode = "short authentication string";

// Views the characters with no terminating zero, so a label is hashed as exactly its own bytes.
Bytes text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void append(std::vector<std::uint8_t>& out, Bytes data) {
  out.insert(out.end(), data.begin(), data.end());
}

std::array<std::uint8_t, crypto_hash_sha512_BYTES> sha512(Bytes data) {
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> out{};
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

// Feeding the parts one after another gives the tag of their plain concatenation; the state holds
// key material and is wiped before returning.
Tag hmac_sha512(Bytes key, std::initializer_list<Bytes> parts) {
  crypto_auth_hmacsha512_state state;
  crypto_auth_hmacsha512_init(&state, key.data(), key.size());
  for (Bytes part : parts) {
    crypto_auth_hmacsha512_update(&state, part.data(), part.size());
  }
  Tag out{};
  crypto_auth_hmacsha512_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

// Reads the first MediaKey::kSize bytes, so bytes must be at least that long.
MediaKey key_from(const std::vector<std::uint8_t>& bytes) {
  return MediaKey(std::span<const std::uint8_t, MediaKey::kSize>(bytes.data(), MediaKey::kSize));
}

}  // namespace

// Writes the length as 7-bit groups, lowest first, with the high bit set on every byte but the
// last: 5 gives 0x05, 300 gives 0xAC 0x02, and 0 still gives a single 0x00 byte.
std::vector<std::uint8_t> prepend_len(Bytes data) {
  std::vector<std::uint8_t> out;
  std::size_t length = data.size();
  do {
    const auto low = static_cast<std::uint8_t>(length & 0x7f);
    length >>= 7;
    out.push_back(length != 0 ? static_cast<std::uint8_t>(low | 0x80) : low);
  } while (length != 0);
  append(out, data);
  return out;
}

// Every part carries its own length prefix, so different lists of parts cannot produce the same
// bytes.
std::vector<std::uint8_t> lv_cat(std::initializer_list<Bytes> parts) {
  std::vector<std::uint8_t> out;
  for (Bytes part : parts) {
    append(out, prepend_len(part));
  }
  return out;
}

std::vector<std::uint8_t> generator_string(Bytes prs, Bytes ci, Bytes sid) {
  // The padding fills the first hash block with DSI and PRS, so the work on the
  // password does not depend on its length.
  const std::size_t used = prepend_len(prs).size() + prepend_len(text(kDsi)).size() + 1;
  // The trailing 1 in used is zpad's own one-byte prefix. The 17-byte DSI takes 18 bytes with its
  // prefix and a 32-byte PRS takes 33, so used is 52 and zpad is 76 bytes. That makes DSI, PRS and
  // zpad exactly 128 bytes with their prefixes.
  const std::vector<std::uint8_t> zpad(used < kHashBlock ? kHashBlock - used : 0, 0);
  return lv_cat({text(kDsi), prs, zpad, ci, sid});
}

Element calculate_generator(Bytes prs, Bytes ci, Bytes sid) {
  const auto hash = sha512(generator_string(prs, ci, sid));
  Element g{};
  // Maps the 64-byte digest onto a ristretto255 element.
  crypto_core_ristretto255_from_hash(g.data(), hash.data());
  return g;
}

Scalar Scalar::random() {
  (void)vx::crypto_init();
  Scalar s;
  crypto_core_ristretto255_scalar_random(s.bytes_.data());
  return s;
}

Scalar::Scalar(std::span<const std::uint8_t, kScalarSize> bytes) {
  std::ranges::copy(bytes, bytes_.begin());
}

// Copies the bytes and then wipes the source, so the secret is held by one object only.
Scalar::Scalar(Scalar&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

Scalar& Scalar::operator=(Scalar&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

Scalar::~Scalar() { sodium_memzero(bytes_.data(), bytes_.size()); }

NetResult<Element> scalar_mult_vfy(const Scalar& scalar, const Element& point) {
  Element out{};
  // Fails when the point does not decode and when the product is the identity.
  if (crypto_scalarmult_ristretto255(out.data(), scalar.bytes().data(), point.data()) != 0) {
    return io_error("cpace: invalid share");
  }
  return out;
}

// The initiator's share and data always come before the responder's, so both parties hash the same
// bytes. The input holds the shared point and is wiped once it has been hashed.
std::array<std::uint8_t, kIskSize> intermediate_session_key(Bytes sid, const Element& k,
                                                            const Element& ya, Bytes ada,
                                                            const Element& yb, Bytes adb) {
  std::vector<std::uint8_t> input = lv_cat({text(kDsiIsk), sid, k});
  append(input, lv_cat({ya, ada}));
  append(input, lv_cat({yb, adb}));
  const auto isk = sha512(input);
  sodium_memzero(input.data(), input.size());
  return isk;
}

Party::Party(Role role, Scalar scalar, Bytes sid, Bytes own_ad)
    : role_(role),
      scalar_(std::move(scalar)),
      sid_(sid.begin(), sid.end()),
      own_ad_(own_ad.begin(), own_ad.end()) {}

// scalar_ wipes itself in its own destructor.
Party::~Party() {
  sodium_memzero(isk_.data(), isk_.size());
  sodium_memzero(own_tag_.data(), own_tag_.size());
}

Party Party::start(Role role, Bytes prs, Bytes ci, Bytes sid, Bytes own_ad) {
  return start_with(role, Scalar::random(), prs, ci, sid, own_ad);
}

// The scalar comes from the caller, so a known scalar gives a repeatable share. share_ keeps its
// default value if the multiplication fails.
Party Party::start_with(Role role, Scalar scalar, Bytes prs, Bytes ci, Bytes sid, Bytes own_ad) {
  (void)vx::crypto_init();
  Party party(role, std::move(scalar), sid, own_ad);
  const Element g = calculate_generator(prs, ci, sid);
  // The generator is a valid element, so only a zero scalar could fail here, and
  // the sampling never yields one.
  if (auto share = scalar_mult_vfy(party.scalar_, g)) {
    party.share_ = *share;
  }
  return party;
}

NetResult<void> Party::finish(const Element& peer_share, Bytes peer_ad) {
  // A Party finishes only once. A failed multiplication returns before finished_ is set, so
  // another peer share may still be tried.
  if (finished_) {
    return io_error("cpace: finished");
  }
  auto k = scalar_mult_vfy(scalar_, peer_share);
  if (!k) {
    return std::unexpected(k.error());
  }
  // ya and yb are ordered by role, not by which side is local. An initiator puts its own share
  // first and a responder puts the peer's first, so both sides reach the same ISK.
  const bool initiator = role_ == Role::initiator;
  const Element& ya = initiator ? share_ : peer_share;
  const Element& yb = initiator ? peer_share : share_;
  const Bytes ada = initiator ? Bytes(own_ad_) : peer_ad;
  const Bytes adb = initiator ? peer_ad : Bytes(own_ad_);
  isk_ = intermediate_session_key(sid_, *k, ya, ada, yb, adb);
  // The shared point is wiped once the ISK has absorbed it.
  sodium_memzero(k->data(), k->size());

  // The MAC key is SHA-512 over the prefix, sid and ISK, joined with no length prefixes.
  std::vector<std::uint8_t> mac_input(kMacPrefix.begin(), kMacPrefix.end());
  append(mac_input, sid_);
  append(mac_input, isk_);
  auto mac_key = sha512(mac_input);
  sodium_memzero(mac_input.data(), mac_input.size());
  // Each tag covers one side's share and data: own_tag_ is what this party presents, and peer_tag_
  // is what it expects from the other side.
  own_tag_ = hmac_sha512(mac_key, {lv_cat({share_, own_ad_})});
  peer_tag_ = hmac_sha512(mac_key, {lv_cat({peer_share, peer_ad})});
  sodium_memzero(mac_key.data(), mac_key.size());
  finished_ = true;
  return {};
}

bool Party::is_peer_tag(std::span<const std::uint8_t, kTagSize> tag) const {
  // sodium_memcmp compares in constant time; before finish the result is always false.
  return finished_ && sodium_memcmp(tag.data(), peer_tag_.data(), kTagSize) == 0;
}

// HKDF. First prk = HMAC(salt, ikm). Then block i = HMAC(prk, block i-1, info, i), with no
// previous block when i is 1.
std::vector<std::uint8_t> hkdf_sha512(Bytes salt, Bytes ikm, Bytes info, std::size_t length) {
  // The cap is 255 blocks of 64 bytes, which keeps the one-byte counter from wrapping. A request
  // for 100 bytes takes all of block 1 and 36 bytes of block 2.
  length = std::min<std::size_t>(length, 255 * kTagSize);
  Tag prk = hmac_sha512(salt, {ikm});
  std::vector<std::uint8_t> out;
  Tag block{};
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    const std::uint8_t c[] = {counter};
    const Bytes previous = counter == 1 ? Bytes{} : Bytes(block);
    block = hmac_sha512(prk, {previous, info, c});
    const std::size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
  return out;
}

SessionSecrets session_secrets(std::span<const std::uint8_t, kIskSize> isk) {
  const Bytes salt = text(kSecretsSalt);
  // Each direction draws its key under its own info label, so the two keys are different.
  auto forward = hkdf_sha512(salt, isk, text(kInitiatorToResponder), MediaKey::kSize);
  auto backward = hkdf_sha512(salt, isk, text(kResponderToInitiator), MediaKey::kSize);
  const auto code_bytes = hkdf_sha512(salt, isk, text(kShortCode), 8);
  std::uint64_t code = 0;
  for (std::uint8_t b : code_bytes) {
    code = code << 8 | b;
  }
  // A 64-bit value folded into six digits: the bias is below 2^-44.
  const auto digits = static_cast<unsigned>(code % 1'000'000);
  // If code % 1000000 is 42017, the string is 042 017.
  SessionSecrets secrets{key_from(forward), key_from(backward),
                         fmt::format("{:03} {:03}", digits / 1000, digits % 1000)};
  sodium_memzero(forward.data(), forward.size());
  sodium_memzero(backward.data(), backward.size());
  return secrets;
}

}  // namespace vx::net::cpace
