#include "vx/runtime/bulk_headroom.hpp"

#include <gtest/gtest.h>

#include "vx/runtime/pacer.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;

constexpr PathReading kQuiet{.usage = LinkUsage::normal, .trend = 0.5, .threshold = 12.5};
constexpr auto kReportEvery = 20ms;

// Reports every 20 ms for `span`, files using all they are given (or `used` bit/s).
void report_for(BulkHeadroom& headroom, RateClock::time_point& now, RateClock::duration span,
                const PathReading& path = kQuiet, std::optional<double> used = std::nullopt) {
  for (const auto end = now + span; now < end;) {
    now += kReportEvery;
    headroom.on_report(path, used.value_or(headroom.bps()), now);
  }
}

TEST(BulkHeadroom, GrowsQuicklyOnAQuietPathButOnlyWhileFilesUseIt) {
  RateClock::time_point now{};
  BulkHeadroom idle;
  report_for(idle, now, 2s, kQuiet, 0.0);
  EXPECT_LT(idle.bps(), 10e6) << "an allowance nobody uses proves nothing about the path";

  // A 20 MB file on a fast path is over within a second: the allowance passes
  // 50 MB/s within half of one, never shrinking on the way.
  BulkHeadroom busy;
  double last = 0;
  for (auto end = now + 500ms; now < end;) {
    report_for(busy, now, kReportEvery);
    EXPECT_GE(busy.bps(), last);
    last = busy.bps();
  }
  EXPECT_GE(busy.bps(), 400e6);
  // A silence does not count as a long quiet stretch.
  const double before = busy.bps();
  now += 10s;
  busy.on_report(kQuiet, before, now);
  EXPECT_LE(busy.bps(), before * 4);
}

TEST(BulkHeadroom, YieldsAtOnceToAQueueOrToNewLoss) {
  struct Case {
    const char* label;
    PathReading path;
    double most;  // of the allowance before the report
    double least;
  };
  const Case cases[] = {
      {"trend past half the threshold", {.trend = 7, .threshold = 12.5}, 0.5, 0},
      {"overuse", {.usage = LinkUsage::overusing, .trend = 14, .threshold = 12.5}, 0, 0},
      {"loss rising from none to 8 %", {.trend = 0.5, .threshold = 12.5, .loss = 0.08}, 0.5, 0},
      {"trend between a quarter and half: held", {.trend = 4, .threshold = 12.5}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RateClock::time_point now{};
    BulkHeadroom headroom;
    report_for(headroom, now, 300ms);
    const double before = headroom.bps();
    ASSERT_GT(before, 20e6);
    now += kReportEvery;
    headroom.on_report(c.path, before, now);
    EXPECT_LE(headroom.bps(), before * c.most);
    EXPECT_GE(headroom.bps(), before * c.least);
  }
}

TEST(BulkHeadroom, RandomLossIsTheUsualLevelAndAQueueIsApproachedSlowly) {
  // A path that always loses 5 %: files grow past it once its level is known.
  RateClock::time_point now{};
  BulkHeadroom lossy;
  report_for(lossy, now, 3s, {.trend = 0.5, .threshold = 12.5, .loss = 0.05});
  EXPECT_GE(lossy.bps(), 400e6);

  // A queue appeared at some level: from half of it, growth is quick to near it,
  // then slow, where a path without that history doubles every 60 ms.
  BulkHeadroom headroom;
  report_for(headroom, now, 300ms);
  const double queue_at = headroom.bps();
  now += kReportEvery;
  headroom.on_report({.trend = 8, .threshold = 12.5}, queue_at, now);
  report_for(headroom, now, 500ms);
  EXPECT_GE(headroom.bps(), queue_at * 0.8);
  EXPECT_LE(headroom.bps(), queue_at * 1.5);
}

TEST(Pacer, BulkHeadroomGoesBeyondTheTargetWithoutTakingFromVideo) {
  Pacer pacer({.multiplier = 1, .burst = 8ms, .min_burst_bytes = 2400});
  PaceClock::time_point now{};
  pacer.set_target(4'000'000, true, now);  // 500 kB/s for everything
  const std::size_t floor_only = pacer.bulk_budget(true, now + 30ms);
  EXPECT_LT(floor_only, 10'000u);

  // Quiet reports while files send all they may: the headroom grows, and with it
  // what bulk may send while video waits, far beyond the target.
  for (int i = 0; i < 25; ++i) {
    now += 20ms;
    std::size_t budget = pacer.bulk_budget(true, now);
    pacer.sent(PaceLane::bulk, budget, now);
    pacer.on_path(kQuiet, now);
  }
  EXPECT_GT(pacer.headroom_bps(), 100e6);
  now += 20ms;
  const std::size_t budget = pacer.bulk_budget(true, now);
  EXPECT_GT(budget, 200'000u);  // 20 ms of more than 10 MB/s
  // Sending it leaves the video's bucket as it was.
  ASSERT_TRUE(pacer.video_may_send(now));
  pacer.sent(PaceLane::bulk, budget - floor_only, now);
  EXPECT_TRUE(pacer.video_may_send(now));

  // A queue: the headroom yields at the next report; a peer without reports
  // starts from nothing.
  pacer.on_path({.usage = LinkUsage::overusing, .trend = 14, .threshold = 12.5}, now);
  EXPECT_EQ(pacer.headroom_bps(), 0);
  pacer.on_path(kQuiet, now + 20ms);
  pacer.set_target(4'000'000, false, now + 20ms);
  EXPECT_EQ(pacer.headroom_bps(), 0);
}

}  // namespace
}  // namespace vx::runtime
