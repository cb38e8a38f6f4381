#pragma once
// What a viewer knows of the host's screen beyond the picture: the host's outputs
// and which one the video shows, the pointer when the host leaves it out of the
// video, and the output the user picked. The viewer loop writes what the host
// said; the interface reads it and writes the pick.
//
// Everything stays empty (no outputs, pointer not local) with a host that does not
// speak these extensions: the picture alone is the host's screen then.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vx/runtime/locked.hpp"

namespace vx::runtime {

// `shown` and `wanted` value for the whole desktop, every output at once.
inline constexpr std::uint32_t kRemoteWholeDesktop = 0xFF;
// `wanted` while the user picked nothing in this session.
inline constexpr std::uint32_t kNoOutputPicked = 0xFFFFFFFF;

struct RemoteOutput {
  std::string name;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;

  friend bool operator==(const RemoteOutput&, const RemoteOutput&) = default;
};

// A complete pointer shape: premultiplied ARGB (alpha in the top byte), rows top
// to bottom.
struct RemotePointerShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
  std::uint64_t hash = 0;
  std::vector<std::uint32_t> argb;
};

struct RemoteScreen {
  Locked<std::vector<RemoteOutput>> outputs;
  std::atomic<std::uint32_t> shown{0};  // index in outputs, or kRemoteWholeDesktop
  std::atomic<bool> whole_desktop_offered{false};
  // Written by the interface, read by the viewer loop.
  std::atomic<std::uint32_t> wanted{kNoOutputPicked};

  // True while the host leaves the pointer out of the video: the view draws it.
  std::atomic<bool> pointer_local{false};
  std::atomic<bool> pointer_visible{false};
  // The hot spot in pixels of the picture, as the host last reported it.
  std::atomic<std::int32_t> pointer_x{0};
  std::atomic<std::int32_t> pointer_y{0};
  // Raised with every report of the pointer's place, so the view can tell news.
  std::atomic<std::uint64_t> pointer_reports{0};
  Locked<std::shared_ptr<const RemotePointerShape>> pointer_shape;

  // Back to what a new session starts from; the user's pick goes too.
  void reset();
};

}  // namespace vx::runtime
