#pragma once
// The host's pointer drawn by the view over the picture, while the host leaves it
// out of the video: it follows the hand at once while the hand moves over the
// view, and the host's reported place otherwise (a program on the host may move
// it). A hidden pointer is not drawn. The local pointer is hidden over the view,
// so only one shows.
//
// Threading: UI thread only. The shape's texture lives in the window's OpenGL
// context, like the picture's.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "remote_view.hpp"
#include "vx/runtime/input_event.hpp"

namespace vx::app::ui {

// How long after the hand's last move over the view its place counts over the
// host's report (which, late by a round trip, would pull the pointer back).
inline constexpr std::chrono::milliseconds kHandSettles{250};

// Where the pointer shows, in picture pixels: the hand's place while it moved
// lately, the host's otherwise.
std::pair<std::int32_t, std::int32_t> pointer_place(
    std::optional<std::pair<std::uint32_t, std::uint32_t>> hand,
    std::chrono::steady_clock::duration since_hand_moved,
    std::pair<std::int32_t, std::int32_t> host);

// Premultiplied ARGB to the straight R, G, B, A bytes the toolkit blends.
std::vector<std::uint8_t> straight_rgba(std::span<const std::uint32_t> argb);

class RemoteCursor {
 public:
  RemoteCursor();
  ~RemoteCursor();
  RemoteCursor(const RemoteCursor&) = delete;
  RemoteCursor& operator=(const RemoteCursor&) = delete;

  // A Move for the host when the pointer is drawn here and the hand moved over
  // the picture with no button held (the view sends positions only while a button
  // is held otherwise); nothing else.
  std::optional<runtime::InputEvent> hover_move(AppState& app, const ViewPlacement& placement,
                                                Vec2 picture, bool over_area);
  // Draws over the picture drawn at `placement`; call after the picture, while
  // the view's area is the last item.
  void draw(AppState& app, const ViewPlacement& placement, Vec2 picture);

 private:
  class Texture;
  std::unique_ptr<Texture> texture_;
  std::uint64_t texture_shape_ = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> hand_;
  std::chrono::steady_clock::time_point hand_moved_{};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> hover_sent_;
};

}  // namespace vx::app::ui
