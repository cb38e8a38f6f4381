/*
 * Tests Impairment, which drops, delays, reorders and rate-limits datagrams on a simulated clock.
 * admit() hands a datagram in at a time point, and take_due() releases one that is due by a given
 * time. next_due() reports the earliest pending time, and counts() tallies lost, overflowed and
 * delivered datagrams. The drive helper numbers each datagram in its first two bytes, so the
 * output can be matched to the input. The tests cover seeded and bursty loss, delay and jitter,
 * rate and queue limits, scheduled rate changes, loss episodes, and an impaired UdpEndpoint on
 * real sockets.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "vx/net/endpoint.hpp"
#include "vx/net/impairment.hpp"

namespace vx::net {
namespace {

using namespace std::chrono_literals;
using Clock = ImpairClock;

// Source address passed to admit; none of these tests inspects it.
const SocketAddress kFrom = SocketAddress::ipv4({127, 0, 0, 1}, 9);

// Admits n datagrams of `size` bytes, one every `gap`, and records when each
// comes out (index by the first byte pair) or that it never did.
struct Run {
  // Release time as an offset from t0 for each datagram index, empty if the datagram never came
  // out.
  std::vector<std::optional<Clock::duration>> out;
  // Indices in release order, used to check whether ordering was kept.
  std::vector<std::size_t> order;
};

// After admitting all n datagrams, it polls every 100 µs for ten more seconds, so any delay under
// ten seconds is observed with 100 µs resolution.
Run drive(Impairment& imp, std::size_t n, std::size_t size, Clock::duration gap) {
  const auto t0 = Clock::time_point{} + 1h;
  Run run;
  run.out.resize(n);
  std::vector<std::uint8_t> datagram(size), buffer(2048);
  auto collect = [&](Clock::time_point now) {
    while (auto due = imp.take_due(buffer, now)) {
      // The big-endian index in the first two bytes limits n to 65536.
      const std::size_t index = buffer[0] << 8 | buffer[1];
      run.out[index] = now - t0;
      run.order.push_back(index);
    }
  };
  auto now = t0;
  for (std::size_t i = 0; i < n; ++i, now += gap) {
    // Collecting before each admit releases whatever is due by now; with a zero gap every datagram
    // enters at the same instant.
    collect(now);
    datagram[0] = static_cast<std::uint8_t>(i >> 8);
    datagram[1] = static_cast<std::uint8_t>(i);
    imp.admit(datagram, kFrom, now);
  }
  for (auto end = now + 10s; now < end; now += 100us) {
    collect(now);
  }
  return run;
}

std::size_t lost(const Run& run) {
  return static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), std::nullopt));
}

TEST(Impairment, LosesTheConfiguredShareRepeatablyAndInBurstsWhenAsked) {
  struct Case {
    const char* what;
    double loss;
    std::chrono::microseconds burst;
    double mean_run_low, mean_run_high;  // lost datagrams in a row, at one per ms
  };
  const Case cases[] = {
      {"independent 5 %", 0.05, 0us, 1.0, 1.2},
      {"bursts of 20 ms", 0.05, 20ms, 12, 30},
  };
  for (const auto& c : cases) {
    // Two models with the same seed must lose exactly the same datagrams.
    Impairment a({.seed = 7, .loss = c.loss, .burst = c.burst});
    Impairment b({.seed = 7, .loss = c.loss, .burst = c.burst});
    const auto ra = drive(a, 20000, 100, 1ms);
    const auto rb = drive(b, 20000, 100, 1ms);
    EXPECT_EQ(ra.out, rb.out) << c.what << ": same seed, same losses";
    const double share = lost(ra) / 20000.0;
    // The loss share must fall within 40% of the target, for example 3% to 7% for a 5% target.
    EXPECT_NEAR(share, c.loss, c.loss * 0.4) << c.what;
    std::size_t runs = 0;
    for (std::size_t i = 0; i < ra.out.size(); ++i) {
      // A run starts at each lost datagram whose predecessor arrived, or at index 0.
      runs += !ra.out[i] && (i == 0 || ra.out[i - 1]) ? 1 : 0;
    }
    // Mean run length is lost divided by runs. For example, 1000 lost in 80 runs gives 12.5,
    // inside the range for 20 ms bursts.
    const double mean_run = static_cast<double>(lost(ra)) / static_cast<double>(runs);
    EXPECT_GE(mean_run, c.mean_run_low) << c.what;
    EXPECT_LE(mean_run, c.mean_run_high) << c.what;
    EXPECT_EQ(a.counts().lost, lost(ra));
  }
}

TEST(Impairment, DelaysWithJitterAndKeepsOrderUnlessReordering) {
  Impairment steady({.delay = 30ms, .jitter = 10ms});
  const auto run = drive(steady, 2000, 100, 1ms);
  ASSERT_EQ(lost(run), 0u);
  for (std::size_t i = 0; i < run.out.size(); ++i) {
    const auto sent = std::chrono::milliseconds(i);
    // With 30 ms delay and 10 ms jitter, each datagram arrives 30 to 40 ms after sending, plus one
    // 100 µs polling step.
    EXPECT_GE(*run.out[i] - sent, 30ms) << i;
    EXPECT_LE(*run.out[i] - sent, 40ms + 100us) << i;
  }
  // Jitter alone must not reorder.
  EXPECT_TRUE(std::is_sorted(run.order.begin(), run.order.end()));

  Impairment shuffling({.delay = 30ms, .jitter = 10ms, .reorder = 0.1});
  const auto shuffled = drive(shuffling, 2000, 100, 1ms);
  EXPECT_EQ(lost(shuffled), 0u);
  // A 10% reorder share must put at least one datagram out of order.
  EXPECT_FALSE(std::is_sorted(shuffled.order.begin(), shuffled.order.end()));
}

TEST(Impairment, RateLimitSpacesDatagramsAndDropsBeyondItsQueue) {
  // 1 Mbit/s: a 1000-byte datagram takes 8 ms; the queue holds ten of them.
  Impairment link({.rate_bps = 1'000'000, .queue_bytes = 10'000});
  const auto run = drive(link, 100, 1000, 0us);  // all at once
  // The 10000-byte queue holds ten 1000-byte datagrams, so 90 of the 100 overflow.
  EXPECT_EQ(lost(run), 90u);
  EXPECT_EQ(link.counts().overflowed, 90u);
  for (std::size_t i = 0; i < 10; ++i) {
    // Kept datagram i leaves after (i + 1) × 8 ms of transmission, within 200 µs of polling.
    EXPECT_GE(*run.out[i], std::chrono::milliseconds(8 * (i + 1))) << i;
    EXPECT_LE(*run.out[i], std::chrono::milliseconds(8 * (i + 1)) + 200us) << i;
  }
}

// A token bucket filter's queue: bounded by its latency at the current rate, and
// the rate changed in mid-run.
TEST(Impairment, RateStepsChangeTheLinkAndItsLatencyBoundsTheQueue) {
  const auto t0 = Clock::time_point{} + 1h;
  // 1 Mbit/s with 40 ms of queue (five 1000-byte datagrams), from t0 + 1 s 2 Mbit/s
  // (then ten fit in the same 40 ms).
  Impairment link(
      {.rate_bps = 1'000'000, .rate_steps = {{t0 + 1s, 2'000'000}}, .queue_latency = 40ms});
  const std::vector<std::uint8_t> datagram(1000);
  const auto burst = [&](Clock::time_point at) {
    // burst returns how many of its 20 datagrams were queued rather than overflowed.
    const auto before = link.counts().overflowed;
    for (int i = 0; i < 20; ++i) {
      link.admit(datagram, kFrom, at);
    }
    return 20 - (link.counts().overflowed - before);
  };
  EXPECT_EQ(burst(t0), 5u);
  std::vector<std::uint8_t> buffer(2000);
  std::vector<Clock::time_point> due;
  // Taking each datagram exactly at its due time drains the queue in order.
  while (auto next = link.next_due()) {
    due.push_back(*next);
    ASSERT_TRUE(link.take_due(buffer, *next));
  }
  ASSERT_EQ(due.size(), 5u);
  // The fifth datagram finishes at 5 × 8 ms = 40 ms.
  EXPECT_EQ(due.back() - t0, 40ms);
  EXPECT_EQ(burst(t0 + 1s), 10u);
  due.clear();
  while (auto next = link.next_due()) {
    due.push_back(*next);
    ASSERT_TRUE(link.take_due(buffer, *next));
  }
  ASSERT_EQ(due.size(), 10u);
  // After the step, one datagram takes 1000 × 8 / 2000000 s = 4 ms.
  EXPECT_EQ(due.front() - (t0 + 1s), 4ms);
}

TEST(Impairment, EpisodeOverridesTheSteadyLoss) {
  const auto t0 = Clock::time_point{} + 1h;
  // Loss is 1.0 from t0 + 1 s to t0 + 2 s. At one datagram per ms, indices 1000 to 1999 fall
  // inside and 999 and 2000 fall outside, so the end is exclusive.
  Impairment imp({.episodes = {{t0 + 1s, t0 + 2s, 1.0}}});
  const auto run = drive(imp, 3000, 100, 1ms);
  EXPECT_EQ(lost(run), 1000u);
  EXPECT_TRUE(run.out[999]);
  EXPECT_FALSE(run.out[1000]);
  EXPECT_FALSE(run.out[1999]);
  EXPECT_TRUE(run.out[2000]);
}

TEST(Impairment, EndpointHoldsDatagramsForTheirDelay) {
  auto sender = UdpEndpoint::bind(SocketAddress::ipv4({127, 0, 0, 1}, 0));
  auto receiver = UdpEndpoint::bind(SocketAddress::ipv4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(sender && receiver);
  // With the short receive timeout, recv_from returns an empty result while the datagram is held,
  // so the loop keeps polling until it is due or 2 s pass.
  ASSERT_TRUE(receiver->set_recv_timeout(2ms));
  receiver->impair({.delay = 40ms});
  const auto to = receiver->local_address();
  ASSERT_TRUE(to);
  const std::array<std::uint8_t, 3> datagram{1, 2, 3};
  const auto sent = Clock::now();
  ASSERT_TRUE(sender->send_to(datagram, *to));
  std::array<std::uint8_t, 64> buffer{};
  std::optional<Received> got;
  while (!got && Clock::now() - sent < 2s) {
    auto read = receiver->recv_from(buffer);
    ASSERT_TRUE(read);
    got = *read;
  }
  ASSERT_TRUE(got);
  EXPECT_GE(Clock::now() - sent, 40ms);
  EXPECT_EQ(got->size, 3u);
  EXPECT_EQ(buffer[2], 3);
  EXPECT_EQ(receiver->impairment()->counts().delivered, 1u);

  receiver->impair({});  // an inactive config takes the network away again
  EXPECT_EQ(receiver->impairment(), nullptr);
}

}  // namespace
}  // namespace vx::net
