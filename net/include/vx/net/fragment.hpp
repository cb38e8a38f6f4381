#pragma once
// Cutting video frames (kind Video) and clipboard texts (kind Clipboard) into
// datagram-sized fragments, and putting them together again.
//
//   video fragment:     width u32 | height u32 | frame id u32 | index u16 | count u16
//                       | codec u8 | reserved u8 (0) | payload
//   clipboard fragment: clip id u32 | index u16 | count u16 | format u8 (1, UTF-8) | payload
//
// Nothing is retransmitted: each assembler keeps one object in flight and silently
// abandons it as soon as a fragment of another one arrives. Assemblers are owned
// by one session loop and are not thread-safe.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vx/net/datagram.hpp"
#include "vx/net/error.hpp"

namespace vx::net {

struct VideoFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t codec = 0;  // 1 H.264, 2 HEVC, 3 AV1
  std::vector<std::uint8_t> data;

  friend bool operator==(const VideoFrame&, const VideoFrame&) = default;
};

using Fragments = std::vector<std::vector<std::uint8_t>>;

// fragment_size below kMinFragmentSize is raised to it. An empty frame still makes
// one fragment. Receivers take at most kMaxVideoFragments fragments per frame.
Fragments build_video_fragments(std::uint32_t width, std::uint32_t height, std::uint32_t frame_id,
                                std::uint8_t codec, std::span<const std::uint8_t> frame,
                                std::size_t fragment_size = kFragmentSize);

// Error: "clipboard size" for an empty text or one above kMaxClipboardBytes.
NetResult<Fragments> build_clipboard_fragments(std::uint32_t clip_id,
                                               std::span<const std::uint8_t> text,
                                               std::size_t fragment_size = kFragmentSize);

namespace detail {

// One slot per fragment of the object in flight. Slot buffers outlive the object
// so that a steady stream of frames reuses the same memory instead of returning
// it to the system and faulting it in again for every frame; only buffers of
// ordinary fragment size are kept.
class SlotList {
 public:
  std::size_t count() const { return count_; }

  // count empty slots, discarding whatever was stored.
  void restart(std::size_t count);

  // Stores (or overwrites) one slot; true once no slot is empty.
  bool store(std::size_t index, std::span<const std::uint8_t> bytes);

  // The slots joined in index order; the list is left with no slots.
  void take(std::vector<std::uint8_t>& out);
  void take(std::string& out);

  // Payload bytes held by the object in flight.
  std::size_t stored_bytes() const { return stored_bytes_; }
  // Drops the object in flight; the list is left with no slots.
  void abandon() { count_ = 0; }

 private:
  std::size_t total() const;
  void release_oversized();

  std::vector<std::vector<std::uint8_t>> slots_;  // size() >= count_
  std::vector<bool> filled_;
  std::size_t count_ = 0;
  std::size_t missing_ = 0;
  std::size_t stored_bytes_ = 0;
};

}  // namespace detail

// Keeps one slot per fragment of the frame in flight; each payload is copied once
// into its slot and once into the finished frame.
class VideoAssembler {
 public:
  // The finished frame, nullopt while fragments are missing, or an error:
  // "short video frag", "bad frag" (refused fragments leave the state unchanged).
  NetResult<std::optional<VideoFrame>> push(std::span<const std::uint8_t> payload);

 private:
  std::uint32_t frame_id_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint8_t codec_ = 0;
  detail::SlotList slots_;
};

class ClipboardAssembler {
 public:
  // The finished text, nullopt while fragments are missing, or an error:
  // "short clipboard", "bad clipboard frag" (state unchanged), and for a finished
  // text "clipboard too large" or "clipboard utf8" (the text is dropped). A text
  // that grows past the size limit is dropped as "clipboard too large" as soon as
  // it does, so a peer cannot make it hold more than the limit and one fragment.
  NetResult<std::optional<std::string>> push(std::span<const std::uint8_t> payload);

  // Drops the text in flight, so the next fragment starts a new one even under the
  // same id: for a new peer, whose ids count from the same start.
  void abandon() { slots_.abandon(); }

 private:
  std::uint32_t clip_id_ = 0;
  std::uint16_t count_ = 0;
  detail::SlotList slots_;
};

}  // namespace vx::net
