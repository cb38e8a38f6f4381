/*
 * Tests how the UI takes the startup thread's results out of the shared state, and how run_startup
 * brings the PC online against a local test server. The first two tests fill the status line and
 * token slots and call take_shared_updates twice, checking that a second call changes nothing. The
 * startup tests script the server's answer for each path. They then check the status line, the
 * saved device file and the client handed over for hosting.
 */
#include "vx/app/app_state.hpp"
#include "../../control/tests/test_server.hpp"
#include "profile_fixture.hpp"
#include "vx/app/startup.hpp"

namespace vx::app {
namespace {

using testing::ProfileTest;
using vx::testing::Answer;
using vx::testing::SeenRequest;
using vx::testing::TestServer;

const std::string kReady{kReadyStatus};
const std::string kStarting{kStartingStatus};

TEST_F(ProfileTest, StatusLineIsTakenEachFrame) {
  struct Case {
    std::string line;
    std::string code, password, status;
    bool consumed;
  };
  // A ready line is split at its first two bars, so "a|b" stays whole as the password. "123
  // 456-789" gives the ready status while "12345" leaves it at starting. A ready line without a
  // code is taken and changes nothing. A line not starting "ready|" becomes the status itself and
  // stays in the slot; an empty one is ignored.
  const Case cases[] = {
      {"ready|123456789|PASSWORD", "123456789", "PASSWORD", kReady, true},
      {"ready|123 456-789|a|b", "123 456-789", "a|b", kReady, true},
      {"ready|12345|pw", "12345", "pw", kStarting, true},
      {"ready||", "", "", kStarting, true},
      {"ready|123456789", "", "", kStarting, true},
      {"ready|", "", "", kStarting, true},
      {"ready", "", "", "ready", false},
      {"сервер не відповідає", "", "", "сервер не відповідає", false},
      {"", "", "", kStarting, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    AppState app = create_app_state(env_, "pc");
    app.shared->status_line.store(c.line);
    take_shared_updates(app, env_);
    EXPECT_EQ(app.device_code, c.code);
    EXPECT_EQ(app.connection_password, c.password);
    EXPECT_EQ(app.status, c.status);
    EXPECT_EQ(app.shared->status_line.load(), c.consumed ? "" : c.line);
    take_shared_updates(app, env_);  // nothing more happens on the next frame
    EXPECT_EQ(app.status, c.status);
  }
}

TEST_F(ProfileTest, TokensArriveThroughTheSlotAndTheDeviceFile) {
  AppState app = create_app_state(env_, "pc");
  // Before any update the client points at the local default control plane and holds no token.
  EXPECT_EQ(app.client.base, "http://127.0.0.1:9080");
  EXPECT_EQ(app.client.token, "");
  take_shared_updates(app, env_);
  EXPECT_EQ(app.client.device_token, "");

  app.shared->bearer_token.store("bearer");
  // The device token is read from the saved device file, written here with this app's own device
  // id.
  save_device_file(env_, {app.device_id, "dev"});
  take_shared_updates(app, env_);
  EXPECT_EQ(app.client.token, "bearer");
  EXPECT_EQ(app.client.device_token, "dev");

  // Once held, neither is replaced.
  app.shared->bearer_token.store("other");
  save_device_file(env_, {app.device_id, "dev2"});
  take_shared_updates(app, env_);
  EXPECT_EQ(app.client.token, "bearer");
  EXPECT_EQ(app.client.device_token, "dev");
}

class StartupTest : public ProfileTest {
 protected:
  StartupInput input(const std::string& base) {
    return {base, "local@pc.velantrix", "PW", *Uuid::parse("0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9"),
            "PC"};
  }
  std::shared_ptr<runtime::SharedState> shared_ = runtime::make_shared_state();
  std::optional<ControlPlaneClient> handed_over_;
  // Keeps the client that startup hands over, in place of starting a host.
  StartHosting start_hosting_ = [this](ControlPlaneClient client, auto) {
    handed_over_ = std::move(client);
  };
  Sleeper no_sleep_ = [](std::chrono::milliseconds) {};
};

TEST_F(StartupTest, BringsThePcOnline) {
  TestServer server;
  server.on([](const SeenRequest& r) {
    // A 409 from account registration does not stop startup: login and device registration still
    // follow.
    if (r.path == "/api/v1/auth/register") return Answer{409, "{}"};
    if (r.path == "/api/v1/auth/login") return Answer{200, R"({"token":"bt"})"};
    if (r.path == "/api/v1/devices/register")
      return Answer{200,
                    R"({"device_token":"dt","device_code":"123456789","connect_password":"K|P"})"};
    return Answer{200, "{}"};
  });
  run_startup(input(server.base()), shared_, env_, start_hosting_, no_sleep_);

  // The password K|P goes into the bar-separated line as it is; the first test shows that the UI
  // still splits it back whole.
  EXPECT_EQ(shared_->status_line.load(), "ready|123456789|K|P");
  EXPECT_EQ(shared_->bearer_token.load(), "bt");
  auto device = load_device_file(env_);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->device_id.to_string(), "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9");
  EXPECT_EQ(device->device_token, "dt");
  ASSERT_TRUE(handed_over_);
  EXPECT_EQ(handed_over_->token, "bt");
  EXPECT_EQ(handed_over_->device_token, "dt");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].path, "/api/v1/health");
  EXPECT_EQ(seen[4].path, "/api/v1/host/heartbeat");
  EXPECT_EQ(seen[4].method, "POST");
  EXPECT_EQ(seen[4].body, "");
  EXPECT_EQ(seen[4].header("X-Device-Token"), "dt");
}

TEST_F(StartupTest, AFailedStepStopsWithItsText) {
  struct Case {
    const char* failing_path;
    std::string status;  // "{base}" stands for the server's address
  };
  const Case cases[] = {
      {"/api/v1/auth/login", "{base}/api/v1/auth/login: status code 401"},
      {"/api/v1/devices/register", "{base}/api/v1/devices/register: status code 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_path);
    TestServer server;
    server.on([&](const SeenRequest& r) {
      // Account registration fails with 401 here too, so each case shows which later failure ends
      // startup: login, or device registration once login has answered.
      if (r.path == c.failing_path || r.path == "/api/v1/auth/register") return Answer{401, "{}"};
      return Answer{200, R"({"token":"t"})"};
    });
    run_startup(input(server.base()), shared_, env_, start_hosting_, no_sleep_);
    std::string expected = c.status;
    // Six is the length of "{base}".
    expected.replace(expected.find("{base}"), 6, server.base());
    EXPECT_EQ(shared_->status_line.load(), expected);
    // A failed step hands nothing over and saves no device file.
    EXPECT_FALSE(handed_over_);
    EXPECT_EQ(load_device_file(env_), std::nullopt);
  }
}

TEST_F(StartupTest, NoControlPlaneMeansNoAnswer) {
  int port = 0;
  {
    TestServer gone;
    // The server is gone once the block ends, so nothing answers on its port.
    port = std::stoi(gone.base().substr(gone.base().rfind(':') + 1));
  }
  int pauses = 0;
  run_startup(input("http://127.0.0.1:" + std::to_string(port)), shared_, env_, start_hosting_,
              [&](std::chrono::milliseconds) { ++pauses; });
  EXPECT_EQ(shared_->status_line.load(), "сервер не відповідає");
  // The sleeper is called forty times before startup gives up with that status; counting instead
  // of sleeping keeps the test fast.
  EXPECT_EQ(pauses, 40);
  EXPECT_EQ(shared_->bearer_token.load(), "");
}

}  // namespace
}  // namespace vx::app
