/*
 * Checks the datagram sealing layer against a published ChaCha20-Poly1305 example and against its
 * own round trips. The bare aead encrypt and decrypt are tested first. Next comes
 * seal_with_nonce_tail, whose caller-chosen nonce tail lets its output be compared byte for byte.
 * seal draws that tail itself, so the later tests only round-trip through open or compare lengths
 * and header bytes. open is probed for its length, magic and authentication failures and for the
 * header fields it leaves unauthenticated, and parse_media_key for its trimming and its errors.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "aead.hpp"
#include "vx/core/hex.hpp"
#include "vx/net/seal.hpp"

namespace vx::net {
namespace {

// value() assumes the text is valid hex, which holds for every literal passed here.
std::vector<std::uint8_t> hex(std::string_view text) { return vx::from_hex(text).value(); }

// Uses exactly the first 32 decoded bytes, so the text must hold at least 64 hex digits.
MediaKey key_from(std::string_view hex_digits) {
  auto bytes = hex(hex_digits);
  return MediaKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// The AEAD example of RFC 8439, section 2.8.2.
const MediaKey kRfcKey =
    key_from("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
// Its first four bytes equal the big-endian sequence 0x07000000 that the datagram test below
// passes to seal_with_nonce_tail.
const std::array<std::uint8_t, 12> kRfcNonce{0x07, 0,    0,    0,    0x40, 0x41,
                                             0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
const std::string kRfcPlaintext =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";
const std::vector<std::uint8_t> kRfcAad = hex("50515253c0c1c2c3c4c5c6c7");
const std::vector<std::uint8_t> kRfcCiphertext =
    hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
        "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
        "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116");
const std::vector<std::uint8_t> kRfcTag = hex("1ae10b594f09e26a7e902ecbd0600691");

// Views the string's characters as bytes in place, so the string must outlive the span.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const MediaKey kKey = key_from("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

TEST(Aead, MatchesTheRfcExampleBothWays) {
  // encrypt writes the ciphertext and then the tag into one buffer, so it needs the plaintext
  // length plus kTagSize; decrypt takes that joined buffer back and writes only the plaintext.
  std::vector<std::uint8_t> sealed(kRfcPlaintext.size() + kTagSize);
  ASSERT_TRUE(
      aead::encrypt(kRfcKey.bytes(), kRfcNonce, kRfcAad, as_bytes(kRfcPlaintext), sealed.data()));
  std::vector<std::uint8_t> expected = kRfcCiphertext;
  expected.insert(expected.end(), kRfcTag.begin(), kRfcTag.end());
  EXPECT_EQ(sealed, expected);

  std::vector<std::uint8_t> plain(kRfcPlaintext.size());
  ASSERT_TRUE(aead::decrypt(kRfcKey.bytes(), kRfcNonce, kRfcAad, sealed, plain.data()));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), kRfcPlaintext);
}

TEST(Seal, LaysOutTheDatagramAroundTheRfcCipher) {
  // Sequence 0x07000000 with the RFC's last eight nonce bytes gives the RFC nonce;
  // the key stream does not depend on the associated data, so the ciphertext must
  // be the RFC's even though ours is sealed without associated data.
  const std::array<std::uint8_t, 8> tail{0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  auto datagram = aead::seal_with_nonce_tail(kRfcKey, MessageKind::Clipboard, 0x07000000, tail,
                                             as_bytes(kRfcPlaintext));
  ASSERT_TRUE(datagram);
  // 37 bytes of overhead: a 21-byte header (4 magic, 1 kind, 4 sequence, 4 nonce sequence, 8 nonce
  // tail) plus the 16-byte tag, so here 37 + 114 = 151.
  ASSERT_EQ(datagram->size(), 37 + kRfcPlaintext.size());
  const std::vector<std::uint8_t> header(datagram->begin(), datagram->begin() + 21);
  EXPECT_EQ(header, hex("564c5831"  // "VLX1"
                        "06"        // kind
                        "07000000"  // sequence
                        "07000000"
                        "4041424344454647"));  // nonce
  const std::vector<std::uint8_t> ciphertext(datagram->begin() + 21, datagram->end() - 16);
  EXPECT_EQ(ciphertext, kRfcCiphertext);

  // The tag, rebuilt by the RFC's recipe from the bare primitives: the Poly1305 key
  // is the first half of key-stream block 0, and the MAC runs over the ciphertext
  // padded to 16 bytes followed by the two lengths (associated data: none).
  std::array<std::uint8_t, 32> poly_key{};
  crypto_stream_chacha20_ietf(poly_key.data(), poly_key.size(), kRfcNonce.data(),
                              kRfcKey.bytes().data());
  std::vector<std::uint8_t> mac_data = ciphertext;
  // Zero-pads to a multiple of 16: 114 bytes become (114 + 15) / 16 * 16 = 128, the zero AAD
  // length makes 136, and the ciphertext length below makes 144.
  mac_data.resize((mac_data.size() + 15) / 16 * 16, 0);
  mac_data.resize(mac_data.size() + 8, 0);  // associated data length 0
  // The ciphertext length as 8 little-endian bytes, lowest first.
  for (int i = 0; i < 8; ++i)
    mac_data.push_back(static_cast<std::uint8_t>(ciphertext.size() >> (8 * i)));
  std::array<std::uint8_t, 16> tag{};
  crypto_onetimeauth_poly1305(tag.data(), mac_data.data(), mac_data.size(), poly_key.data());
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), datagram->end() - 16));

  auto opened = open(kRfcKey, *datagram);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->payload.begin(), opened->payload.end()), kRfcPlaintext);
}

TEST(Seal, RoundTripsPayloadsOfEverySize) {
  // Sequence 0xFFFFFFFF checks that the largest value survives in both the header copy and the
  // nonce copy.
  for (std::size_t n : {0u, 1u, 11u, 1118u, 4000u}) {
    std::vector<std::uint8_t> payload(n);
    // i * 7 wraps modulo 256 and gives a varying pattern.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    auto datagram = seal(kKey, MessageKind::Video, 0xFFFFFFFF, payload);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->size(), 37 + n);
    auto opened = open(kKey, *datagram);
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(opened->kind, 1);
    EXPECT_EQ(opened->sequence, 0xFFFFFFFFu);
    EXPECT_EQ(opened->nonce_sequence, 0xFFFFFFFFu);
    EXPECT_EQ(opened->payload, payload);
  }
}

TEST(Open, RefusesShortForeignAndTamperedDatagrams) {
  const std::vector<std::uint8_t> payload{'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  const auto good = seal(kKey, MessageKind::Input, 42, payload).value();

  // An empty payload gives the minimum datagram of 37 bytes; dropping one byte more is refused as
  // short.
  auto empty = seal(kKey, MessageKind::Probe, 1, {}).value();
  ASSERT_EQ(empty.size(), 37u);
  EXPECT_TRUE(open(kKey, empty).value().payload.empty());
  empty.pop_back();
  EXPECT_EQ(open(kKey, empty).error().display(), "io: short datagram");

  auto foreign = good;
  // Byte 3 is the last magic byte, and changing it is reported as bad magic, not as a decrypt
  // failure.
  foreign[3] = '2';
  EXPECT_EQ(open(kKey, foreign).error().text, "bad magic");

  // A key of all 0xAA bytes differs from kKey, so authentication fails.
  EXPECT_EQ(open(key_from(std::string(64, 'a')), good).error().text, "aead decrypt");

  // From byte 9 on, the nonce sequence, the nonce tail, the ciphertext and the tag all take part
  // in authentication, so any single flipped bit makes open fail; bytes 4 to 8 are covered by the
  // next test.
  for (std::size_t at = 9; at < good.size(); ++at) {
    auto bad = good;
    bad[at] ^= 0x01;
    auto opened = open(kKey, bad);
    ASSERT_FALSE(opened) << "byte " << at;
    EXPECT_EQ(opened.error(), (NetError{NetError::Kind::Io, "aead decrypt"}));
  }
}

TEST(Open, TakesKindAndHeaderSequenceOnTrust) {
  auto datagram = seal(kKey, MessageKind::Input, 42, std::vector<std::uint8_t>{1}).value();
  // Byte 4 is the kind and bytes 5 to 8 hold the big-endian header sequence, so setting byte 8
  // turns 42 into 43; open checks neither and reports both as received.
  datagram[4] = 9;
  datagram[8] = 43;
  auto opened = open(kKey, datagram);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, 9);
  EXPECT_EQ(opened->sequence, 43u);
  EXPECT_EQ(opened->nonce_sequence, 42u);  // the authenticated copy tells the truth
}

TEST(Seal, DrawsFreshNonceMaterialEachTime) {
  const std::vector<std::uint8_t> payload(64, 0x55);
  const auto a = seal(kKey, MessageKind::Audio, 5, payload).value();
  const auto b = seal(kKey, MessageKind::Audio, 5, payload).value();
  // The first 13 bytes (magic, kind and both sequence copies) depend only on the arguments, while
  // the nonce tail, and with it the ciphertext, changes between identical calls.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 13, b.begin()));
  EXPECT_FALSE(std::equal(a.begin() + 13, a.begin() + 21, b.begin() + 13));
  EXPECT_FALSE(std::equal(a.begin() + 21, a.end() - 16, b.begin() + 21));
}

TEST(ParseMediaKey, AcceptsOnly64HexDigits) {
  const std::string digits = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  // Leading blanks and a tab, and a trailing ideographic space and a newline, are trimmed;
  // upper-case digits are accepted.
  auto parsed = parse_media_key("  \t" + digits + "\u3000\n");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(std::ranges::equal(parsed->bytes(), kKey.bytes()));

  struct Case {
    std::string text;
    std::string error;
  };
  // Blanks only trim to nothing and fail the 32-byte rule; the interior-space case has an even
  // length of 64, so the space itself is reported as an invalid digit.
  const Case cases[] = {
      {digits.substr(0, 62), "media key must be 32 bytes"},
      {digits + "00", "media key must be 32 bytes"},
      {"", "media key must be 32 bytes"},
      {"   ", "media key must be 32 bytes"},
      {digits.substr(0, 63), "odd number of hex digits"},
      {digits.substr(0, 62) + "0g", "invalid hex digit"},
      {digits.substr(0, 32) + " " + digits.substr(32, 31), "invalid hex digit"},
  };
  for (const auto& c : cases) {
    auto result = parse_media_key(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().display(), "io: " + c.error) << c.text;
  }
}

}  // namespace
}  // namespace vx::net
