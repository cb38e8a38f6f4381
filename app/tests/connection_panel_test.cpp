#include "ui/connection_panel.hpp"

#include <gtest/gtest.h>

#include <future>

#include "local_control_plane.hpp"
#include "profile_fixture.hpp"

namespace vx::app {
namespace {

using testing::ProfileTest;

// What the connect worker handed to the session, and what it had published by then.
struct Started {
  runtime::ViewerRequest request;
  std::string token_in_slot;
};

struct Recorder {
  std::promise<Started> started;
  ui::RunViewer run() {
    return [this](runtime::ViewerRequest request, std::shared_ptr<runtime::SharedState> shared) {
      started.set_value({std::move(request), shared->bearer_token.load()});
    };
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
  Recorder second;
  RequestThreads workers;  // joined before the recorders go
  ASSERT_TRUE(ui::connect(app, env_, workers, recorder.run()));
  auto started = recorder.started.get_future().get();
  EXPECT_FALSE(started.request.client.token.empty());
  EXPECT_EQ(started.token_in_slot, started.request.client.token);  // stored before the start
  EXPECT_EQ(started.request.client.base, plane.base());
  EXPECT_EQ(started.request.device_code, " 123 456 789 ");  // exactly as typed
  EXPECT_EQ(load_account_file(env_)->email, "viewer@example.org");

  // The session still runs: a second press only saves the form again.
  app.email = "changed@example.org";
  EXPECT_FALSE(ui::connect(app, env_, workers, second.run()));
  EXPECT_EQ(load_account_file(env_)->email, "changed@example.org");
}

TEST_F(ProfileTest, ConnectWithATokenHeldDoesNotLogInAgainAndAFailedLoginIsSilent) {
  AppState app = create_app_state(env_, "pc");
  app.server = "http://127.0.0.1:1";  // nothing answers here
  app.client.token = "held";
  Recorder held;
  Recorder failed;
  RequestThreads workers;
  ASSERT_TRUE(ui::connect(app, env_, workers, held.run()));
  auto started = held.started.get_future().get();
  EXPECT_EQ(started.request.client.token, "held");
  EXPECT_EQ(started.token_in_slot, "");

  app.shared->viewer_running.store(false);
  app.client.token.clear();
  app.email = "new@example.org";
  ASSERT_TRUE(ui::connect(app, env_, workers, failed.run()));
  started = failed.started.get_future().get();
  EXPECT_EQ(started.request.client.token, "");
  EXPECT_EQ(load_account_file(env_)->email, "new@example.org");
}

}  // namespace
}  // namespace vx::app
