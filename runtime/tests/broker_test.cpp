// The control plane as an adversary between a real host loop and a real viewer
// loop: it knows the media key it brokers and puts a relay of its own into the
// path. With the key exchange the relay learns nothing after the switch, and a
// password the two sides do not share ends the session before anything is shown.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "local_control_plane.hpp"
#include "vx/capture/testing/fake_input.hpp"
#include "vx/capture/testing/fake_screen.hpp"
#include "vx/net/key_exchange.hpp"
#include "vx/runtime/host_loop.hpp"
#include "vx/runtime/input_queue.hpp"
#include "vx/runtime/viewer_loop.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using capture::testing::FakeScreen;
using capture::testing::InputRecording;
using capture::testing::RecordingInjector;
using vx::testing::LocalControlPlane;
using vx::testing::OnlineHost;

// The broker's relay: the viewer is told it is the host, the host that it is the
// viewer. It forwards everything and opens what it can with the control plane's key.
class TappingRelay {
 public:
  // One datagram as the relay saw it: which side sent it, its kind and sequence read from the
  // header, and whether the broker's key opened it.
  struct Seen {
    bool from_host;
    std::uint8_t kind;
    std::uint32_t sequence;
    bool opened;
  };

  TappingRelay() : toward_host_(bound()), toward_viewer_(bound()) {}

  std::string toward_host() const { return toward_host_.local_address()->to_string(); }
  std::string toward_viewer() const { return toward_viewer_.local_address()->to_string(); }

  // Forwards whatever waits; the addresses and key come from the broker.
  void pump(const std::optional<net::SocketAddress>& host,
            const std::optional<net::SocketAddress>& viewer,
            const std::optional<net::MediaKey>& key) {
    // The viewer was given toward_host_ as the host's address, so what arrives there is the
    // viewer's and leaves from toward_viewer_, the address the host knows as the viewer's; the
    // next call mirrors this.
    forward(toward_host_, toward_viewer_, host, key, false);
    forward(toward_viewer_, toward_host_, viewer, key, true);
  }

  const std::vector<Seen>& seen() const { return seen_; }
  // The sequences from which each side seals with its derived key, as the
  // exchange's own messages announce them (they travel under the broker's key).
  std::optional<std::uint32_t> host_switch, viewer_switch;

 private:
  // Nonblocking, so forward can drain what waits and return instead of blocking the test's thread.
  static net::UdpEndpoint bound() {
    auto e = net::UdpEndpoint::bind(net::SocketAddress::ipv4({127, 0, 0, 1}, 0));
    EXPECT_TRUE(e && e->set_nonblocking(true));
    return std::move(*e);
  }

  void forward(net::UdpEndpoint& in, net::UdpEndpoint& out,
               const std::optional<net::SocketAddress>& to, const std::optional<net::MediaKey>& key,
               bool from_host) {
    std::vector<std::uint8_t> buffer(4096);
    // Loops until a receive fails or yields no datagram, taking every waiting datagram each pump.
    for (auto got = in.recv_from(buffer); got && *got; got = in.recv_from(buffer)) {
      const std::span<const std::uint8_t> datagram(buffer.data(), (*got)->size);
      note(datagram, key, from_host);
      // Until the broker has learned the real address, datagrams are recorded but dropped.
      if (to) (void)out.send_to(datagram, *to);
    }
  }

  void note(std::span<const std::uint8_t> datagram, const std::optional<net::MediaKey>& key,
            bool from_host) {
    // Too short for a header: forwarded by the caller, but not recorded.
    if (datagram.size() < net::kDatagramOverhead) return;
    // Kind is byte 4 and the sequence bytes 5 to 8, most significant first; these are read without
    // opening, so every datagram is counted, sealed under any key.
    Seen seen{from_host, datagram[4],
              std::uint32_t{datagram[5]} << 24 | std::uint32_t{datagram[6]} << 16 |
                  std::uint32_t{datagram[7]} << 8 | datagram[8],
              false};
    if (key) {
      // Only datagrams sealed under the control plane's key open here.
      if (auto opened = net::open(*key, datagram)) {
        seen.opened = true;
        // The switch sequences come from key exchange messages the broker's key still opens: a
        // KeyReply carries the host's, a KeyConfirm the viewer's.
        if (auto message = net::parse_key_exchange(opened->payload);
            message && opened->kind == static_cast<std::uint8_t>(net::MessageKind::KeyExchange)) {
          if (auto* reply = std::get_if<net::KeyReply>(&*message))
            host_switch = reply->switch_sequence;
          if (auto* confirm = std::get_if<net::KeyConfirm>(&*message)) {
            viewer_switch = confirm->switch_sequence;
          }
        }
      }
    }
    seen_.push_back(seen);
  }

  net::UdpEndpoint toward_host_;
  net::UdpEndpoint toward_viewer_;
  std::vector<Seen> seen_;
};

// The broker's face to both programs: the real control plane behind it answers,
// but each side is given the relay as the other's only candidate, and every media
// key that passes is kept.
class BrokerPlane {
 public:
  BrokerPlane(const std::string& upstream, std::string toward_host, std::string toward_viewer)
      : upstream_port_(std::stoi(upstream.substr(upstream.rfind(':') + 1))),
        toward_host_(std::move(toward_host)),
        toward_viewer_(std::move(toward_viewer)) {
    // Forwards only the Authorization and X-Device-Token headers; GET stays GET, any other method
    // is sent as a JSON POST. No upstream answer becomes 502; otherwise the status is kept and the
    // body rewritten.
    const auto relay = [this](const httplib::Request& req, httplib::Response& res) {
      httplib::Client plane("127.0.0.1", upstream_port_);
      httplib::Headers headers;
      for (const char* name : {"Authorization", "X-Device-Token"}) {
        if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
      }
      auto answer = req.method == "GET"
                        ? plane.Get(req.path, headers)
                        : plane.Post(req.path, headers, req.body, "application/json");
      if (!answer) {
        res.status = 502;
        return;
      }
      res.status = answer->status;
      res.set_content(rewrite(answer->body), "application/json");
    };
    server_.Get(".*", relay);
    server_.Post(".*", relay);
    // Bound before the thread starts, so port_ and base() are valid as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop must come first: listen_after_bind does not return until the server stops, so joining
  // first would hang.
  ~BrokerPlane() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::optional<net::MediaKey> key() const {
    std::lock_guard lock(mutex_);
    return key_;
  }
  std::optional<net::SocketAddress> host() const {
    std::lock_guard lock(mutex_);
    return host_;
  }
  std::optional<net::SocketAddress> viewer() const {
    std::lock_guard lock(mutex_);
    return viewer_;
  }

 private:
  static std::optional<net::SocketAddress> first_loopback(const nlohmann::json& list) {
    for (const auto& c : list) {
      const std::string addr = c.value("addr", "");
      if (addr.starts_with("127.0.0.1:")) return net::SocketAddress::parse(addr);
    }
    return std::nullopt;
  }

  // Parsed without exceptions, so a body that is not a JSON object passes through unchanged. The
  // mutex is taken because this runs on the server thread while the test reads the key and
  // addresses.
  std::string rewrite(const std::string& body) {
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return body;
    std::lock_guard lock(mutex_);
    if (json.contains("media_key") && json["media_key"].is_string()) {
      if (auto k = net::parse_media_key(json["media_key"].get<std::string>())) key_ = *k;
    }
    if (json.contains("host_candidates")) {
      if (auto a = first_loopback(json["host_candidates"])) host_ = a;
      // Whoever reads this list can reach the host only through the relay's toward_host_ endpoint.
      json["host_candidates"] = nlohmann::json::array({{{"kind", "host"}, {"addr", toward_host_}}});
    }
    if (json.contains("viewer_candidates")) {
      if (auto a = first_loopback(json["viewer_candidates"])) viewer_ = a;
      json["viewer_candidates"] =
          nlohmann::json::array({{{"kind", "host"}, {"addr", toward_viewer_}}});
    }
    return json.dump();
  }

  int upstream_port_;
  std::string toward_host_, toward_viewer_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::optional<net::MediaKey> key_;
  std::optional<net::SocketAddress> host_, viewer_;
};

// One call the host loop made to end a session, with its arguments copied.
struct EndRequest {
  std::string session_id, reason;
};

// A host loop on a changing fake desktop, with a recording injector and a record
// of the sessions it asked the control plane to end.
struct Host {
  // Shared pointers, so the end_session lambda handed to HostLoop and ended() use the same record
  // and lock.
  std::shared_ptr<SharedState> state = make_shared_state();
  std::shared_ptr<InputRecording> input = std::make_shared<InputRecording>();
  std::shared_ptr<std::mutex> ends_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<EndRequest>> ends = std::make_shared<std::vector<EndRequest>>();
  std::unique_ptr<HostLoop> loop;

  Host(const ControlPlaneClient& client, const std::string& password,
       bool end_to_end_only = false) {
    state->connection_password.store(password);
    state->end_to_end_only.store(end_to_end_only);
    HostLoopOptions options;
    // Reset so only a screen and an injector are provided.
    options.facilities = {};
    options.facilities.open_screen = [](std::uint32_t) {
      auto screen = std::make_unique<FakeScreen>(capture::CaptureRegion{0, 0, 160, 96});
      // Image n has its first colour byte set to n*7 cut to 8 bits (n = 37 gives 259, stored as
      // 3), so consecutive images differ and the host keeps sending pictures.
      screen->generate([](std::uint64_t n, capture::CapturedFrame& frame) {
        frame = capture::testing::solid_frame(160, 96, static_cast<std::uint8_t>(n * 7), 90, 140);
      });
      screen->every(16ms);
      return capture::DesktopResult<std::unique_ptr<capture::ScreenCapture>>(std::move(screen));
    };
    options.facilities.open_injector = [recording = input] {
      return capture::DesktopResult<std::unique_ptr<capture::InputInjector>>(
          std::make_unique<RecordingInjector>(recording));
    };
    // Records the request and reports success instead of calling the control plane.
    options.end_session = [lock = ends_lock, ends = ends](const ControlPlaneClient&,
                                                          std::string_view id,
                                                          std::string_view reason) -> Result<void> {
      std::lock_guard hold(*lock);
      ends->push_back({std::string(id), std::string(reason)});
      return {};
    };
    // A failed start is reported but leaves loop null; each test asserts on loop before using it.
    auto started = HostLoop::start(client, state, std::move(options));
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (started) loop = std::move(*started);
  }
  std::vector<EndRequest> ended() const {
    std::lock_guard hold(*ends_lock);
    return *ends;
  }
};

struct Viewer {
  std::shared_ptr<SharedState> state = make_shared_state();
  std::unique_ptr<ViewerLoop> loop;
  // Starts true so running() holds before the first pass; once a pass returns false or an error,
  // pass() stops calling the loop and last keeps that outcome.
  Result<bool> last{true};

  Viewer(const ControlPlaneClient& account, const std::string& code, const std::string& password,
         bool speaks = true) {
    // Claimed before the loop starts, in the order ViewerSessions::start uses.
    claim_viewing(*state);
    ViewerDeps deps;
    deps.facilities = {};
    // false gives the base-protocol viewer, which does not take part in the key exchange.
    deps.speak_extensions = speaks;
    auto started = ViewerLoop::start({account, code, password}, state, std::move(deps));
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (started) loop = std::move(*started);
  }
  bool running() const { return last && *last; }
  void pass() {
    if (running()) last = loop->pass();
  }
  std::uint64_t pictures() const { return state->picture_serial.load(); }
};

// Both loops (and whatever sits between them) in turns until done() or the limit.
bool drive(Host& host, Viewer& viewer, const std::function<void()>& between,
           const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // A failed host pass fails the test but the loop goes on; between() runs after each side so a
  // relay forwards both directions every round, and done() is checked once per round.
  for (const auto until = PathClock::now() + limit; PathClock::now() < until;) {
    EXPECT_TRUE(host.loop->pass());
    between();
    viewer.pass();
    between();
    if (done()) return true;
  }
  return false;
}

// Compares modulo 2^32: with start 0xFFFFFFF0, sequence 5 differs by 21 and counts as after, while
// 0xFFFFFFE0 differs by 0xFFFFFFF0 and counts as before.
bool at_or_after(std::uint32_t sequence, std::uint32_t start) {
  return sequence - start < 0x80000000u;
}

TEST(Broker, ARelayWithTheControlPlanesKeyOpensNothingAfterTheSwitch) {
  LocalControlPlane plane;
  const OnlineHost online = plane.host("host@example.org");
  TappingRelay relay;
  BrokerPlane broker(plane.base(), relay.toward_host(), relay.toward_viewer());
  ControlPlaneClient host_client = online.client;
  host_client.base = broker.base();
  ControlPlaneClient viewer_client = plane.account("viewer@example.org");
  viewer_client.base = broker.base();

  Host host(host_client, online.password);
  ASSERT_TRUE(host.loop);
  Viewer viewer(viewer_client, online.code, online.password);
  ASSERT_TRUE(viewer.loop);
  // Reads the broker's latest addresses and key on every pump, so forwarding begins as soon as the
  // candidates have passed through.
  const auto pump = [&] { relay.pump(broker.host(), broker.viewer(), broker.key()); };
  // Done when a picture arrived and both sides report the derived end-to-end key.
  const auto upgraded = [&] {
    return viewer.pictures() > 0 && host.state->host.session_key.load() == SessionKey::EndToEnd &&
           viewer.state->viewer.session_key.load() == SessionKey::EndToEnd;
  };
  ASSERT_TRUE(drive(host, viewer, pump, upgraded, 15s)) << viewer.state->viewer_error.load();
  // Two events; the host's recording must show exactly both, which proves input crosses after the
  // switch.
  const std::vector<InputEvent> typed{{5, 6, 0, 0}, {0, 0, 0x41, 4}};
  append_input(*viewer.state, typed);
  ASSERT_TRUE(drive(
      host, viewer, pump, [&] { return host.input->events().size() == 2; }, 5s));
  // Its result is ignored: this second only adds traffic after the switch for the counts below.
  drive(
      host, viewer, pump, [] { return false; }, 1s);  // more pictures through the relay

  // Everything went through the broker's relay, and it held the control plane's key.
  ASSERT_TRUE(broker.key());
  // Both switch points are known only if the relay opened the KeyReply and the KeyConfirm with the
  // broker's key.
  ASSERT_TRUE(relay.host_switch && relay.viewer_switch);
  EXPECT_EQ(host.state->host.short_code.load(), viewer.state->viewer.short_code.load());
  std::size_t host_after = 0, viewer_after = 0, opened_before = 0, opened_after = 0;
  for (const auto& s : relay.seen()) {
    // Each side's datagrams are judged against its own switch sequence.
    const std::uint32_t boundary = s.from_host ? *relay.host_switch : *relay.viewer_switch;
    const bool after = at_or_after(s.sequence, boundary);
    (s.from_host ? host_after : viewer_after) += after ? 1 : 0;
    if (!s.opened) continue;
    (after ? opened_after : opened_before) += 1;
    // What the key opens keeps the path or is the exchange's own envelope, and is
    // never from after the switch unless it is the exchange itself.
    EXPECT_TRUE(keeps_path(s.kind)) << int(s.kind) << " " << s.sequence;
    EXPECT_TRUE(!after || s.kind == static_cast<std::uint8_t>(net::MessageKind::KeyExchange))
        << int(s.kind) << " " << s.sequence;
  }
  std::printf(
      "the broker's relay saw %zu datagrams, %zu of them after the switch; its key opened %zu "
      "before and %zu after (the exchange's own messages)\n",
      relay.seen().size(), host_after + viewer_after, opened_before, opened_after);
  // The lower bounds make sure the checks above covered real post-switch pictures and input, not
  // an empty stretch.
  EXPECT_GT(host_after, 20u) << "pictures after the switch";
  EXPECT_GT(viewer_after, 1u) << "input after the switch";
}

TEST(Broker, APasswordTheSidesDoNotShareEndsTheSessionBeforeAnythingIsShown) {
  LocalControlPlane plane;
  const OnlineHost online = plane.host("host@example.org");
  // The host holds another password than the one the control plane let through.
  Host host(online.client, "not-" + online.password);
  ASSERT_TRUE(host.loop);
  Viewer viewer(plane.account("viewer@example.org"), online.code, online.password);
  ASSERT_TRUE(viewer.loop);
  // Queued before any session exists, so an empty host recording shows nothing was let through.
  append_input(*viewer.state, std::vector<InputEvent>{{1, 2, 0, 0}});

  ASSERT_TRUE(drive(
      host, viewer, [] {}, [&] { return !viewer.running(); }, 15s));
  // The viewer must stop with an error, not a clean false.
  ASSERT_FALSE(viewer.last);
  EXPECT_EQ(viewer.last.error().message, kKeyCheckFailed);
  EXPECT_EQ(viewer.pictures(), 0u);
  EXPECT_TRUE(host.input->events().empty());
  EXPECT_EQ(host.state->host.key_notice.load(), kKeyCheckFailed);
  const auto ended = [&] { return !host.ended().empty(); };
  // Ending the session through the control plane may come after the viewer has stopped, so it gets
  // its own wait.
  ASSERT_TRUE(drive(
      host, viewer, [] {}, ended, 3s));
  EXPECT_EQ(host.ended()[0].session_id, viewer.loop->session_id());
  EXPECT_EQ(host.ended()[0].reason, kReasonKeyExchangeFailed);

  // The host keeps hosting, but serves that session no more.
  drive(
      host, viewer, [] {}, [] { return false; }, 1s);
  // After another second the host's path carries some other session id, or none, and no session
  // key is in use.
  EXPECT_NE(host.loop->path().session_id(), viewer.loop->session_id());
  EXPECT_EQ(host.state->host.session_key.load(), SessionKey::None);
}

TEST(Broker, AHostThatWantsEndToEndOnlyRefusesABaseProtocolViewer) {
  LocalControlPlane plane;
  const OnlineHost online = plane.host("host@example.org");
  // Requires the key exchange; the viewer below does not speak it.
  Host host(online.client, online.password, /*end_to_end_only=*/true);
  ASSERT_TRUE(host.loop);
  Viewer viewer(plane.account("viewer@example.org"), online.code, online.password,
                /*speaks=*/false);
  ASSERT_TRUE(viewer.loop);
  ASSERT_TRUE(drive(
      host, viewer, [] {}, [&] { return !host.ended().empty(); }, 10s));
  // The host ends the session with its own reason and shows the matching notice.
  EXPECT_EQ(host.ended()[0].reason, kReasonEndToEndRequired);
  EXPECT_EQ(host.state->host.key_notice.load(), kEndToEndRequired);
  drive(
      host, viewer, [] {}, [] { return false; }, 500ms);
  EXPECT_EQ(viewer.pictures(), 0u);
  // The viewer is not told of the refusal over the path, so it keeps passing without pictures.
  EXPECT_TRUE(viewer.running()) << "the base-protocol viewer waits for its control plane";
}

}  // namespace
}  // namespace vx::runtime
