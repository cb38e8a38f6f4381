/*
 * Tests the key exchange messages. Each KeyExchangeMessage variant is built, compared byte for
 * byte with its fields in hex, and parsed back to the same value. A second table checks that
 * parsing refuses truncated payloads, unknown type bytes and another version, and ignores bytes
 * after a complete message. Elements and tags repeat a fill byte after a distinct first byte,
 * which keeps their hex short to write.
 */
#include "vx/net/key_exchange.hpp"

#include <gtest/gtest.h>

#include "vx/core/hex.hpp"

namespace vx::net {
namespace {

cpace::Element element(std::uint8_t first) {
  cpace::Element e{};
  e.fill(0x11);
  e[0] = first;
  return e;
}

cpace::Tag tag(std::uint8_t first) {
  cpace::Tag t{};
  t.fill(0x22);
  t[0] = first;
  return t;
}

// Returns pair concatenated count times; a count of zero or less gives an empty string.
std::string repeat(std::string_view pair, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += pair;
  return out;
}

TEST(KeyExchange, BuildsEachMessageFieldByField) {
  // An element encodes as 32 bytes and a tag as 64: the first byte followed by 31 or 63 fill
  // bytes.
  const std::string y_a1 = "a1" + repeat("11", 31);
  const std::string y_b2 = "b2" + repeat("11", 31);
  const std::string tag_c3 = "c3" + repeat("22", 63);
  const std::string tag_d4 = "d4" + repeat("22", 63);
  struct Case {
    KeyExchangeMessage message;
    std::vector<std::string> fields;  // hex, in wire order
  };
  const Case cases[] = {
      {KeyShare{kKeyOptionNoPassword, element(0xA1)},
       {
           "01",  // type: share
           "01",  // version
           "01",  // options: no password
           y_a1,  // Y
       }},
      {KeyReply{0, element(0xB2), 0x01020304, tag(0xC3)},
       {
           "02",        // type: reply
           "01",        // version
           "00",        // options
           y_b2,        // Y
           "01020304",  // switch sequence
           tag_c3,      // tag
       }},
      {KeyConfirm{0xFFFFFFFE, tag(0xD4)},
       {
           "03",        // type: confirm
           "fffffffe",  // switch sequence
           tag_d4,      // tag
       }},
      {KeyDone{7},
       {
           "04",        // type: done
           "00000007",  // the viewer's switch sequence, echoed
       }},
      {KeyAbort{}, {"05"}},  // type: abort
  };
  for (const auto& c : cases) {
    std::string want;
    // Joining the fields in wire order gives the full expected hex.
    for (const auto& field : c.fields) want += field;
    const auto built = build_key_exchange(c.message);
    EXPECT_EQ(to_hex(built), want);
    // The parse must give back the exact message that was built.
    EXPECT_EQ(parse_key_exchange(built), c.message) << want;
  }
}

TEST(KeyExchange, ParsesStrictlyAndIgnoresTrailingBytes) {
  const auto share = build_key_exchange(KeyShare{0, element(1)});
  const auto reply = build_key_exchange(KeyReply{0, element(2), 9, tag(3)});
  const auto confirm = build_key_exchange(KeyConfirm{9, tag(4)});
  // Truncates a copy to keep bytes and appends extra bytes of 0xEE.
  const auto with = [](std::vector<std::uint8_t> bytes, std::size_t keep, int extra = 0) {
    bytes.resize(keep);
    bytes.insert(bytes.end(), static_cast<std::size_t>(extra), 0xEE);
    return bytes;
  };
  auto other_version = share;
  // Byte 1 of a share is its version field.
  other_version[1] = 2;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    NetResult<KeyExchangeMessage> want;
  };
  // Share is 35 bytes (3 header + 32 Y), reply 103 (3 + 32 + 4 sequence + 64 tag), confirm 69 (1 +
  // 4 + 64) and done 5. Each truncation stops short of one of these sizes. Abort has no body, so
  // its trailing bytes are ignored.
  const Case cases[] = {
      {"empty", {}, io_error("short key exchange")},
      {"share one byte short", with(share, 34), io_error("short key exchange")},
      {"reply without its tag", with(reply, 39), io_error("short key exchange")},
      {"confirm one byte short", with(confirm, 68), io_error("short key exchange")},
      {"done without its sequence", {4, 0, 0}, io_error("short key exchange")},
      {"type 0", {0}, io_error("bad key exchange type")},
      {"type 6", {6, 1, 2}, io_error("bad key exchange type")},
      {"another version", other_version, io_error("key exchange version")},
      {"share with a trailing field", with(share, share.size(), 900), KeyShare{0, element(1)}},
      {"abort with trailing bytes", {5, 1, 2, 3}, KeyAbort{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_key_exchange(c.payload), c.want) << c.what;
  }
}

}  // namespace
}  // namespace vx::net
