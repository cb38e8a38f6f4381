/*
 * Draws the host's pointer over the remote picture whenever the pointer is drawn locally.
 * RemoteCursor remembers the hand's last position on the picture and when it changed.
 * pointer_place prefers that position for kHandSettles after a move and uses the host's report
 * otherwise. hover_move turns hand moves into Move events, sending each position once. draw hides
 * the local pointer over the area and uploads the shape to a lazily made texture only when its
 * hash changes. It then places the shape by its hot spot, clipped to the view's area.
 */
#include "remote_cursor.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>

namespace vx::app::ui {
namespace {

using Clock = std::chrono::steady_clock;

// Maps picture pixels to screen points by scaling displayed size over visible size. With a visible
// width of 960 shown at 480 points, sx is 0.5, so 100 pixels past visible_from land 50 points
// right of origin plus offset. A zero visible size falls back to scale 1.
ImVec2 picture_to_screen(const ViewPlacement& placement, double x, double y) {
  const ViewLayout& l = placement.layout;
  const double sx = l.visible_size.x > 0 ? l.size.x / l.visible_size.x : 1.0;
  const double sy = l.visible_size.y > 0 ? l.size.y / l.visible_size.y : 1.0;
  return {static_cast<float>(placement.origin.x + l.offset.x + (x - l.visible_from.x) * sx),
          static_cast<float>(placement.origin.y + l.offset.y + (y - l.visible_from.y) * sy)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> hand_on_picture(
    const ViewPlacement& placement, Vec2 picture) {
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  // The mouse is made relative to the placement's origin before map_pointer converts it to picture
  // pixels; an empty result means no hand position.
  return map_pointer(placement.layout, {mouse.x - placement.origin.x, mouse.y - placement.origin.y},
                     static_cast<std::uint32_t>(picture.x), static_cast<std::uint32_t>(picture.y));
}

}  // namespace

std::pair<std::int32_t, std::int32_t> pointer_place(
    std::optional<std::pair<std::uint32_t, std::uint32_t>> hand, Clock::duration since_hand_moved,
    std::pair<std::int32_t, std::int32_t> host) {
  // A hand that left the picture or stayed still for kHandSettles gives way to the host's reported
  // place.
  if (hand && since_hand_moved < kHandSettles) {
    return {static_cast<std::int32_t>(hand->first), static_cast<std::int32_t>(hand->second)};
  }
  return host;
}

std::vector<std::uint8_t> straight_rgba(std::span<const std::uint32_t> argb) {
  std::vector<std::uint8_t> out(argb.size() * 4);
  for (std::size_t i = 0; i < argb.size(); ++i) {
    const std::uint32_t p = argb[i];
    const std::uint32_t a = p >> 24;
    const auto channel = [&](int shift) -> std::uint8_t {
      // Fully transparent pixels become all zero, which also avoids dividing by zero.
      if (a == 0) return 0;
      return static_cast<std::uint8_t>(
          std::min<std::uint32_t>(255, (((p >> shift) & 0xFF) * 255 + a / 2) / a));
    };
    out[i * 4 + 0] = channel(16);
    out[i * 4 + 1] = channel(8);
    out[i * 4 + 2] = channel(0);
    out[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

// One small OpenGL texture holding the pointer's current shape.
class RemoteCursor::Texture {
 public:
  Texture() { glGenTextures(1, &id_); }
  ~Texture() { glDeleteTextures(1, &id_); }
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  void upload(const runtime::RemotePointerShape& shape) {
    const auto rgba = straight_rgba(shape.argb);
    glBindTexture(GL_TEXTURE_2D, id_);
    // Rows are tightly packed 4-byte pixels, so both unpack settings are reset in case another
    // upload changed them.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(shape.width),
                 static_cast<GLsizei>(shape.height), 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // Nearest filtering keeps the pointer's pixels sharp when it is drawn at a non-integer
    // position.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }

  ImTextureID id() const { return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(id_)); }

 private:
  GLuint id_ = 0;
};

RemoteCursor::RemoteCursor() = default;
RemoteCursor::~RemoteCursor() = default;

std::optional<runtime::InputEvent> RemoteCursor::hover_move(AppState& app,
                                                            const ViewPlacement& placement,
                                                            Vec2 picture, bool over_area) {
  // Nothing is sent unless the pointer is drawn locally and the caller reports the hand over the
  // view's area.
  if (!app.shared->remote_screen.pointer_local.load(std::memory_order_relaxed) || !over_area) {
    return std::nullopt;
  }
  const auto at = hand_on_picture(placement, picture);
  // Stamps the time of the hand's last change, which draw passes to pointer_place.
  if (at != hand_) {
    hand_ = at;
    hand_moved_ = Clock::now();
  }
  // Off the picture, or at the position already sent, nothing goes out, so a still hand sends no
  // repeated Moves.
  if (!at || at == hover_sent_) {
    return std::nullopt;
  }
  hover_sent_ = at;
  // The sent position is also stored in app.last_pointer.
  app.last_pointer = at;
  return runtime::InputEvent{static_cast<std::int32_t>(at->first),
                             static_cast<std::int32_t>(at->second), 0,
                             static_cast<std::uint8_t>(runtime::InputKind::Move)};
}

void RemoteCursor::draw(AppState& app, const ViewPlacement& placement, Vec2 picture) {
  runtime::RemoteScreen& screen = app.shared->remote_screen;
  if (!screen.pointer_local.load(std::memory_order_relaxed)) {
    return;
  }
  const ImVec2 area_min = ImGui::GetItemRectMin();
  const ImVec2 area_max = ImGui::GetItemRectMax();
  const bool over_area = ImGui::IsMouseHoveringRect(area_min, area_max, false);
  if (over_area) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_None);
    if (const auto at = hand_on_picture(placement, picture); at != hand_) {
      hand_ = at;
      hand_moved_ = Clock::now();
    }
  } else {
    // Off the area the hand has no place, so pointer_place falls back to the host's report at
    // once.
    hand_.reset();
  }
  const auto shape = screen.pointer_shape.load();
  // With no shape, or while the host hides its pointer, nothing is drawn, but the hand tracking
  // above has already run.
  if (!shape || !screen.pointer_visible.load(std::memory_order_relaxed)) {
    return;
  }
  if (!texture_) {
    texture_ = std::make_unique<Texture>();
  }
  // Uploads only when the shape's hash differs from the one last uploaded.
  if (texture_shape_ != shape->hash) {
    texture_->upload(*shape);
    texture_shape_ = shape->hash;
  }
  // The hand's recent place wins over the host's reported coordinates for kHandSettles after each
  // move.
  const auto [x, y] = pointer_place(hand_, Clock::now() - hand_moved_,
                                    {screen.pointer_x.load(std::memory_order_relaxed),
                                     screen.pointer_y.load(std::memory_order_relaxed)});
  // The pointer keeps its own size whatever the picture's scale, as a local one does.
  const ImVec2 hot = picture_to_screen(placement, x + 0.5, y + 0.5);
  // The pixel's centre (the +0.5 above) is where the hot spot sits, so the shape's top left is
  // moved back by hot_x and hot_y points.
  const ImVec2 top_left{hot.x - static_cast<float>(shape->hot_x),
                        hot.y - static_cast<float>(shape->hot_y)};
  const ImVec2 bottom_right{top_left.x + static_cast<float>(shape->width),
                            top_left.y + static_cast<float>(shape->height)};
  // Clipped to the view's area, like the picture under it.
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PushClipRect(area_min, area_max, true);
  list->AddImage(texture_->id(), top_left, bottom_right);
  list->PopClipRect();
}

}  // namespace vx::app::ui
