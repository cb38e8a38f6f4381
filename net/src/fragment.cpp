#include "vx/net/fragment.hpp"

#include <algorithm>

#include "bytes.hpp"
#include "utf8.hpp"

namespace vx::net {
namespace {

constexpr std::size_t kVideoHeader = 18;
constexpr std::size_t kClipboardHeader = 9;
constexpr std::uint8_t kUtf8Format = 1;

struct Cut {
  std::size_t size;
  std::size_t count;
};

Cut cut(std::size_t length, std::size_t requested) {
  const std::size_t size = std::max(requested, kMinFragmentSize);
  return {size, std::max<std::size_t>(1, (length + size - 1) / size)};
}

std::span<const std::uint8_t> piece(std::span<const std::uint8_t> all, Cut c, std::size_t i) {
  const std::size_t begin = i * c.size;
  return all.subspan(begin, std::min(c.size, all.size() - begin));
}

// Joins the filled slots in index order and releases them.
template <typename Out>
Out join(std::vector<std::vector<std::uint8_t>>& slots) {
  std::size_t total = 0;
  for (const auto& s : slots) {
    total += s.size();
  }
  Out out;
  out.reserve(total);
  for (const auto& s : slots) {
    out.insert(out.end(), s.begin(), s.end());
  }
  slots.clear();
  return out;
}

// Stores one fragment; true when it was the last one missing.
bool store(std::vector<std::vector<std::uint8_t>>& slots, std::vector<bool>& filled,
           std::size_t& missing, std::size_t index, std::span<const std::uint8_t> bytes) {
  slots[index].assign(bytes.begin(), bytes.end());
  if (!filled[index]) {
    filled[index] = true;
    --missing;
  }
  return missing == 0;
}

void restart(std::vector<std::vector<std::uint8_t>>& slots, std::vector<bool>& filled,
             std::size_t& missing, std::size_t count) {
  slots.assign(count, {});
  filled.assign(count, false);
  missing = count;
}

}  // namespace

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
  if (frame_id != frame_id_ || slots_.size() != count) {
    frame_id_ = frame_id;
    width_ = wire::read_u32(payload, 0);
    height_ = wire::read_u32(payload, 4);
    codec_ = payload[16];
    restart(slots_, filled_, missing_, count);
  }
  if (!store(slots_, filled_, missing_, index, payload.subspan(kVideoHeader))) {
    return std::nullopt;
  }
  filled_.clear();
  return VideoFrame{width_, height_, codec_, join<std::vector<std::uint8_t>>(slots_)};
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
  if (clip_id != clip_id_ || count != count_ || slots_.size() != count) {
    clip_id_ = clip_id;
    count_ = count;
    restart(slots_, filled_, missing_, count);
  }
  if (!store(slots_, filled_, missing_, index, payload.subspan(kClipboardHeader))) {
    return std::nullopt;
  }
  filled_.clear();
  std::string text = join<std::string>(slots_);
  if (text.size() > kMaxClipboardBytes) {
    return io_error("clipboard too large");
  }
  if (!utf8::valid(text)) {
    return io_error("clipboard utf8");
  }
  return text;
}

}  // namespace vx::net
