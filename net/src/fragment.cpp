/*
 * Splits a video frame or clipboard text into numbered datagram payloads and rebuilds them on the
 * receiving side. Each fragment carries its index and the total count. Each assembler keeps one
 * message in progress in a detail::SlotList, which holds each piece by index, counts the ones
 * still missing and concatenates them in order once none are. A fragment belonging to a different
 * message replaces whatever was being collected, so pieces of interleaved messages are never
 * mixed.
 */
#include "vx/net/fragment.hpp"

#include <algorithm>

#include "bytes.hpp"
#include "vx/core/utf8.hpp"

namespace vx::net {
namespace {

// Video header: width, height and frame id (4 bytes each), index and count (2 each), codec (1) and
// a zero pad byte.
constexpr std::size_t kVideoHeader = 18;
// Clipboard header: clip id (4), index (2), count (2) and a format byte.
constexpr std::size_t kClipboardHeader = 9;
constexpr std::uint8_t kUtf8Format = 1;

struct Cut {
  std::size_t size;
  std::size_t count;
};

// The fragment size is raised to at least kMinFragmentSize and the count rounds up, with a floor
// of one: 2500 bytes at size 1000 give 3 fragments of 1000, 1000 and 500, and 0 bytes give a
// single empty fragment.
Cut cut(std::size_t length, std::size_t requested) {
  const std::size_t size = std::max(requested, kMinFragmentSize);
  return {size, std::max<std::size_t>(1, (length + size - 1) / size)};
}

std::span<const std::uint8_t> piece(std::span<const std::uint8_t> all, Cut c, std::size_t i) {
  const std::size_t begin = i * c.size;
  return all.subspan(begin, std::min(c.size, all.size() - begin));
}

// Larger buffers come only from odd peers; keeping them would pin their memory.
constexpr std::size_t kKeptSlotBytes = 2048;

}  // namespace

namespace detail {

// Clears only the first count slots and keeps the rest allocated for reuse; slots past count may
// still hold old bytes, which total and take never read because they stop at count_.
void SlotList::restart(std::size_t count) {
  release_oversized();
  for (std::size_t i = 0; i < std::min(count, slots_.size()); ++i) {
    slots_[i].clear();
  }
  if (slots_.size() < count) {
    slots_.resize(count);
  }
  filled_.assign(count, false);
  count_ = count;
  missing_ = count;
  stored_bytes_ = 0;
}

// Precondition: index is below the count passed to restart. A repeated index replaces the earlier
// bytes, adjusts stored_bytes_ by the difference and does not lower missing_ a second time. The
// result turns true when the last missing index arrives.
bool SlotList::store(std::size_t index, std::span<const std::uint8_t> bytes) {
  stored_bytes_ = stored_bytes_ - slots_[index].size() + bytes.size();
  slots_[index].assign(bytes.begin(), bytes.end());
  if (!filled_[index]) {
    filled_[index] = true;
    --missing_;
  }
  return missing_ == 0;
}

std::size_t SlotList::total() const {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    sum += slots_[i].size();
  }
  return sum;
}

void SlotList::take(std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(total());
  for (std::size_t i = 0; i < count_; ++i) {
    out.insert(out.end(), slots_[i].begin(), slots_[i].end());
  }
  // Resetting count_ leaves the list empty for total and take until the next restart.
  count_ = 0;
}

void SlotList::take(std::string& out) {
  out.clear();
  out.reserve(total());
  for (std::size_t i = 0; i < count_; ++i) {
    out.append(slots_[i].begin(), slots_[i].end());
  }
  count_ = 0;
}

void SlotList::release_oversized() {
  for (auto& slot : slots_) {
    if (slot.capacity() > kKeptSlotBytes) {
      slot = {};
    }
  }
}

}  // namespace detail

Fragments build_video_fragments(std::uint32_t width, std::uint32_t height, std::uint32_t frame_id,
                                std::uint8_t codec, std::span<const std::uint8_t> frame,
                                std::size_t fragment_size) {
  const Cut c = cut(frame.size(), fragment_size);
  Fragments out(c.count);
  for (std::size_t i = 0; i < c.count; ++i) {
    const auto bytes = piece(frame, c, i);
    auto& f = out[i];
    f.reserve(kVideoHeader + bytes.size());
    wire::put_u32(f, width);
    wire::put_u32(f, height);
    wire::put_u32(f, frame_id);
    wire::put_u16(f, static_cast<std::uint16_t>(i));
    wire::put_u16(f, static_cast<std::uint16_t>(c.count));
    wire::put_u8(f, codec);
    wire::put_u8(f, 0);
    f.insert(f.end(), bytes.begin(), bytes.end());
  }
  return out;
}

NetResult<Fragments> build_clipboard_fragments(std::uint32_t clip_id,
                                               std::span<const std::uint8_t> text,
                                               std::size_t fragment_size) {
  // Empty text is refused here, while an empty video frame still yields one fragment.
  if (text.empty() || text.size() > kMaxClipboardBytes) {
    return io_error("clipboard size");
  }
  const Cut c = cut(text.size(), fragment_size);
  Fragments out(c.count);
  for (std::size_t i = 0; i < c.count; ++i) {
    const auto bytes = piece(text, c, i);
    auto& f = out[i];
    f.reserve(kClipboardHeader + bytes.size());
    wire::put_u32(f, clip_id);
    wire::put_u16(f, static_cast<std::uint16_t>(i));
    wire::put_u16(f, static_cast<std::uint16_t>(c.count));
    wire::put_u8(f, kUtf8Format);
    f.insert(f.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Width, height and codec come from the first fragment seen for a frame id. A new frame id or a
// different count restarts the slots: if frame 7 has indexes 0 and 2 stored and a fragment of
// frame 8 arrives, frame 7 is dropped.
NetResult<std::optional<VideoFrame>> VideoAssembler::push(std::span<const std::uint8_t> payload) {
  if (payload.size() < kVideoHeader) {
    return io_error("short video frag");
  }
  const std::uint16_t index = wire::read_u16(payload, 12);
  const std::uint16_t count = wire::read_u16(payload, 14);
  if (count > kMaxVideoFragments || index >= count) {
    return io_error("bad frag");
  }
  const std::uint32_t frame_id = wire::read_u32(payload, 8);
  if (frame_id != frame_id_ || slots_.count() != count) {
    frame_id_ = frame_id;
    width_ = wire::read_u32(payload, 0);
    height_ = wire::read_u32(payload, 4);
    codec_ = payload[16];
    slots_.restart(count);
  }
  if (!slots_.store(index, payload.subspan(kVideoHeader))) {
    return std::nullopt;
  }
  VideoFrame frame{width_, height_, codec_, {}};
  slots_.take(frame.data);
  return frame;
}

NetResult<std::optional<std::string>> ClipboardAssembler::push(
    std::span<const std::uint8_t> payload) {
  if (payload.size() < kClipboardHeader) {
    return io_error("short clipboard");
  }
  const std::uint16_t index = wire::read_u16(payload, 4);
  const std::uint16_t count = wire::read_u16(payload, 6);
  if (payload[8] != kUtf8Format || index >= count) {
    return io_error("bad clipboard frag");
  }
  const std::uint32_t clip_id = wire::read_u32(payload, 0);
  if (clip_id != clip_id_ || count != count_ || slots_.count() != count) {
    clip_id_ = clip_id;
    count_ = count;
    slots_.restart(count);
  }
  const bool complete = slots_.store(index, payload.subspan(kClipboardHeader));
  // Up to 65535 fragments of nearly 64 KiB each would otherwise pile up before the
  // size check of the finished text.
  if (slots_.stored_bytes() > kMaxClipboardBytes) {
    slots_.abandon();
    return io_error("clipboard too large");
  }
  if (!complete) {
    return std::nullopt;
  }
  std::string text;
  slots_.take(text);
  if (text.size() > kMaxClipboardBytes) {
    return io_error("clipboard too large");
  }
  // Validated only after joining, since a cut can fall inside a multi-byte character and leave a
  // fragment that is not valid UTF-8 on its own.
  if (!utf8::valid(text)) {
    return io_error("clipboard utf8");
  }
  return text;
}

}  // namespace vx::net
