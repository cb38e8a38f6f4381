/*
 * Tests ViewerSessions, which runs one viewer session thread at a time over one shared state and
 * refuses a new start until the previous thread has finished. Sessions run through
 * run_viewer_session with fixed deps, wrapped by runner_with. Each viewer loop opens one
 * clipboard, so CountedClipboard tracks how many loops are alive and the peak. One case reconnects
 * to a real Hosting at once; the other scripts the control plane and holds back the end request,
 * to show that the next start waits for it.
 */
#include "vx/runtime/viewer_sessions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "local_control_plane.hpp"
#include "test_server.hpp"
#include "vx/capture/testing/fake_screen.hpp"
#include "vx/control/signalling.hpp"
#include "vx/runtime/host_loop.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using capture::testing::FakeScreen;
using vx::testing::Answer;
using vx::testing::LocalControlPlane;
using vx::testing::SeenRequest;
using vx::testing::TestServer;

// How many viewer loops are alive at once, and the most there ever were: each
// loop opens one clipboard at start-up and drops it when it goes.
struct LoopCount {
  std::atomic<int> alive{0};
  std::atomic<int> most{0};
};

class CountedClipboard final : public capture::Clipboard {
 public:
  explicit CountedClipboard(std::shared_ptr<LoopCount> count) : count_(std::move(count)) {
    // Raises the peak to the new count; a failed compare_exchange_weak reloads `most`, and the
    // loop stops once the peak is at least `now`. With a peak of 1 and a second loop opening, the
    // peak becomes 2.
    const int now = ++count_->alive;
    int most = count_->most.load();
    while (now > most && !count_->most.compare_exchange_weak(most, now)) {
    }
  }
  ~CountedClipboard() override { --count_->alive; }
  // A clipboard that never changes, has nothing to read and accepts every write.
  std::uint32_t clipboard_sequence() override { return 0; }
  std::optional<std::string> clipboard_read() override { return std::nullopt; }
  capture::DesktopResult<void> clipboard_write(std::string_view) override { return {}; }

 private:
  std::shared_ptr<LoopCount> count_;
};

ViewerSessions::Runner runner_with(ViewerDeps deps) {
  // deps is copied into the runner, so every session started through it gets the same deps.
  return [deps](ViewerRequest request, std::shared_ptr<SharedState> shared, std::stop_token stop,
                ViewerClaim claim) {
    run_viewer_session(std::move(request), std::move(shared), deps, stop, claim);
  };
}

ViewerDeps without_desktop() {
  ViewerDeps deps;
  // No desktop facilities by default; tests add only what they need.
  deps.facilities = {};
  return deps;
}

template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Polls every 2 ms; true as soon as check() holds, false once the limit has passed.
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string session_of(const SharedState& state) {
  const std::string status = state.status_line.load();
  const std::string prefix = "сесія ";
  // Empty whenever the status line lacks the session prefix, for example while waiting for the
  // accept.
  return status.starts_with(prefix) ? status.substr(prefix.size()) : std::string();
}

// The viewer leaves and connects again to the same host at once: the new
// session gets the host's picture, the control plane has ended the old one, and at
// no moment do two viewer loops run.
TEST(ViewerSessions, DisconnectThenReconnectAtOnceShowsTheNewSessionsPicture) {
  LocalControlPlane plane;
  const auto online = plane.host("host@example.org");
  const auto picture = capture::testing::solid_frame(320, 192, 200, 120, 40);
  HostLoopOptions host_options;
  host_options.facilities = {};
  host_options.facilities.open_screen = [picture](std::uint32_t) {
    auto screen = std::make_unique<FakeScreen>(capture::CaptureRegion{0, 0, 320, 192});
    screen->otherwise(picture).every(16ms);
    return capture::DesktopResult<std::unique_ptr<capture::ScreenCapture>>(std::move(screen));
  };
  // The host checks the viewer's typed password against its own in the key exchange.
  auto host_state = make_shared_state();
  host_state->connection_password.store(online.password);
  Hosting hosting;
  ASSERT_TRUE(hosting.start(online.client, host_state, host_options));

  auto count = std::make_shared<LoopCount>();
  ViewerDeps deps = without_desktop();
  // Every clipboard opened counts one live viewer loop.
  deps.facilities.open_clipboard = [count] {
    return capture::DesktopResult<std::unique_ptr<capture::Clipboard>>(
        std::make_unique<CountedClipboard>(count));
  };
  auto shared = make_shared_state();
  ViewerSessions sessions(shared, runner_with(deps));
  const ViewerRequest request{plane.account("viewer@example.org"), online.code, online.password};

  ASSERT_TRUE(sessions.start(request));
  ASSERT_TRUE(eventually([&] { return shared->picture_serial.load() > 0; }))
      << shared->viewer_error.load();
  const std::string first = session_of(*shared);
  ASSERT_FALSE(first.empty());

  sessions.stop();
  // Retried because start() is refused until the old session's thread has finished.
  ASSERT_TRUE(eventually([&] { return sessions.start(request); }, 5s))
      << "connect was not offered again";
  const auto shown = shared->picture_serial.load();
  ASSERT_TRUE(eventually([&] {
    const std::string now = session_of(*shared);
    // Needs both a new picture and a session id that differs from the first.
    return shared->picture_serial.load() > shown && !now.empty() && now != first;
  })) << "no picture in the new session; viewer error: "
      << shared->viewer_error.load();
  EXPECT_EQ(shared->viewer_error.load(), "");
  // A peak of one means the old and new loops never overlapped.
  EXPECT_EQ(count->most.load(), 1);

  // Read as the host's side, the first session must be ended.
  auto old = read_session(online.client, first, SessionSide::host);
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_EQ(old->state, "ended");
  hosting.stop();
}

// "Від'єднатись" during a session: the session's thread tells the control plane,
// as the viewer, and no new session can start until that thread has finished.
TEST(ViewerSessions, LeavingTellsTheControlPlaneBeforeTheNextSessionMayStart) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer plane;
  // The end request blocks until `release` is set, which keeps the leaving session's thread busy.
  plane.on([released](const SeenRequest& seen) {
    if (seen.path == "/api/v1/sessions/connect") {
      return Answer{200, R"({"session_id": "s1", "state": "pending"})"};
    }
    if (seen.path == "/api/v1/media/ice") {
      return Answer{200, R"({"stun": [], "turn_ok": false})"};
    }
    if (seen.path == "/api/v1/sessions/s1/end") {
      released.wait();
    }
    // Every other request answers that the session is still pending.
    return Answer{200, R"({"state": "pending"})"};
  });
  const auto ends = [&] {
    std::vector<SeenRequest> out;
    for (const auto& seen : plane.seen()) {
      if (seen.path.ends_with("/end")) out.push_back(seen);
    }
    return out;
  };
  auto shared = make_shared_state();
  ViewerSessions sessions(shared, runner_with(without_desktop()));
  const ViewerRequest request{{plane.base(), "T", "D"}, "123456789", ""};

  ASSERT_TRUE(sessions.start(request));
  EXPECT_FALSE(sessions.start(request)) << "one session at a time";
  ASSERT_TRUE(
      eventually([&] { return shared->status_line.load() == "чекаю Accept на хості (s1)"; }));
  sessions.stop();
  ASSERT_TRUE(eventually([&] { return ends().size() == 1; }));
  // While its end request is held, the old thread still counts: not idle, no new start,
  // viewer_running still true.
  EXPECT_FALSE(sessions.idle());
  EXPECT_FALSE(sessions.start(request)) << "a new session while the old thread still speaks";
  EXPECT_TRUE(shared->viewer_running.load());

  release.set_value();
  ASSERT_TRUE(sessions.wait_idle(5s));
  EXPECT_FALSE(shared->viewer_running.load());
  EXPECT_EQ(shared->viewer_error.load(), "") << "leaving is no error";
  const SeenRequest end = ends().front();
  EXPECT_EQ(end.method, "POST");
  // The end is sent as the viewer, with the bearer token and without a device token header.
  EXPECT_EQ(end.header("Authorization"), "Bearer T");
  EXPECT_FALSE(end.has_header("X-Device-Token"));
  EXPECT_TRUE(sessions.start(request));
}

}  // namespace
}  // namespace vx::runtime
