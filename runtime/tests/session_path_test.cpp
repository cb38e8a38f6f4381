/*
 * Exercises SessionPath, which picks and keeps a datagram route between a host and a viewer, over
 * real UDP sockets on loopback. Each Side binds a socket, offers it as its host candidate and lets
 * the path publish its route kind into an atomic. introduce swaps candidate lists, and the tests
 * move time forward by handing explicit time points to on_signal, route_ready and maintain. drain
 * reads until the socket goes quiet and keeps only datagrams that opened into messages.
 * FakeRelayServer and FakeRelay together emulate a relay with one-byte tags, so relay fallback and
 * binding retries can be checked without a TURN server.
 */
#include "vx/runtime/session_path.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "vx/core/random.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using net::MessageKind;
using net::SocketAddress;
using net::UdpEndpoint;

// Port 0 lets the system pick a free port, so every socket the tests bind gets its own.
const SocketAddress kLoopbackAny = SocketAddress::ipv4({127, 0, 0, 1}, 0);

net::MediaKey random_key() {
  std::array<std::uint8_t, net::MediaKey::kSize> bytes{};
  random_bytes(bytes);
  return net::MediaKey(bytes);
}

UdpEndpoint loopback_socket() {
  auto endpoint = UdpEndpoint::bind(kLoopbackAny);
  EXPECT_TRUE(endpoint);
  // This time-out bounds every read, so drain and FakeRelayServer::pump return once the socket has
  // been quiet for 30 ms.
  EXPECT_TRUE(endpoint->set_recv_timeout(30ms));
  return std::move(*endpoint);
}

std::string address_of(const UdpEndpoint& endpoint) {
  // Formats the socket's bound port as a loopback candidate address; a socket without a known port
  // gives port 0.
  return fmt::format("127.0.0.1:{}", endpoint.local_port().value_or(0));
}

// One side of a session: its path and the atomic the path publishes into.
struct Side {
  // std::atomic can't be copied, so the path is handed this very object; being declared first, it
  // is destroyed after the path.
  std::atomic<PathKind> published{PathKind::Direct};  // the path must reset it
  std::unique_ptr<SessionPath> path;

  Side(PathRole role, std::unique_ptr<net::RelayLink> relay = nullptr,
       std::vector<Candidate> extra = {}) {
    UdpEndpoint endpoint = loopback_socket();
    net::GatherResult gathered;
    // The socket's own loopback address is pushed first; the tests expect it back as
    // local_candidates()[0].
    gathered.candidates.push_back({"host", address_of(endpoint)});
    for (auto& c : extra) {
      gathered.candidates.push_back(std::move(c));
    }
    gathered.relay = std::move(relay);
    path = std::make_unique<SessionPath>(role, std::move(endpoint), std::move(gathered), published);
  }
  SessionPath* operator->() { return path.get(); }

  // Everything that arrives until the socket stays quiet for its receive time-out.
  std::vector<net::OpenedDatagram> drain(PathClock::time_point now = PathClock::now()) {
    std::vector<net::OpenedDatagram> got;
    // receive is called with the same now each time; arrivals that did not open into a message are
    // read and skipped, and the loop ends on the first call where nothing arrived.
    for (Delivery d = path->receive(now); d.arrived; d = path->receive(now)) {
      if (d.message) {
        got.push_back(std::move(*d.message));
      }
    }
    return got;
  }
};

std::vector<std::uint8_t> kinds(const std::vector<net::OpenedDatagram>& list) {
  std::vector<std::uint8_t> out;
  for (const auto& d : list) {
    out.push_back(d.kind);
  }
  return out;
}

// Kind bytes as they appear in opened datagrams; the results of kinds() are compared with these.
constexpr std::uint8_t kProbe = 4, kReply = 5, kVideo = 1;
const std::uint8_t kPayload[] = {1, 2, 3};

// Gives each side the other's local candidates at the same time point.
void introduce(Side& a, Side& b, PathClock::time_point now) {
  a->set_remote_candidates(b->local_candidates(), now);
  b->set_remote_candidates(a->local_candidates(), now);
}

TEST(SessionPath, LatchesADirectPathThroughLoopbackCandidates) {
  Side host(PathRole::host), viewer(PathRole::viewer);
  // Building the path has already cleared the Direct value that Side started with.
  EXPECT_EQ(host.published.load(), PathKind::None);
  const auto key = random_key();
  host->begin_session("s1");
  viewer->begin_session("s1");
  host->set_key(key);
  viewer->set_key(key);
  const auto now = PathClock::now();
  introduce(host, viewer, now);
  // Candidates alone do not make a route; a datagram that opened with the key is needed first.
  EXPECT_FALSE(host->route_ready(now));

  viewer->on_signal(now);  // probe
  // Before the probe the count was 0, so the probe took one sequence number.
  EXPECT_EQ(viewer->next_sequence(), 1u);
  EXPECT_EQ(kinds(host.drain()), std::vector<std::uint8_t>{kProbe});  // latch, answer
  EXPECT_EQ(host.published.load(), PathKind::Direct);
  // The host latched the address the probe came from, which is the viewer's host candidate.
  EXPECT_EQ(host->direct_peer()->to_string(), viewer->local_candidates()[0].addr);
  EXPECT_EQ(kinds(viewer.drain()), std::vector<std::uint8_t>{kReply});  // latch
  EXPECT_EQ(viewer.published.load(), PathKind::Direct);
  EXPECT_TRUE(host->route_ready(now) && viewer->route_ready(now));

  // Media flows; a latched side probes no more.
  ASSERT_TRUE(host->send(MessageKind::Video, kPayload));
  auto got = viewer.drain();
  ASSERT_EQ(kinds(got), std::vector<std::uint8_t>{kVideo});
  EXPECT_EQ(got[0].payload, std::vector<std::uint8_t>(std::begin(kPayload), std::end(kPayload)));
  viewer->on_signal(now);
  EXPECT_EQ(viewer->next_sequence(), 1u);
}

TEST(SessionPath, DropsDatagramsUntilTheKeyArrives) {
  Side host(PathRole::host), viewer(PathRole::viewer);
  const auto key = random_key();
  viewer->set_key(key);
  const auto now = PathClock::now();
  introduce(host, viewer, now);

  viewer->on_signal(now);
  // Without its own key the host cannot open the probe, so it delivers nothing and latches
  // nothing.
  EXPECT_TRUE(host.drain().empty());
  EXPECT_EQ(host.published.load(), PathKind::None);
  EXPECT_TRUE(viewer.drain().empty());  // not answered either
  // With no key the send fails before sealing and the sequence stays at 0; a keyed send with no
  // route, as in the relay-candidate test, is counted.
  EXPECT_FALSE(host->send(MessageKind::Video, kPayload));
  EXPECT_EQ(host->next_sequence(), 0u);

  host->set_key(key);
  // Once the host holds the key, the viewer's next probe goes through as in the direct case.
  viewer->on_signal(now);
  EXPECT_EQ(kinds(host.drain()), std::vector<std::uint8_t>{kProbe});
  EXPECT_EQ(kinds(viewer.drain()), std::vector<std::uint8_t>{kReply});
  EXPECT_EQ(viewer.published.load(), PathKind::Direct);
}

TEST(SessionPath, RefusesReplayedAndForeignDatagrams) {
  Side host(PathRole::host);
  const auto key = random_key();
  host->set_key(key);
  // A second loopback socket only supplies a sender address; nothing is ever sent from it.
  UdpEndpoint attacker = loopback_socket();
  const auto from = *attacker.local_address();
  const auto now = PathClock::now();

  const std::uint8_t click[] = {1, 0, 0, 0, 5, 0, 0, 0, 6, 0, 1};
  // Sealed with the session key at sequence 7 and fed straight to on_datagram, which returns
  // whether the datagram was accepted.
  auto input = net::seal(key, MessageKind::Input, 7, click);
  ASSERT_TRUE(input);
  EXPECT_TRUE(host->on_datagram(*input, from, now));
  EXPECT_FALSE(host->on_datagram(*input, from, now));  // the same click again

  // Sealed with a different random key, so it cannot open and is refused.
  auto foreign = net::seal(random_key(), MessageKind::Probe, 8, kPayload);
  EXPECT_FALSE(host->on_datagram(*foreign, from, now));
  EXPECT_EQ(host.published.load(), PathKind::None);

  // A replayed probe neither latches nor gets an answer.
  auto probe = net::seal(key, MessageKind::Probe, 9, kPayload);
  // The first time, sequence 9 is new and the probe is accepted.
  EXPECT_TRUE(host->on_datagram(*probe, from, now));
  // end_session drops the key, so it must be set again before the same sealed probe can open.
  host->end_session();
  host->set_key(key);
  const auto sequence = host->next_sequence();
  EXPECT_TRUE(host->on_datagram(*probe, from, now)) << "a new session starts a new window";
  // next_sequence moving up by one shows that the host sealed an answer to the probe.
  EXPECT_EQ(host->next_sequence(), sequence + 1);
}

TEST(SessionPath, HostServingASecondSessionReachesTheNewViewer) {
  Side host(PathRole::host), first(PathRole::viewer), second(PathRole::viewer);
  const auto now = PathClock::now();
  const auto first_key = random_key();
  host->begin_session("s1");
  host->set_key(first_key);
  first->set_key(first_key);
  introduce(host, first, now);
  first->on_signal(now);
  // Draining both sides completes the probe and reply, so the host latches the first viewer.
  host.drain();
  first.drain();
  ASSERT_EQ(host->direct_peer()->to_string(), first->local_candidates()[0].addr);

  // The first viewer goes; a beat without a connected session forgets it all.
  host->end_session();
  EXPECT_FALSE(host->has_key());
  EXPECT_EQ(host.published.load(), PathKind::None);
  EXPECT_FALSE(host->direct_peer());
  EXPECT_TRUE(host->remote_candidates().empty());

  const auto later = now + 5s;
  const auto second_key = random_key();
  host->begin_session("s2");
  host->set_key(second_key);
  second->set_key(second_key);
  introduce(host, second, later);
  EXPECT_FALSE(host->route_ready(later));
  host->on_signal(later);  // the host probes the new viewer itself
  EXPECT_EQ(kinds(second.drain()), std::vector<std::uint8_t>{kProbe});
  // The host receives the second viewer's reply and latches that viewer's address.
  EXPECT_EQ(kinds(host.drain()), std::vector<std::uint8_t>{kReply});
  EXPECT_EQ(host->direct_peer()->to_string(), second->local_candidates()[0].addr);
  ASSERT_TRUE(host->send(MessageKind::Video, kPayload));
  EXPECT_EQ(kinds(second.drain()), std::vector<std::uint8_t>{kVideo});
  // The first viewer, though still listening, gets nothing.
  EXPECT_TRUE(first.drain().empty());

  // A different session id alone, without an idle beat between, also starts afresh.
  host->begin_session("s3");
  EXPECT_FALSE(host->has_key() || host->direct_peer());
  host->begin_session("s3");  // the same session again keeps what it has
  host->set_key(second_key);
  // Repeating the same id after set_key keeps the new key.
  host->begin_session("s3");
  EXPECT_TRUE(host->has_key());
}

TEST(SessionPath, SendsToTheOtherSidesRelayCandidateWithoutATurnClient) {
  Side host(PathRole::host);
  UdpEndpoint relayed = loopback_socket();  // stands for the viewer's relayed address
  host->set_key(random_key());
  EXPECT_FALSE(host->send(MessageKind::Video, kPayload));  // no route at all
  EXPECT_EQ(host->next_sequence(), 1u);                    // sealed, so counted

  const auto now = PathClock::now();
  // The host candidate is not an address; only the relay candidate can be reached.
  host->set_remote_candidates({{"host", "not an address"}, {"relay", address_of(relayed)}}, now);
  // The relay candidate is used only after a grace period: at 1,100 ms the route is not ready yet,
  // and at 1,200 ms it is.
  EXPECT_FALSE(host->route_ready(now + 1100ms));
  EXPECT_TRUE(host->route_ready(now + 1200ms));
  ASSERT_TRUE(host->send(MessageKind::Video, kPayload));
  std::vector<std::uint8_t> buffer(2048);
  auto got = relayed.recv_from(buffer);
  ASSERT_TRUE(got && *got);
  // The datagram goes straight to the relayed address with no relay framing, so its size is just
  // the sealed overhead plus the 3 payload bytes.
  EXPECT_EQ((*got)->size, net::kDatagramOverhead + sizeof(kPayload));

  // Without any relay the route never becomes ready.
  host->set_remote_candidates({{"host", "127.0.0.1:9"}}, now);
  EXPECT_FALSE(host->route_ready(now + 60s));
}

// A relay stand-in on loopback: clients send "C" + datagram, the server hands it to
// the other client as "D" + datagram; a peer request "S" is answered with "A", the
// kind of relay bookkeeping the path must swallow.
class FakeRelayServer {
 public:
  FakeRelayServer() : socket_(loopback_socket()) {}
  SocketAddress address() const { return *socket_.local_address(); }

  // Serves every datagram waiting on the socket and returns when a read times out or fails; empty
  // datagrams are skipped.
  void pump() {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      auto got = socket_.recv_from(buffer);
      if (!got || !*got) {
        return;
      }
      const auto from = (*got)->from;
      std::vector<std::uint8_t> out(buffer.begin(), buffer.begin() + (*got)->size);
      if (out.empty()) {
        continue;
      }
      if (out[0] == 'S') {
        (void)socket_.send_to(std::vector<std::uint8_t>{'A'}, from);
        continue;
      }
      // An unknown sender is added here, so a client that was not known through know or an earlier
      // datagram gets nothing forwarded until it sends.
      if (std::find(clients_.begin(), clients_.end(), from) == clients_.end()) {
        clients_.push_back(from);
      }
      out[0] = 'D';
      for (const auto& client : clients_) {
        if (!(client == from)) {
          (void)socket_.send_to(out, client);
        }
      }
    }
  }
  // Both clients must be known before the first forward.
  void know(const SocketAddress& client) { clients_.push_back(client); }

 private:
  UdpEndpoint socket_;
  std::vector<SocketAddress> clients_;
};

// Shared between a test and the FakeRelay that the path owns, so the test can read counts and
// queue failures after handing the relay over.
struct RelayLog {
  int set_peer_calls = 0;
  // How many of the coming set_peer calls fail.
  int failures_left = 0;
  int maintain_calls = 0;
  std::optional<SocketAddress> peer;
};

class FakeRelay : public net::RelayLink {
 public:
  FakeRelay(SocketAddress server, std::shared_ptr<RelayLog> log)
      : server_(server), log_(std::move(log)) {}
  const SocketAddress& server() const override { return server_; }
  std::optional<SocketAddress> peer() const override { return log_->peer; }
  // Each call is counted. While failures remain, one is used up and an I/O error returned;
  // otherwise the peer is recorded and the 'S' binding request goes to the server.
  net::NetResult<void> set_peer(UdpEndpoint& endpoint, const SocketAddress& peer) override {
    ++log_->set_peer_calls;
    if (log_->failures_left > 0) {
      --log_->failures_left;
      return net::io_error("refused");
    }
    log_->peer = peer;
    return endpoint.send_to(std::vector<std::uint8_t>{'S'}, server_);
  }
  net::NetResult<void> send(UdpEndpoint& endpoint, std::span<const std::uint8_t> d) override {
    // Prefixes the datagram with 'C' for the server.
    std::vector<std::uint8_t> framed{'C'};
    framed.insert(framed.end(), d.begin(), d.end());
    return endpoint.send_to(framed, server_);
  }
  std::optional<std::vector<std::uint8_t>> unwrap(const SocketAddress& from,
                                                  std::span<const std::uint8_t> d) override {
    // Only 'D' datagrams from the server carry relayed data; anything else, including the server's
    // 'A', yields nullopt.
    if (!(from == server_) || d.empty() || d[0] != 'D') {
      return std::nullopt;
    }
    return std::vector<std::uint8_t>(d.begin() + 1, d.end());
  }
  // Only counts calls, for the check near the end of the relay test.
  void maintain(UdpEndpoint&, PathClock::time_point) override { ++log_->maintain_calls; }

 private:
  SocketAddress server_;
  std::shared_ptr<RelayLog> log_;
};

TEST(SessionPath, FallsBackToTheRelayWhenNoDirectDatagramArrives) {
  FakeRelayServer server;
  auto host_log = std::make_shared<RelayLog>(), viewer_log = std::make_shared<RelayLog>();
  host_log->failures_left = 1;  // the first binding attempt fails and is tried again
  const std::string relayed = server.address().to_string();
  Side host(PathRole::host, std::make_unique<FakeRelay>(server.address(), host_log),
            {{"relay", relayed}});
  Side viewer(PathRole::viewer, std::make_unique<FakeRelay>(server.address(), viewer_log),
              {{"relay", relayed}});
  // Uses each path's bound socket, the address its relayed datagrams leave from.
  server.know(*host->endpoint().local_address());
  server.know(*viewer->endpoint().local_address());
  const auto key = random_key();
  host->set_key(key);
  viewer->set_key(key);

  // Each side sees only an unreachable direct address and the other's relay.
  UdpEndpoint black_hole = loopback_socket();
  const auto t0 = PathClock::now();
  host->set_remote_candidates({{"host", address_of(black_hole)}, {"relay", relayed}}, t0);
  viewer->set_remote_candidates({{"host", address_of(black_hole)}, {"relay", relayed}}, t0);

  // At 1,100 ms the relay is not tried yet: no binding attempt and no route.
  host->on_signal(t0 + 1100ms);
  EXPECT_EQ(host_log->set_peer_calls, 0);
  EXPECT_FALSE(host->route_ready(t0 + 1100ms));
  // The first binding attempt at 1,200 ms fails and uses up the one queued failure, so the relay
  // stays unbound.
  host->on_signal(t0 + 1200ms);
  EXPECT_FALSE(host->relay_bound());
  // By 1,600 ms the attempt has been repeated and succeeds, binding to the relay candidate's
  // address.
  host->on_signal(t0 + 1600ms);
  ASSERT_TRUE(host->relay_bound());
  EXPECT_EQ(host_log->peer->to_string(), relayed);
  // The viewer's relay has no failure queued, so its first attempt at 1,300 ms binds.
  viewer->on_signal(t0 + 1300ms);
  ASSERT_TRUE(viewer->relay_bound());
  server.pump();  // answers the bindings: swallowed by the relay, nothing delivered
  EXPECT_TRUE(host.drain().empty() && viewer.drain().empty());
  EXPECT_EQ(host.published.load(), PathKind::None);

  // Media before any relayed datagram arrived goes through the relay peer.
  ASSERT_TRUE(host->send(MessageKind::Video, kPayload));
  server.pump();
  EXPECT_EQ(kinds(viewer.drain()), std::vector<std::uint8_t>{kVideo});
  // The viewer latched no direct peer, so it publishes Relay.
  EXPECT_EQ(viewer.published.load(), PathKind::Relay);
  EXPECT_FALSE(viewer->direct_peer());

  // Probes keep going through the relay too, and are answered the same way.
  viewer->on_signal(t0 + 1700ms);
  server.pump();
  // The probe reaches the host through the relay, which makes the host publish Relay as well.
  EXPECT_EQ(kinds(host.drain()), std::vector<std::uint8_t>{kProbe});
  EXPECT_EQ(host.published.load(), PathKind::Relay);
  // A second pump carries the host's reply back.
  server.pump();
  EXPECT_EQ(kinds(viewer.drain()), std::vector<std::uint8_t>{kReply});

  // A direct datagram later takes over.
  auto direct = net::seal(key, MessageKind::Probe, 1000, kPayload);
  ASSERT_TRUE(black_hole.send_to(*direct, *host->endpoint().local_address()));
  host.drain();
  EXPECT_EQ(host.published.load(), PathKind::Direct);

  // maintain passes through to the relay link once per call.
  host->maintain(t0);
  EXPECT_EQ(host_log->maintain_calls, 1);

  // A new session binds the relay peer afresh.
  host->begin_session("next");
  EXPECT_FALSE(host->relay_bound());
}

}  // namespace
}  // namespace vx::runtime
