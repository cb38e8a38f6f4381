#pragma once
// STUN messages (the Binding exchange here, the TURN client builds on the same
// encoding) and the Binding client that learns the server-reflexive address of the
// media socket. All functions are stateless; stun_binding runs on the thread that
// owns the endpoint and blocks it for at most the given time-out.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx/net/address.hpp"
#include "vx/net/endpoint.hpp"
#include "vx/net/error.hpp"

namespace vx::net {

inline constexpr std::size_t kStunHeaderSize = 20;
inline constexpr std::array<std::uint8_t, 4> kStunMagicCookie = {0x21, 0x12, 0xA4, 0x42};

inline constexpr std::uint16_t kStunBindingRequest = 0x0001;
inline constexpr std::uint16_t kStunBindingSuccess = 0x0101;

inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;

using TransactionId = std::array<std::uint8_t, 12>;

// 12 bytes from the thread's secure generator; a new one for every request.
TransactionId new_transaction_id();

// Header (type, attribute length, cookie, id) followed by the encoded attributes.
std::vector<std::uint8_t> encode_stun_message(std::uint16_t type, const TransactionId& id,
                                              std::span<const std::uint8_t> attributes);

// Appends type, unpadded length, value and zero bytes up to a multiple of 4.
void append_attribute(std::vector<std::uint8_t>& attributes, std::uint16_t type,
                      std::span<const std::uint8_t> value);

enum class AttributeMatch { First, Last };

// Walks the attributes up to the smaller of the received size and the header's
// length field, stopping at the first one that does not fit. The returned view
// points into message.
std::optional<std::span<const std::uint8_t>> find_attribute(
    std::span<const std::uint8_t> message, std::uint16_t type,
    AttributeMatch match = AttributeMatch::First);

// One attribute as the walk above finds it; value points into the message and
// offset is where the attribute's 4-byte header starts.
struct StunAttribute {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> value;
  std::size_t offset = 0;
};

// Every attribute the walk reaches, in message order.
std::vector<StunAttribute> stun_attributes(std::span<const std::uint8_t> message);

// Reads an address attribute value (reserved, family, port, IPv4 address); for the
// XOR- variants the port and address are un-XORed with the cookie. nullopt for a
// value shorter than 8 bytes or a family other than IPv4.
std::optional<SocketAddress> read_address_attribute(std::span<const std::uint8_t> value,
                                                    bool xored);

// "stun:host:3478?transport=udp" -> "host:3478". Trims white space, drops one leading
// "stun:", "turn:" or "turns:" and everything from the first "?". nullopt when
// nothing is left. Whether a port follows is for the caller's address lookup.
std::optional<std::string> server_host_port(std::string_view url);

// Checks a Binding response to the request with the given id and returns the mapped
// address it reports: the first MAPPED-ADDRESS or XOR-MAPPED-ADDRESS (IPv4) in
// message order.
NetResult<SocketAddress> parse_binding_response(std::span<const std::uint8_t> datagram,
                                                const TransactionId& id);

// Sends one Binding request to server and waits up to timeout for the answer,
// reading and dropping every other datagram meanwhile. Leaves the endpoint's
// receive time-out at the last value it set.
NetResult<SocketAddress> stun_binding(UdpEndpoint& endpoint, const SocketAddress& server,
                                      std::chrono::milliseconds timeout);

}  // namespace vx::net
