#include "vx/runtime/rate_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;

// A stream of 60 frames a second at the controller's target, each frame's datagrams
// sent together, through a link of a scripted rate with a drop-tail queue, with
// optional random loss, a rising one-way delay and arrival jitter; the viewer
// reports every 50 ms on a clock that wraps during the run.
struct LinkStep {
  std::chrono::milliseconds until;
  double rate_bps = 0;  // 0: no bottleneck
};

struct Script {
  std::vector<LinkStep> steps;
  std::chrono::milliseconds queue{50};
  double loss = 0;
  std::chrono::microseconds jitter{0};
  // One-way delay growth per second, like a queue the stream does not own building up.
  std::chrono::microseconds drift_per_second{0};
};

struct Sample {
  std::chrono::milliseconds at;
  std::uint64_t target = 0;
  std::size_t sent = 0;  // datagrams so far
  std::size_t lost = 0;
};

std::vector<Sample> run(const Script& script, RateLimits limits) {
  RateController controller(limits);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uniform(0, 1);
  const RateClock::time_point start{};
  struct Packet {
    RateClock::time_point sent;
    bool lost = false;
    std::int64_t arrival_us = 0;
  };
  std::deque<Packet> pending;
  double link_free_us = 0;
  std::vector<Sample> samples;
  const auto end = script.steps.back().until;
  constexpr std::int64_t kFrameUs = 16'667;
  constexpr std::size_t kDatagram = 1200;
  std::int64_t next_report = 50'000;
  double credit = 0;
  std::size_t sent = 0;
  std::size_t lost_total = 0;
  for (std::int64_t t = 0; t < end.count() * 1000; t += 1000) {
    const auto now = start + std::chrono::microseconds(t);
    const auto step = std::find_if(script.steps.begin(), script.steps.end(),
                                   [&](const LinkStep& s) { return t < s.until.count() * 1000; });
    if (t % kFrameUs < 1000) {
      // Whole datagrams; what a frame's last one lacks or exceeds carries over.
      credit += static_cast<double>(controller.target_bps()) / 60 / 8;
      for (; credit >= kDatagram / 2.0; credit -= kDatagram) {
        Packet packet{.sent = now};
        double ready = static_cast<double>(t);
        if (step->rate_bps > 0) {
          const double queued = std::max(0.0, link_free_us - ready);
          if (queued > static_cast<double>(script.queue.count()) * 1000) {
            packet.lost = true;
          } else {
            link_free_us = std::max(link_free_us, ready) + kDatagram * 8e6 / step->rate_bps;
            ready = link_free_us;
          }
        }
        packet.lost = packet.lost || uniform(rng) < script.loss;
        ++sent;
        lost_total += packet.lost ? 1 : 0;
        const double drift = static_cast<double>(script.drift_per_second.count()) * t / 1e6;
        const double jitter = uniform(rng) * static_cast<double>(script.jitter.count());
        packet.arrival_us = static_cast<std::int64_t>(ready + 20'000 + drift + jitter);
        pending.push_back(packet);
      }
    }
    if (t >= next_report) {
      next_report += 50'000;
      std::vector<ArrivedDatagram> arrived;
      std::size_t reported = 0;
      std::size_t lost = 0;
      while (!pending.empty() && (pending.front().lost ? pending.front().sent + 30ms <= now
                                                       : pending.front().arrival_us <= t)) {
        ++reported;
        if (pending.front().lost) {
          ++lost;
        } else {
          // The viewer's clock starts just short of its wrap.
          const auto units =
              static_cast<std::uint32_t>(0xFFFF'F000u + pending.front().arrival_us / 250);
          arrived.push_back({.sent = pending.front().sent, .arrival = units, .bytes = kDatagram});
        }
        pending.pop_front();
      }
      controller.on_report(arrived, reported, lost, 60ms, now);
    }
    if (t % 100'000 == 0) {
      samples.push_back(
          {std::chrono::milliseconds(t / 1000), controller.target_bps(), sent, lost_total});
    }
  }
  return samples;
}

std::uint64_t target_at(const std::vector<Sample>& samples, std::chrono::milliseconds at) {
  for (const Sample& s : samples) {
    if (s.at >= at) {
      return s.target;
    }
  }
  return samples.back().target;
}

std::uint64_t highest_from(const std::vector<Sample>& samples, std::chrono::milliseconds from) {
  std::uint64_t most = 0;
  for (const Sample& s : samples) {
    if (s.at >= from) {
      most = std::max(most, s.target);
    }
  }
  return most;
}

// The share of the datagrams sent before `until` that the link dropped.
double lost_share_until(const std::vector<Sample>& samples, std::chrono::milliseconds until) {
  const auto it =
      std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.at >= until; });
  const Sample& s = it == samples.end() ? samples.back() : *it;
  return s.sent == 0 ? 0 : static_cast<double>(s.lost) / static_cast<double>(s.sent);
}

TEST(RateController, FollowsTheLinkItIsGiven) {
  struct Case {
    const char* name;
    Script script;
    RateLimits limits;
    // After `from`, the highest target stays at or under `at_most`; by `at`, the
    // target is at least `at_least`.
    std::chrono::milliseconds from;
    double at_most;
    std::chrono::milliseconds at;
    double at_least;
    // At most this share of what was sent in the first three seconds is dropped.
    double early_loss = 1;
  };
  const RateLimits ceiling12{.start_bps = 6'000'000, .min_bps = 150'000, .max_bps = 12'000'000};
  const RateLimits ceiling30{.start_bps = 5'000'000, .min_bps = 150'000, .max_bps = 30'000'000};
  // What a reporting viewer starts with under the 1080p Balanced preset.
  const RateLimits preset = rate_limits_under(12'400'000);
  const Case cases[] = {
      {"a clean path above the ceiling: up to the ceiling and no further",
       {.steps = {{12s, 0}}},
       ceiling12,
       0ms,
       12e6,
       6s,
       11.5e6},
      // Probing lets the rate tip over the link every few seconds; it comes back
      // within a round of reports, so the peaks stay close.
      {"a steady 5 Mbit/s link: at it after two seconds and close to it",
       {.steps = {{20s, 5e6}}},
       ceiling12,
       3s,
       5.75e6,
       20s,
       3e6},
      {"a step down from 20 to 5 Mbit/s: under the new rate within a second or two",
       {.steps = {{10s, 20e6}, {25s, 5e6}}},
       ceiling12,
       12s,
       5.75e6,
       25s,
       3e6},
      {"a step up from 5 to 20 Mbit/s: most of the new rate within five seconds",
       {.steps = {{10s, 5e6}, {16s, 20e6}}},
       ceiling30,
       0ms,
       30e6,
       16s,
       14e6},
      {"loss alone, no queue: the loss bound brings the rate down",
       {.steps = {{12s, 0}}, .loss = 0.2},
       ceiling12,
       6s,
       3e6,
       0ms,
       0},
      {"a delay that keeps rising without loss: the rate comes down",
       {.steps = {{10s, 0}}, .drift_per_second = 200ms},
       ceiling12,
       5s,
       3e6,
       0ms,
       0},
      {"the start on a clean path: from a quarter of the ceiling to it within two seconds",
       {.steps = {{8s, 0}}},
       preset,
       0ms,
       12.4e6,
       2s,
       12.3e6,
       0},
      {"the start on a 5 Mbit/s link: under it within two seconds, with little loss",
       {.steps = {{20s, 5e6}}},
       preset,
       2s,
       5.75e6,
       20s,
       3e6,
       0.03},
      // A link under the start rate loses some until the first report of loss.
      {"the start on a 2 Mbit/s link: under it within two seconds",
       {.steps = {{20s, 2e6}}},
       preset,
       2s,
       2.3e6,
       20s,
       1.2e6,
       0.08},
      {"noisy arrival times on a clean path: no false alarm",
       {.steps = {{12s, 0}}, .jitter = 6ms},
       ceiling12,
       0ms,
       12e6,
       8s,
       10e6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = run(c.script, c.limits);
    EXPECT_LE(static_cast<double>(highest_from(samples, c.from)), c.at_most);
    EXPECT_GE(static_cast<double>(target_at(samples, c.at)), c.at_least);
    EXPECT_LE(lost_share_until(samples, 3s), c.early_loss);
  }
}

TEST(RateController, StaysWithinItsLimitsAndFollowsANewCeiling) {
  RateController controller({.start_bps = 4'000'000, .min_bps = 300'000, .max_bps = 8'000'000});
  EXPECT_EQ(controller.target_bps(), 4'000'000u);
  controller.set_ceiling(2'000'000);
  EXPECT_EQ(controller.target_bps(), 2'000'000u);
  // Every datagram lost, for seconds: the floor holds.
  for (int i = 1; i <= 100; ++i) {
    controller.on_report({}, 100, 100, std::nullopt, RateClock::time_point{} + i * 50ms);
  }
  EXPECT_EQ(controller.target_bps(), 300'000u);
  EXPECT_GT(controller.loss(), 0.9);
}

}  // namespace
}  // namespace vx::runtime

namespace vx::runtime {
namespace {

// The picture's size against scripted targets, looked at every 100 ms, with the
// 1080p floor of 1.5 Mbit/s.
TEST(PictureScaleChoice, ShrinksOnlyWellBelowTheFloorAndComesBackWithoutFlapping) {
  struct Segment {
    std::chrono::milliseconds until;
    std::uint64_t target;
  };
  struct Check {
    std::chrono::milliseconds at;
    PictureScale scale;
  };
  struct Case {
    const char* what;
    std::vector<Segment> script;
    std::vector<Check> checks;
  };
  constexpr PictureScale full{1, 1};
  constexpr PictureScale three_quarters{3, 4};
  constexpr PictureScale half{1, 2};
  const Case cases[] = {
      {"under the floor but over half of it: only the frame rate falls",
       {{20s, 1'000'000}},
       {{20s, full}}},
      {"under half the floor: three quarters after two seconds, and there it stays",
       {{20s, 600'000}},
       {{1900ms, full}, {2100ms, three_quarters}, {20s, three_quarters}}},
      {"far under: three quarters, then half",
       {{10s, 200'000}},
       {{2100ms, three_quarters}, {3900ms, three_quarters}, {4200ms, half}, {10s, half}}},
      {"a target that crosses the mark back and forth keeps the size",
       {{500ms, 700'000},
        {1s, 800'000},
        {1500ms, 700'000},
        {2s, 800'000},
        {2500ms, 700'000},
        {3s, 800'000},
        {3500ms, 700'000},
        {4s, 800'000}},
       {{4s, full}}},
      {"between the marks of a smaller size: it stays smaller",
       {{3s, 600'000}, {20s, 1'500'000}},
       {{3s, three_quarters}, {20s, three_quarters}}},
      {"the rate comes back: one size up every three seconds",
       {{5s, 200'000}, {20s, 3'000'000}},
       {{5s, half}, {7900ms, half}, {8100ms, three_quarters}, {11200ms, full}, {20s, full}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PictureScaleChoice choice;
    const RateClock::time_point start{};
    std::vector<std::pair<std::chrono::milliseconds, PictureScale>> seen;
    for (auto at = 0ms; at <= c.script.back().until; at += 100ms) {
      const auto segment = std::find_if(c.script.begin(), c.script.end(),
                                        [&](const Segment& s) { return at < s.until; });
      const std::uint64_t target =
          segment == c.script.end() ? c.script.back().target : segment->target;
      seen.emplace_back(at, choice.follow(target, 1'500'000, start + at));
    }
    for (const Check& check : c.checks) {
      const auto it = std::find_if(seen.begin(), seen.end(),
                                   [&](const auto& s) { return s.first >= check.at; });
      ASSERT_NE(it, seen.end());
      EXPECT_EQ(it->second.num, check.scale.num) << "at " << check.at.count() << " ms";
      EXPECT_EQ(it->second.den, check.scale.den) << "at " << check.at.count() << " ms";
    }
  }
}

}  // namespace
}  // namespace vx::runtime
