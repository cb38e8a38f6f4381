#include "vx/runtime/video_sender.hpp"

#include <algorithm>
#include <cmath>

#include "vx/net/erasure.hpp"
#include "vx/net/feedback.hpp"
#include "vx/net/fragment.hpp"
#include "vx/runtime/host_loop.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;

// Serial-number order of 32-bit ids and sequences.
bool at_or_before(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) <= 0;
}

// The viewer's clock ticks in these units; differences of two readings wrap.
std::chrono::microseconds units(std::uint32_t n) {
  return std::chrono::microseconds(std::uint64_t{n} * net::kArrivalUnitMicros);
}

// The lowest target a reporting viewer can be given, whatever the path says: a
// twentieth of the preset's rate, and never under this.
constexpr std::uint64_t kMinTargetBps = 150'000;
constexpr std::uint64_t kMinTargetShare = 20;

RateLimits limits_under(std::uint64_t ceiling) {
  return {.start_bps = ceiling,
          .min_bps = std::min(ceiling, std::max(kMinTargetBps, ceiling / kMinTargetShare)),
          .max_bps = ceiling};
}
// Datagrams the pacer's queue holds at most; beyond, the oldest go unsent (the
// viewer asks for them, or for a key frame).
constexpr std::size_t kMaxQueued = 8192;
// A reporting viewer's next frame waits while the queue holds more than this much
// of the pacing rate.
constexpr std::chrono::milliseconds kMostQueued{30};
// Sealing adds a header and a tag to every payload, and UDP/IP theirs: what the
// pacer counts is what the link carries.
constexpr std::size_t kDatagramOverhead = 28 + 40;

}  // namespace

VideoSender::VideoSender() : history_(kHistorySlots) {}

void VideoSender::reset() {
  for (Sent& sent : history_) {
    sent.valid = false;
  }
  key_pending_ = false;
  last_good_.reset();
  last_key_.reset();
  resend_tokens_ = kResendBurst;
  tokens_at_.reset();
  stats_.loss = 0;
  stats_.rtt.reset();
  stats_.received_bps = 0;
  rate_.reset();
  queue_.clear();
  queued_bytes_ = 0;
  last_frame_.reset();
}

void VideoSender::follow_peer(const SessionPath& path, bool feedback, bool repair) {
  if (path.session_id() != session_) {
    session_ = path.session_id();
    reset();
    feedback_ = false;
  }
  if (feedback && !feedback_) {
    // The viewer's first counted frame must be one it can decode on its own.
    key_pending_ = true;
  }
  if (!feedback) {
    rate_.reset();
  } else if (!rate_ && ceiling_ > 0) {
    // From the preset's rate down: on a path that carries it nothing changes.
    rate_.emplace(limits_under(ceiling_));
  }
  feedback_ = feedback;
  repair_ = feedback && repair;
}

bool VideoSender::key_frame_due(std::uint32_t frame_counter, PathClock::duration since_forced,
                                std::uint8_t preset) const {
  if (!feedback_) {
    return keyframe_due(frame_counter, since_forced, preset);
  }
  return key_pending_ || since_forced > kSafetyKeyInterval;
}

VideoSender::Sent* VideoSender::lookup(std::uint32_t sequence) {
  Sent& sent = history_[sequence % history_.size()];
  return sent.valid && sent.sequence == sequence ? &sent : nullptr;
}

void VideoSender::remember(std::uint32_t sequence, std::uint32_t frame_id, PathClock::time_point at,
                           PathClock::time_point sent, std::span<const std::uint8_t> payload) {
  Sent& slot = history_[sequence % history_.size()];
  slot.valid = true;
  slot.resent = false;
  slot.sequence = sequence;
  slot.frame_id = frame_id;
  slot.at = at;
  slot.sent = sent;
  slot.payload.assign(payload.begin(), payload.end());
}

std::size_t VideoSender::send_frame(SessionPath& path, std::uint32_t width, std::uint32_t height,
                                    std::uint8_t codec, std::uint32_t counter_id,
                                    std::span<const std::uint8_t> encoded, bool key,
                                    PathClock::time_point now) {
  const std::uint32_t id = feedback_ ? next_id_++ : counter_id;
  const auto fragments =
      net::build_video_fragments(width, height, id, codec, encoded, net::kFragmentSize);
  for (const auto& fragment : fragments) {
    queued_bytes_ += fragment.size();
    queue_.push_back(
        {.kind = net::MessageKind::Video, .frame_id = id, .at = now, .payload = fragment});
  }
  last_frame_ = now;
  ++stats_.frames;
  stats_.datagrams += fragments.size();
  stats_.video_bytes += encoded.size();
  if (key) {
    key_pending_ = false;
    last_key_ = now;
  }
  if (repair_) {
    send_parity({.frame_id = id,
                 .width = width,
                 .height = height,
                 .codec = codec,
                 .fragment_count = static_cast<std::uint16_t>(fragments.size()),
                 .frame_bytes = static_cast<std::uint32_t>(encoded.size()),
                 .fragment_size = static_cast<std::uint16_t>(net::kFragmentSize)},
                encoded);
  }
  pump(path, now);
  return fragments.size();
}

void VideoSender::pump(SessionPath& path, PathClock::time_point now) {
  while (queue_.size() > kMaxQueued) {
    queued_bytes_ -= queue_.front().payload.size();
    queue_.pop_front();
  }
  while (!queue_.empty() && pacer_.video_may_send(now)) {
    Queued& next = queue_.front();
    const std::uint32_t sequence = path.next_sequence();
    // A datagram lost on the way is the viewer's to ask for again.
    (void)path.send(next.kind, next.payload);
    pacer_.sent(PaceLane::video, next.payload.size() + kDatagramOverhead, now);
    if (feedback_ && next.kind == net::MessageKind::Video) {
      remember(sequence, next.frame_id, next.at, now, next.payload);
    }
    queued_bytes_ -= next.payload.size();
    queue_.pop_front();
  }
  stats_.queued = queue_.size();
}

void VideoSender::set_ceiling(std::uint64_t bps, PathClock::time_point now) {
  if (bps != ceiling_) {
    ceiling_ = bps;
    if (rate_) {
      rate_->set_ceiling(bps);
    } else if (feedback_) {
      rate_.emplace(limits_under(bps));
    }
  }
  pacer_.set_target(target_bps(), rate_.has_value(), now);
  stats_.target_bps = target_bps();
}

std::uint64_t VideoSender::target_bps() const { return rate_ ? rate_->target_bps() : ceiling_; }

bool VideoSender::frame_due(std::uint32_t width, std::uint32_t height,
                            PathClock::time_point now) const {
  if (!rate_ || !last_frame_) {
    return true;
  }
  // A frame encoded now would only wait behind the queue: better to encode a
  // fresher one once the queue has drained.
  if (static_cast<double>(queued_bytes_) * 8 >
      pacer_.pace_bps() * std::chrono::duration<double>(kMostQueued).count()) {
    return false;
  }
  const double floor = kFrameRateFloorBps1080 *
                       (static_cast<double>(width) * static_cast<double>(height)) /
                       (1920.0 * 1080.0);
  const double target = static_cast<double>(rate_->target_bps());
  if (target >= floor) {
    return true;
  }
  const double fps = std::max(kLowestFrameRate, kHighestFrameRate * target / floor);
  return now - *last_frame_ >= std::chrono::duration<double>(1 / fps);
}

void VideoSender::sent_urgent(std::size_t bytes, PathClock::time_point now) {
  pacer_.sent(PaceLane::urgent, bytes + kDatagramOverhead, now);
}

std::size_t VideoSender::bulk_budget(PathClock::time_point now) {
  return pacer_.bulk_budget(!queue_.empty(), now);
}

void VideoSender::sent_bulk(std::size_t bytes, PathClock::time_point now) {
  pacer_.sent(PaceLane::bulk, bytes + kDatagramOverhead, now);
}

bool VideoSender::take_resend_token(PathClock::time_point now) {
  if (tokens_at_) {
    const double seconds = std::chrono::duration<double>(now - *tokens_at_).count();
    resend_tokens_ = std::min(kResendBurst, resend_tokens_ + seconds * kResendPerSecond);
  }
  tokens_at_ = now;
  if (resend_tokens_ < 1) {
    return false;
  }
  resend_tokens_ -= 1;
  return true;
}

void VideoSender::resend(std::uint32_t sequence, SessionPath& path, PathClock::time_point now) {
  Sent* sent = lookup(sequence);
  // Once per sequence; a lost copy has a sequence of its own the viewer can ask for.
  if (sent == nullptr || sent->resent || now - sent->at > kResendHorizon ||
      (last_good_ && at_or_before(sent->frame_id, *last_good_)) || !take_resend_token(now)) {
    ++stats_.resend_refused;
    return;
  }
  sent->resent = true;
  const std::vector<std::uint8_t> payload = sent->payload;
  const std::uint32_t frame_id = sent->frame_id;
  const auto first_sent = sent->at;
  const std::uint32_t copy = path.next_sequence();
  (void)path.send(net::MessageKind::Video, payload);
  pacer_.sent(PaceLane::video, payload.size() + kDatagramOverhead, now);
  remember(copy, frame_id, first_sent, now, payload);
  ++stats_.resent;
}

void VideoSender::learn_loss(std::size_t reported, std::size_t lost) {
  stats_.reported += reported;
  stats_.reported_lost += lost;
  if (reported == 0) {
    return;
  }
  // Weighted by how much the report covers, so that a report of three datagrams
  // does not swing the estimate as far as one of three hundred.
  const double sample = static_cast<double>(lost) / static_cast<double>(reported);
  const double weight = std::min(1.0, static_cast<double>(reported) / 500.0);
  stats_.loss += (sample - stats_.loss) * weight;
}

void VideoSender::on_feedback(std::span<const std::uint8_t> payload, SessionPath& path,
                              PathClock::time_point now) {
  if (!feedback_) {
    return;
  }
  auto report = net::parse_feedback(payload);
  if (!report) {
    return;
  }
  ++stats_.reports;
  if (report->last_good_frame != 0) {
    last_good_ = report->last_good_frame;
  }
  const auto received =
      static_cast<std::size_t>(std::count(report->received.begin(), report->received.end(), true));
  learn_loss(report->received.size(), report->received.size() - received);

  // Round trip: from sending the newest reported datagram to this report, less
  // the time the report waited at the viewer.
  for (std::size_t i = report->received.size(), nth = received; i-- > 0;) {
    if (!report->received[i]) {
      continue;
    }
    const Sent* sent = lookup(report->first + static_cast<std::uint32_t>(i));
    if (sent != nullptr) {
      const std::uint32_t arrived = report->arrival_base + report->arrival[nth - 1];
      const auto held = units(report->report_time - arrived);
      const auto sample =
          std::chrono::duration_cast<std::chrono::microseconds>(now - sent->sent) - held;
      if (sample >= 0us && sample < 10s) {
        stats_.rtt = stats_.rtt ? (*stats_.rtt * 7 + sample) / 8 : sample;
      }
    }
    break;
  }

  if (rate_) {
    std::vector<ArrivedDatagram> arrived;
    arrived.reserve(received);
    for (std::size_t i = 0, nth = 0; i < report->received.size(); ++i) {
      if (!report->received[i]) {
        continue;
      }
      const Sent* sent = lookup(report->first + static_cast<std::uint32_t>(i));
      if (sent != nullptr) {
        arrived.push_back({.sent = sent->sent,
                           .arrival = report->arrival_base + report->arrival[nth],
                           .bytes = sent->payload.size() + kDatagramOverhead});
      }
      ++nth;
    }
    rate_->on_report(arrived, report->received.size(), report->received.size() - received,
                     stats_.rtt, now);
    stats_.received_bps = rate_->received_bps();
    stats_.target_bps = rate_->target_bps();
    pacer_.set_target(rate_->target_bps(), true, now);
    pacer_.on_path(reading_of(*rate_), now);
  }

  for (std::uint32_t sequence : report->resend) {
    resend(sequence, path, now);
  }
  if (report->key_frame_wanted) {
    ++stats_.key_requests;
    const auto gap = std::max<PathClock::duration>(kKeyRequestGap, 2 * stats_.rtt.value_or(0us));
    if (!key_pending_ && (!last_key_ || now - *last_key_ >= gap)) {
      key_pending_ = true;
      ++stats_.keys_answered;
    }
  }
}

std::size_t VideoSender::parity_count(std::size_t data) const {
  if (stats_.loss < kParityLossFloor || data == 0) {
    return 0;
  }
  // Half again the expected losses, rounded up: one lost fragment in a small frame
  // costs no round trip, and a key frame's scattered losses rarely outnumber it.
  const auto wanted =
      static_cast<std::size_t>(std::ceil(static_cast<double>(data) * stats_.loss * 1.5 + 0.5));
  return std::clamp<std::size_t>(wanted, 1, std::min(data, kMaxParityPerBlock));
}

void VideoSender::send_parity(const net::RepairHeader& frame,
                              std::span<const std::uint8_t> encoded) {
  const std::size_t n = frame.fragment_count;
  const std::size_t blocks = (n + kParityBlock - 1) / kParityBlock;
  const std::size_t per_block = (n + blocks - 1) / blocks;
  std::vector<std::uint8_t> padded;
  for (std::size_t first = 0; first < n; first += per_block) {
    const std::size_t size = std::min(per_block, n - first);
    const std::size_t m = parity_count(size);
    const std::size_t length = net::fragment_length(frame, first);
    if (m == 0 || length == 0) {
      continue;
    }
    std::vector<std::span<const std::uint8_t>> shards;
    for (std::size_t i = first; i < first + size; ++i) {
      const auto piece = encoded.subspan(i * frame.fragment_size, net::fragment_length(frame, i));
      if (piece.size() == length) {
        shards.push_back(piece);
      } else {
        // Only the frame's last fragment is short; it is the only copy made.
        padded.assign(piece.begin(), piece.end());
        padded.resize(length, 0);
        shards.emplace_back(padded);
      }
    }
    auto parity = net::encode_parity(shards, m, length);
    if (!parity) {
      return;
    }
    net::RepairHeader header = frame;
    header.parity_count = static_cast<std::uint8_t>(m);
    header.block_first = static_cast<std::uint16_t>(first);
    header.block_size = static_cast<std::uint16_t>(size);
    for (std::size_t p = 0; p < m; ++p) {
      header.parity_index = static_cast<std::uint8_t>(p);
      auto bytes = net::build_repair(header, (*parity)[p]);
      ++stats_.parity;
      stats_.parity_bytes += bytes.size();
      queued_bytes_ += bytes.size();
      queue_.push_back({.kind = net::MessageKind::Repair, .payload = std::move(bytes)});
    }
  }
}

}  // namespace vx::runtime
