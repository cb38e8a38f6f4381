#include "vx/runtime/peer_hello.hpp"

#include "vx/net/hello.hpp"

namespace vx::runtime {

void PeerHello::follow_session(const SessionPath& path) {
  if (path.session_id() == session_) {
    return;
  }
  session_ = path.session_id();
  peer_.reset();
  peer_numbered_input_ = false;
  last_sent_.reset();
  open_since_.reset();
}

void PeerHello::send(SessionPath& path, PathClock::time_point now) {
  const auto payload =
      net::build_hello({.heard_you = heard(), .features = own_, .numbered_input = true});
  // A Hello that finds no route counts as sent: the next one is due a second later.
  (void)path.send(net::MessageKind::Hello, payload);
  last_sent_ = now;
}

void PeerHello::tick(SessionPath& path, PathClock::time_point now) {
  follow_session(path);
  // The user-data gate waits for the key exchange, which needs the Hello first.
  if (!path.has_key() || !path.route_open(now)) {
    return;
  }
  if (!open_since_) {
    open_since_ = now;
  }
  if (heard() || !speaks_) {
    return;
  }
  if (!last_sent_ || now - *last_sent_ >= kHelloInterval) {
    send(path, now);
  }
}

void PeerHello::on_hello(std::span<const std::uint8_t> payload, SessionPath& path,
                         PathClock::time_point now) {
  follow_session(path);
  auto hello = net::parse_hello(payload);
  if (!speaks_ || !hello) {
    return;
  }
  peer_ = hello->features;
  peer_numbered_input_ = hello->numbered_input;
  // Only a Hello that has not heard ours is answered, so two sides never keep
  // answering each other.
  if (!hello->heard_you) {
    send(path, now);
  }
}

}  // namespace vx::runtime
