#include "vx/runtime/pacer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kDatagram = 1200;

// Sends `count` video datagrams as soon as the pacer lets them, on a clock that
// steps 100 µs at a time; returns when each left.
std::vector<PaceClock::duration> drain(Pacer& pacer, std::size_t count,
                                       PaceClock::time_point start) {
  std::vector<PaceClock::duration> left;
  for (auto now = start; left.size() < count; now += 100us) {
    while (left.size() < count && pacer.video_may_send(now)) {
      pacer.sent(PaceLane::video, kDatagram, now);
      left.push_back(now - start);
    }
  }
  return left;
}

TEST(Pacer, AKeyFrameLeavesInABurstThenAtTheMultipleOfTheTarget) {
  Pacer pacer({.multiplier = 2.5, .burst = 8ms, .min_burst_bytes = 12'000});
  const PaceClock::time_point start{};
  // 4 Mbit/s target: 10 Mbit/s pace, 1.25 MB/s, a 10 kB burst (the 12 kB minimum wins).
  pacer.set_target(4'000'000, true, start);
  const auto left = drain(pacer, 300, start);
  // The burst goes at once: eleven datagrams (the bucket may dip below zero by one).
  std::size_t at_once = 0;
  while (at_once < left.size() && left[at_once] == 0us) {
    ++at_once;
  }
  EXPECT_EQ(at_once, 11u);
  // The rest leave one per 0.96 ms on average, never two closer than the refill
  // allows: 360 kB in about 280 ms rather than within a millisecond.
  const auto span = left.back() - left[at_once];
  const double per_datagram_ms = std::chrono::duration<double, std::milli>(span).count() /
                                 static_cast<double>(left.size() - at_once - 1);
  EXPECT_NEAR(per_datagram_ms, 0.96, 0.05);
  for (std::size_t i = at_once + 1; i < left.size(); ++i) {
    EXPECT_GE(left[i] - left[i - 1], 900us) << i;
  }
}

TEST(Pacer, UrgentDatagramsNeverWaitAndVideoPaysForThem) {
  Pacer pacer({.multiplier = 1, .burst = 1ms, .min_burst_bytes = 2400});
  const PaceClock::time_point start{};
  pacer.set_target(9'600'000, true, start);  // 1.2 MB/s: a datagram per millisecond
  pacer.sent(PaceLane::video, kDatagram, start);
  pacer.sent(PaceLane::video, kDatagram, start);
  pacer.sent(PaceLane::urgent, kDatagram, start);
  // In debt by a datagram: video waits the millisecond the sound's bytes took.
  EXPECT_FALSE(pacer.video_may_send(start + 500us));
  EXPECT_EQ(pacer.video_due(start + 500us), start + 1ms);
  EXPECT_TRUE(pacer.video_may_send(start + 1ms));
  // A flood of urgent bytes runs the debt no deeper than one burst.
  for (int i = 0; i < 100; ++i) {
    pacer.sent(PaceLane::urgent, kDatagram, start + 1ms);
  }
  EXPECT_EQ(pacer.video_due(start + 1ms), start + 3ms);
}

TEST(Pacer, BulkUsesOnlyWhatThePictureLeaves) {
  Pacer pacer({.multiplier = 2, .burst = 10ms, .min_burst_bytes = 0});
  const PaceClock::time_point start{};
  pacer.set_target(8'000'000, true, start);  // 1 MB/s for bulk, 20 kB bucket
  EXPECT_EQ(pacer.bulk_budget(false, start), 0u);
  EXPECT_EQ(pacer.bulk_budget(false, start + 5ms), 5000u);
  EXPECT_EQ(pacer.bulk_budget(true, start + 5ms), 625u) << "video waits: bulk's own share only";
  // Video took 3 kB of those 5 ms; bulk has the rest.
  pacer.sent(PaceLane::video, 3000, start + 5ms);
  EXPECT_EQ(pacer.bulk_budget(false, start + 5ms), 2000u);
  pacer.sent(PaceLane::bulk, 2000, start + 5ms);
  EXPECT_EQ(pacer.bulk_budget(false, start + 5ms), 0u);

  // A viewer without reports: the target is the preset's, not a measure of the
  // path, so bulk is only held behind waiting video.
  pacer.set_target(8'000'000, false, start + 6ms);
  EXPECT_EQ(pacer.bulk_budget(false, start + 6ms), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(pacer.bulk_budget(true, start + 6ms), 0u);
}

// A picture that always has datagrams waiting slows bulk to its share of the
// target, and never stops it.
TEST(Pacer, BulkCrawlsButNeverStopsBehindABusyPicture) {
  for (const bool measured : {true, false}) {
    Pacer pacer;
    const PaceClock::time_point start{};
    pacer.set_target(16'000'000, measured, start);  // bulk's share: 250 kB/s
    std::size_t bulk = 0;
    for (auto now = start; now < start + 1s; now += 1ms) {
      while (pacer.video_may_send(now)) pacer.sent(PaceLane::video, 1200, now);
      const std::size_t budget = pacer.bulk_budget(true, now);
      if (budget >= 1200) {
        pacer.sent(PaceLane::bulk, 1200, now);
        bulk += 1200;
      }
    }
    EXPECT_GT(bulk, 200'000u) << measured;
    EXPECT_LT(bulk, 300'000u) << measured;
  }
}

}  // namespace
}  // namespace vx::runtime
