#include "vx/app/request_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "test_server.hpp"

namespace vx::app {
namespace {

using namespace std::chrono_literals;

TEST(RequestThreads, OwnerWaitsForShortRequestsAndCancelsAHangingOne) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  {
    RequestThreads threads;
    for (int i = 0; i < 3; ++i) {
      threads.start([finished] {
        std::this_thread::sleep_for(50ms);
        ++*finished;
      });
    }
  }
  EXPECT_EQ(finished->load(), 3);

  // A request stuck on a control plane that never answers: the owner cancels it
  // and joins its thread, which has therefore finished when the owner is gone.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  vx::testing::TestServer silent;
  silent.on([released](const vx::testing::SeenRequest&) {
    released.wait();
    return vx::testing::Answer{};
  });
  const auto start = std::chrono::steady_clock::now();
  {
    RequestThreads threads;
    const ControlPlaneClient client{silent.base(), "", "", threads.cancel()};
    threads.start([client, finished] {
      (void)request(client, "GET", "/api/v1/health");
      ++*finished;
    });
    while (silent.seen().empty()) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(threads.running(), 1u);
  }
  EXPECT_EQ(finished->load(), 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release.set_value();
}

}  // namespace
}  // namespace vx::app
