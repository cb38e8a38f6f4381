#pragma once
// The error family of the media transport. Its display form is the kind's prefix
// followed by the text: "stun: " for STUN and TURN protocol failures, "io: " for
// socket failures and every datagram, sealing, fragment and file-message refusal.
#include <expected>
#include <string>
#include <utility>

namespace vx::net {

struct NetError {
  enum class Kind { Stun, Io };

  Kind kind = Kind::Io;
  std::string text;

  std::string display() const { return (kind == Kind::Stun ? "stun: " : "io: ") + text; }

  friend bool operator==(const NetError&, const NetError&) = default;
};

template <typename T>
using NetResult = std::expected<T, NetError>;

inline std::unexpected<NetError> io_error(std::string text) {
  return std::unexpected<NetError>(NetError{NetError::Kind::Io, std::move(text)});
}

inline std::unexpected<NetError> stun_error(std::string text) {
  return std::unexpected<NetError>(NetError{NetError::Kind::Stun, std::move(text)});
}

}  // namespace vx::net
