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
      samples.push_back({std::chrono::milliseconds(t / 1000), controller.target_bps()});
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
  };
  const RateLimits ceiling12{.start_bps = 6'000'000, .min_bps = 150'000, .max_bps = 12'000'000};
  const RateLimits ceiling30{.start_bps = 5'000'000, .min_bps = 150'000, .max_bps = 30'000'000};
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
