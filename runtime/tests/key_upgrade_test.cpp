// The key exchange between a host and a viewer path on loopback, driven by an
// injected clock, with a hop in between that can drop, repeat, reorder, cut,
// lengthen or forge what the two sides say to each other.
#include "vx/runtime/key_upgrade.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "path_pair.hpp"
#include "vx/net/hello.hpp"
#include "vx/net/key_exchange.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using testing::PathPair;

// Kind bytes that take uses to route each arrival to the hello handler, the key handler or the
// user-data record.
constexpr auto kHelloKind = static_cast<std::uint8_t>(net::MessageKind::Hello);
constexpr auto kKeyKind = static_cast<std::uint8_t>(net::MessageKind::KeyExchange);
// Each step advances the injected clock by this much. run's default of 12s is therefore 600 steps.
constexpr auto kStep = 20ms;
// Shorter than the loops' limit, so that the cases of an exchange that never
// finishes do not take long.
constexpr std::chrono::milliseconds kLimit = 3s;

// What the hop does to one side's batch of arrivals (to_host: the viewer spoke).
using Fault = std::function<void(std::vector<Delivery>& batch, bool to_host)>;

// Everything one end owns. published is the RoleState the key upgrade writes its session key,
// short code and notice into, and the tests read it back from there.
struct Side {
  RoleState published;
  PeerHello hello;
  KeyUpgrade key;
  std::vector<std::uint8_t> user_data;  // kinds of the user data that got through

  // published is declared before key, so it is already constructed when key is given a reference
  // to it. Reordering the fields would break that. When speaks is false, the hello does not speak
  // and the upgrade is disabled.
  Side(PathRole role, std::string password, bool speaks, bool end_to_end_only = false)
      : hello(kSpokenFeatures, speaks),
        key(role,
            KeyUpgradeOptions{.enabled = speaks,
                              .password = [password] { return password; },
                              .end_to_end_only = [end_to_end_only] { return end_to_end_only; },
                              .limit = kLimit},
            published) {}
};

// now is declared before pair because pair is built from it. Both sides share this one injected
// clock.
struct Session {
  PathClock::time_point now = PathClock::now();
  PathPair pair{"session-1", now};
  Side host;
  Side viewer;
  Fault fault;
  // While this is false, step does not tick the viewer, and take throws away what arrives for it.
  bool viewer_awake = true;  // false: the viewer's loop has not reached its route yet

  Session(std::string host_password, std::string viewer_password, bool viewer_speaks = true,
          bool host_speaks = true, bool end_to_end_only = false)
      : host(PathRole::host, std::move(host_password), host_speaks, end_to_end_only),
        viewer(PathRole::viewer, std::move(viewer_password), viewer_speaks) {
    // Each upgrade is attached to its own path before any step runs.
    host.key.attach(*pair.host);
    viewer.key.attach(*pair.viewer);
  }

  void take(Side& side, SessionPath& path, bool to_host) {
    auto batch = PathPair::drain(path, now);
    // The batch is drained before this check, so what the host sent meanwhile is lost, not
    // delivered later.
    if (!to_host && !viewer_awake) return;  // it cannot hear the host yet
    // The fault sees the whole batch and may add, drop, reorder or rewrite deliveries before they
    // are dispatched.
    if (fault) fault(batch, to_host);
    for (const Delivery& d : batch) {
      if (!d.message) continue;
      if (d.message->kind == kHelloKind) {
        side.hello.on_hello(d.message->payload, path, now);
      } else if (d.message->kind == kKeyKind) {
        side.key.on_message(d, path, now);
      } else if (!keeps_path(d.message->kind)) {
        side.user_data.push_back(d.message->kind);
      }
    }
  }

  // Within a step the host ticks before the viewer, and each hello ticks before the key upgrade
  // that reads it. The host's arrivals are taken before the viewer's.
  void step() {
    now += kStep;
    host.hello.tick(*pair.host, now);
    host.key.tick(*pair.host, host.hello, now);
    if (viewer_awake) {
      viewer.hello.tick(*pair.viewer, now);
      viewer.key.tick(*pair.viewer, viewer.hello, now);
    }
    take(host, *pair.host, true);
    take(viewer, *pair.viewer, false);
  }

  // Steps until done() holds or `limit` of the injected clock has passed.
  bool run(const std::function<bool()>& done, std::chrono::milliseconds limit = 12s) {
    // done is checked after each step, so a condition already true on entry still costs one step.
    // The loop returns false once the injected clock reaches now + limit.
    for (const auto until = now + limit; now < until;) {
      step();
      if (done()) return true;
    }
    return false;
  }
  bool settled(KeyState host_state, KeyState viewer_state) {
    return host.key.state() == host_state && viewer.key.state() == viewer_state;
  }
};

bool is_key(const Delivery& d) { return d.message && d.message->kind == kKeyKind; }

template <typename Message>
bool holds(const Delivery& d) {
  // Cut or malformed payloads fail to parse and count as no message of any kind.
  if (!is_key(d)) return false;
  auto parsed = net::parse_key_exchange(d.message->payload);
  return parsed && std::holds_alternative<Message>(*parsed);
}

Delivery forged(const Delivery& like, const net::KeyExchangeMessage& message) {
  // The copy keeps the original's sender address, so a forged message seems to come from the real
  // peer unless its from is changed.
  Delivery d = like;
  d.message->payload = net::build_key_exchange(message);
  return d;
}

// The epoch rules on their own: which key opens a datagram of the peer, by its
// kind, its sequence and what arrived before it.
TEST(SessionPath, OpensEachDatagramWithTheKeyOfItsEpoch) {
  const auto now = PathClock::now();
  PathPair pair("s1", now);
  SessionPath& host = *pair.host;
  const auto derived = testing::random_media_key();
  // The second key passed here is the one that, as the steps below show, opens the peer's
  // datagrams after its switch.
  host.upgrade_key(testing::random_media_key(), derived, host.next_sequence());
  const auto from = *pair.viewer->endpoint().local_address();
  const std::uint8_t p[] = {'p'};
  using K = net::MessageKind;
  // Seals a one-byte payload under the given key, kind and sequence, as if sent from the viewer's
  // address. It reports whether the host accepted it.
  const auto arrives = [&](const net::MediaKey& key, K kind, std::uint32_t sequence) {
    auto sealed = net::seal(key, kind, sequence, p);
    return host.on_datagram(*sealed, from, now).has_value();
  };

  // Until the peer names its switch, everything opens with the control plane's key.
  EXPECT_TRUE(arrives(pair.key, K::Input, 100));
  // Before any switch point is known, the derived key opens nothing, not even a probe.
  EXPECT_FALSE(arrives(derived, K::Probe, 101));

  // The peer says it switches at sequence 200.
  host.peer_switches_at(200);
  struct Step {
    const char* what;
    bool control_key;
    K kind;
    std::uint32_t sequence;
    bool opens;
  };
  // Order matters here. Once the derived datagram at 201 has arrived, a control-key probe at 153
  // is refused, although one at 150 was accepted earlier.
  const Step steps[] = {
      {"a probe from before the switch, late", true, K::Probe, 150, true},
      {"user data from before the switch is refused once the switch is known", true, K::Input, 151,
       false},
      {"the derived key before the switch", false, K::Probe, 152, false},
      {"the control plane's key at the switch", true, K::Video, 200, false},
      {"the derived key at the switch", false, K::Video, 201, true},
      {"a late probe after a derived datagram arrived", true, K::Probe, 153, false},
      {"the exchange itself always under the control plane's key", true, K::KeyExchange, 300, true},
      {"and never under the derived one", false, K::KeyExchange, 301, false},
      {"sound later on, under the derived key", false, K::Audio, 5000, true},
  };
  for (const auto& s : steps) {
    // Each step is sealed under the control plane's key or under the derived key, as its flag
    // says.
    EXPECT_EQ(arrives(s.control_key ? pair.key : derived, s.kind, s.sequence), s.opens) << s.what;
  }
  EXPECT_TRUE(host.peer_switched());
}

TEST(KeyUpgrade, BothSidesSwitchToTheDerivedKeyAndShowTheSameCode) {
  Session s("4711-0815", "4711-0815");
  // Matching passwords bring both sides to end_to_end within the default 12 s.
  ASSERT_TRUE(s.run([&] { return s.settled(KeyState::end_to_end, KeyState::end_to_end); }));
  EXPECT_EQ(s.host.key.short_code(), s.viewer.key.short_code());
  EXPECT_EQ(s.host.key.short_code().size(), 7u);  // "123 456"
  for (Side* side : {&s.host, &s.viewer}) {
    EXPECT_EQ(side->published.session_key.load(), SessionKey::EndToEnd);
    EXPECT_EQ(side->published.short_code.load(), s.host.key.short_code());
    EXPECT_EQ(side->published.key_notice.load(), "");
  }

  // User data flows both ways under the derived keys.
  const std::uint8_t payload[] = {1, 2, 3};
  // Both routes must be ready before send is tried.
  ASSERT_TRUE(s.pair.host->route_ready(s.now) && s.pair.viewer->route_ready(s.now));
  ASSERT_TRUE(s.pair.host->send(net::MessageKind::Video, payload));
  ASSERT_TRUE(s.pair.viewer->send(net::MessageKind::Input, payload));
  // One step is enough for both messages to arrive. The viewer records the kind of Video and the
  // host the kind of Input.
  s.step();
  EXPECT_EQ(s.viewer.user_data, std::vector<std::uint8_t>{1});
  EXPECT_EQ(s.host.user_data, std::vector<std::uint8_t>{3});
  EXPECT_TRUE(s.pair.host->peer_switched() && s.pair.viewer->peer_switched());

  // The control plane's key opens nothing of the user's any more, whatever its sequence.
  const auto from = *s.pair.viewer->endpoint().local_address();
  // Sequences below, near and well past the viewer's current one are all refused under the control
  // plane's key.
  for (std::uint32_t sequence : {0u, 3u, s.pair.viewer->next_sequence() + 5}) {
    auto forged_input = net::seal(s.pair.key, net::MessageKind::Input, sequence, payload);
    EXPECT_FALSE(s.pair.host->on_datagram(*forged_input, from, s.now)) << sequence;
  }
  auto forged_probe = net::seal(s.pair.key, net::MessageKind::Probe, 100000, payload);
  EXPECT_FALSE(s.pair.host->on_datagram(*forged_probe, from, s.now));
}

TEST(KeyUpgrade, HandshakeFaults) {
  struct Case {
    const char* what;
    std::string host_password, viewer_password;
    // A Fault is a copyable std::function, so faults that keep counters keep them in a shared_ptr
    // that every copy points at.
    std::function<Fault(Session&)> fault;  // made per run, so it can keep state
    KeyState want;                         // on both sides
  };
  // An empty Fault makes take skip the fault step entirely.
  const auto none = [](Session&) { return Fault{}; };
  const Case cases[] = {
      {"wrong password", "4711-0815", "4711-0816", none, KeyState::failed},
      {"each handshake message arrives twice", "pw", "pw",
       [](Session&) {
         return [](std::vector<Delivery>& batch, bool) {
           std::vector<Delivery> twice;
           for (auto& d : batch) {
             twice.push_back(d);
             // Only key-exchange messages are doubled; everything else passes once.
             if (is_key(d)) twice.push_back(d);
           }
           batch = std::move(twice);
         };
       },
       KeyState::end_to_end},
      {"handshake messages arrive in reverse order, one step late", "pw", "pw",
       [](Session&) {
         // One queue per direction.
         auto held = std::make_shared<std::array<std::vector<Delivery>, 2>>();
         // Key messages of each direction are held back one step and released in reverse order,
         // ahead of that step's other messages. Messages of other kinds go through in the step
         // they arrive.
         return [held](std::vector<Delivery>& batch, bool to_host) {
           auto& queue = (*held)[to_host ? 0 : 1];
           std::vector<Delivery> out(queue.rbegin(), queue.rend());
           queue.clear();
           for (auto& d : batch) (is_key(d) ? queue.push_back(d) : out.push_back(d));
           batch = std::move(out);
         };
       },
       KeyState::end_to_end},
      {"the first reply and the first confirm are lost", "pw", "pw",
       [](Session&) {
         auto lost = std::make_shared<int>(0);
         return [lost](std::vector<Delivery>& batch, bool) {
           std::erase_if(batch, [&](const Delivery& d) {
             // Bit 1 marks that the first reply has been dropped and bit 2 the first confirm. Only
             // those two messages are lost, whichever direction they travel.
             const bool first = (holds<net::KeyReply>(d) && (*lost & 1) == 0) ||
                                (holds<net::KeyConfirm>(d) && (*lost & 2) == 0);
             if (first) *lost |= holds<net::KeyReply>(d) ? 1 : 2;
             return first;
           });
         };
       },
       KeyState::end_to_end},
      {"a stranger's share from another address comes first", "pw", "pw",
       [](Session&) {
         return [](std::vector<Delivery>& batch, bool to_host) {
           std::vector<Delivery> out;
           for (auto& d : batch) {
             if (to_host && holds<net::KeyShare>(d)) {
               auto stranger =
                   net::cpace::Party::start(net::cpace::Role::initiator, {}, {}, {}, {});
               Delivery other = forged(d, net::KeyShare{0, stranger.share()});
               other.from = net::SocketAddress::ipv4({127, 0, 0, 1}, 9);
               out.push_back(other);
             }
             out.push_back(d);
           }
           batch = std::move(out);
         };
       },
       KeyState::end_to_end},
      {"the first three handshake messages are cut short", "pw", "pw",
       [](Session&) {
         auto cut = std::make_shared<int>(3);
         return [cut](std::vector<Delivery>& batch, bool) {
           for (auto& d : batch) {
             // The counter is shared by both directions, so only the first three key messages
             // overall are halved.
             if (is_key(d) && *cut > 0) {
               d.message->payload.resize(d.message->payload.size() / 2);
               --*cut;
             }
           }
         };
       },
       KeyState::end_to_end},
      {"every handshake message carries 900 trailing bytes", "pw", "pw",
       [](Session&) {
         return [](std::vector<Delivery>& batch, bool) {
           for (auto& d : batch) {
             // The padding bytes are appended after the real payload. The exchange must still
             // reach end_to_end.
             if (is_key(d)) d.message->payload.resize(d.message->payload.size() + 900, 0xEE);
           }
         };
       },
       KeyState::end_to_end},
      {"a second share with another secret arrives mid-exchange", "pw", "pw",
       [](Session&) {
         return [](std::vector<Delivery>& batch, bool to_host) {
           std::vector<Delivery> out;
           for (auto& d : batch) {
             out.push_back(d);
             if (to_host && holds<net::KeyShare>(d)) {
               auto second = net::cpace::Party::start(net::cpace::Role::initiator, {}, {}, {}, {});
               // The extra share keeps the viewer's address, since forged copies the real
               // delivery.
               out.push_back(forged(d, net::KeyShare{0, second.share()}));
             }
           }
           batch = std::move(out);
         };
       },
       KeyState::end_to_end},
      {"the viewer's share is the identity element", "pw", "pw",
       [](Session&) {
         return [](std::vector<Delivery>& batch, bool to_host) {
           for (auto& d : batch) {
             // The viewer's share is replaced with an empty one.
             if (to_host && holds<net::KeyShare>(d)) d = forged(d, net::KeyShare{0, {}});
           }
         };
       },
       KeyState::failed},
      {"the host never hears the viewer's confirm", "pw", "pw",
       [](Session&) {
         return [](std::vector<Delivery>& batch, bool) {
           // Every confirm in either direction is dropped, so the host never completes.
           std::erase_if(batch, [](const Delivery& d) { return holds<net::KeyConfirm>(d); });
         };
       },
       KeyState::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(c.host_password, c.viewer_password);
    s.fault = c.fault(s);
    // The run stops when both sides reach end_to_end or failed. ASSERT_TRUE below fails the case
    // if that takes longer than the default 12 s.
    const bool ended = s.run([&] {
      const auto done = [](KeyState k) {
        return k == KeyState::end_to_end || k == KeyState::failed;
      };
      return done(s.host.key.state()) && done(s.viewer.key.state());
    });
    ASSERT_TRUE(ended);
    EXPECT_EQ(s.host.key.state(), c.want);
    EXPECT_EQ(s.viewer.key.state(), c.want);
    if (c.want == KeyState::end_to_end) {
      EXPECT_EQ(s.host.key.short_code(), s.viewer.key.short_code());
      continue;
    }
    // Nothing of the user's was let through either way, and both say why.
    auto host_verdict = s.host.key.take_verdict();
    ASSERT_TRUE(host_verdict);
    EXPECT_EQ(host_verdict->reason, kReasonKeyExchangeFailed);
    EXPECT_EQ(host_verdict->session_id, "session-1");
    auto viewer_verdict = s.viewer.key.take_verdict();
    ASSERT_TRUE(viewer_verdict);
    EXPECT_EQ(viewer_verdict->text, kKeyCheckFailed);
    // After a failure, neither path may send or receive user data.
    EXPECT_FALSE(s.pair.host->sends_user_data() || s.pair.host->receives_user_data());
    EXPECT_FALSE(s.pair.viewer->sends_user_data() || s.pair.viewer->receives_user_data());
    for (Side* side : {&s.host, &s.viewer}) {
      EXPECT_EQ(side->published.session_key.load(), SessionKey::None);
    }
    EXPECT_EQ(s.host.published.key_notice.load(), kKeyCheckFailed);
  }
}

TEST(KeyUpgrade, ASecondHandshakeAfterTheSwitchChangesNothing) {
  Session s("pw", "pw");
  ASSERT_TRUE(s.run([&] { return s.settled(KeyState::end_to_end, KeyState::end_to_end); }));
  const auto code = s.host.key.short_code();
  // The host's next sequence is recorded so that any answer to the forged handshake would show up
  // as a sequence change.
  const auto host_sent = s.pair.host->next_sequence();

  // A fresh share with the right password, and an abort, from the viewer's address.
  auto again = net::cpace::Party::start(net::cpace::Role::initiator, {}, {}, {}, {});
  // A template delivery carrying the key-exchange kind and the viewer's real address, which forged
  // fills with each payload.
  Delivery from_viewer{true, net::OpenedDatagram{kKeyKind, 0, 0, {}},
                       *s.pair.viewer->endpoint().local_address(), false};
  // A second share and an abort arrive after both sides already reached end_to_end. The state, the
  // short code and the host's sequence must all stay the same, and no verdict may appear.
  s.host.key.on_message(forged(from_viewer, net::KeyShare{0, again.share()}), *s.pair.host, s.now);
  s.host.key.on_message(forged(from_viewer, net::KeyAbort{}), *s.pair.host, s.now);
  EXPECT_EQ(s.host.key.state(), KeyState::end_to_end);
  EXPECT_EQ(s.host.key.short_code(), code);
  EXPECT_EQ(s.pair.host->next_sequence(), host_sent) << "no answer to a second handshake";
  EXPECT_FALSE(s.host.key.take_verdict());
}

TEST(KeyUpgrade, AnEmptyPasswordStillUpgradesAndSaysSo) {
  // The viewer left the password empty and the host's user accepted by hand.
  Session s("4711-0815", "");
  // The passwords differ, yet the exchange still ends in end_to_end on both sides when the
  // viewer's is empty.
  ASSERT_TRUE(s.run([&] { return s.settled(KeyState::end_to_end, KeyState::end_to_end); }));
  EXPECT_TRUE(s.host.key.without_password() && s.viewer.key.without_password());
  EXPECT_EQ(s.host.key.short_code(), s.viewer.key.short_code());
  for (Side* side : {&s.host, &s.viewer}) {
    // Both sides publish the no-password variant and a non-empty short code.
    EXPECT_EQ(side->published.session_key.load(), SessionKey::EndToEndNoPassword);
    EXPECT_FALSE(side->published.short_code.load().empty());
  }
}

TEST(KeyUpgrade, ABaseProtocolPeerGoesOnUnderTheServerKeyUnlessTheHostRefusesIt) {
  struct Case {
    const char* what;
    bool viewer_speaks, host_speaks, end_to_end_only;
    KeyState host_want, viewer_want;
  };
  const Case cases[] = {
      {"a base-protocol viewer", false, true, false, KeyState::server, KeyState::server},
      {"a base-protocol host", true, false, false, KeyState::server, KeyState::server},
      {"a base-protocol viewer at a host that wants end-to-end only", false, true, true,
       KeyState::refused, KeyState::server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s("pw", "pw", c.viewer_speaks, c.host_speaks, c.end_to_end_only);
    // Nothing is settled, and nothing of the user's flows, before the patience is over.
    s.run([] { return false; }, kSilentPeerPatience - 100ms);
    // The speaking side is whichever one has its upgrade enabled: the host in the first and third
    // cases, the viewer in the second.
    Side& speaker = c.host_speaks ? s.host : s.viewer;
    SessionPath& speaker_path = c.host_speaks ? *s.pair.host : *s.pair.viewer;
    EXPECT_NE(speaker.key.state(), KeyState::server);
    EXPECT_FALSE(speaker_path.sends_user_data() || speaker_path.receives_user_data());
    // Once the patience has run out, each case must settle within one more second.
    ASSERT_TRUE(s.run([&] { return s.settled(c.host_want, c.viewer_want); }, 1s));
    if (c.host_want == KeyState::refused) {
      auto verdict = s.host.key.take_verdict();
      ASSERT_TRUE(verdict);
      EXPECT_EQ(verdict->reason, kReasonEndToEndRequired);
      EXPECT_EQ(s.host.published.key_notice.load(), kEndToEndRequired);
      // A refused host also keeps its route closed.
      EXPECT_FALSE(s.pair.host->route_ready(s.now));
      continue;
    }
    EXPECT_EQ(s.host.published.session_key.load(), SessionKey::Server);
    EXPECT_EQ(s.viewer.published.session_key.load(), SessionKey::Server);
    EXPECT_TRUE(s.pair.host->route_ready(s.now) && s.pair.viewer->route_ready(s.now));
    // Under the server key, routes open but neither path counts as upgraded.
    EXPECT_FALSE(s.pair.host->upgraded() || s.pair.viewer->upgraded());
  }
}

TEST(KeyUpgrade, AViewerThatComesLateStillUpgradesASessionOnTheServerKey) {
  Session s("pw", "pw");
  // With the viewer asleep, the host hears nothing and settles on the server key.
  s.viewer_awake = false;
  ASSERT_TRUE(s.run([&] { return s.host.key.state() == KeyState::server; }));
  EXPECT_EQ(s.host.published.session_key.load(), SessionKey::Server);
  s.viewer_awake = true;
  // Once the viewer wakes, the session still upgrades, and the host's published key changes from
  // Server to EndToEnd.
  ASSERT_TRUE(s.run([&] { return s.settled(KeyState::end_to_end, KeyState::end_to_end); }));
  EXPECT_EQ(s.host.published.session_key.load(), SessionKey::EndToEnd);
}

TEST(KeyUpgrade, ANewSessionStartsWithUserDataHeldAgain) {
  Session s("pw", "pw");
  ASSERT_TRUE(s.run([&] { return s.settled(KeyState::end_to_end, KeyState::end_to_end); }));
  // A new session id and the control plane's key again. One step is then enough for the host's
  // upgrade to return to waiting and clear what it published.
  s.pair.host->begin_session("session-2");
  s.pair.host->set_key(s.pair.key);
  s.step();
  EXPECT_EQ(s.host.key.state(), KeyState::waiting);
  EXPECT_EQ(s.host.published.session_key.load(), SessionKey::None);
  EXPECT_EQ(s.host.published.short_code.load(), "");
  EXPECT_FALSE(s.pair.host->upgraded() || s.pair.host->sends_user_data());
}

}  // namespace
}  // namespace vx::runtime
