// How the program's threads end when the window closes: during a session, with
// a control plane that answers and with one that has fallen silent.
#include "vx/app/background.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "local_control_plane.hpp"
#include "test_server.hpp"
#include "vx/capture/testing/fake_screen.hpp"
#include "vx/control/signalling.hpp"

namespace vx::app {
namespace {

using namespace std::chrono_literals;
using vx::testing::Answer;
using vx::testing::LocalControlPlane;
using vx::testing::SeenRequest;
using vx::testing::TestServer;

// The control plane as the program sees it: the real one behind a relay that can
// fall silent, from then on taking every request and answering none.
class SilenceableFront {
 public:
  explicit SilenceableFront(const std::string& target) : target_(target) {
    server_.on([this](const SeenRequest& seen) { return pass(seen); });
  }
  ~SilenceableFront() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  SilenceableFront(const SilenceableFront&) = delete;
  SilenceableFront& operator=(const SilenceableFront&) = delete;

  std::string base() const { return server_.base(); }
  void silence() {
    std::lock_guard lock(mutex_);
    silent_ = true;
  }
  // Requests taken since the silence and not answered.
  int held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  Answer pass(const SeenRequest& seen) {
    {
      std::unique_lock lock(mutex_);
      if (silent_) {
        ++held_;
        changed_.wait(lock, [this] { return released_; });
        return Answer{503, "{}"};
      }
    }
    httplib::Client client(target_);
    httplib::Headers headers;
    for (const char* name : {"Authorization", "X-Device-Token"}) {
      if (seen.has_header(name)) headers.emplace(name, seen.header(name));
    }
    auto answer = seen.method == "GET"
                      ? client.Get(seen.path, headers)
                      : client.Post(seen.path, headers, seen.body, "application/json");
    if (!answer) return Answer{502, "{}"};
    return Answer{answer->status, answer->body};
  }

  std::string target_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool silent_ = false;
  bool released_ = false;
  int held_ = 0;
  TestServer server_;  // last: its handlers use the members above
};

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

runtime::HostLoopOptions fake_desktop() {
  runtime::HostLoopOptions options;
  options.facilities = {};
  options.facilities.open_screen = [](std::uint32_t) {
    auto screen =
        std::make_unique<capture::testing::FakeScreen>(capture::CaptureRegion{0, 0, 64, 48});
    screen->otherwise(capture::testing::solid_frame(64, 48, 10, 20, 30)).every(16ms);
    return capture::DesktopResult<std::unique_ptr<capture::ScreenCapture>>(std::move(screen));
  };
  return options;
}

runtime::ViewerSessions::Runner viewer_without_desktop() {
  return [](runtime::ViewerRequest request, std::shared_ptr<runtime::SharedState> shared,
            std::stop_token stop, runtime::ViewerClaim claim) {
    runtime::ViewerDeps deps;
    deps.facilities = {};
    run_viewer_session(std::move(request), std::move(shared), std::move(deps), stop, claim);
  };
}

// This PC hosting (with a fake screen) and viewing another PC, all through `base`,
// with the program's switch on every client.
struct Program {
  std::shared_ptr<runtime::SharedState> shared = runtime::make_shared_state();
  Background background{shared, RequestCancel{}, viewer_without_desktop()};

  void start(LocalControlPlane& plane, const std::string& base,
             const vx::testing::OnlineHost& remote) {
    ControlPlaneClient host = plane.host("self@example.org").client;
    host.base = base;
    host.cancel = background.cancel();
    ASSERT_TRUE(background.hosting().start(host, shared, fake_desktop()));
    ControlPlaneClient viewer = plane.account("self@example.org");
    viewer.base = base;
    viewer.cancel = background.cancel();
    ASSERT_TRUE(background.viewers().start({viewer, remote.code, remote.password}));
    ASSERT_TRUE(eventually([&] { return shared->status_line.load().starts_with("сесія "); }))
        << shared->viewer_error.load();
    // The host loop is past its start-up, its heartbeats going out.
    ASSERT_TRUE(eventually([&] { return !shared->encoder_label.load().empty(); }))
        << shared->host_error.load();
  }
  std::string session_id() const {
    return shared->status_line.load().substr(std::string("сесія ").size());
  }
};

// The window closes while a heartbeat and a session poll wait on a control plane
// that will never answer: everything ends at once and no thread is left behind.
TEST(Closing, DuringASessionWithASilentControlPlaneLeavesNoThreadAndNoWait) {
  LocalControlPlane plane;
  SilenceableFront front(plane.base());
  const auto remote = plane.host("remote@example.org");
  const std::size_t threads_before = thread_count();
  {
    Program program;
    program.start(plane, front.base(), remote);
    if (HasFatalFailure()) return;
    front.silence();
    ASSERT_TRUE(eventually([&] { return front.held() >= 2; }, 5s))
        << "no heartbeat and poll waiting on the silent control plane";

    const auto closing = std::chrono::steady_clock::now();
    program.background.close();
    const auto took = std::chrono::steady_clock::now() - closing;
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    EXPECT_EQ(thread_count(), threads_before) << "a thread outlived the close";
    EXPECT_FALSE(program.shared->viewer_running.load());
    EXPECT_FALSE(program.shared->host_running.load());
    EXPECT_EQ(program.shared->viewer_error.load(), "");
  }
}

// Closing during a session with a control plane that answers ends the session there.
TEST(Closing, DuringASessionTellsTheControlPlane) {
  LocalControlPlane plane;
  const auto remote = plane.host("remote@example.org");
  Program program;
  program.start(plane, plane.base(), remote);
  if (HasFatalFailure()) return;
  const std::string id = program.session_id();
  program.background.close();
  auto session = read_session(remote.client, id, SessionSide::host);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->state, "ended");
}

}  // namespace
}  // namespace vx::app
