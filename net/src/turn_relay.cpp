/*
 * Keeps a TURN allocation alive after it is granted and frees it at the end. TurnRelay tracks
 * three duties (refresh, permission and channel), each with a due time and at most one pending
 * transaction. maintain, called with the current time, sends whatever is due. unwrap hands each
 * non-data datagram from the server to consume_answer, which matches it by transaction id to a
 * pending duty and reschedules through on_success or on_error. now_ holds the time of the last
 * maintain, and set_peer and the answer handlers schedule from it.
 */
#include "vx/net/turn_relay.hpp"

#include <algorithm>
#include <utility>

#include "turn_wire.hpp"

namespace vx::net {
namespace {

namespace tw = turn_wire;
using namespace std::chrono_literals;

// An answer lost on the way is made up for by sending the request again.
constexpr auto kResendAfter = 2s;
// Permissions last five minutes on every server; a minute of margin.
constexpr auto kLongestRenewal = 4min;
// Sets a floor for every renewal interval, so a tiny or zero lifetime cannot make requests go out
// on every maintain.
constexpr auto kShortestRefresh = 1s;
constexpr std::uint16_t kLastChannel = 0x7FFF;

bool is_stun(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= kStunHeaderSize &&
         std::equal(kStunMagicCookie.begin(), kStunMagicCookie.end(), datagram.begin() + 4);
}

// Channel numbers run up to kLastChannel, then start over at kTurnChannel.
std::uint16_t next_channel(std::uint16_t channel) {
  return channel >= kLastChannel ? kTurnChannel : static_cast<std::uint16_t>(channel + 1);
}

TransactionId id_of(std::span<const std::uint8_t> message) {
  TransactionId id{};
  std::copy_n(message.begin() + 8, id.size(), id.begin());
  return id;
}

}  // namespace

TurnRelay::TurnRelay(TurnAllocation allocation, std::optional<UdpEndpoint> release_handle,
                     Clock::time_point allocated_at)
    : allocation_(std::move(allocation)),
      release_handle_(std::move(release_handle)),
      now_(allocated_at),
      shortest_lifetime_(allocation_.lifetime) {
  stats_.granted_lifetime = allocation_.lifetime;
  refresh_.active = true;
  // The first refresh is due at half the granted lifetime, so 600 s gives 300 s.
  refresh_.due = allocated_at + renew_interval(Duty::Refresh);
}

TurnRelay::~TurnRelay() { release(); }

TurnRelay::DutyState& TurnRelay::state(Duty duty) {
  switch (duty) {
    case Duty::Refresh:
      return refresh_;
    case Duty::Permission:
      return permission_;
    case Duty::Channel:
      break;
  }
  return channel_;
}

TurnRelay::Clock::duration TurnRelay::renew_interval(Duty duty) const {
  const Clock::duration refresh =
      std::max<Clock::duration>(allocation_.lifetime / 2, kShortestRefresh);
  if (duty == Duty::Refresh) {
    return refresh;
  }
  // Servers do not say how long a permission or channel lasts. One that ever
  // granted a short allocation is taken to keep those short too, even when a
  // refresh grants more (coturn grants its default to every refresh).
  const Clock::duration shortest =
      std::max<Clock::duration>(shortest_lifetime_ / 2, kShortestRefresh);
  // For example, a shortest lifetime of 600 s halves to 300 s, which the cap cuts to 240 s, while
  // 60 s gives 30 s.
  return std::min<Clock::duration>(shortest, kLongestRenewal);
}

std::vector<std::uint8_t> TurnRelay::request(Duty duty, const TransactionId& id) const {
  switch (duty) {
    case Duty::Refresh:
      return tw::refresh(id, allocation_,
                         stats_.released ? std::optional(std::chrono::seconds(0)) : std::nullopt);
    case Duty::Permission:
      // Permission and channel become active only through set_peer, after send_peer_requests has
      // stored the peer.
      return tw::create_permission(id, allocation_, *allocation_.peer);
    case Duty::Channel:
      break;
  }
  return tw::channel_bind(id, allocation_, *allocation_.peer);
}

void TurnRelay::note_sent(Duty duty) {
  switch (duty) {
    case Duty::Refresh:
      ++stats_.refreshes_sent;
      return;
    case Duty::Permission:
      ++stats_.permissions_sent;
      return;
    case Duty::Channel:
      ++stats_.channel_binds_sent;
      return;
  }
}

void TurnRelay::send_duty(Duty duty, UdpEndpoint& endpoint, Clock::time_point now) {
  DutyState& s = state(duty);
  // Each send gets a fresh id, so an answer to an earlier send of the same duty no longer matches
  // and is ignored. The pending entry records whether this send is the single stale-nonce retry.
  const Pending pending{new_transaction_id(), std::exchange(s.stale_retry_next, false)};
  // A failed send is made up for like a lost answer: by the resend below.
  (void)endpoint.send_to(request(duty, pending.id), allocation_.server);
  s.pending = pending;
  // The request is resent two seconds later unless an answer moves due first; on_success pushes it
  // out to the renewal time.
  s.due = now + kResendAfter;
  if (stats_.released) {
    s.active = false;  // the repeated release goes out once
  }
  note_sent(duty);
}

void TurnRelay::maintain(UdpEndpoint& endpoint, Clock::time_point now) {
  // now_ is recorded even when the allocation is lost, because the answer handlers still schedule
  // from it.
  now_ = now;
  if (stats_.lost) {
    return;
  }
  // A duty goes out only while active. After release, only a stale-nonce answer reactivates the
  // refresh, and send_duty then sends it once.
  for (Duty duty : {Duty::Refresh, Duty::Permission, Duty::Channel}) {
    const DutyState& s = state(duty);
    if (s.active && now >= s.due) {
      send_duty(duty, endpoint, now);
    }
  }
}

NetResult<void> TurnRelay::set_peer(UdpEndpoint& endpoint, const SocketAddress& peer) {
  if (!peer.is_ipv4()) {
    return io_error("peer not ipv4");
  }
  if (stats_.released || stats_.lost) {
    return io_error("turn allocation gone");
  }
  // A channel stays bound to its first peer until it expires, so a new peer (the
  // next session a host serves) gets the next channel number.
  const std::uint16_t previous_channel = allocation_.channel;
  if (allocation_.peer && !(*allocation_.peer == peer)) {
    allocation_.channel = next_channel(allocation_.channel);
  }
  auto ids = tw::send_peer_requests(allocation_, endpoint, peer);
  if (!ids) {
    // The send failed, so the channel number is restored; allocation_.peer is unchanged because
    // send_peer_requests sets it only after both sends.
    allocation_.channel = previous_channel;
    return std::unexpected(ids.error());
  }
  permission_ = {true, Pending{ids->permission, false}, now_ + kResendAfter, false};
  channel_ = {true, Pending{ids->channel, false}, now_ + kResendAfter, false};
  ++stats_.permissions_sent;
  ++stats_.channel_binds_sent;
  return {};
}

NetResult<void> TurnRelay::send(UdpEndpoint& endpoint, std::span<const std::uint8_t> datagram) {
  return turn_send(allocation_, endpoint, datagram);
}

std::optional<std::vector<std::uint8_t>> TurnRelay::unwrap(const SocketAddress& from,
                                                           std::span<const std::uint8_t> datagram) {
  // Channel data and Data indications are payload; any other datagram from the server may answer a
  // pending duty.
  if (auto payload = turn_unwrap(allocation_, from, datagram)) {
    return payload;
  }
  if (from == allocation_.server) {
    consume_answer(datagram);
  }
  return std::nullopt;
}

void TurnRelay::consume_answer(std::span<const std::uint8_t> answer) {
  if (!is_stun(answer)) {
    return;
  }
  const TransactionId id = id_of(answer);
  const std::uint16_t type = tw::message_type(answer);
  for (Duty duty : {Duty::Refresh, Duty::Permission, Duty::Channel}) {
    DutyState& s = state(duty);
    // Only a duty's current pending id is considered, so answers to superseded or unknown ids
    // change nothing.
    if (!s.pending || s.pending->id != id) {
      continue;
    }
    const std::uint16_t request_type = duty == Duty::Refresh      ? tw::kRefreshRequest
                                       : duty == Duty::Permission ? tw::kCreatePermissionRequest
                                                                  : tw::kChannelBindRequest;
    // A success answer must carry valid integrity; one that fails leaves the duty pending until
    // its resend time.
    if (type == (request_type | tw::kSuccessBits)) {
      // Only the server, which knows the key, can confirm.
      if (tw::integrity_verifies(answer, allocation_.key)) {
        on_success(duty, answer);
      }
    } else if (type == (request_type | tw::kErrorBits)) {
      // Error answers are taken without an integrity check. pending is cleared and handed over, so
      // on_error knows whether the failed attempt was the stale retry. An answer of any other type
      // for this id is ignored.
      on_error(duty, *std::exchange(s.pending, std::nullopt), answer);
    }
    return;
  }
}

void TurnRelay::on_success(Duty duty, std::span<const std::uint8_t> answer) {
  DutyState& s = state(duty);
  s.pending.reset();
  switch (duty) {
    case Duty::Refresh:
      if (stats_.released) {
        // The lifetime-zero refresh was answered, so the allocation is gone and nothing more is
        // sent.
        stats_.release_confirmed = true;
        s.active = false;
        return;
      }
      allocation_.lifetime = tw::lifetime(answer).value_or(kTurnDefaultLifetime);
      // shortest_lifetime_ only ever shrinks, so permission and channel renewals stay short once
      // any grant was short.
      shortest_lifetime_ = std::min(shortest_lifetime_, allocation_.lifetime);
      stats_.granted_lifetime = allocation_.lifetime;
      ++stats_.refreshes_granted;
      break;
    case Duty::Permission:
      ++stats_.permissions_granted;
      break;
    case Duty::Channel:
      ++stats_.channel_binds_granted;
      break;
  }
  // For example, a granted 600 s schedules the next refresh 300 s after now_.
  s.due = now_ + renew_interval(duty);
}

void TurnRelay::on_error(Duty duty, const Pending& pending, std::span<const std::uint8_t> answer) {
  DutyState& s = state(duty);
  const auto code = tw::error_code(answer);
  stats_.last_error_code = code;
  if (code == tw::kAllocationMismatch) {
    stats_.lost = true;  // expired or freed: nothing left to keep alive
    return;
  }
  auto nonce = tw::text_attribute(answer, tw::kAttrNonce);
  // A stale nonce that comes with a new nonce is adopted, and the request is retried on the next
  // maintain, but only once per attempt. A retry that is itself answered stale waits for the
  // normal resend. For any other error, pending is already cleared and due remains the resend time
  // that send_duty set.
  if (code == tw::kStaleNonce && nonce) {
    allocation_.nonce = std::move(*nonce);
    ++stats_.stale_nonces;
    if (!pending.stale_retry) {
      s.stale_retry_next = true;
      s.due = now_;
      s.active = true;
    }
    return;
  }
  // Anything else is tried again when the resend time comes.
  ++stats_.other_errors;
}

void TurnRelay::release() {
  // Runs at most once, and sends nothing if the allocation is already lost.
  if (stats_.released || stats_.lost) {
    return;
  }
  stats_.released = true;
  // All duties stop. Only the refresh keeps a pending id, so the server's answer can set
  // release_confirmed.
  permission_ = {};
  channel_ = {};
  refresh_ = {};
  const Pending pending{new_transaction_id(), false};
  // The duplicated endpoint lets release, which the destructor also calls, send without being
  // handed an endpoint. Without it nothing is sent, and only the pending state is recorded.
  if (release_handle_) {
    (void)release_handle_->send_to(request(Duty::Refresh, pending.id), allocation_.server);
  }
  refresh_.pending = pending;
  ++stats_.refreshes_sent;
}

NetResult<std::unique_ptr<TurnRelay>> allocate_turn_relay(UdpEndpoint& endpoint,
                                                          std::string_view url,
                                                          std::string_view user,
                                                          std::string_view password,
                                                          std::chrono::milliseconds timeout) {
  auto allocation = turn_allocate(endpoint, url, user, password, timeout);
  if (!allocation) {
    return std::unexpected(allocation.error());
  }
  std::optional<UdpEndpoint> release_handle;
  // If duplication fails, the relay still works, but release sends nothing.
  if (auto copy = endpoint.duplicate()) {
    release_handle.emplace(std::move(*copy));
  }
  return std::make_unique<TurnRelay>(std::move(*allocation), std::move(release_handle),
                                     TurnRelay::Clock::now());
}

RelayAllocator turn_relay_allocator(std::function<void(const NetError&)> on_error) {
  return [on_error = std::move(on_error)](
             UdpEndpoint& endpoint, const IceServers& servers,
             std::chrono::milliseconds timeout) -> std::optional<RelayGrant> {
    // With no usable TURN configuration there is no relay, and on_error is not called.
    if (!servers.turn_usable()) {
      return std::nullopt;
    }
    auto relay = allocate_turn_relay(endpoint, *servers.turn_url, *servers.turn_user,
                                     *servers.turn_pass, timeout);
    if (!relay) {
      // Allocation failures go to on_error when one was given; the caller sees only nullopt.
      if (on_error) {
        on_error(relay.error());
      }
      return std::nullopt;
    }
    std::string relayed = (*relay)->allocation().relayed.to_string();
    return RelayGrant{std::move(*relay), std::move(relayed)};
  };
}

}  // namespace vx::net
