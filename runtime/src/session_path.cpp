#include "vx/runtime/session_path.hpp"

#include "vx/net/turn.hpp"

#include <algorithm>
#include <utility>

namespace vx::runtime {
namespace {

constexpr std::uint8_t kProbePayload[] = {'p'};
constexpr std::uint8_t kProbeReplyPayload[] = {'a'};

const Candidate* first_of_kind(const std::vector<Candidate>& list, std::string_view kind) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Candidate& c) { return c.kind == kind; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

SessionPath::SessionPath(PathRole role, net::UdpEndpoint endpoint, net::GatherResult gathered,
                         std::atomic<PathKind>& published)
    : role_(role),
      endpoint_(std::move(endpoint)),
      local_(std::move(gathered.candidates)),
      relay_(std::move(gathered.relay)),
      published_(published),
      buffer_(kReceiveBufferSize) {
  publish(PathKind::None);
}

void SessionPath::publish(PathKind kind) {
  kind_ = kind;
  published_.store(kind, std::memory_order_relaxed);
}

void SessionPath::reset_session_state() {
  key_.reset();
  replay_.reset();
  remote_.clear();
  first_remote_.reset();
  direct_.reset();
  relay_bound_ = false;
  publish(PathKind::None);
}

void SessionPath::begin_session(std::string_view session_id) {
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

void SessionPath::set_remote_candidates(std::vector<Candidate> candidates,
                                        PathClock::time_point now) {
  remote_ = std::move(candidates);
  if (!remote_.empty() && !first_remote_) {
    first_remote_ = now;
  }
}

bool SessionPath::fallback_due(PathClock::time_point now) const {
  return first_remote_ && now - *first_remote_ >= kRelayFallbackDelay;
}

std::optional<std::vector<std::uint8_t>> SessionPath::seal_next(
    net::MessageKind kind, std::span<const std::uint8_t> payload) {
  auto sealed = net::seal(*key_, kind, sequence_, payload);
  if (!sealed) {
    return std::nullopt;
  }
  ++sequence_;
  return std::move(*sealed);
}

void SessionPath::probe_all() {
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
  if (peer && relay_->set_peer(endpoint_, *peer)) {
    relay_bound_ = true;
  }
}

void SessionPath::on_signal(PathClock::time_point now) {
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
  if (!got || !*got) {
    return {};
  }
  const std::span<const std::uint8_t> datagram(buffer_.data(), (*got)->size);
  return {true, on_datagram(datagram, (*got)->from, now)};
}

bool SessionPath::latches(std::uint8_t kind) const {
  const auto known = net::message_kind(kind);
  if (known == net::MessageKind::Probe || known == net::MessageKind::ProbeReply) {
    return true;
  }
  return role_ == PathRole::viewer && known == net::MessageKind::Video;
}

void SessionPath::latch(bool via_relay, const net::SocketAddress& from) {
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
    inner = relay_->unwrap(from, datagram);
    if (!inner) {
      return std::nullopt;
    }
    datagram = *inner;
  }
  if (!key_) {
    return std::nullopt;
  }
  auto opened = net::open(*key_, datagram);
  if (!opened || !replay_.accept(*key_, *opened)) {
    return std::nullopt;
  }
  if (latches(opened->kind)) {
    latch(via_relay, from);
  }
  if (net::message_kind(opened->kind) == net::MessageKind::Probe) {
    (void)send(net::MessageKind::ProbeReply, kProbeReplyPayload);
  }
  return std::move(*opened);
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
  if (direct_) {
    return true;
  }
  const bool relay_route = (relay_ && relay_bound_) || first_of_kind(remote_, "relay") != nullptr;
  return fallback_due(now) && relay_route;
}

}  // namespace vx::runtime
