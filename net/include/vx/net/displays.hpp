#pragma once
// The host's screen as a viewer may choose from (payload of kind Displays), and
// the viewer's wishes about it (payload of kind ViewerControl).
//
// Displays, host to viewer, sent when the viewer's Hello announces it, whenever the
// outputs or the choice change, and in answer to every ViewerControl:
//    0 version u8 (1)
//    1 flags u8: bit 0 the pointer is left out of the video (the viewer draws it);
//                bit 1 the whole desktop can be shown at once
//    2 shown u8: index of the output in the video, kWholeDesktop for all of them
//    3 count u8 (at most kMaxDisplays), then per output:
//      left i32 | top i32 | width u32 | height u32 | flags u8 (bit 0 primary) |
//      name length u8 (at most kMaxDisplayName) | name (UTF-8, as the host calls it)
//    . anything after is ignored
// Output 0 is what a base-protocol viewer sees: the primary output.
//
// ViewerControl, viewer to host, sent when a wish changes and again every second
// until a Displays shows it granted:
//    0 version u8 (1)
//    1 flags u8: bit 0 the viewer draws the pointer itself
//    2 output u8: the output wanted, kWholeDesktop for all of them, kKeepOutput
//      to leave it as it is
//    3 pointer shape u64: the newest complete pointer shape the viewer holds (0: none)
//    . anything after is ignored
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vx/net/error.hpp"

namespace vx::net {

inline constexpr std::uint8_t kDisplaysVersion = 1;
inline constexpr std::uint8_t kViewerControlVersion = 1;
inline constexpr std::size_t kMaxDisplays = 16;
inline constexpr std::size_t kMaxDisplayName = 64;
inline constexpr std::uint8_t kWholeDesktop = 0xFF;
// ViewerControl's output when the viewer leaves the choice as it is.
inline constexpr std::uint8_t kKeepOutput = 0xFE;
inline constexpr std::size_t kViewerControlSize = 11;

struct DisplayEntry {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  std::string name;

  friend bool operator==(const DisplayEntry&, const DisplayEntry&) = default;
};

struct Displays {
  std::uint8_t version = kDisplaysVersion;
  bool pointer_left_out = false;
  bool whole_desktop = false;
  std::uint8_t shown = 0;
  std::vector<DisplayEntry> outputs;

  friend bool operator==(const Displays&, const Displays&) = default;
};

struct ViewerControl {
  std::uint8_t version = kViewerControlVersion;
  bool draws_pointer = false;
  std::uint8_t output = 0;
  std::uint64_t pointer_shape = 0;

  friend bool operator==(const ViewerControl&, const ViewerControl&) = default;
};

// Errors: "displays count" (more than kMaxDisplays), "display name" (longer than
// kMaxDisplayName bytes).
NetResult<std::vector<std::uint8_t>> build_displays(const Displays& displays);

// Errors: "short displays", "bad displays version" (0), "bad displays count",
// "bad display name".
NetResult<Displays> parse_displays(std::span<const std::uint8_t> payload);

std::vector<std::uint8_t> build_viewer_control(const ViewerControl& control);

// Errors: "short viewer control", "bad viewer control version" (0).
NetResult<ViewerControl> parse_viewer_control(std::span<const std::uint8_t> payload);

}  // namespace vx::net
