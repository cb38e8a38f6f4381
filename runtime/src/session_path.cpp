/*
 * Carries one session's sealed datagrams over a UDP endpoint, either straight to an address a
 * peer's datagram was latched from or through a relay. While a key exists and no direct address is
 * latched, each signal probes every remote candidate, and kRelayFallbackDelay after the first
 * candidates arrived the relay is bound to the peer. Outgoing messages take rising sequence
 * numbers and switch to the upgraded key at the agreed sequence. Incoming ones are unwrapped,
 * opened under the right epoch's key and checked against a replay window, then held back while
 * user data is closed. begin_session and end_session clear the per-session state.
 */
#include "vx/runtime/session_path.hpp"

#include "vx/net/turn.hpp"

#include <algorithm>
#include <utility>

namespace vx::runtime {
namespace {

constexpr std::uint8_t kProbePayload[] = {'p'};
constexpr std::uint8_t kProbeReplyPayload[] = {'a'};
// Header layout read here: the kind byte at offset 4 and a big-endian 32-bit sequence at offsets 5
// to 8.
constexpr std::size_t kKindOffset = 4;
constexpr std::size_t kSequenceOffset = 5;

// Serial-number order, so that the comparison runs across the 32-bit wrap.
bool at_or_after(std::uint32_t sequence, std::uint32_t start) {
  // Example: start 0xFFFFFFF0 and sequence 0x10 give a difference of 0x20, below 2^31, so the
  // sequence counts as after the start although it is numerically smaller.
  return sequence - start < 0x80000000u;
}

// Reads past the buffer unless the caller has checked the size; open_in_epoch calls it only once
// the datagram covers kDatagramOverhead.
std::uint32_t header_sequence(std::span<const std::uint8_t> datagram) {
  const auto* p = datagram.data() + kSequenceOffset;
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

constexpr auto kKeyExchange = static_cast<std::uint8_t>(net::MessageKind::KeyExchange);

const Candidate* first_of_kind(const std::vector<Candidate>& list, std::string_view kind) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Candidate& c) { return c.kind == kind; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

// These kinds pass even while user data is closed, and after the peer's switch point they may
// still open under the control plane key.
bool keeps_path(std::uint8_t kind) {
  switch (kind) {
    case static_cast<std::uint8_t>(net::MessageKind::Probe):
    case static_cast<std::uint8_t>(net::MessageKind::ProbeReply):
    case static_cast<std::uint8_t>(net::MessageKind::Hello):
    case static_cast<std::uint8_t>(net::MessageKind::KeyExchange):
      return true;
    default:
      return false;
  }
}

SessionPath::SessionPath(PathRole role, net::UdpEndpoint endpoint, net::GatherResult gathered,
                         std::atomic<PathKind>& published)
    : role_(role),
      endpoint_(std::move(endpoint)),
      local_(std::move(gathered.candidates)),
      relay_(std::move(gathered.relay)),
      published_(published),
      buffer_(kReceiveBufferSize) {
  // Readers of the shared kind see None until a datagram latches a route.
  publish(PathKind::None);
}

void SessionPath::publish(PathKind kind) {
  kind_ = kind;
  published_.store(kind, std::memory_order_relaxed);
}

void SessionPath::reset_session_state() {
  key_.reset();
  upgrade_.reset();
  // With require_settled_key in force, each new session starts with user data shut until
  // open_user_data opens it.
  send_open_ = receive_open_ = !settle_first_;
  replay_.reset();
  remote_.clear();
  first_remote_.reset();
  direct_.reset();
  relay_bound_ = false;
  publish(PathKind::None);
}

void SessionPath::begin_session(std::string_view session_id) {
  // Repeating the current session id keeps the key, the latched route and the relay binding.
  if (session_id_ == session_id) {
    return;
  }
  reset_session_state();
  session_id_ = std::string(session_id);
}

void SessionPath::end_session() {
  reset_session_state();
  session_id_.reset();
}

void SessionPath::upgrade_key(const net::MediaKey& send, const net::MediaKey& receive,
                              std::uint32_t from_sequence) {
  // The peer's switch point is unknown and no new-key datagram has been seen until
  // peer_switches_at and open_in_epoch fill them in.
  upgrade_ = Upgrade{send, receive, from_sequence, std::nullopt, false};
}

void SessionPath::peer_switches_at(std::uint32_t sequence) {
  if (upgrade_) {
    upgrade_->peer_switch = sequence;
  }
}

void SessionPath::require_settled_key() {
  settle_first_ = true;
  send_open_ = receive_open_ = false;
}

void SessionPath::open_user_data(bool send, bool receive) {
  send_open_ = send;
  receive_open_ = receive;
}

void SessionPath::set_remote_candidates(std::vector<Candidate> candidates,
                                        PathClock::time_point now) {
  remote_ = std::move(candidates);
  // Set only once per session, so later candidate updates do not push the relay fallback further
  // away.
  if (!remote_.empty() && !first_remote_) {
    first_remote_ = now;
  }
}

bool SessionPath::fallback_due(PathClock::time_point now) const {
  return first_remote_ && now - *first_remote_ >= kRelayFallbackDelay;
}

const net::MediaKey& SessionPath::sealing_key(net::MessageKind kind) const {
  // KeyExchange always goes under the control plane key; every other kind switches once sequence_
  // reaches own_switch, in serial order.
  if (upgrade_ && kind != net::MessageKind::KeyExchange &&
      at_or_after(sequence_, upgrade_->own_switch)) {
    return upgrade_->send;
  }
  return *key_;
}

std::optional<std::vector<std::uint8_t>> SessionPath::seal_next(
    net::MessageKind kind, std::span<const std::uint8_t> payload) {
  auto sealed = net::seal(sealing_key(kind), kind, sequence_, payload);
  if (!sealed) {
    return std::nullopt;
  }
  // The sequence advances only on a successful seal, so a failed one leaves no gap.
  ++sequence_;
  return std::move(*sealed);
}

void SessionPath::probe_all() {
  // Each candidate's probe takes its own sequence number; candidates whose address does not parse
  // are skipped.
  for (const Candidate& candidate : remote_) {
    auto to = net::SocketAddress::parse(candidate.addr);
    if (!to) {
      continue;
    }
    if (auto probe = seal_next(net::MessageKind::Probe, kProbePayload)) {
      (void)endpoint_.send_to(*probe, *to);
    }
  }
  if (relay_ && relay_bound_) {
    if (auto probe = seal_next(net::MessageKind::Probe, kProbePayload)) {
      (void)relay_->send(endpoint_, *probe);
    }
  }
}

void SessionPath::bind_relay_peer() {
  auto peer = net::pick_turn_peer(remote_);
  // relay_bound_ stays false when no peer is picked or set_peer fails, so the next signal past the
  // fallback delay tries again.
  if (peer && relay_->set_peer(endpoint_, *peer)) {
    relay_bound_ = true;
  }
}

void SessionPath::on_signal(PathClock::time_point now) {
  // Probing stops once a direct address is latched or while there is no key.
  if (!key_ || direct_) {
    return;
  }
  probe_all();
  if (relay_ && !relay_bound_ && fallback_due(now)) {
    bind_relay_peer();
  }
}

void SessionPath::maintain(PathClock::time_point now) {
  if (relay_) {
    relay_->maintain(endpoint_, now);
  }
}

Delivery SessionPath::receive(PathClock::time_point now) {
  auto got = endpoint_.recv_from(buffer_);
  // Both a failed and an empty receive give an empty Delivery.
  if (!got || !*got) {
    return {};
  }
  const std::span<const std::uint8_t> datagram(buffer_.data(), (*got)->size);
  const net::SocketAddress from = (*got)->from;
  return {true, on_datagram(datagram, from, now), from, relay_ && from == relay_->server()};
}

bool SessionPath::latches(std::uint8_t kind) const {
  const auto known = net::message_kind(kind);
  if (known == net::MessageKind::Probe || known == net::MessageKind::ProbeReply) {
    return true;
  }
  // A viewer also latches on Video, since the picture arriving from an address shows that route
  // works.
  return role_ == PathRole::viewer && known == net::MessageKind::Video;
}

void SessionPath::latch(bool via_relay, const net::SocketAddress& from) {
  // A direct latch replaces any earlier route; the relay is published only while nothing is
  // latched, so Relay never replaces Direct.
  if (!via_relay) {
    direct_ = from;
    publish(PathKind::Direct);
  } else if (kind_ == PathKind::None) {
    publish(PathKind::Relay);
  }
}

std::optional<net::OpenedDatagram> SessionPath::on_datagram(std::span<const std::uint8_t> datagram,
                                                            const net::SocketAddress& from,
                                                            PathClock::time_point /*now*/) {
  // The relay sees its own answers even while no session is served, so that it
  // can keep its allocation; only the peer's datagrams inside go further.
  std::optional<std::vector<std::uint8_t>> inner;
  const bool via_relay = relay_ && from == relay_->server();
  if (via_relay) {
    // Relay traffic that yields no inner datagram stops here.
    inner = relay_->unwrap(from, datagram);
    if (!inner) {
      return std::nullopt;
    }
    datagram = *inner;
  }
  if (!key_) {
    return std::nullopt;
  }
  auto opened = open_in_epoch(datagram);
  // The window is keyed by the control plane's key: one window per session,
  // across both epochs.
  if (!opened || !replay_.accept(*key_, *opened)) {
    return std::nullopt;
  }
  if (latches(opened->kind)) {
    latch(via_relay, from);
  }
  // Every accepted probe is answered, even while user data is held.
  if (net::message_kind(opened->kind) == net::MessageKind::Probe) {
    (void)send(net::MessageKind::ProbeReply, kProbeReplyPayload);
  }
  if (!receive_open_ && !keeps_path(opened->kind)) {
    return std::nullopt;  // held: nothing shown, nothing injected
  }
  return std::move(*opened);
}

net::NetResult<net::OpenedDatagram> SessionPath::open_in_epoch(
    std::span<const std::uint8_t> datagram) {
  // Without an upgrade, or with a datagram too short to read a header from, the control plane key
  // alone decides.
  if (!upgrade_ || datagram.size() < net::kDatagramOverhead) {
    return net::open(*key_, datagram);
  }
  const std::uint8_t kind = datagram[kKindOffset];
  if (kind == kKeyExchange) {
    return net::open(*key_, datagram);
  }
  Upgrade& up = *upgrade_;
  // From the peer's switch sequence on, only the new receive key is tried; the first datagram it
  // opens marks the peer as switched.
  if (up.peer_switch && at_or_after(header_sequence(datagram), *up.peer_switch)) {
    auto opened = net::open(up.receive, datagram);
    if (opened) {
      up.peer_seen = true;
    }
    return opened;
  }
  // Once a new-key datagram has been seen, the old key opens nothing but KeyExchange; before that,
  // with a switch point known, it still opens the path-keeping kinds only.
  if (up.peer_seen || (up.peer_switch && !keeps_path(kind))) {
    return net::io_error("control plane key retired");
  }
  return net::open(*key_, datagram);
}

bool SessionPath::from_peer(const Delivery& delivery) const {
  // With a direct latch, only that address counts and not via the relay; otherwise anything
  // through this side's relay counts, or a datagram from the peer's first relay candidate.
  if (direct_) {
    return !delivery.via_relay && delivery.from == *direct_;
  }
  if (delivery.via_relay) {
    return true;
  }
  auto remote_relay = remote_relay_address();
  return remote_relay && delivery.from == *remote_relay;
}

std::optional<net::SocketAddress> SessionPath::remote_relay_address() const {
  const Candidate* relay = first_of_kind(remote_, "relay");
  return relay != nullptr ? net::SocketAddress::parse(relay->addr) : std::nullopt;
}

net::NetResult<void> SessionPath::send(net::MessageKind kind,
                                       std::span<const std::uint8_t> payload) {
  if (!key_) {
    return net::io_error("no key");
  }
  auto sealed = seal_next(kind, payload);
  if (!sealed) {
    return net::io_error("seal failed");
  }
  // Route order: latched direct address, then this side's bound relay, then the peer's first relay
  // candidate.
  if (direct_) {
    return endpoint_.send_to(*sealed, *direct_);
  }
  if (relay_ && relay_bound_) {
    return relay_->send(endpoint_, *sealed);
  }
  if (auto remote_relay = remote_relay_address()) {
    return endpoint_.send_to(*sealed, *remote_relay);
  }
  return net::io_error("no route");
}

bool SessionPath::route_ready(PathClock::time_point now) const {
  return send_open_ && route_open(now);
}

bool SessionPath::route_open(PathClock::time_point now) const {
  if (direct_) {
    return true;
  }
  // A relay route, own or the peer's, counts only after kRelayFallbackDelay, which leaves time for
  // a direct latch first.
  const bool relay_route = (relay_ && relay_bound_) || first_of_kind(remote_, "relay") != nullptr;
  return fallback_due(now) && relay_route;
}

}  // namespace vx::runtime
