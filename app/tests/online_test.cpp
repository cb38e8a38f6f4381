// The desktop side against a real control plane, in process and as the program.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

#include "control_plane.hpp"
#include "vx/app/app_state.hpp"
#include "vx/app/startup.hpp"
#include "vx/core/device_code.hpp"

namespace vx::app {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ControlPlane;
using testing::eventually;
using testing::ProfileTest;
using testing::slurp;
using testing::spit;

// Each test gets ProfileTest's sandbox plus a control plane started in root_; a control plane that
// does not come up stops the test with its stderr shown.
class OnlineTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    control_ = std::make_unique<ControlPlane>(root_);
    ASSERT_TRUE(control_->running()) << slurp(root_ / "control.err");
  }
  void TearDown() override {
    // The control plane is released before the base fixture's teardown, the reverse of SetUp's
    // order.
    control_.reset();
    ProfileTest::TearDown();
  }

  // The account a fresh profile would make, pointed at this control plane.
  void point_profile_at_control_plane() {
    // The address goes to server.url in the program's own folder, newline-terminated.
    spit(env_.exe_dir / "server.url", control_->base() + "\n");
  }

  // One start of the program without its window: creation, then the worker's run.
  AppState start_once() {
    // The order matters: run_startup fills only the shared state, and take_shared_updates copies
    // what it published (status, code, password, tokens) into app; without that call these fields
    // stay as creation left them.
    AppState app = create_app_state(env_, "Test-PC");
    run_startup({app.server, app.email, app.password, app.device_id, "Test-PC"}, app.shared, env_,
                {});
    take_shared_updates(app, env_);
    return app;
  }

  std::unique_ptr<ControlPlane> control_;
};

TEST_F(OnlineTest, StartupAnnouncesThePcAndKeepsItsIdentity) {
  point_profile_at_control_plane();
  const AppState first = start_once();
  EXPECT_EQ(first.status, kReadyStatus);
  EXPECT_TRUE(device_code_digits(first.device_code)) << first.device_code;
  EXPECT_FALSE(first.connection_password.empty());
  EXPECT_FALSE(first.client.token.empty());
  EXPECT_FALSE(first.client.device_token.empty());

  // The device file on disk must hold the same id and a token with the vxp1: prefix, and the
  // account file must record this control plane.
  const auto stored = nlohmann::json::parse(slurp(device_path()));
  EXPECT_EQ(stored["device_id"], first.device_id.to_string());
  EXPECT_TRUE(stored["device_token"].get<std::string>().starts_with("vxp1:"));
  EXPECT_EQ(load_account_file(env_)->server, control_->base());

  // The second start logs in instead of registering and keeps identity and code.
  const AppState second = start_once();
  // Same id, code and email on the second start show that the stored identity was reused rather
  // than replaced.
  EXPECT_EQ(second.status, kReadyStatus);
  EXPECT_EQ(second.device_id, first.device_id);
  EXPECT_EQ(second.device_code, first.device_code);
  EXPECT_EQ(second.email, first.email);
}

std::string window_titles(const std::string& display) {
  const std::string command = "xwininfo -root -tree -display " + display + " 2>/dev/null";
  // If popen fails, the loop never runs and an empty string comes back; pclose runs through the
  // deleter.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  std::string out;
  char buffer[4096];
  // Lines longer than the buffer arrive over several fgets calls, and appending keeps them whole.
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    out += buffer;
  }
  return out;
}

TEST_F(OnlineTest, ProgramOpensItsWindowAndRegisters) {
  const char* display = std::getenv("VX_TEST_DISPLAY");
  if (display == nullptr) {
    GTEST_SKIP() << "VX_TEST_DISPLAY is not set (scripts/test starts Xvfb)";
  }
  // The program's own folder is the build's, so the address goes into the profile.
  spit(account_path(), nlohmann::json{{"email", "local@window-test.velantrix"},
                                      {"password", "WINDOWTESTPASSWD"},
                                      {"server", control_->base()}}
                           .dump());
  // The data folders point into root_, so the program reads the account file written above and
  // leaves everything it writes there.
  ChildProcess program({VX_DESKTOP_BIN},
                       {{"DISPLAY", display},
                        {"WAYLAND_DISPLAY", std::nullopt},
                        {"APPDATA", (root_ / "appdata").string()},
                        {"VELANTRIX_PROFILE", std::nullopt},
                        {"XDG_DATA_HOME", (root_ / "data").string()},
                        {"COMPUTERNAME", "Window-Test"}},
                       root_ / "program.out", root_ / "program.err");
  ASSERT_TRUE(program.started());

  EXPECT_TRUE(eventually([&] {
    // Passes once xwininfo's tree lists a window whose name and class are all Velantrix.
    return window_titles(display).find("\"Velantrix\": (\"Velantrix\" \"Velantrix\")") !=
           std::string::npos;
  })) << window_titles(display);
  EXPECT_TRUE(eventually([&] {
    // The device file is read through the secret.key in the folder given as XDG_DATA_HOME, and
    // counts only once its token is set.
    auto device = load_device_file(ProfileEnv{{}, SecretBox(root_ / "data/velantrix/secret.key")});
    return device && !device->device_token.empty();
  })) << slurp(device_path());
  EXPECT_TRUE(slurp(device_path()).find("\"device_token\":\"vxp1:") != std::string::npos);
  // A zero wait that reports no exit means the program is still running after registering.
  EXPECT_FALSE(program.wait_exit(0ms)) << slurp(root_ / "program.err");
}

TEST_F(ProfileTest, ProgramWithoutDisplayExplainsAndFails) {
  ChildProcess program({VX_DESKTOP_BIN},
                       {{"DISPLAY", std::nullopt},
                        {"WAYLAND_DISPLAY", std::nullopt},
                        {"APPDATA", (root_ / "appdata").string()}},
                       root_ / "program.out", root_ / "program.err");
  ASSERT_TRUE(program.started());
  // Without any display the program must exit with code 1 within 30 seconds.
  EXPECT_EQ(program.wait_exit(30s), 1);
  const std::string err = slurp(root_ / "program.err");
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_EQ(err.back(), '\n');
  // The profile folder must not exist afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir()));  // no window, no profile touched
}

}  // namespace
}  // namespace vx::app
