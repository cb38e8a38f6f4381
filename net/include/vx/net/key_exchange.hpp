#pragma once
// The messages of the exchange that upgrades a session's key (payload of kind
// KeyExchange; the construction is in vx/net/cpace.hpp). The viewer speaks first:
//   1 share   | version u8 (1) | options u8 | Y (32)                            viewer -> host
//   2 reply   | version u8 (1) | options u8 | Y (32) | switch u32 | tag (64)   host -> viewer
//   3 confirm | switch u32 | tag (64)                                          viewer -> host
//   4 done    | switch u32 (the viewer's, echoed)                              host -> viewer
//   5 abort   (the peer's confirmation did not verify)                         either way
// Y is the sender's CPace share, tag its confirmation tag. switch is the sequence
// number from which the sender seals every kind but this one with the derived key.
// version and options are the sender's associated data (ADa, ADb); options bit 0,
// from the viewer: the host's password was left empty (the exchange then runs with
// an empty password). Integers are big-endian; trailing bytes are ignored.
#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "vx/net/cpace.hpp"
#include "vx/net/error.hpp"

namespace vx::net {

inline constexpr std::uint8_t kKeyExchangeVersion = 1;
inline constexpr std::uint8_t kKeyOptionNoPassword = 0x01;

struct KeyShare {
  std::uint8_t options = 0;
  cpace::Element share{};
  friend bool operator==(const KeyShare&, const KeyShare&) = default;
};

struct KeyReply {
  std::uint8_t options = 0;
  cpace::Element share{};
  std::uint32_t switch_sequence = 0;
  cpace::Tag tag{};
  friend bool operator==(const KeyReply&, const KeyReply&) = default;
};

struct KeyConfirm {
  std::uint32_t switch_sequence = 0;
  cpace::Tag tag{};
  friend bool operator==(const KeyConfirm&, const KeyConfirm&) = default;
};

struct KeyDone {
  std::uint32_t switch_sequence = 0;
  friend bool operator==(const KeyDone&, const KeyDone&) = default;
};

struct KeyAbort {
  friend bool operator==(const KeyAbort&, const KeyAbort&) = default;
};

using KeyExchangeMessage = std::variant<KeyShare, KeyReply, KeyConfirm, KeyDone, KeyAbort>;

std::vector<std::uint8_t> build_key_exchange(const KeyExchangeMessage& message);

// Errors: "short key exchange" (empty, or shorter than its type needs), "bad key
// exchange type", "key exchange version" (a share or reply of another version).
NetResult<KeyExchangeMessage> parse_key_exchange(std::span<const std::uint8_t> payload);

// A side's associated data: the version and options bytes its share carries.
std::array<std::uint8_t, 2> key_exchange_ad(std::uint8_t options);

}  // namespace vx::net
