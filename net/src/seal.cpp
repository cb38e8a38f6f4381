/*
 * Seals and opens media datagrams with libsodium's IETF ChaCha20-Poly1305. A datagram holds the
 * magic, a kind byte at offset 4 and the sequence at offset 5. Next comes the nonce at
 * kNonceOffset, made of the sequence again plus eight more bytes, then ciphertext and tag from
 * kHeaderSize onward. seal picks those eight bytes at random; open checks length and magic, copies
 * the header fields and decrypts into the payload. MediaKey wipes its 32 key bytes on destruction,
 * and parse_media_key wipes its decoded scratch buffer on both paths after decoding.
 */
#include "vx/net/seal.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "aead.hpp"
#include "bytes.hpp"
#include "vx/core/hex.hpp"
#include "vx/core/random.hpp"
#include "vx/core/utf8.hpp"

namespace vx::net {
namespace {

static_assert(MediaKey::kSize == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceSize == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES);

constexpr std::size_t kSequenceOffset = 5;

// libsodium wants a valid pointer even for zero bytes.
const std::uint8_t* data_or_dummy(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t dummy = 0;
  return bytes.empty() ? &dummy : bytes.data();
}

}  // namespace

MediaKey::MediaKey(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

MediaKey::~MediaKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

NetResult<MediaKey> parse_media_key(std::string_view text) {
  auto decoded = vx::from_hex(utf8::trim_space(text));
  if (!decoded) {
    return io_error(decoded.error().message);
  }
  if (decoded->size() != MediaKey::kSize) {
    sodium_memzero(decoded->data(), decoded->size());
    return io_error("media key must be 32 bytes");
  }
  MediaKey key(std::span<const std::uint8_t, MediaKey::kSize>(decoded->data(), MediaKey::kSize));
  sodium_memzero(decoded->data(), decoded->size());
  return key;
}

namespace aead {

NetResult<void> encrypt(std::span<const std::uint8_t, MediaKey::kSize> key, Nonce nonce,
                        std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                        std::uint8_t* out) {
  if (!vx::crypto_init()) {
    return io_error("aead encrypt: the crypto library failed to initialise");
  }
  // The cipher writes plaintext.size() plus kTagSize bytes to out, ciphertext followed by tag, so
  // out must have that much room.
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return io_error("aead encrypt: message too long");
  }
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, data_or_dummy(plaintext),
                                                plaintext.size(), data_or_dummy(aad), aad.size(),
                                                nullptr, nonce.data(), key.data()) != 0) {
    return io_error("aead encrypt: cipher failure");
  }
  return {};
}

bool decrypt(std::span<const std::uint8_t, MediaKey::kSize> key, Nonce nonce,
             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
             std::uint8_t* out) {
  if (sealed.size() < kTagSize || !vx::crypto_init()) {
    return false;
  }
  unsigned long long written = 0;
  std::uint8_t dummy = 0;
  // A sealed input of exactly one tag has no plaintext, and out may then be the data of an empty
  // vector, so the output goes to a local byte instead.
  std::uint8_t* target = sealed.size() == kTagSize ? &dummy : out;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(target, &written, nullptr, sealed.data(),
                                                sealed.size(), data_or_dummy(aad), aad.size(),
                                                nonce.data(), key.data()) != 0) {
    // Wipes whatever the failed call may have written; for the dummy target this is zero bytes.
    sodium_memzero(target, sealed.size() - kTagSize);
    return false;
  }
  return true;
}

NetResult<std::vector<std::uint8_t>> seal_with_nonce_tail(const MediaKey& key, MessageKind kind,
                                                          std::uint32_t sequence,
                                                          std::span<const std::uint8_t, 8> tail,
                                                          std::span<const std::uint8_t> payload) {
  // encrypt fills payload.size() plus kTagSize bytes of this buffer starting at kHeaderSize.
  std::vector<std::uint8_t> out(kDatagramOverhead + payload.size());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[4] = static_cast<std::uint8_t>(kind);
  wire::write_u32(&out[kSequenceOffset], sequence);
  // The sequence is written twice: once in the header for the reader, and once as the first four
  // nonce bytes, where it feeds the cipher.
  wire::write_u32(&out[kNonceOffset], sequence);
  std::copy(tail.begin(), tail.end(), out.begin() + kNonceOffset + 4);
  Nonce nonce(out.data() + kNonceOffset, kNonceSize);
  // Empty associated data means the cipher binds only the nonce, which is why ReplayWindow::accept
  // checks the header sequence against the nonce copy.
  auto done = encrypt(key.bytes(), nonce, {}, payload, out.data() + kHeaderSize);
  if (!done) {
    return std::unexpected(done.error());
  }
  return out;
}

}  // namespace aead

NetResult<std::vector<std::uint8_t>> seal(const MediaKey& key, MessageKind kind,
                                          std::uint32_t sequence,
                                          std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, 8> tail{};
  // Eight random bytes keep nonces distinct, with overwhelming likelihood, even if a sequence
  // number repeats under one key.
  vx::random_bytes(tail);
  return aead::seal_with_nonce_tail(key, kind, sequence, tail, payload);
}

NetResult<OpenedDatagram> open(const MediaKey& key, std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kDatagramOverhead) {
    return io_error("short datagram");
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), datagram.begin())) {
    return io_error("bad magic");
  }
  OpenedDatagram opened;
  opened.kind = datagram[4];
  opened.sequence = wire::read_u32(datagram, kSequenceOffset);
  opened.nonce_sequence = wire::read_u32(datagram, kNonceOffset);
  // A datagram of exactly kDatagramOverhead bytes opens to an empty payload.
  opened.payload.resize(datagram.size() - kDatagramOverhead);
  aead::Nonce nonce(datagram.data() + kNonceOffset, kNonceSize);
  if (!aead::decrypt(key.bytes(), nonce, {}, datagram.subspan(kHeaderSize),
                     opened.payload.data())) {
    return io_error("aead decrypt");
  }
  return opened;
}

}  // namespace vx::net
