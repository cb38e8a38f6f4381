#pragma once
// The bytes of the TURN exchanges: message and attribute types, authenticated
// requests, integrity checks and the fields read from answers. Stateless.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx/net/stun.hpp"
#include "vx/net/turn.hpp"

namespace vx::net::turn_wire {

inline constexpr std::uint16_t kAllocateRequest = 0x0003;
inline constexpr std::uint16_t kAllocateSuccess = 0x0103;
inline constexpr std::uint16_t kAllocateError = 0x0113;
inline constexpr std::uint16_t kRefreshRequest = 0x0004;
inline constexpr std::uint16_t kCreatePermissionRequest = 0x0008;
inline constexpr std::uint16_t kChannelBindRequest = 0x0009;
inline constexpr std::uint16_t kDataIndication = 0x0017;
// A request's success answer sets bit 0x0100, its error answer 0x0110.
inline constexpr std::uint16_t kSuccessBits = 0x0100;
inline constexpr std::uint16_t kErrorBits = 0x0110;

inline constexpr std::uint16_t kAttrUsername = 0x0006;
inline constexpr std::uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kAttrErrorCode = 0x0009;
inline constexpr std::uint16_t kAttrChannelNumber = 0x000C;
inline constexpr std::uint16_t kAttrLifetime = 0x000D;
inline constexpr std::uint16_t kAttrXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kAttrData = 0x0013;
inline constexpr std::uint16_t kAttrRealm = 0x0014;
inline constexpr std::uint16_t kAttrNonce = 0x0015;
inline constexpr std::uint16_t kAttrXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kAttrRequestedTransport = 0x0019;

inline constexpr int kUnauthorized = 401;
inline constexpr int kStaleNonce = 438;
inline constexpr int kAllocationMismatch = 437;

// MD5 of "user:realm:password".
TurnKey long_term_key(std::string_view user, std::string_view realm, std::string_view password);

// type, id and attributes followed by USERNAME, REALM, NONCE and MESSAGE-INTEGRITY
// made with the allocation's credentials.
std::vector<std::uint8_t> authenticated_request(std::uint16_t type, const TransactionId& id,
                                                std::vector<std::uint8_t> attributes,
                                                const TurnAllocation& credentials);

// The message with a MESSAGE-INTEGRITY attribute made with key appended, its
// length field counting it.
std::vector<std::uint8_t> with_integrity(std::vector<std::uint8_t> message, const TurnKey& key);

// Whether the first MESSAGE-INTEGRITY attribute verifies with key; false when
// there is none.
bool integrity_verifies(std::span<const std::uint8_t> message, const TurnKey& key);

std::uint16_t message_type(std::span<const std::uint8_t> message);

// 100 x class byte + number byte of the last ERROR-CODE whose value has 4 bytes.
std::optional<int> error_code(std::span<const std::uint8_t> message);

// The last attribute of the type as text; malformed UTF-8 becomes U+FFFD.
std::optional<std::string> text_attribute(std::span<const std::uint8_t> message,
                                          std::uint16_t type);

std::optional<std::chrono::seconds> lifetime(std::span<const std::uint8_t> message);

// IPv4 only: the caller checks the family.
std::vector<std::uint8_t> xor_peer_address(const SocketAddress& peer);

std::vector<std::uint8_t> channel_data(std::uint16_t channel,
                                       std::span<const std::uint8_t> payload);

std::vector<std::uint8_t> create_permission(const TransactionId& id,
                                            const TurnAllocation& allocation,
                                            const SocketAddress& peer);
std::vector<std::uint8_t> channel_bind(const TransactionId& id, const TurnAllocation& allocation,
                                       const SocketAddress& peer);
// lifetime nullopt: let the server choose (its default, capped by its maximum).
std::vector<std::uint8_t> refresh(const TransactionId& id, const TurnAllocation& allocation,
                                  std::optional<std::chrono::seconds> lifetime);

struct PeerRequestIds {
  TransactionId permission{};
  TransactionId channel{};
};

// The sends of turn_set_peer, with the ids their answers will carry. The caller
// has checked that peer is IPv4. Defined with the client in turn.cpp.
NetResult<PeerRequestIds> send_peer_requests(TurnAllocation& allocation, UdpEndpoint& endpoint,
                                             const SocketAddress& peer);

}  // namespace vx::net::turn_wire
