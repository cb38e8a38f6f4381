/*
 * Tests the viewer loop against a reduced host built on HostPath, both on a LocalControlPlane.
 * Most cases alternate host and viewer passes on one thread through run_until, so each side sees
 * the other's datagrams without threads. A Viewer can run on a hand-driven clock, which lets a
 * test hold the viewer's polling still and then advance it exactly one poll interval. The cases
 * cover input queued while a session is pending, a view-only session, a probe that arrives before
 * the viewer has its key, and how the threaded session started by start_viewer_session ends.
 */
#include "vx/runtime/viewer_loop.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "host_path.hpp"
#include "local_control_plane.hpp"
#include "vx/codec/video_decoder.hpp"
#include "vx/codec/video_encoder.hpp"
#include "vx/control/signalling.hpp"
#include "vx/net/fragment.hpp"
#include "vx/runtime/input_queue.hpp"
#include "vx/runtime/session_signals.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using vx::testing::LocalControlPlane;
using vx::testing::OnlineHost;

// Small picture size, so a BGRA buffer is 64 * 48 * 4 = 12288 bytes.
constexpr std::uint32_t kPictureWidth = 64;
constexpr std::uint32_t kPictureHeight = 48;

// The host side as the host loop runs it, reduced to heartbeat, path and video out:
// it records the input it receives and sends pictures on demand.
struct TestHost : testing::HostPath {
  std::vector<InputEvent> inputs;
  // Counted whether or not the payload parses; a host that never sent a Hello expects zero here.
  std::size_t longer_inputs = 0;  // payloads past the plain event's eleven bytes
  std::optional<codec::VideoEncoder> encoder;
  // Incremented before each picture's fragments are built, so the first picture has id 1.
  std::uint32_t frame_id = 0;

  using HostPath::HostPath;
  void pass() {
    const auto now = beat();
    // Drains everything that has arrived by now; the loop ends at the first receive whose arrived
    // flag is false, and messages of any kind other than Input are ignored.
    for (auto got = path->receive(now); got.arrived; got = path->receive(now)) {
      if (got.message && got.message->kind == static_cast<std::uint8_t>(net::MessageKind::Input)) {
        if (auto event = net::parse_input(got.message->payload)) {
          inputs.push_back(*event);
        }
        longer_inputs += got.message->payload.size() > net::kInputEventSize;
      }
    }
  }
  void send_picture(std::uint8_t shade) {
    // The encoder is made on the first picture at 1,000,000 bps; a failed ASSERT here returns from
    // send_picture only, and the test goes on.
    if (!encoder) {
      auto made = codec::VideoEncoder::create(kPictureWidth, kPictureHeight, 1'000'000,
                                              codec::kPresetBalanced);
      ASSERT_TRUE(made);
      encoder.emplace(std::move(*made));
    }
    std::vector<std::uint8_t> bgra(kPictureWidth * kPictureHeight * 4, shade);
    // A key frame is asked for only while frame_id is still 0, that is, for the first picture
    // alone.
    auto unit = encoder->encode(bgra, kPictureWidth * 4, frame_id == 0);
    ASSERT_TRUE(unit && !unit->empty());
    for (const auto& fragment : net::build_video_fragments(kPictureWidth, kPictureHeight,
                                                           ++frame_id, encoder->codec(), *unit)) {
      ASSERT_TRUE(path->send(net::MessageKind::Video, fragment));
    }
  }
};

struct Viewer {
  std::shared_ptr<SharedState> shared = make_shared_state();
  std::unique_ptr<ViewerLoop> loop;
  PathClock::time_point clock = PathClock::now();
  // When true, the loop's clock returns `clock`, which only the test moves; otherwise the loop
  // sees real time.
  bool manual_clock = false;

  Viewer(const ControlPlaneClient& account, const OnlineHost& host, const std::string& password,
         bool manual = false)
      : manual_clock(manual) {
    claim_viewing(*shared);
    ViewerDeps deps;
    deps.facilities = {};
    // The clock captures `this`, so a Viewer must stay at its address for as long as its loop
    // lives.
    deps.clock = [this] { return manual_clock ? clock : PathClock::now(); };
    auto started = ViewerLoop::start({account, host.code, password}, shared, std::move(deps));
    // On failure `loop` stays null; tests check it before their first pass, because pass()
    // dereferences it.
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (started) {
      loop = std::move(*started);
    }
  }
  void pass() {
    auto going = loop->pass();
    ASSERT_TRUE(going) << going.error().message;
  }
  SharedState& state() { return *shared; }
};

// Runs both sides until done() or a few seconds have passed.
template <typename Done>
bool run_until(TestHost& host, Viewer& viewer, Done done, std::chrono::milliseconds limit = 5s) {
  // Each round runs the host before the viewer; done() is checked once more at the end, so a
  // condition met on the last round still counts. With a done() that is always false it is simply
  // a timed run.
  const auto until = PathClock::now() + limit;
  while (!done() && PathClock::now() < until) {
    host.pass();
    viewer.pass();
  }
  return done();
}

// Event i gets i, 2 * i, code first + i, and KeyDown on even i, KeyUp on odd; typed(0x41, 6) gives
// codes 0x41 to 0x46 alternating down and up.
std::vector<InputEvent> typed(std::uint16_t first, int count) {
  std::vector<InputEvent> events;
  for (int i = 0; i < count; ++i) {
    events.push_back({i, 2 * i, static_cast<std::uint16_t>(first + i),
                      static_cast<std::uint8_t>(i % 2 ? InputKind::KeyUp : InputKind::KeyDown)});
  }
  return events;
}

// The status line shown while the host has not yet accepted, with the session id in parentheses.
std::string waiting_status(const std::string& id) { return "чекаю Accept на хості (" + id + ")"; }

TEST(ViewerLoop, PendingSessionWaitsThenSendsQueuedInputInOrderAndShowsPictures) {
  LocalControlPlane plane;
  auto online = plane.host("host@example.org");
  TestHost host(online.client);
  Viewer viewer(plane.account("viewer@example.org"), online, "");
  ASSERT_TRUE(viewer.loop);
  const std::string id = viewer.loop->session_id();

  // Three events are queued before the accept and three after; the first three must wait in the
  // queue while the path has no key.
  const auto events = typed(0x41, 6);
  append_input(viewer.state(), std::span(events).first(3));
  run_until(
      host, viewer, [] { return false; }, 700ms);
  EXPECT_EQ(viewer.state().status_line.load(), waiting_status(id));
  EXPECT_FALSE(viewer.loop->path().has_key());
  EXPECT_EQ(viewer.state().input_queue.load().size(), 3u);
  append_input(viewer.state(), std::span(events).subspan(3));

  ASSERT_TRUE(accept_session(online.client, id, false));
  ASSERT_TRUE(run_until(host, viewer, [&] { return host.inputs.size() >= events.size(); }));
  // A host that never sent a Hello gets each event once, as it was made.
  run_until(
      host, viewer, [] { return false; }, 300ms);
  // Comparing whole vectors checks both the order and that no event came twice.
  EXPECT_EQ(host.inputs, events);
  EXPECT_EQ(host.longer_inputs, 0u);
  EXPECT_EQ(viewer.state().status_line.load(), "сесія " + id);
  EXPECT_EQ(viewer.state().viewer.path_kind.load(), PathKind::Direct);

  const auto before = viewer.state().picture_serial.load();
  host.send_picture(0x80);
  ASSERT_TRUE(
      run_until(host, viewer, [&] { return viewer.state().picture_serial.load() > before; }));
  const auto picture = viewer.state().latest_picture.load();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, kPictureWidth);
  EXPECT_EQ(picture->height, kPictureHeight);
  // One RGBA pixel per picture pixel: 64 * 48 * 4 = 12288 bytes.
  EXPECT_EQ(picture->rgba.size(), std::size_t{kPictureWidth} * kPictureHeight * 4);
}

TEST(ViewerLoop, ViewOnlySessionDiscardsInputWithoutSendingIt) {
  LocalControlPlane plane;
  auto online = plane.host("host@example.org");
  TestHost host(online.client);
  Viewer viewer(plane.account("viewer@example.org"), online, "");
  ASSERT_TRUE(viewer.loop);
  const auto events = typed(0x30, 4);
  append_input(viewer.state(), events);

  // The accept is posted by hand with allow_control false, which makes the session view-only.
  const std::string path = "/api/v1/sessions/" + viewer.loop->session_id() + "/accept";
  ASSERT_TRUE(request(online.client, "POST", path, nlohmann::json{{"allow_control", false}},
                      DeviceToken::send));
  // Waits until both sides report a direct path, so that any input would have somewhere to go.
  ASSERT_TRUE(run_until(host, viewer, [&] {
    return viewer.state().viewer.path_kind.load() == PathKind::Direct &&
           host.state.host.path_kind.load() == PathKind::Direct;
  }));
  EXPECT_TRUE(viewer.state().viewer.view_only.load());
  append_input(viewer.state(), events);
  run_until(
      host, viewer, [] { return false; }, 300ms);
  // Input queued once the session is view-only is emptied from the queue and never reaches the
  // host.
  EXPECT_TRUE(viewer.state().input_queue.load().empty());
  EXPECT_TRUE(host.inputs.empty());
}

TEST(ViewerLoop, ProbeBeforeTheKeyIsDroppedAndTheNextOneLatches) {
  LocalControlPlane plane;
  auto online = plane.host("host@example.org");
  TestHost host(online.client);
  Viewer viewer(plane.account("viewer@example.org"), online, "", /*manual=*/true);
  ASSERT_TRUE(viewer.loop);

  // The first poll (pending, no key) runs and finishes; the clock then stands still,
  // so the viewer asks no more.
  viewer.pass();
  // Passes until the first poll has finished; with the clock held still, no second poll starts.
  const auto polled_until = PathClock::now() + 5s;
  while (viewer.loop->poll_in_flight() && PathClock::now() < polled_until) {
    viewer.pass();
  }
  ASSERT_FALSE(viewer.loop->poll_in_flight());

  ASSERT_TRUE(accept_session(online.client, viewer.loop->session_id(), false));
  host.pass();  // the heartbeat hands the host its key, and it probes the viewer at once
  ASSERT_TRUE(host.path->has_key());
  ASSERT_GT(host.path->next_sequence(), 0u);
  // Only the viewer runs here; it still has no key, so the host's probe is dropped and the path
  // stays None.
  const auto drained = PathClock::now() + 200ms;
  while (PathClock::now() < drained) {
    viewer.pass();
  }
  EXPECT_FALSE(viewer.loop->path().has_key());
  EXPECT_EQ(viewer.state().viewer.path_kind.load(), PathKind::None);

  // Moving the manual clock by exactly one poll interval lets the next poll fetch the key; the
  // next probe then latches a direct path.
  viewer.clock += kViewerPollInterval;
  ASSERT_TRUE(run_until(
      host, viewer, [&] { return viewer.state().viewer.path_kind.load() == PathKind::Direct; }));
  EXPECT_TRUE(viewer.loop->path().has_key());
}

TEST(ViewerLoop, SessionThreadEndsWithTheControlPlanesVerdictOrQuietlyOnDisconnect) {
  server::ServerConfig config;
  // The control plane ends a session that stays pending for 1000 ms.
  config.timings.pending_ms = 1'000;
  LocalControlPlane plane(config);
  auto online = plane.host("host@example.org");
  const auto account = plane.account("viewer@example.org");

  // Polls every 5 ms for up to 10 s; true once the session's thread has cleared viewer_running.
  const auto wait_end = [](SharedState& state) {
    const auto until = PathClock::now() + 10s;
    while (state.viewer_running.load() && PathClock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    return !state.viewer_running.load();
  };

  // Input made while no session ran never reaches the next one.
  auto shared = make_shared_state();
  append_input(*shared, typed(0x41, 2));
  auto session = start_viewer_session({account, online.code, ""}, shared);
  // Starting the session empties the queue, so the two events typed earlier are never sent.
  EXPECT_TRUE(shared->input_queue.load().empty());
  std::this_thread::sleep_for(300ms);
  shared->viewer_running.store(false);  // the disconnect button
  ASSERT_TRUE(wait_end(*shared));
  // Ending by clearing viewer_running leaves no error behind.
  EXPECT_EQ(shared->viewer_error.load(), "");

  // The refusal comes when the pending time has passed on the control plane's clock.
  plane.needs_clock();
  auto refused = make_shared_state();
  auto refused_session = start_viewer_session({account, online.code, ""}, refused);
  std::this_thread::sleep_for(300ms);
  // 1500 ms on the plane's own clock passes the 1000 ms pending limit, so the plane ends the
  // session and its verdict becomes viewer_error.
  plane.advance(1'500);
  ASSERT_TRUE(wait_end(*refused));
  EXPECT_EQ(refused->viewer_error.load(), "сесію завершено");
}

}  // namespace
}  // namespace vx::runtime
