/*
 * Reassembles fragmented video frames on the viewer, rebuilds lost fragments from parity, and
 * chooses which complete frame goes to the decoder next. on_datagram records every sequence's
 * arrival in a ring and lists skipped sequences as missing. on_video and on_repair fill frames
 * keyed by frame id, and a frame completes once every fragment is present. next_frame hands out
 * the successor of the last handed frame, or else the newest complete key frame. decoded, or
 * handed followed by finished, moves last_ forward and notes whether a key frame is needed.
 * feedback builds reports of arrivals, resend requests and key-frame wishes.
 */
#include "vx/runtime/video_receiver.hpp"

#include <algorithm>

#include "vx/codec/key_frame.hpp"
#include "vx/net/erasure.hpp"
#include "vx/net/feedback.hpp"
#include "vx/net/repair.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;

// The header read by on_video holds width at byte 0, height at 4, frame id at 8, fragment index at
// 12, count at 14 and codec at 16.
constexpr std::size_t kVideoHeader = 18;
// Bound on the missing list; past it, the oldest entries are erased first.
constexpr std::size_t kMaxMissing = 2048;
constexpr auto kMissingHorizon = 1s;
// Turnaround assumed until a requested datagram has actually come back.
constexpr auto kAssumedTurnaround = 40ms;
// While parity flows, a gap waits this long before it is asked for, so that what
// the frame's parity (sent right behind it) rebuilds is not sent again.
constexpr auto kParityGrace = 3ms;
// How long after the last repair datagram the parity grace still applies.
constexpr auto kParityFresh = 1s;
// A report can be lost too: a gap still open after a while is asked for again.
constexpr int kMaxAsks = 3;

// Wrap-aware order: a is after b when a - b, read as signed, is positive. For example, after(2,
// 0xFFFFFFFE) holds because the difference is 4.
bool after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// Big-endian reads; callers check the length before calling.
std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

VideoReceiver::VideoReceiver() : arrivals_(kArrivalSlots), epoch_(PathClock::now()) {}

// Microseconds since construction in the arrival unit, cut to 32 bits, so readings wrap.
std::uint32_t VideoReceiver::clock_units(PathClock::time_point t) const {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - epoch_).count();
  return static_cast<std::uint32_t>(us / net::kArrivalUnitMicros);
}

bool VideoReceiver::newer_than_last(std::uint32_t id) const { return !last_ || after(id, *last_); }

void VideoReceiver::on_datagram(std::uint32_t sequence, PathClock::time_point now) {
  ++stats_.datagrams;
  // The ring slot is indexed by sequence modulo its size, so a later sequence with the same
  // remainder overwrites it. The stored sequence shows which one owns the slot.
  Arrival& slot = arrivals_[sequence % arrivals_.size()];
  slot = {true, sequence, now};
  if (!highest_) {
    highest_ = sequence;
    report_from_ = sequence;
    return;
  }
  // A jump ahead lists the skipped sequences as missing, at most the window's worth nearest the
  // new one. For example, highest 100 and sequence 105 add 101 to 104.
  if (after(sequence, *highest_)) {
    const std::uint32_t gap = sequence - *highest_ - 1;
    const std::uint32_t listed = std::min<std::uint32_t>(gap, net::kMaxFeedbackWindow);
    for (std::uint32_t s = sequence - listed; s != sequence; ++s) {
      if (missing_.size() >= kMaxMissing) {
        missing_.erase(missing_.begin());
      }
      missing_.push_back({s, now, std::nullopt});
      ++stats_.gaps;
    }
    highest_ = sequence;
    return;
  }
  // An older sequence found in the missing list is a late arrival. If it had been asked for, the
  // time since the request enters the turnaround average with a weight of one eighth. An old
  // sequence that is not listed changes nothing.
  auto it = std::find_if(missing_.begin(), missing_.end(),
                         [&](const Missing& m) { return m.sequence == sequence; });
  if (it != missing_.end()) {
    ++stats_.late;
    if (it->requested) {
      const auto sample =
          std::chrono::duration_cast<std::chrono::microseconds>(now - *it->requested);
      stats_.turnaround = stats_.turnaround ? (*stats_.turnaround * 7 + sample) / 8 : sample;
    }
    missing_.erase(it);
  }
}

// An existing frame is returned as is, even if its shape differs from the arguments, so callers
// check count themselves. A new frame first evicts the earliest-seen frames until fewer than
// kMaxFramesInFlight remain.
VideoReceiver::Frame* VideoReceiver::frame_for(std::uint32_t id, std::uint32_t width,
                                               std::uint32_t height, std::uint8_t codec,
                                               std::uint16_t count, PathClock::time_point now) {
  if (auto it = frames_.find(id); it != frames_.end()) {
    return &it->second;
  }
  while (frames_.size() >= kMaxFramesInFlight) {
    auto oldest = std::min_element(
        frames_.begin(), frames_.end(),
        [](const auto& a, const auto& b) { return a.second.first_seen < b.second.first_seen; });
    drop(oldest);
  }
  Frame& frame = frames_[id];
  frame.width = width;
  frame.height = height;
  frame.codec = codec;
  frame.count = count;
  frame.slots.resize(count);
  frame.have.assign(count, false);
  frame.missing = count;
  frame.first_seen = now;
  frame.last_fill = now;
  return &frame;
}

// Keeps bytes_ equal to the sum of the held frames' bytes, and counts the frame as dropped.
void VideoReceiver::drop(std::map<std::uint32_t, Frame>::iterator it) {
  bytes_ -= it->second.bytes;
  ++stats_.frames_dropped;
  frames_.erase(it);
}

// Drops every frame whose id is at or before id in wrap-aware order.
void VideoReceiver::drop_through(std::uint32_t id) {
  for (auto it = frames_.begin(); it != frames_.end();) {
    if (!after(it->first, id)) {
      auto gone = it++;
      drop(gone);
    } else {
      ++it;
    }
  }
}

void VideoReceiver::on_video(std::uint32_t sequence, std::span<const std::uint8_t> payload,
                             PathClock::time_point now) {
  if (payload.size() < kVideoHeader) {
    return;
  }
  const std::uint16_t index = read_u16(payload, 12);
  const std::uint16_t count = read_u16(payload, 14);
  if (count == 0 || count > net::kMaxVideoFragments || index >= count) {
    return;
  }
  const std::uint32_t id = read_u32(payload, 8);
  if (!newer_than_last(id)) {
    return;  // decoded already, or older than what was
  }
  Frame* frame = frame_for(id, read_u32(payload, 0), read_u32(payload, 4), payload[16], count, now);
  // A count that disagrees with the frame already held marks a conflicting fragment, which is
  // ignored.
  if (frame->count != count || frame->completed) {
    return;
  }
  // anchor is taken as the sequence of fragment 0, assuming the frame's fragments went out in
  // consecutive sequences. For example, fragment 3 arriving as sequence 503 gives 500.
  if (!frame->anchor) {
    frame->anchor = sequence - index;
  }
  fill(*frame, index, payload.subspan(kVideoHeader), now);
  // A new fragment may leave a parity block with few enough losses to rebuild.
  if (!frame->completed && !frame->parity.empty()) {
    try_repair(*frame, index, now);
  }
}

void VideoReceiver::fill(Frame& frame, std::size_t index, std::span<const std::uint8_t> bytes,
                         PathClock::time_point now) {
  // Duplicates are ignored so that missing and the byte counts stay exact.
  if (frame.completed || frame.have[index]) {
    return;
  }
  // Room is made by dropping the frames seen first (never the one being filled).
  while (bytes_ + bytes.size() > kMaxBytesInFlight) {
    auto oldest = frames_.end();
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      if (&it->second != &frame &&
          (oldest == frames_.end() || it->second.first_seen < oldest->second.first_seen)) {
        oldest = it;
      }
    }
    // When only this frame is left and the budget is still exceeded, the fragment is discarded and
    // stays missing.
    if (oldest == frames_.end()) {
      return;
    }
    drop(oldest);
  }
  frame.slots[index].assign(bytes.begin(), bytes.end());
  frame.have[index] = true;
  frame.bytes += bytes.size();
  bytes_ += bytes.size();
  --frame.missing;
  frame.last_fill = now;
  if (frame.missing == 0) {
    complete(frame, now);
  }
}

// The frame's first sendings need no asking any more, however it came together.
void VideoReceiver::close_gaps(const Frame& frame, PathClock::time_point now) {
  if (!frame.anchor) {
    return;
  }
  const std::uint32_t first = *frame.anchor;
  // Unsigned subtraction keeps only sequences from anchor to anchor + count - 1, even across
  // wraparound. Each one removed counts as recovered and, if it had been requested, feeds the
  // turnaround.
  std::erase_if(missing_, [&](const Missing& m) {
    if (m.sequence - first >= frame.count) {
      return false;
    }
    ++stats_.recovered;
    if (m.requested) {
      const auto sample = std::chrono::duration_cast<std::chrono::microseconds>(now - *m.requested);
      stats_.turnaround = stats_.turnaround ? (*stats_.turnaround * 7 + sample) / 8 : sample;
    }
    return true;
  });
}

// Joins the fragments into slots[0] and frees each slot and the parity along the way. Key frames
// are detected from the joined bytes. frame.bytes is left as it was, so the budget keeps counting
// the frame until it leaves frames_.
void VideoReceiver::complete(Frame& frame, PathClock::time_point now) {
  frame.completed = now;
  close_gaps(frame, now);
  std::size_t total = 0;
  for (const auto& slot : frame.slots) {
    total += slot.size();
  }
  std::vector<std::uint8_t> data;
  data.reserve(total);
  for (auto& slot : frame.slots) {
    data.insert(data.end(), slot.begin(), slot.end());
    std::vector<std::uint8_t>().swap(slot);
  }
  frame.key = codec::is_key_frame(frame.codec, data);
  std::vector<Frame::Parity>().swap(frame.parity);
  frame.slots.assign(1, std::move(data));
}

// Repair datagrams create frames too, so parity can arrive before any fragment of its frame.
void VideoReceiver::on_repair(std::span<const std::uint8_t> payload, PathClock::time_point now) {
  auto repair = net::parse_repair(payload);
  if (!repair || !newer_than_last(repair->header.frame_id)) {
    return;
  }
  const net::RepairHeader& h = repair->header;
  parity_seen_ = now;
  Frame* frame = frame_for(h.frame_id, h.width, h.height, h.codec, h.fragment_count, now);
  // Collecting stops at count plus the shard limit. Parity whose frame size or fragment size
  // disagrees with the first values taken is ignored.
  if (frame->count != h.fragment_count || frame->completed ||
      frame->parity.size() >= std::size_t{frame->count} + net::kMaxErasureShards) {
    return;
  }
  if (!frame->frame_bytes) {
    frame->frame_bytes = h.frame_bytes;
    frame->fragment_size = h.fragment_size;
  } else if (*frame->frame_bytes != h.frame_bytes || frame->fragment_size != h.fragment_size) {
    return;
  }
  // Unlike fragments, parity never evicts other frames to fit; it is dropped instead.
  if (bytes_ + repair->shard.size() > kMaxBytesInFlight) {
    return;
  }
  frame->parity.push_back(
      {h.block_first, h.block_size, h.parity_index, {repair->shard.begin(), repair->shard.end()}});
  frame->bytes += repair->shard.size();
  bytes_ += repair->shard.size();
  try_repair(*frame, h.block_first, now);
}

// Rebuilds the block holding fragment `index` once its parity and the fragments at
// hand add up to the block's size.
void VideoReceiver::try_repair(Frame& frame, std::size_t index, PathClock::time_point now) {
  const Frame::Parity* block = nullptr;
  for (const auto& p : frame.parity) {
    if (index >= p.first && index < std::size_t{p.first} + p.size) {
      block = &p;
      break;
    }
  }
  if (block == nullptr || !frame.frame_bytes) {
    return;
  }
  const std::size_t first = block->first;
  const std::size_t size = block->size;
  const std::size_t length = block->bytes.size();
  std::vector<net::ParityShard> shards;
  // Only shards made for the same block and length are used, and only one per parity index.
  std::vector<bool> seen(net::kMaxErasureShards, false);
  for (const auto& p : frame.parity) {
    if (p.first == first && p.size == size && p.bytes.size() == length && !seen[p.index]) {
      seen[p.index] = true;
      shards.push_back({p.index, p.bytes});
    }
  }
  std::vector<bool> present(size);
  std::size_t lost = 0;
  for (std::size_t i = 0; i < size; ++i) {
    present[i] = frame.have[first + i];
    lost += present[i] ? 0 : 1;
  }
  // Rebuilding needs at least as many shards as lost fragments. For example, a block of 8 with 2
  // lost needs 2 shards.
  if (lost == 0 || shards.size() < lost) {
    return;
  }
  std::vector<std::vector<std::uint8_t>> data(size);
  for (std::size_t i = 0; i < size; ++i) {
    if (present[i]) {
      if (frame.slots[first + i].size() > length) {
        return;  // not the fragments this parity was made over
      }
      data[i] = frame.slots[first + i];
      // Present fragments are zero-padded to the shard length, as the sender pads the frame's
      // short last fragment.
      data[i].resize(length, 0);
    }
  }
  if (!net::recover_data(data, present, shards, length)) {
    return;
  }
  net::RepairHeader shape;
  shape.frame_bytes = *frame.frame_bytes;
  shape.fragment_size = frame.fragment_size;
  for (std::size_t i = 0; i < size; ++i) {
    if (present[i]) {
      continue;
    }
    // Rebuilt fragments are cut back to their real length, found from the frame size and fragment
    // size. Their sequences leave the missing list so they are not asked for.
    data[i].resize(net::fragment_length(shape, first + i));
    ++stats_.repaired;
    if (frame.anchor) {
      const std::uint32_t sequence = *frame.anchor + static_cast<std::uint32_t>(first + i);
      std::erase_if(missing_, [&](const Missing& m) { return m.sequence == sequence; });
    }
    // Once one of these fills completes the frame, the remaining calls return early.
    fill(frame, first + i, data[i], now);
  }
}

// A first ask waits out the grace after the gap was seen. Later asks wait twice the turnaround,
// held between 30 and 200 ms, for up to kMaxAsks asks in all. For example, a 40 ms turnaround
// waits 80 ms.
bool VideoReceiver::askable(const Missing& m, PathClock::duration grace,
                            PathClock::time_point now) const {
  if (!m.requested) {
    return now - m.seen >= grace;
  }
  const PathClock::duration turnaround = stats_.turnaround.value_or(kAssumedTurnaround);
  const auto again = std::clamp<PathClock::duration>(2 * turnaround, 30ms, 200ms);
  return m.asked < kMaxAsks && now - *m.requested >= again;
}

// The grace applies only while parity has been seen within kParityFresh.
PathClock::duration VideoReceiver::request_grace(PathClock::time_point now) const {
  return parity_seen_ && now - *parity_seen_ < kParityFresh ? PathClock::duration(kParityGrace)
                                                            : PathClock::duration::zero();
}

// Frames older than kFrameHorizon are dropped, and gaps older than kMissingHorizon are no longer
// asked for.
void VideoReceiver::prune(PathClock::time_point now) {
  for (auto it = frames_.begin(); it != frames_.end();) {
    if (now - it->second.first_seen > kFrameHorizon) {
      auto gone = it++;
      drop(gone);
    } else {
      ++it;
    }
  }
  std::erase_if(missing_, [&](const Missing& m) { return now - m.seen > kMissingHorizon; });
}

std::optional<ReadyFrame> VideoReceiver::next_frame(PathClock::time_point now) {
  prune(now);
  auto take = [&](std::map<std::uint32_t, Frame>::iterator it) {
    ReadyFrame ready{it->first, it->second.key,
                     net::VideoFrame{it->second.width, it->second.height, it->second.codec,
                                     std::move(it->second.slots.front())}};
    bytes_ -= it->second.bytes;
    frames_.erase(it);
    return ready;
  };
  // The direct successor of the last handed frame comes first, unless a key frame is needed.
  if (!need_key_ && last_) {
    auto next = frames_.find(*last_ + 1);
    if (next != frames_.end() && next->second.completed) {
      return take(next);
    }
  }
  // A complete key frame needs no predecessor: take the newest one.
  auto best = frames_.end();
  for (auto it = frames_.begin(); it != frames_.end(); ++it) {
    if (it->second.completed && it->second.key && newer_than_last(it->first) &&
        (best == frames_.end() || it->second.first_seen > best->second.first_seen)) {
      best = it;
    }
  }
  if (best == frames_.end()) {
    return std::nullopt;
  }
  const std::uint32_t id = best->first;
  auto ready = take(best);
  // Frames up to the key frame's id are dropped, because decoding restarts from it.
  drop_through(id);
  return ready;
}

void VideoReceiver::decoded(const ReadyFrame& frame, bool ok, PathClock::time_point now) {
  handed(frame);
  finished(frame.id, ok, now);
}

// Moving last_ forward drops every held frame up to it and clears need_key_; finished may set it
// again.
void VideoReceiver::handed(const ReadyFrame& frame) {
  last_ = frame.id;
  drop_through(frame.id);
  need_key_ = false;
  if (frame.key) {
    last_key_handed_ = frame.id;
  }
}

// A failed decode calls for a key frame unless a key frame newer than the failed one has already
// been handed.
void VideoReceiver::finished(std::uint32_t id, bool ok, PathClock::time_point now) {
  if (!ok) {
    ++stats_.frames_dropped;
    const bool mended = last_key_handed_ && static_cast<std::int32_t>(*last_key_handed_ - id) > 0;
    if (!mended) {
      need_key_ = true;
    }
    return;
  }
  key_wanted_ = false;
  ++stats_.frames_decoded;
  // longest_freeze is the longest gap between two successful decodes.
  if (last_picture_) {
    stats_.longest_freeze =
        std::max(stats_.longest_freeze,
                 std::chrono::duration_cast<std::chrono::microseconds>(now - *last_picture_));
  }
  last_picture_ = now;
}

PathClock::duration VideoReceiver::stall_timeout() const {
  const PathClock::duration turnaround = stats_.turnaround.value_or(kAssumedTurnaround);
  // For example, a 40 ms turnaround gives 120 ms; the result is held between 80 and 400 ms.
  return std::clamp<PathClock::duration>(2 * turnaround + 40ms, 80ms, 400ms);
}

// Stalled when a key frame is needed after something was handed. Also stalled when a complete
// frame newer than the last has stayed undecodable past the timeout. Also stalled when an
// incomplete frame has received nothing for that long.
bool VideoReceiver::stalled(PathClock::time_point now) const {
  if (need_key_ && last_) {
    return true;
  }
  const auto timeout = stall_timeout();
  for (const auto& [id, frame] : frames_) {
    if (!newer_than_last(id)) {
      continue;
    }
    if (frame.completed) {
      const bool decodable = frame.key || (last_ && !need_key_ && id == *last_ + 1);
      if (!decodable && now - *frame.completed > timeout) {
        return true;
      }
    } else if (now - frame.last_fill > timeout) {
      return true;
    }
  }
  return false;
}

std::optional<std::vector<std::uint8_t>> VideoReceiver::feedback(std::uint32_t features,
                                                                 PathClock::time_point now) {
  if (!highest_) {
    return std::nullopt;
  }
  // A stall raises the key request once and marks it as news. The wish is withdrawn only when
  // nothing is stalled and no key is needed.
  if (stalled(now)) {
    if (!key_wanted_) {
      key_wanted_ = true;
      key_news_ = true;
      ++stats_.key_requests;
    }
  } else if (!need_key_) {
    key_wanted_ = false;
  }
  const auto grace = request_grace(now);
  const bool ask = std::any_of(missing_.begin(), missing_.end(),
                               [&](const Missing& m) { return askable(m, grace, now); });
  const bool news = ask || key_news_;
  const bool fresh = *report_from_ != *highest_ + 1;
  const auto since = last_report_ ? now - *last_report_ : PathClock::duration::max();
  // A report is due when there is news and kFeedbackMinGap has passed. It is also due when
  // kFeedbackInterval has passed and either new sequences arrived since the last report or a key
  // frame is still wanted.
  const bool due =
      (news && since >= kFeedbackMinGap) || (since >= kFeedbackInterval && (fresh || key_wanted_));
  if (!due) {
    return std::nullopt;
  }

  net::Feedback report;
  report.key_frame_wanted = key_wanted_;
  report.features = features;
  report.last_good_frame = last_.value_or(0);
  // Covers report_from_ through highest_, at most the window's newest. For example, report_from_
  // 90 and highest 99 give first 90 and count 10.
  std::uint32_t count = fresh ? *highest_ - *report_from_ + 1 : 0;
  if (count > net::kMaxFeedbackWindow) {
    count = net::kMaxFeedbackWindow;
  }
  report.first = *highest_ + 1 - count;
  report.received.resize(count);
  std::optional<PathClock::time_point> base;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Arrival& slot = arrivals_[(report.first + i) % arrivals_.size()];
    // A slot that now holds another sequence counts as not received.
    report.received[i] = slot.valid && slot.sequence == report.first + i;
    if (report.received[i] && (!base || slot.at < *base)) {
      base = slot.at;
    }
  }
  // Arrival times are sent as offsets from the earliest arrival in the report, capped at 0xFFFF
  // units.
  report.arrival_base = base ? clock_units(*base) : 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (report.received[i]) {
      const Arrival& slot = arrivals_[(report.first + i) % arrivals_.size()];
      const std::uint32_t offset = clock_units(slot.at) - report.arrival_base;
      report.arrival.push_back(static_cast<std::uint16_t>(std::min<std::uint32_t>(offset, 0xFFFF)));
    }
  }
  // Up to kMaxFeedbackResend askable gaps are requested, and each is stamped with the request time
  // and its ask count.
  for (Missing& m : missing_) {
    if (!askable(m, grace, now)) {
      continue;
    }
    if (report.resend.size() == net::kMaxFeedbackResend) {
      break;  // the rest go in the next report
    }
    m.requested = now;
    ++m.asked;
    report.resend.push_back(m.sequence);
    ++stats_.requested;
  }
  report.report_time = clock_units(now);
  auto bytes = net::build_feedback(report);
  // If building fails, report_from_ and the report time stay unchanged, so the next report covers
  // the same range; the resend marks set above are kept.
  if (!bytes) {
    return std::nullopt;
  }
  // The next report starts just after the highest sequence covered here.
  report_from_ = *highest_ + 1;
  key_news_ = false;
  last_report_ = now;
  ++stats_.reports;
  stats_.report_bytes += bytes->size();
  return std::move(*bytes);
}

}  // namespace vx::runtime
