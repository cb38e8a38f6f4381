// Two Linux programs: B on the second display connects to A and drives it.
#include <sched.h>
#include <unistd.h>

#include "two_program_fixture.hpp"

namespace vx::app {
namespace {

TEST_F(TwoPrograms, ViewerShowsTheHostsScreenAndDrivesIt) {
  program_a_ = start("a", display_a_);
  program_b_ = start("b", display_b_);
  ASSERT_TRUE(program_a_->started() && program_b_->started());
  const auto a_ready = ready_line("a");
  ASSERT_TRUE(a_ready) << slurp(root_ / "a/err");
  ASSERT_TRUE(ready_line("b")) << slurp(root_ / "b/err");
  connect_and_drive(*a_ready);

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
    TwoPrograms::SetUp();
  }
};

TEST_F(LossyTwoPrograms, ViewerShowsTheHostsScreenOverALossyPath) {
  program_a_ = start("a", display_a_);
  program_b_ = start("b", display_b_);
  ASSERT_TRUE(program_a_->started() && program_b_->started());
  const auto a_ready = ready_line("a");
  ASSERT_TRUE(a_ready) << slurp(root_ / "a/err");
  ASSERT_TRUE(ready_line("b")) << slurp(root_ / "b/err");
  connect_and_drive(*a_ready);

  EXPECT_FALSE(program_a_->wait_exit(0ms)) << slurp(root_ / "a/err");
  EXPECT_FALSE(program_b_->wait_exit(0ms)) << slurp(root_ / "b/err");
}

}  // namespace
}  // namespace vx::app
