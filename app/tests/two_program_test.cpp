// Two Linux programs: B on the second display connects to A and drives it.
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

  EXPECT_FALSE(program_a_->wait_exit(0ms)) << slurp(root_ / "a/err");
  EXPECT_FALSE(program_b_->wait_exit(0ms)) << slurp(root_ / "b/err");
}

}  // namespace
}  // namespace vx::app
