#pragma once
// How a session loop's media socket reaches the other side: probing the remote
// candidates, latching a direct path, falling back to the TURN relay, choosing the
// route of every outgoing datagram and deciding when media may flow.
//
// Ownership and threading: one SessionPath per session loop (the host loop or one
// viewer session), owned and driven by that loop's thread only. It owns the media
// socket and the relay allocated from it (the relay is released first). The only
// value other threads see is the path kind, written to the atomic given at
// construction, which must outlive the path (it lives in SharedState).
//
// The loop drives it:
//   - after every successful session poll (viewer) or connected heartbeat whose
//     session read succeeded (host): set_remote_candidates, then on_signal;
//   - on every pass: maintain (keeps the relay alive);
//   - for every datagram read: receive (or on_datagram for a datagram read elsewhere);
//   - for everything it sends: send, gated on route_ready for media and user data;
//   - when the served session changes: begin_session / end_session;
//   - through its key exchange (KeyUpgrade): the key epochs and the user-data gate.
//
// Key epochs. Until the session's key is upgraded every datagram is sealed and
// opened with the control plane's key. upgrade_key installs the derived keys: from
// the sequence it names on, this side seals every kind with the derived send key,
// except KeyExchange, which always travels under the control plane's key (its
// content authenticates itself). The peer names its own switch sequence
// (peer_switches_at): its datagrams at or after it open with the receive key, the
// ones before it with the control plane's key. Once a datagram under the receive
// key has arrived, the control plane's key opens nothing but KeyExchange; and as
// soon as the peer's switch is known, it never opens user data (video, sound,
// input, clipboard, files, later extensions), only what keeps the path
// (probes, their answers, Hello). One replay window spans both epochs, since the
// peer's sequence counter runs on across its switch.
//
// User-data gate. A loop whose key exchange must settle first calls
// require_settled_key: every session then starts with user data held both ways
// (route_ready stays false, received user data is dropped) until the exchange
// opens the gate.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx/core/candidate.hpp"
#include "vx/net/endpoint.hpp"
#include "vx/net/gather.hpp"
#include "vx/net/relay.hpp"
#include "vx/net/replay.hpp"
#include "vx/net/seal.hpp"
#include "vx/runtime/shared_state.hpp"

namespace vx::runtime {

using PathClock = std::chrono::steady_clock;

// How long after the first remote candidates the relay may take over.
inline constexpr std::chrono::milliseconds kRelayFallbackDelay{1200};
inline constexpr std::size_t kReceiveBufferSize = 4096;

// Which datagrams latch a direct path differs: a viewer also latches on video.
enum class PathRole { host, viewer };

// One read from the socket. arrived is false when nothing was waiting (or the read
// failed): the loop's receive burst ends. message is set when the datagram passed
// every check and is the loop's to dispatch by kind (probes and their answers
// included; the path has already handled them).
struct Delivery {
  bool arrived = false;
  std::optional<net::OpenedDatagram> message;
  // Where it came from: its source address, and whether it came through this
  // side's TURN relay (the address is then the relay server's).
  net::SocketAddress from;
  bool via_relay = false;
};

// Kinds that only keep the path and the session's bookkeeping going and carry
// nothing of the user's: probes, their answers, Hello, KeyExchange.
bool keeps_path(std::uint8_t kind);

class SessionPath {
 public:
  SessionPath(PathRole role, net::UdpEndpoint endpoint, net::GatherResult gathered,
              std::atomic<PathKind>& published);
  SessionPath(SessionPath&&) = delete;
  SessionPath& operator=(SessionPath&&) = delete;

  // For the loop's receive settings (time-out or non-blocking) and diagnostics.
  net::UdpEndpoint& endpoint() { return endpoint_; }
  // What this side publishes, in gathering order.
  const std::vector<Candidate>& local_candidates() const { return local_; }

  // A session becomes the one served. A different id than the current one starts
  // afresh: key, direct path, remote candidates, first-remote time, relay peer
  // binding and replay window are forgotten (the socket and the relay allocation
  // stay), so a new viewer is never sent to the previous one's address. The same
  // id again changes nothing.
  void begin_session(std::string_view session_id);
  // No session is served any more: the same reset, and the path kind is none.
  void end_session();
  const std::optional<std::string>& session_id() const { return session_id_; }

  // The control plane's key. Without it nothing is sent and every datagram is dropped.
  void set_key(const net::MediaKey& key) { key_ = key; }
  void forget_key() { key_.reset(); }
  bool has_key() const { return key_.has_value(); }

  // The derived keys of this session, this side's switch from `from_sequence` on.
  void upgrade_key(const net::MediaKey& send, const net::MediaKey& receive,
                   std::uint32_t from_sequence);
  // The sequence from which the peer seals with the derived key.
  void peer_switches_at(std::uint32_t sequence);
  bool upgraded() const { return upgrade_.has_value(); }
  // Whether a datagram under the derived receive key has arrived.
  bool peer_switched() const { return upgrade_ && upgrade_->peer_seen; }

  // The user-data gate (see the top of this file).
  void require_settled_key();
  void open_user_data(bool send, bool receive);
  bool sends_user_data() const { return send_open_; }
  bool receives_user_data() const { return receive_open_; }

  // Replaces the remote list; the first non-empty list starts the relay fallback clock.
  void set_remote_candidates(std::vector<Candidate> candidates, PathClock::time_point now);
  const std::vector<Candidate>& remote_candidates() const { return remote_; }

  // Probes every remote candidate (and the relay peer), then binds the relay peer
  // once the fallback delay has passed. Does nothing without a key or once a
  // direct path is latched. Failures are silent.
  void on_signal(PathClock::time_point now);
  // Lets the relay refresh what is due; cheap otherwise.
  void maintain(PathClock::time_point now);

  // Reads one datagram from the socket and runs it through on_datagram.
  Delivery receive(PathClock::time_point now);
  // Relay unwrapping, opening, replay check, latching and probe answer. nullopt:
  // dropped (no key, relay's own traffic, not ours, replayed).
  std::optional<net::OpenedDatagram> on_datagram(std::span<const std::uint8_t> datagram,
                                                 const net::SocketAddress& from,
                                                 PathClock::time_point now);

  // Seals with the next sequence and sends by the first route that applies: the
  // direct path, the relay peer, the other side's relay candidate. The sequence
  // advances for every sealed datagram, sent or not. Errors: "no key", "no route",
  // or the socket's or relay's failure.
  net::NetResult<void> send(net::MessageKind kind, std::span<const std::uint8_t> payload);

  // The gate for media, input, clipboard and files (never for probes): the route
  // is open and the user-data gate lets this side send.
  bool route_ready(PathClock::time_point now) const;
  // Whether a route to the peer is usable, whatever the user-data gate says: the
  // gate of Hello and of the key exchange.
  bool route_open(PathClock::time_point now) const;
  // Whether a datagram came from the peer this path sends to: the direct peer once
  // one is latched, otherwise the relay (ours, or the peer's relay candidate).
  bool from_peer(const Delivery& delivery) const;
  PathKind kind() const { return kind_; }
  const std::optional<net::SocketAddress>& direct_peer() const { return direct_; }
  bool relay_bound() const { return relay_bound_; }
  std::uint32_t next_sequence() const { return sequence_; }

 private:
  void reset_session_state();
  void publish(PathKind kind);
  void latch(bool via_relay, const net::SocketAddress& from);
  bool latches(std::uint8_t kind) const;
  bool fallback_due(PathClock::time_point now) const;
  void probe_all();
  void bind_relay_peer();
  std::optional<std::vector<std::uint8_t>> seal_next(net::MessageKind kind,
                                                     std::span<const std::uint8_t> payload);
  const net::MediaKey& sealing_key(net::MessageKind kind) const;
  net::NetResult<net::OpenedDatagram> open_in_epoch(std::span<const std::uint8_t> datagram);
  std::optional<net::SocketAddress> remote_relay_address() const;

  PathRole role_;
  // Declared before relay_: the relay is allocated from this socket and goes first.
  net::UdpEndpoint endpoint_;
  std::vector<Candidate> local_;
  std::unique_ptr<net::RelayLink> relay_;
  std::atomic<PathKind>& published_;

  std::optional<std::string> session_id_;
  std::optional<net::MediaKey> key_;
  struct Upgrade {
    net::MediaKey send;
    net::MediaKey receive;
    std::uint32_t own_switch = 0;
    std::optional<std::uint32_t> peer_switch;
    bool peer_seen = false;
  };
  std::optional<Upgrade> upgrade_;
  bool settle_first_ = false;
  bool send_open_ = true;
  bool receive_open_ = true;
  net::ReplayWindow replay_;
  std::vector<Candidate> remote_;
  std::optional<PathClock::time_point> first_remote_;
  std::optional<net::SocketAddress> direct_;
  // Bound by this session: a relay bound for an earlier viewer does not count.
  bool relay_bound_ = false;
  PathKind kind_ = PathKind::None;
  std::uint32_t sequence_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace vx::runtime
