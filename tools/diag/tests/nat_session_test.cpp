// The real session loops behind NATs: the host loop on a thread inside one site's
// namespace, the viewer loop on a thread inside the other's, coturn and the control
// plane on the public side. Behind symmetric NATs the picture must come through the
// relay and both sides must say so; behind cone NATs it goes direct. Each thread
// enters its namespace before it opens a socket, and threads it starts (the
// heartbeat companion) inherit it. Needs root; skips otherwise.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "lab_files.hpp"
#include "nat_lab.hpp"
#include "piped_process.hpp"
#include "relay_lab.hpp"
#include "vx/capture/testing/fake_screen.hpp"
#include "vx/codec/video_decoder.hpp"
#include "vx/control/account.hpp"
#include "vx/control/signalling.hpp"
#include "vx/core/uuid.hpp"
#include "vx/runtime/host_loop.hpp"
#include "vx/runtime/viewer_loop.hpp"

namespace vx::diag {
namespace {

using namespace std::chrono_literals;
using testing::PipedProcess;

// Moves the calling thread (and threads it starts later) into a namespace.
bool enter_namespace(const std::string& name) {
  // ip netns add exposes each named namespace as a file under /var/run/netns. O_CLOEXEC keeps this
  // descriptor out of any process spawned meanwhile.
  const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns with CLONE_NEWNET switches only the calling thread's network namespace. The thread stays
  // there after the descriptor is closed.
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// Turns a path kind into text so failed comparisons print readable names; any other value,
// including an unset one, reads "none".
const char* kind_name(runtime::PathKind kind) {
  switch (kind) {
    case runtime::PathKind::Direct:
      return "direct";
    case runtime::PathKind::Relay:
      return "relay";
    default:
      return "none";
  }
}

// What the viewer needs to reach the host: the device code and the connection password the control
// plane issued.
struct Credentials {
  std::string code, password;
};

// Parameterised on the NAT kind, so the test runs once behind symmetric NATs and once behind cone
// NATs.
class NatSession : public ::testing::TestWithParam<testing::NatKind> {};

TEST_P(NatSession, PictureArrivesAndBothSidesNameThePath) {
  testing::RelayLab relay;
  std::string why_not;
  // A lab that cannot be built leaves relay.lab null and the test skips. If coturn does not come
  // up, the fatal failure inside start_relay_lab ends the test here.
  ASSERT_NO_FATAL_FAILURE(testing::start_relay_lab(GetParam(), relay, why_not));
  if (!relay.lab) {
    GTEST_SKIP() << why_not;
  }
  auto& lab = relay.lab;
  const auto& dir = relay.dir;
  const std::string& secret = relay.secret;
  const std::string ip = testing::kPublicAddress;

  // The control plane reads the same secret coturn was started with, so the TURN credentials it
  // mints are accepted by coturn.
  const auto secret_path = testing::secret_file(dir.path, secret);
  // The control plane runs on the public side with low Argon2 costs. It points clients at coturn's
  // address on port 3478 for both TURN and STUN.
  PipedProcess control(
      lab->inside("pub", {VX_CONTROL_BIN, "--listen", ip + ":9080", "--db",
                          "sqlite:" + (dir.path / "control.db").string(), "--access-log", "off",
                          "--argon2-ops", "1", "--argon2-mem-kib", "8192", "--turn-url",
                          fmt::format("turn:{}:3478", ip), "--turn-secret-file",
                          secret_path.string(), "--stun", fmt::format("stun:{}:3478", ip)}),
      dir.path / "control.err");
  // Waits up to 20 s for the readiness line. On timeout the captured stderr is shown.
  ASSERT_TRUE(control.read_line_starting({"velantrix-control: listening on "}, 20s))
      << testing::slurp(dir.path / "control.err");
  const std::string base = fmt::format("http://{}:9080", ip);

  // The host: online, then the real host loop on a desktop of one colour.
  std::atomic<bool> stop{false};
  auto host_shared = runtime::make_shared_state();
  // The host thread reports its credentials through this promise, or nullopt for any failure
  // before it is online, so the main thread stops waiting as soon as it knows.
  std::promise<std::optional<Credentials>> online;
  auto credentials = online.get_future();
  std::string host_error;
  // Everything this thread opens, including the control-plane connection, is created after it has
  // entered ha.
  std::thread host([&] {
    if (!enter_namespace(lab->ns("ha"))) {
      online.set_value(std::nullopt);
      return;
    }
    ControlPlaneClient client{base, "", ""};
    if (!log_in_or_register(client, "host@nat.velantrix", "host-password")) {
      online.set_value(std::nullopt);
      return;
    }
    auto device = register_device(client, Uuid::random_v4(), "NAT-HOST");
    if (!device || !send_heartbeat(client)) {
      online.set_value(std::nullopt);
      return;
    }
    // The host loop's shared state gets the same password that is handed to the viewer.
    host_shared->connection_password.store(device->value("connect_password", ""));
    online.set_value(
        Credentials{device->value("device_code", ""), device->value("connect_password", "")});
    runtime::HostLoopOptions options;
    // A fake 320x240 desktop of uniform 0x80 bytes, refreshed every 33 ms. The stride is 320*4 =
    // 1280 bytes, giving a 307200-byte buffer.
    options.facilities.open_screen = [](std::uint32_t) {
      auto screen =
          std::make_unique<capture::testing::FakeScreen>(capture::CaptureRegion{0, 0, 320, 240});
      screen->generate([](std::uint64_t, capture::CapturedFrame& frame) {
        frame.width = 320;
        frame.height = 240;
        frame.stride = 320 * 4;
        frame.pixels.assign(std::size_t{320} * 240 * 4, 0x80);
      });
      screen->every(33ms);
      return capture::DesktopResult<std::unique_ptr<capture::ScreenCapture>>(std::move(screen));
    };
    options.facilities.open_injector = {};
    auto loop = runtime::HostLoop::start(client, host_shared, std::move(options));
    if (!loop) {
      host_error = loop.error().message;
      return;
    }
    // Runs passes until the main thread sets stop; the first failed pass records its message and
    // ends the thread.
    while (!stop.load()) {
      if (auto ok = (*loop)->pass(); !ok) {
        host_error = ok.error().message;
        return;
      }
    }
  });
  // Declared after the thread, so it is destroyed first on every exit path, including a failed
  // ASSERT. It sets stop and joins before the still-joinable std::thread would be destroyed.
  struct Joiner {
    std::thread& t;
    std::atomic<bool>& stop;
    ~Joiner() {
      stop.store(true);
      if (t.joinable()) t.join();
    }
  } join_host{host, stop};

  // A nullopt here means the host failed before coming online.
  ASSERT_EQ(credentials.wait_for(30s), std::future_status::ready);
  const auto host_credentials = credentials.get();
  ASSERT_TRUE(host_credentials) << "the host could not come online behind its NAT";

  // The viewer: the real viewer loop from the other site.
  auto viewer_shared = runtime::make_shared_state();
  runtime::claim_viewing(*viewer_shared);
  std::thread viewer([&] {
    if (!enter_namespace(lab->ns("hb"))) {
      viewer_shared->viewer_running.store(false);
      return;
    }
    ControlPlaneClient client{base, "", ""};
    (void)log_in_or_register(client, "viewer@nat.velantrix", "viewer-password");
    runtime::run_viewer_session(
        runtime::ViewerRequest{client, host_credentials->code, host_credentials->password},
        viewer_shared, runtime::ViewerDeps{});
  });
  // Declared after join_host, so on exit the viewer thread is stopped and joined before the host
  // thread.
  struct ViewerJoiner {
    std::thread& t;
    runtime::SharedState& shared;
    ~ViewerJoiner() {
      shared.viewer_running.store(false);
      if (t.joinable()) t.join();
    }
  } join_viewer{viewer, *viewer_shared};

  // Polls every 50 ms for up to 40 s until a picture has arrived and both sides have published a
  // path kind other than the unset PathKind{}.
  const auto until = std::chrono::steady_clock::now() + 40s;
  auto viewer_kind = runtime::PathKind{};
  auto host_kind = runtime::PathKind{};
  while (std::chrono::steady_clock::now() < until) {
    viewer_kind = viewer_shared->viewer.path_kind.load();
    host_kind = host_shared->host.path_kind.load();
    if (viewer_shared->picture_serial.load() > 0 && viewer_kind != runtime::PathKind{} &&
        host_kind != runtime::PathKind{}) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Both sides' error texts go into the message, so a failure shows which side gave up.
  ASSERT_GT(viewer_shared->picture_serial.load(), 0u)
      << "no picture; viewer error: \"" << viewer_shared->viewer_error.load()
      << "\", host error: \"" << host_error << "\"";
  // Symmetric NATs give each destination a random port, so only the relay can carry the picture;
  // cone NATs keep the port and allow a direct path.
  const auto want = GetParam() == testing::NatKind::symmetric ? runtime::PathKind::Relay
                                                              : runtime::PathKind::Direct;
  fmt::print("viewer path {}, host path {}\n", kind_name(viewer_kind), kind_name(host_kind));
  // The kinds are compared as names so a mismatch prints "relay" or "direct" rather than a number.
  EXPECT_EQ(kind_name(viewer_kind), std::string(kind_name(want)));
  EXPECT_EQ(kind_name(host_kind), std::string(kind_name(want)));
  const auto picture = viewer_shared->latest_picture.load();
  ASSERT_TRUE(picture);
  // The picture must match the fake screen's 320x240 size.
  EXPECT_EQ(picture->width, 320u);
  EXPECT_EQ(picture->height, 240u);
}

INSTANTIATE_TEST_SUITE_P(Nat, NatSession,
                         ::testing::Values(testing::NatKind::symmetric, testing::NatKind::cone),
                         [](const auto& info) {
                           // Names the instances Nat/NatSession.…/Symmetric and …/Cone.
                           return info.param == testing::NatKind::symmetric ? "Symmetric" : "Cone";
                         });

}  // namespace
}  // namespace vx::diag
