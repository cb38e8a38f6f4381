/*
 * Maps a received kind byte to a MessageKind, and returns nullopt for any byte that names no known
 * kind.
 */
#include "vx/net/datagram.hpp"

namespace vx::net {

std::optional<MessageKind> message_kind(std::uint8_t byte) {
  // Kinds from Video through File have adjacent values and are accepted as a range; the other
  // kinds are listed one by one.
  if (byte >= static_cast<std::uint8_t>(MessageKind::Video) &&
      byte <= static_cast<std::uint8_t>(MessageKind::File)) {
    return static_cast<MessageKind>(byte);
  }
  switch (byte) {
    case static_cast<std::uint8_t>(MessageKind::Hello):
    case static_cast<std::uint8_t>(MessageKind::Feedback):
    case static_cast<std::uint8_t>(MessageKind::Repair):
    case static_cast<std::uint8_t>(MessageKind::FileAck):
    case static_cast<std::uint8_t>(MessageKind::KeyExchange):
    case static_cast<std::uint8_t>(MessageKind::Displays):
    case static_cast<std::uint8_t>(MessageKind::ViewerControl):
    case static_cast<std::uint8_t>(MessageKind::Cursor):
      return static_cast<MessageKind>(byte);
    default:
      return std::nullopt;
  }
}

}  // namespace vx::net
