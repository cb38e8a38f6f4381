#include "vx/app/request_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vx::app {
namespace {

using namespace std::chrono_literals;

TEST(RequestThreads, OwnerWaitsForShortRequestsButNotForAHangingOne) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  {
    RequestThreads threads(300ms);
    for (int i = 0; i < 3; ++i) {
      threads.start([finished] {
        std::this_thread::sleep_for(50ms);
        ++*finished;
      });
    }
  }
  EXPECT_EQ(finished->load(), 3);

  // A request stuck on the network: the owner gives up after its grace period and
  // the thread, holding only its own copies, finishes later on its own.
  auto release = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  {
    RequestThreads threads(200ms);
    threads.start([release, finished] {
      while (!release->load()) std::this_thread::sleep_for(5ms);
      ++*finished;
    });
    EXPECT_EQ(threads.running(), 1u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release->store(true);
  while (finished->load() < 4) std::this_thread::sleep_for(5ms);
}

}  // namespace
}  // namespace vx::app
