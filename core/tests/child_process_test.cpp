// Helper programs: their output and exit code, and a stop request that ends one
// which would otherwise wait for a person.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vx/core/child_process.hpp"

namespace vx {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, OutputAndExitCode) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string out;
  };
  const Case cases[] = {
      {{"sh", "-c", "printf 'a b\\n'"}, 0, "a b\n"},
      {{"sh", "-c", "echo partial; exit 3"}, 3, "partial\n"},
      {{"sh", "-c", "kill -9 $$"}, 128 + 9, ""},
  };
  for (const auto& c : cases) {
    auto run = run_program(c.argv);
    ASSERT_TRUE(run) << c.argv.back() << ": " << run.error().message;
    EXPECT_EQ(run->exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(run->out, c.out) << c.argv.back();
  }
  EXPECT_FALSE(run_program({"vx-no-such-program"}));
}

TEST(RunProgram, StopEndsAProgramThatWouldWait) {
  for (const auto delay : {0ms, 100ms}) {
    std::stop_source source;
    if (delay == 0ms) {
      source.request_stop();  // asked before the program even starts
    }
    std::jthread stopper([&] {
      std::this_thread::sleep_for(delay);
      source.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto run = run_program({"sh", "-c", "echo waiting; exec sleep 60"}, source.get_token());
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // ends, rather than in a minute
    EXPECT_EQ(run->exit_code, 128 + 15);
  }
}

}  // namespace
}  // namespace vx
