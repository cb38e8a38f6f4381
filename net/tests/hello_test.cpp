/*
 * Tests the six-byte Hello message, which holds a version byte, a flag byte and a big-endian
 * 32-bit feature mask. It checks that each feature bit maps to exactly one message kind, and that
 * parsing tolerates what later versions may send. It also pins the kind numbers of the extension
 * messages.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vx/net/datagram.hpp"
#include "vx/net/hello.hpp"

namespace vx::net {
namespace {

TEST(Hello, EncodesItsFieldsAtTheirOffsets) {
  const Hello hello{.version = 1, .heard_you = true, .features = kFeatureKeyExchange};
  const std::array<std::uint8_t, kHelloSize> expected{
      0x01,                    // version
      0x01,                    // flags: the peer's Hello has arrived
      0x00, 0x00, 0x00, 0x08,  // features: key exchange (kind 12, bit 3)
  };
  EXPECT_EQ(build_hello(hello), expected);
}

// Feature bit n belongs to kind 9 + n. Feedback (kind 9) is bit 0 and cursor (kind 15) is bit 6,
// matching key exchange at kind 12 and bit 3.
TEST(Hello, FeatureBitsFollowTheKinds) {
  EXPECT_EQ(kFeatureFeedback, 1u << 0);
  EXPECT_EQ(kFeatureRepair, 1u << 1);
  EXPECT_EQ(kFeatureFileAck, 1u << 2);
  EXPECT_EQ(kFeatureKeyExchange, 1u << 3);
  EXPECT_EQ(kFeatureDisplays, 1u << 4);
  EXPECT_EQ(kFeatureViewerControl, 1u << 5);
  EXPECT_EQ(kFeatureCursor, 1u << 6);
  EXPECT_EQ(feature_of_kind(7), 0u);  // base kinds need no announcement
  // Kind 41 is outside the 9 to 15 range of announced extensions.
  EXPECT_EQ(feature_of_kind(41), 0u);
}

TEST(Hello, ParsesWhatALaterVersionMaySend) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    NetResult<Hello> want;
  };
  // Flag bit 0 sets heard_you and flag bit 1 sets the fourth field. Other flag bits are dropped
  // while the whole feature word is kept. Bytes past the sixth are ignored, while a short payload
  // or version 0 is an error.
  const Case cases[] = {
      {"this version", {0x01, 0x00, 0x00, 0x00, 0x00, 0x08}, Hello{1, false, 0x08}},
      {"unknown flag and feature bits are carried, not refused",
       {0x01, 0xFF, 0x80, 0x00, 0x10, 0x08},
       Hello{1, true, 0x80001008, true}},
      {"numbered input", {0x01, 0x02, 0x00, 0x00, 0x00, 0x00}, Hello{1, false, 0, true}},
      {"a later version with a trailing field",
       {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xBB},
       Hello{2, false, 0}},
      {"empty", {}, io_error("short hello")},
      {"one byte short", {0x01, 0x00, 0x00, 0x00, 0x08}, io_error("short hello")},
      {"version 0", {0x00, 0x00, 0x00, 0x00, 0x00, 0x08}, io_error("bad hello version")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_hello(c.payload), c.want) << c.what;
  }
}

TEST(Hello, KindsOfTheBuiltExtensionsAreOurs) {
  EXPECT_EQ(message_kind(8), MessageKind::Hello);
  EXPECT_EQ(message_kind(9), MessageKind::Feedback);
  EXPECT_EQ(message_kind(10), MessageKind::Repair);
  EXPECT_EQ(message_kind(11), MessageKind::FileAck);
  EXPECT_EQ(message_kind(12), MessageKind::KeyExchange);
  EXPECT_EQ(message_kind(13), MessageKind::Displays);
  EXPECT_EQ(message_kind(14), MessageKind::ViewerControl);
  EXPECT_EQ(message_kind(15), MessageKind::Cursor);
  // Kinds 0, 16 and 255 have no assigned kind, so message_kind returns an empty result.
  for (std::uint8_t unassigned : {0, 16, 255}) {
    EXPECT_FALSE(message_kind(unassigned)) << int(unassigned);
  }
}

}  // namespace
}  // namespace vx::net
