// Two Linux programs: B on the second display connects to A and drives it.
#include <sched.h>
#include <unistd.h>

#include "two_program_fixture.hpp"

namespace vx::app {
namespace {

TEST_F(TwoPrograms, ViewerShowsTheHostsScreenAndDrivesIt) {
  start_and_connect();

  // Both programs say that a key only they know protects the session, and show the
  // same code for their users to compare.
  const auto code_of = [&](const std::string& name, const std::string& role) {
    const std::string prefix = "key|" + role + "|наскрізний ключ|";
    std::string code;
    eventually(
        [&] {
          const std::string err = slurp(root_ / name / "err");
          const auto at = err.rfind(prefix);
          if (at != std::string::npos) code = err.substr(at + prefix.size(), 7);
          return !code.empty();
        },
        10s);
    return code;
  };
  const std::string host_code = code_of("a", "host");
  EXPECT_EQ(host_code.size(), 7u) << slurp(root_ / "a/err");
  EXPECT_EQ(code_of("b", "viewer"), host_code) << slurp(root_ / "b/err");

  EXPECT_FALSE(program_a_->wait_exit(0ms)) << slurp(root_ / "a/err");
  EXPECT_FALSE(program_b_->wait_exit(0ms)) << slurp(root_ / "b/err");
}

// The same two programs on a path that drops 2 % of all datagrams in both
// directions: the test moves into a network namespace of its own (so every
// socket of the run, the control plane's too, lives there) whose loopback drops
// UDP at random. The displays and the sound server are reached by their socket
// files, which the namespace does not hide.
class LossyTwoPrograms : public TwoPrograms {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace here";
    ASSERT_EQ(std::system("ip link set lo up && iptables -A INPUT -p udp -m statistic "
                          "--mode random --probability 0.02 -j DROP"),
              0)
        << "iproute2 and iptables are needed for the lossy loopback";
    colour_tolerance_ = 28;
    TwoPrograms::SetUp();
  }
};

TEST_F(LossyTwoPrograms, ViewerShowsTheHostsScreenOverALossyPath) {
  start_and_connect();

  EXPECT_FALSE(program_a_->wait_exit(0ms)) << slurp(root_ / "a/err");
  EXPECT_FALSE(program_b_->wait_exit(0ms)) << slurp(root_ / "b/err");
}

// The first column on B's connect row in the button colour, or -1.
int first_button_on(const std::string& display, int row) {
  const Snapshot side(display, 0, 0, 320, kWindowH);
  for (int x = 0; x < 320; ++x) {
    if (button_colour(side.at(x, row))) return x;
  }
  return -1;
}

// B leaves the session and connects again at once, and A's screen, changed while B
// was away, shows in B's window. Then B's window is closed while the control plane
// hangs: the window goes at once and the program ends without waiting on it.
TEST_F(TwoPrograms, ViewerComesBackAtOnceThenClosesWithoutWaiting) {
  program_a_ = start("a", display_a_);
  // B ends normally here, so a sanitizer build checks it for leaks at exit. The
  // displays' OpenGL driver leaks from a library it has unloaded by then, beyond
  // what a suppression can name; the in-process closing tests check our threads.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  program_b_ =
      start("b", display_b_,
            {{"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0"}});
  ASSERT_TRUE(program_a_->started() && program_b_->started());
  const auto a_ready = ready_line("a");
  ASSERT_TRUE(a_ready) << slurp(root_ / "a/err");
  ASSERT_TRUE(ready_line("b")) << slurp(root_ / "b/err");
  connect_and_drive(*a_ready);
  if (HasFatalFailure()) return;

  // While the session runs, connect is greyed and the row's one button leaves.
  constexpr const char* kPress = "mousedown 1 sleep 0.3 mouseup 1";
  const int row = layout_.connect();
  int leave_x = -1;
  ASSERT_TRUE(eventually([&] { return (leave_x = first_button_on(display_b_, row)) > 60; }, 10s))
      << "no disconnect button beside a greyed connect button";
  ASSERT_EQ(run(xdotool_b(fmt::format("mousemove {} {} {}", leave_x + 10, row, kPress))), 0);
  ASSERT_TRUE(eventually([&] { return first_button_on(display_b_, row) < 60; }, 10s))
      << "connect was not offered again";

  // A's screen turns another colour; only a new session can show it.
  constexpr Rgb kNewRoot{192, 64, 32};
  ASSERT_EQ(run("DISPLAY=" + display_a_ + " xsetroot -solid '#c04020'"), 0);
  ASSERT_EQ(run(xdotool_b(fmt::format("mousemove 30 {} {}", row, kPress))), 0);
  ASSERT_TRUE(eventually(
      [&] {
        const Snapshot view(display_b_, 0, 0, kWindowW, kWindowH);
        int shown = 0;
        for (int y = 0; y < kWindowH; y += 8) {
          for (int x = 330; x < kWindowW; x += 8) shown += near(view.at(x, y), kNewRoot) ? 1 : 0;
        }
        return shown > 1000;  // of about 3000 where A's root shows around A's window
      },
      30s))
      << "A's new screen never appeared in B's window\nB: " << slurp(root_ / "b/err");

  // The control plane hangs with B's heartbeat and session poll out; then B's
  // window is closed.
  control_->pause();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(capture::ask_window_to_close(display_b_, "Velantrix"));
  EXPECT_TRUE(eventually([&] { return !capture::window_shown(display_b_, "Velantrix"); }, 2s))
      << "B's window stayed on the screen";
  const auto status = program_b_->wait_exit(3s);
  ASSERT_TRUE(status) << "B did not end\nB: " << slurp(root_ / "b/err");
  EXPECT_EQ(*status, 0) << slurp(root_ / "b/err");
  control_->resume();
  EXPECT_FALSE(program_a_->wait_exit(0ms)) << slurp(root_ / "a/err");
}

}  // namespace
}  // namespace vx::app
