/*
 * Simulates a bad link for received datagrams. admit decides loss, queueing against a rate limit,
 * delay, jitter and reordering, and keeps each survivor in a heap ordered by due time. next_due
 * reports the earliest due time and take_due hands over datagrams whose time has come, so the
 * caller drives both with the same clock.
 */
#include "vx/net/impairment.hpp"

#include <algorithm>
#include <cmath>

namespace vx::net {
namespace {

using Micros = std::chrono::duration<double, std::micro>;

// A datagram picked to be reordered is held up to this much longer than the rest
// even when there is no jitter to reorder it by.
constexpr std::chrono::microseconds kReorderSpread{5000};
// However long the delay, no more than this many datagrams are held.
constexpr std::size_t kMaxHeld = 65536;

// Used as the heap comparator, so the earliest due time sits at the front; equal due times leave
// in admission order.
bool later(const auto& a, const auto& b) {
  return a.due != b.due ? a.due > b.due : a.order > b.order;
}

}  // namespace

Impairment::Impairment(ImpairmentConfig config) : config_(std::move(config)), rng_(config_.seed) {}

// rate_steps must be sorted by from: the last step already started wins, otherwise the base rate
// applies.
std::uint64_t Impairment::rate_at(ImpairClock::time_point now) const {
  std::uint64_t rate = config_.rate_bps;
  for (const RateStep& step : config_.rate_steps) {
    if (now < step.from) {
      break;
    }
    rate = step.rate_bps;
  }
  return rate;
}

bool Impairment::lost(ImpairClock::time_point now) {
  for (const LossEpisode& episode : config_.episodes) {
    if (now >= episode.from && now < episode.until) {
      return uniform() < episode.loss;
    }
  }
  if (config_.loss <= 0) {
    return false;
  }
  // Without a burst length, or at total loss, each datagram is dropped independently.
  if (config_.burst.count() <= 0 || config_.loss >= 1) {
    return uniform() < config_.loss;
  }
  // Exponential holding times: bad for `burst` on average, good long enough that
  // the bad share of the time is `loss`.
  const double bad_mean = Micros(config_.burst).count();
  // Chosen so bad time over all time equals loss: loss 0.2 with a 10 ms burst gives a 40 ms good
  // mean, and 10 / (10 + 40) = 0.2.
  const double good_mean = bad_mean * (1 - config_.loss) / config_.loss;
  if (!state_until_) {
    bad_ = uniform() < config_.loss;
    state_until_ = now;
  }
  // Loops so that a long gap between calls walks through every state change that would have
  // happened in between.
  while (now >= *state_until_) {
    bad_ = !bad_;
    const double mean = bad_ ? bad_mean : good_mean;
    const double span = std::exponential_distribution<double>(1.0 / mean)(rng_);
    *state_until_ += std::chrono::duration_cast<ImpairClock::duration>(Micros(span));
  }
  return bad_;
}

void Impairment::admit(std::span<const std::uint8_t> datagram, const SocketAddress& from,
                       ImpairClock::time_point now) {
  ++counts_.admitted;
  if (lost(now)) {
    ++counts_.lost;
    return;
  }
  auto base = now;
  if (const std::uint64_t rate = rate_at(now); rate > 0) {
    while (!in_link_.empty() && in_link_.front().first <= now) {
      queued_bytes_ -= in_link_.front().second;
      in_link_.pop_front();
    }
    // When queue_latency is set, the limit is what the rate drains in that time: 8,000,000 bps for
    // 50 ms gives 1,000,000 bytes/s × 0.05 = 50,000 bytes. Otherwise queue_bytes is the limit.
    const std::size_t limit =
        config_.queue_latency.count() > 0
            ? static_cast<std::size_t>(static_cast<double>(rate) / 8 *
                                       std::chrono::duration<double>(config_.queue_latency).count())
            : config_.queue_bytes;
    if (queued_bytes_ + datagram.size() > limit) {
      ++counts_.overflowed;
      return;
    }
    // Serialization time: a 1250-byte datagram at 8 Mbps takes 1.25 ms, starting when the link
    // frees up.
    const double seconds = static_cast<double>(datagram.size()) * 8 / static_cast<double>(rate);
    base = std::max(now, link_free_) + std::chrono::duration_cast<ImpairClock::duration>(
                                           std::chrono::duration<double>(seconds));
    link_free_ = base;
    in_link_.emplace_back(base, datagram.size());
    queued_bytes_ += datagram.size();
  }
  if (held_.size() >= kMaxHeld) {
    ++counts_.overflowed;
    return;
  }
  auto due = base + config_.delay;
  const bool reordered = config_.reorder > 0 && uniform() < config_.reorder;
  if (reordered) {
    const auto spread = std::max(config_.jitter, kReorderSpread);
    due += std::chrono::duration_cast<ImpairClock::duration>(Micros(uniform() * spread.count()));
  } else {
    if (config_.jitter.count() > 0) {
      due += std::chrono::duration_cast<ImpairClock::duration>(
          Micros(uniform() * config_.jitter.count()));
    }
    // Clamping to last_due_ keeps jitter from reordering ordinary datagrams; reordered ones skip
    // the clamp and leave last_due_ alone, so they can fall behind later arrivals.
    due = std::max(due, last_due_);
    last_due_ = due;
  }
  held_.push_back(Held{due, admitted_order_++, {datagram.begin(), datagram.end()}, from});
  std::push_heap(held_.begin(), held_.end(),
                 [](const Held& a, const Held& b) { return later(a, b); });
}

std::optional<ImpairClock::time_point> Impairment::next_due() const {
  if (held_.empty()) {
    return std::nullopt;
  }
  return held_.front().due;
}

std::optional<Impairment::Due> Impairment::take_due(std::span<std::uint8_t> buffer,
                                                    ImpairClock::time_point now) {
  if (held_.empty() || held_.front().due > now) {
    return std::nullopt;
  }
  std::pop_heap(held_.begin(), held_.end(),
                [](const Held& a, const Held& b) { return later(a, b); });
  Held held = std::move(held_.back());
  held_.pop_back();
  // A buffer shorter than the datagram truncates it, and the returned size is the number of bytes
  // copied.
  const std::size_t size = std::min(buffer.size(), held.bytes.size());
  std::copy_n(held.bytes.begin(), size, buffer.begin());
  ++counts_.delivered;
  return Due{size, held.from};
}

}  // namespace vx::net
