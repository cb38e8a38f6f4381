#include "remote_view.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "picture_tiles.hpp"
#include "present_trace.hpp"
#include "remote_cursor.hpp"
#include "vx/codec/video_decoder.hpp"
#include "vx/runtime/input_queue.hpp"

// Windows' own OpenGL header stops at version 1.1; the value is the same everywhere.
#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace vx::app::ui {

// One OpenGL texture holding the newest picture. Made on the UI thread with the
// window's context current, and deleted there.
class RemoteTexture {
 public:
  RemoteTexture() { glGenTextures(1, &id_); }
  ~RemoteTexture() { glDeleteTextures(1, &id_); }
  RemoteTexture(const RemoteTexture&) = delete;
  RemoteTexture& operator=(const RemoteTexture&) = delete;

  // Replaces the contents in place while the size stays (only the given parts, or
  // all of it); a new size reallocates.
  void upload(const codec::DecodedFrame& picture, std::span<const PixelRect> parts = {}) {
    glBindTexture(GL_TEXTURE_2D, id_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    const auto w = static_cast<GLsizei>(picture.width);
    const auto h = static_cast<GLsizei>(picture.height);
    if (picture.width == width_ && picture.height == height_ && !parts.empty()) {
      glPixelStorei(GL_UNPACK_ROW_LENGTH, w);
      for (const PixelRect& r : parts) {
        const std::size_t from = (std::size_t{r.y} * picture.width + r.x) * 4;
        glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(r.x), static_cast<GLint>(r.y),
                        static_cast<GLsizei>(r.width), static_cast<GLsizei>(r.height), GL_RGBA,
                        GL_UNSIGNED_BYTE, picture.rgba.data() + from);
      }
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      return;
    }
    if (picture.width != width_ || picture.height != height_) {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                   picture.rgba.data());
      width_ = picture.width;
      height_ = picture.height;
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      sampling_set_ = false;
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, picture.rgba.data());
    }
  }

  void set_nearest(bool nearest) {
    if (sampling_set_ && nearest == nearest_) {
      return;
    }
    const GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
    glBindTexture(GL_TEXTURE_2D, id_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    nearest_ = nearest;
    sampling_set_ = true;
  }

  ImTextureID id() const { return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(id_)); }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  GLuint id_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool nearest_ = false;
  bool sampling_set_ = false;
};

namespace {

// Wheel notches as the host counts them: one notch is 120.
constexpr double kWheelPerNotch = 120.0;
constexpr int kButtons = 3;  // primary, secondary, middle: codes 1, 2, 3

ImVec2 to_im(Vec2 v) { return {static_cast<float>(v.x), static_cast<float>(v.y)}; }

runtime::InputEvent mouse_event(runtime::InputKind kind, std::pair<std::uint32_t, std::uint32_t> at,
                                std::uint16_t code) {
  return {static_cast<std::int32_t>(at.first), static_cast<std::int32_t>(at.second), code,
          static_cast<std::uint8_t>(kind)};
}

std::uint8_t button_bit(int button) { return static_cast<std::uint8_t>(1u << button); }

// Whether a button whose press went to the host was let go this frame.
bool sent_button_released(std::uint8_t sent_down) {
  const ImGuiIO& io = ImGui::GetIO();
  for (int b = 0; b < kButtons; ++b) {
    if (io.MouseReleased[b] && (sent_down & button_bit(b)) != 0) {
      return true;
    }
  }
  return false;
}

// Move, then each button's press (unless only releases are wanted) and release of
// this frame, then the wheel. A release goes only for a button whose press went,
// so a click elsewhere in the window never shows up on the host as a lone release.
std::vector<runtime::InputEvent> mouse_events(std::pair<std::uint32_t, std::uint32_t> at,
                                              bool presses, bool wheel_allowed,
                                              std::uint8_t& sent_down) {
  const ImGuiIO& io = ImGui::GetIO();
  std::vector<runtime::InputEvent> events{mouse_event(runtime::InputKind::Move, at, 0)};
  for (int b = 0; b < kButtons; ++b) {
    const auto code = static_cast<std::uint16_t>(b + 1);
    const std::uint8_t bit = button_bit(b);
    if (presses && io.MouseClicked[b]) {
      events.push_back(mouse_event(runtime::InputKind::ButtonDown, at, code));
      sent_down |= bit;
    }
    if (io.MouseReleased[b] && (sent_down & bit) != 0) {
      events.push_back(mouse_event(runtime::InputKind::ButtonUp, at, code));
      sent_down = static_cast<std::uint8_t>(sent_down & ~bit);
    }
  }
  const double v = io.MouseWheel * kWheelPerNotch;
  if (wheel_allowed && std::abs(v) > 0.1) {
    const auto notches = static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0, 32767.0));
    events.push_back(
        mouse_event(runtime::InputKind::Wheel, at, static_cast<std::uint16_t>(notches)));
  }
  return events;
}

void clamp_pan(std::pair<double, double>& pan) {
  pan.first = std::clamp(pan.first, 0.0, 1.0);
  pan.second = std::clamp(pan.second, 0.0, 1.0);
}

// Middle-drag moves the picture with the pointer; Shift-wheel scrolls it.
void update_pan(AppState& app, Vec2 texture, Vec2 view, bool area_active) {
  const ImGuiIO& io = ImGui::GetIO();
  const float dx = std::max(static_cast<float>(texture.x) - static_cast<float>(view.x), 1.0f);
  const float dy = std::max(static_cast<float>(texture.y) - static_cast<float>(view.y), 1.0f);
  if (area_active && ImGui::IsMouseDown(ImGuiMouseButton_Middle)) {
    app.pan.first -= io.MouseDelta.x / dx;
    app.pan.second -= io.MouseDelta.y / dy;
    clamp_pan(app.pan);
  }
  const double sx = io.MouseWheelH * kWheelPerNotch;
  const double sy = io.MouseWheel * kWheelPerNotch;
  if (io.KeyShift && (std::abs(sx) > 0.1 || std::abs(sy) > 0.1)) {
    app.pan.first += sx / dx;
    app.pan.second += sy / dy;
    clamp_pan(app.pan);
  }
}

void waiting_text() {
  const char* text = "Очікую кадр P2P…";
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 size = ImGui::CalcTextSize(text);
  const ImVec2 at = ImGui::GetCursorPos();
  ImGui::SetCursorPos({at.x + std::max(0.0f, (avail.x - size.x) / 2),
                       at.y + std::max(0.0f, (avail.y - size.y) / 2)});
  ImGui::TextUnformatted(text);
}

}  // namespace

RemoteView::RemoteView(UploadRule rule) : rule_(rule), cursor_(std::make_unique<RemoteCursor>()) {}
RemoteView::~RemoteView() = default;

void RemoteView::upload_if_newer(AppState& app) {
  runtime::SharedState& shared = *app.shared;
  const std::uint64_t serial = shared.picture_serial.load(std::memory_order_acquire);
  if (texture_ && serial == shown_serial_ && rule_ == UploadRule::when_newer) {
    return;  // the texture already holds this picture
  }
  const auto picture = shared.latest_picture.load();
  if (!picture || picture->width == 0 || picture->height == 0) {
    return;
  }
  if (!texture_) {
    texture_ = std::make_unique<RemoteTexture>();
  }
  damage_.reset();
  if (rule_ == UploadRule::every_frame) {
    const codec::DecodedFrame copy = *picture;  // the old way also copied the pixels
    texture_->upload(copy);
  } else if (uploaded_ && uploaded_->width == picture->width &&
             uploaded_->height == picture->height) {
    const auto parts =
        changed_tiles(uploaded_->rgba, picture->rgba, picture->width, picture->height);
    texture_->upload(*picture, parts);
    damage_ = bounding_rect(parts);
  } else {
    texture_->upload(*picture);
    damage_ = PixelRect{0, 0, picture->width, picture->height};
  }
  // Kept for the next comparison; the decoder reuses it only once it is let go.
  uploaded_ = picture;
  shown_serial_ = serial;
  PresentTrace::uploaded();
  ++uploads_;
  shared.pictures_presented.fetch_add(1, std::memory_order_relaxed);
}

void RemoteView::draw(AppState& app, const TypedKeys& typed) {
  upload_if_newer(app);
  if (!texture_) {
    waiting_text();
    return;
  }
  texture_->set_nearest(app.layout == LayoutMode::Integer);
  const Vec2 texture{static_cast<double>(texture_->width()),
                     static_cast<double>(texture_->height())};
  const auto [origin, layout] = handle_input(app, texture, typed);
  const Vec2 o{origin.x + layout.offset.x, origin.y + layout.offset.y};
  if (damage_) {
    picture_change_ = screen_part(*damage_, o, layout);
    damage_.reset();
  }
  ImGui::GetWindowDrawList()->AddImage(
      texture_->id(), to_im(o), to_im({o.x + layout.size.x, o.y + layout.size.y}),
      to_im({layout.visible_from.x / texture.x, layout.visible_from.y / texture.y}),
      to_im({(layout.visible_from.x + layout.visible_size.x) / texture.x,
             (layout.visible_from.y + layout.visible_size.y) / texture.y}));
  cursor_->draw(app, {origin, layout}, texture);
}

std::optional<ScreenRect> RemoteView::take_picture_change() {
  return std::exchange(picture_change_, std::nullopt);
}

ViewPlacement RemoteView::handle_input(AppState& app, Vec2 picture, const TypedKeys& typed) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 area_size{std::max(avail.x, 1.0f), std::max(avail.y, 1.0f)};
  ImGui::InvisibleButton("##remote_area", area_size,
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                             ImGuiButtonFlags_MouseButtonMiddle);
  const bool over_area =
      ImGui::IsMouseHoveringRect(origin, {origin.x + area_size.x, origin.y + area_size.y}, false);
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    focused_ = true;
    app.view_window.keys_paused = false;
  } else if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !over_area) {
    focused_ = false;
  }

  const Vec2 view{std::floor(area_size.x), std::floor(area_size.y)};
  clamp_pan(app.pan);
  const ViewLayout layout = compute_layout(picture, view, app.layout, app.pan);
  if (app.layout == LayoutMode::OneToOne) {
    update_pan(app, picture, view, ImGui::IsItemActive());
  }
  const Vec2 at{origin.x, origin.y};
  pointer_events(app, layout, picture, at, over_area);
  keyboard_events(app, typed, over_area);
  return {at, layout};
}

// The toolkit reports a position only while a button pressed on the area is held
// and on the frame it is let go.
void RemoteView::pointer_events(AppState& app, const ViewLayout& layout, Vec2 picture,
                                Vec2 area_origin, bool over_area) {
  const bool interacting = ImGui::IsItemActive() || ImGui::IsItemDeactivated();
  const bool wheel_allowed =
      over_area && !(app.layout == LayoutMode::OneToOne && ImGui::GetIO().KeyShift);
  if (interacting) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const auto at =
        map_pointer(layout, {mouse.x - area_origin.x, mouse.y - area_origin.y},
                    static_cast<std::uint32_t>(picture.x), static_cast<std::uint32_t>(picture.y));
    if (at) {
      app.last_pointer = at;
      runtime::append_input(*app.shared,
                            mouse_events(*at, true, wheel_allowed, buttons_sent_down_));
      return;
    }
  }
  if (auto move = cursor_->hover_move(app, {area_origin, layout}, picture, over_area)) {
    runtime::append_input(*app.shared, std::span(&*move, 1));
  }
  // A release over a margin or outside the window still reaches the host, at the
  // last place the pointer mapped to, so no button stays held there.
  if (app.last_pointer && sent_button_released(buttons_sent_down_)) {
    runtime::append_input(*app.shared,
                          mouse_events(*app.last_pointer, false, false, buttons_sent_down_));
  }
}

void RemoteView::keyboard_events(AppState& app, const TypedKeys& typed, bool over_area) {
  const ImGuiIO& io = ImGui::GetIO();
  const bool other_widget =
      io.WantTextInput || (ImGui::IsAnyItemActive() && !ImGui::IsItemActive());
  if (other_widget) {
    focused_ = false;
  }
  const bool to_host = (focused_ || over_area) && !other_widget && !app.view_window.keys_paused;
  // Modifiers and keys in one list, so a key typed before Ctrl also reaches the
  // host before it.
  runtime::append_input(*app.shared, to_host ? typed_key_events(app.modifiers_sent, typed,
                                                                app.view_window.keyboard_grabbed)
                                             : release_keys(app.modifiers_sent));
}

}  // namespace vx::app::ui
