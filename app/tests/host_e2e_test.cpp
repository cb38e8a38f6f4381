// The whole program as a host on a real display: started with a local control
// plane, it serves a viewer on loopback that sees the display's content and moves
// the host's pointer. Needs Xvfb (VX_TEST_DISPLAY) and the platform's screen
// capture; skips while either is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "desktop_fixture.hpp"
#include "test_viewer.hpp"
#include "vx/app/profile.hpp"
#include "vx/control/account.hpp"
#include "vx/control/signalling.hpp"

namespace vx::app {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::slurp;
using testing::spit;

std::string run_command(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  std::string out;
  char buffer[512];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

class HostEndToEnd : public testing::DesktopTest {
 protected:
  void SetUp() override {
    start_desktop({"VX_TEST_DISPLAY"});
    if (IsSkipped() || HasFatalFailure()) return;
    display_ = displays_.front();
  }
  void TearDown() override {
    program_.reset();
    DesktopTest::TearDown();
  }

  std::string display_;
  std::unique_ptr<ChildProcess> program_;
};

TEST_F(HostEndToEnd, ViewerSeesTheDisplayAndMovesThePointer) {
  // The display shows one colour where the program's window is not.
  run_command("xsetroot -display " + display_ + " -solid '#3060c0'");

  // The device is known to the control plane before the program starts, so the
  // test learns its code; the program's own registration renews its token and
  // password and keeps the code.
  ControlPlaneClient host_account{control_->base(), "", ""};
  ASSERT_TRUE(log_in_or_register(host_account, "host@e2e.velantrix", "E2EHOSTPASSWORD"));
  const Uuid device_id = Uuid::random_v4();
  auto registered = register_device(host_account, device_id, "E2E-Host");
  ASSERT_TRUE(registered);
  const std::string code = registered->value("device_code", "");
  const ProfileEnv program_env{{}, SecretBox(root_ / "data/velantrix/secret.key")};
  save_device_file(program_env, DeviceFile{device_id, ""});
  spit(account_path(), nlohmann::json{{"email", "host@e2e.velantrix"},
                                      {"password", "E2EHOSTPASSWORD"},
                                      {"server", control_->base()}}
                           .dump());

  program_ = std::make_unique<ChildProcess>(std::vector<std::string>{VX_DESKTOP_BIN},
                                            std::map<std::string, std::optional<std::string>>{
                                                {"DISPLAY", display_},
                                                {"WAYLAND_DISPLAY", std::nullopt},
                                                {"APPDATA", (root_ / "appdata").string()},
                                                {"VELANTRIX_PROFILE", std::nullopt},
                                                {"XDG_DATA_HOME", (root_ / "data").string()},
                                                {"COMPUTERNAME", "E2E-Host"}},
                                            root_ / "program.out", root_ / "program.err");
  ASSERT_TRUE(program_->started());
  std::string device_token;
  ASSERT_TRUE(eventually([&] {
    auto device = load_device_file(program_env);
    if (device) device_token = device->device_token;
    return !device_token.empty();
  })) << slurp(root_ / "program.err");

  // No password: the request waits for the host, which is accepted as the
  // panel's Accept button does it, with the device token alone.
  const auto asked = std::chrono::steady_clock::now();
  ControlPlaneClient viewer_account{control_->base(), "", ""};
  ASSERT_TRUE(log_in_or_register(viewer_account, "viewer@e2e.velantrix", "E2EVIEWERPASSWORD"));
  runtime::testing::TestViewer viewer(viewer_account, code, "");
  ASSERT_TRUE(eventually([&] {
    return accept_session({control_->base(), "", device_token}, viewer.session_id(), false)
        .has_value();
  }));
  ASSERT_TRUE(eventually(
      [&] {
        viewer.pass();
        return viewer.decoded() > 0;
      },
      20s))
      << slurp(root_ / "program.err");
  std::printf(
      "connect request to first decoded picture: %.0f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());

  // The bottom-right corner is the root window's colour.
  const auto& picture = *viewer.picture();
  ASSERT_GE(picture.width, 1600u);
  ASSERT_GE(picture.height, 900u);
  const std::uint8_t* corner =
      picture.rgba.data() +
      ((picture.height - 20) * std::size_t{picture.width} + picture.width - 20) * 4;
  EXPECT_NEAR(corner[0], 0x30, 12);
  EXPECT_NEAR(corner[1], 0x60, 12);
  EXPECT_NEAR(corner[2], 0xc0, 12);

  const std::string where = "DISPLAY=" + display_ + " xdotool getmouselocation";
  ASSERT_TRUE(eventually(
      [&] {
        viewer.send_input({1500, 900, 0, 0});
        viewer.pass();
        return run_command(where).starts_with("x:1500 y:900");
      },
      10s))
      << run_command(where);
  EXPECT_FALSE(program_->wait_exit(0ms)) << slurp(root_ / "program.err");
}

}  // namespace
}  // namespace vx::app
