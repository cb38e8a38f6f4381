#include "ui/connection_panel.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "local_control_plane.hpp"
#include "profile_fixture.hpp"

namespace vx::app {
namespace {

using namespace std::chrono_literals;
using testing::ProfileTest;

// What the connect's session thread handed to the session, and what it had
// published by then.
struct Started {
  runtime::ViewerRequest request;
  std::string token_in_slot;
};

// Stands in for the session: records each start and runs until asked to stop.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Started> started;

  runtime::ViewerSessions::Runner runner() {
    return [this](runtime::ViewerRequest request, std::shared_ptr<runtime::SharedState> shared,
                  std::stop_token stop, runtime::ViewerClaim claim) {
      {
        std::lock_guard lock(mutex);
        started.push_back({std::move(request), shared->bearer_token.load()});
        changed.notify_all();
      }
      std::mutex running;
      std::condition_variable_any until_stopped;
      std::unique_lock lock(running);
      until_stopped.wait(lock, stop, [] { return false; });
      runtime::finish_viewing(*shared, {}, claim);
    };
  }
  // The n-th start (from 0), once it has happened.
  std::optional<Started> nth(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return started.size() > n; })) return std::nullopt;
    return started[n];
  }
};

TEST_F(ProfileTest, ConnectSavesTheAccountLogsInOffTheUiThreadThenStartsOneSession) {
  vx::testing::LocalControlPlane plane;
  AppState app = create_app_state(env_, "pc");
  app.server = plane.base();
  app.email = "viewer@example.org";
  app.password = "secret-viewer";
  app.host_code_input = " 123 456 789 ";
  app.host_password_input = "";

  Recorder recorder;
  runtime::ViewerSessions sessions(app.shared, recorder.runner());
  ASSERT_TRUE(ui::connect(app, env_, sessions));
  auto started = recorder.nth(0);
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->request.client.token.empty());
  EXPECT_EQ(started->token_in_slot, started->request.client.token);  // stored before the start
  EXPECT_EQ(started->request.client.base, plane.base());
  EXPECT_EQ(started->request.device_code, " 123 456 789 ");  // exactly as typed
  EXPECT_EQ(load_account_file(env_)->email, "viewer@example.org");
  // The application's switch, so that closing the window cancels the session's requests.
  app.client.cancel.cancel();
  EXPECT_TRUE(started->request.client.cancel.cancelled());

  // The session still runs: a second press only saves the form again.
  app.email = "changed@example.org";
  EXPECT_FALSE(ui::connect(app, env_, sessions));
  EXPECT_EQ(load_account_file(env_)->email, "changed@example.org");
  EXPECT_FALSE(recorder.nth(1, 200ms));
}

TEST_F(ProfileTest, ConnectWithATokenHeldDoesNotLogInAgainAndAFailedLoginIsSilent) {
  AppState app = create_app_state(env_, "pc");
  app.server = "http://127.0.0.1:1";  // nothing answers here
  app.client.token = "held";
  Recorder recorder;
  runtime::ViewerSessions sessions(app.shared, recorder.runner());
  ASSERT_TRUE(ui::connect(app, env_, sessions));
  auto started = recorder.nth(0);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->request.client.token, "held");
  EXPECT_EQ(started->token_in_slot, "");

  sessions.stop();
  ASSERT_TRUE(sessions.wait_idle(10s));
  app.client.token.clear();
  app.email = "new@example.org";
  ASSERT_TRUE(ui::connect(app, env_, sessions));
  started = recorder.nth(1);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->request.client.token, "");
  EXPECT_EQ(load_account_file(env_)->email, "new@example.org");
}

}  // namespace
}  // namespace vx::app
