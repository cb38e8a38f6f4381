#include "heartbeat_companion.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "local_control_plane.hpp"
#include "test_server.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;

std::optional<HeartbeatExchange> wait_for_answer(HeartbeatCompanion& companion) {
  for (int i = 0; i < 1000; ++i) {
    if (auto answer = companion.take()) return answer;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(HeartbeatCompanion, OneExchangeAtATimeAndEachAnswerOnce) {
  vx::testing::LocalControlPlane plane;
  const auto online = plane.host("host@example.org");
  HeartbeatCompanion companion(online.client, {{"host", "127.0.0.1:9"}});
  EXPECT_FALSE(companion.in_flight());
  EXPECT_FALSE(companion.take());

  companion.request();
  companion.request();  // ignored: one is already out
  EXPECT_TRUE(companion.in_flight());
  auto answer = wait_for_answer(companion);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->answer);
  EXPECT_TRUE(answer->answer->sessions);
  EXPECT_FALSE(answer->served);
  EXPECT_FALSE(companion.in_flight());
  EXPECT_FALSE(companion.take());

  // A failed heartbeat is an answer too, so the loop asks again at its next turn.
  HeartbeatCompanion unreachable(ControlPlaneClient{"http://127.0.0.1:1", "", "x"}, {});
  unreachable.request();
  auto failed = wait_for_answer(unreachable);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->answer);
}

// A control plane that takes the connection and never answers must not keep the
// host loop (and with it the program) from ending: the companion cancels the
// exchange and joins its thread, leaving nothing behind; the program's own switch
// stays untouched.
TEST(HeartbeatCompanion, SilentControlPlaneDoesNotHoldUpTheEnd) {
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  vx::testing::TestServer plane;
  plane.on([answered](const vx::testing::SeenRequest&) {
    answered.wait();
    return vx::testing::Answer{};
  });
  const RequestCancel program;
  const auto start = std::chrono::steady_clock::now();
  {
    HeartbeatCompanion companion(ControlPlaneClient{plane.base(), "", "x", program}, {});
    companion.request();
    while (plane.seen().empty()) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(companion.in_flight());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(program.cancelled());
  answer.set_value();
}

}  // namespace
}  // namespace vx::runtime
