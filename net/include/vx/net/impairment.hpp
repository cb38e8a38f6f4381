#pragma once
// A lossy, slow or jittery network in front of a socket, for tests and benchmarks:
// datagrams read from the socket pass through it before the reader sees them. The
// program never installs one.
//
// Everything is seeded, so a run can be repeated; the clock is the caller's, so a
// test can drive it. Memory is bounded by the queue limit (datagrams beyond it are
// dropped, as a router's full queue would).
//
// Ownership and threading: owned by one UdpEndpoint and used by the thread that
// reads from it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "vx/net/address.hpp"

namespace vx::net {

using ImpairClock = std::chrono::steady_clock;

// A stretch of time with its own loss fraction (a Wi-Fi fade, a congested hop).
struct LossEpisode {
  ImpairClock::time_point from;
  ImpairClock::time_point until;
  double loss = 0;
};

// From `from` on, the bottleneck runs at this rate (0: none), as a token bucket
// filter changed while traffic flows.
struct RateStep {
  ImpairClock::time_point from;
  std::uint64_t rate_bps = 0;
};

struct ImpairmentConfig {
  std::uint64_t seed = 1;
  // Fraction of datagrams lost. With burst zero each datagram is lost on its own
  // draw; otherwise losses come in bursts of this mean length (in time) and the
  // long-run fraction stays `loss`.
  double loss = 0;
  std::chrono::microseconds burst{0};
  std::vector<LossEpisode> episodes{};
  // One-way delay, plus a uniformly drawn 0..jitter on top. Jitter keeps the order
  // of datagrams unless `reorder` lets a fraction of them overtake or be overtaken.
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};
  double reorder = 0;
  // A bottleneck of this many bits per second (0: none) with a drop-tail queue.
  std::uint64_t rate_bps = 0;
  std::size_t queue_bytes = 256 * 1024;
  // Later rates, in time order; the last one that has begun applies.
  std::vector<RateStep> rate_steps{};
  // Non-zero: the queue holds this much of the current rate instead of
  // queue_bytes, the way a token bucket filter's latency bounds its queue.
  std::chrono::microseconds queue_latency{0};

  bool active() const {
    return loss > 0 || !episodes.empty() || delay.count() > 0 || jitter.count() > 0 ||
           reorder > 0 || rate_bps > 0 || !rate_steps.empty();
  }
};

struct ImpairmentCounts {
  std::uint64_t admitted = 0;
  std::uint64_t lost = 0;        // by the loss model
  std::uint64_t overflowed = 0;  // by the full bottleneck queue
  std::uint64_t delivered = 0;
};

class Impairment {
 public:
  explicit Impairment(ImpairmentConfig config);

  // A datagram as it leaves the socket; it may be dropped here.
  void admit(std::span<const std::uint8_t> datagram, const SocketAddress& from,
             ImpairClock::time_point now);
  // When the next held datagram is due, if any.
  std::optional<ImpairClock::time_point> next_due() const;
  // The oldest datagram due by now, copied into buffer (cut to its size).
  struct Due {
    std::size_t size = 0;
    SocketAddress from;
  };
  std::optional<Due> take_due(std::span<std::uint8_t> buffer, ImpairClock::time_point now);

  const ImpairmentCounts& counts() const { return counts_; }

 private:
  struct Held {
    ImpairClock::time_point due;
    std::uint64_t order = 0;
    std::vector<std::uint8_t> bytes;
    SocketAddress from;
  };

  bool lost(ImpairClock::time_point now);
  std::uint64_t rate_at(ImpairClock::time_point now) const;
  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

  ImpairmentConfig config_;
  std::mt19937_64 rng_;
  ImpairmentCounts counts_;
  // Gilbert model for bursts: in the bad state every datagram is lost.
  bool bad_ = false;
  std::optional<ImpairClock::time_point> state_until_;
  // The bottleneck: when the link finishes sending what it holds.
  ImpairClock::time_point link_free_{};
  std::size_t queued_bytes_ = 0;
  ImpairClock::time_point last_due_{};
  std::uint64_t admitted_order_ = 0;
  std::vector<Held> held_;                                               // a heap by (due, order)
  std::deque<std::pair<ImpairClock::time_point, std::size_t>> in_link_;  // departure, bytes
};

}  // namespace vx::net
