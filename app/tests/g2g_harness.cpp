// Not a test: velantrix-bench g2g starts this program to have two desktop programs
// connected as a person connects them (the two-program fixture does that), then
// measures through the command it names in VX_G2G_MEASURE, charging the two programs
// for the CPU they use meanwhile.
#include <cstdlib>

#include "two_program_fixture.hpp"

namespace vx::app {
namespace {

TEST_F(TwoPrograms, GlassToGlassHarness) {
  const char* measure = std::getenv("VX_G2G_MEASURE");
  if (measure == nullptr) GTEST_SKIP() << "velantrix-bench g2g runs this";
  start_and_connect();
  ASSERT_FALSE(HasFailure());
  const std::string command =
      fmt::format("{} {} {}", measure, program_a_->pid(), program_b_->pid());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::fprintf(stderr, "%s\n", slurp(root_ / "b/err").c_str());
}

}  // namespace
}  // namespace vx::app
