#pragma once
// What a peer speaks beyond the base protocol (payload of kind Hello), 6 bytes:
//   0 version u8 (1) | 1 flags u8 | 2 features u32
// flags bit 0: the sender has received the receiver's Hello, so it needs no answer.
// flags bit 1: the sender speaks numbered input (vx/net/input.hpp).
// Feature bit n announces datagram kind 9 + n; a side uses an extension only when
// the peer's Hello announces it. Unknown feature and flag bits and trailing bytes
// are ignored, so a later version can add fields after these.
#include <array>
#include <cstdint>
#include <span>

#include "vx/net/error.hpp"

namespace vx::net {

inline constexpr std::uint8_t kHelloVersion = 1;
inline constexpr std::size_t kHelloSize = 6;

// The extension kinds, one bit each.
inline constexpr std::uint32_t feature_of_kind(std::uint8_t kind) {
  return kind >= 9 && kind < 9 + 32 ? std::uint32_t{1} << (kind - 9) : 0;
}
inline constexpr std::uint32_t kFeatureFeedback = feature_of_kind(9);
inline constexpr std::uint32_t kFeatureRepair = feature_of_kind(10);
inline constexpr std::uint32_t kFeatureFileAck = feature_of_kind(11);
inline constexpr std::uint32_t kFeatureKeyExchange = feature_of_kind(12);
inline constexpr std::uint32_t kFeatureDisplays = feature_of_kind(13);
inline constexpr std::uint32_t kFeatureViewerControl = feature_of_kind(14);
inline constexpr std::uint32_t kFeatureCursor = feature_of_kind(15);

struct Hello {
  std::uint8_t version = kHelloVersion;
  bool heard_you = false;
  std::uint32_t features = 0;  // as sent, unknown bits included
  bool numbered_input = false;

  friend bool operator==(const Hello&, const Hello&) = default;
};

std::array<std::uint8_t, kHelloSize> build_hello(const Hello& hello);

// Errors: "short hello" below 6 bytes, "bad hello version" for version 0.
NetResult<Hello> parse_hello(std::span<const std::uint8_t> payload);

}  // namespace vx::net
