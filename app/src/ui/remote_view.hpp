#pragma once
// The central panel: the host's newest picture fitted by one of five layouts, and
// the user's mouse, wheel and keyboard over it turned into input events for the
// viewer loop. The pure parts (layout, pointer mapping, key table, modifier
// changes) are separate so they can be checked without a window.
//
// Threading: UI thread only. The texture lives in the window's OpenGL context: a
// RemoteView must be dropped before the window that owns the context.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "frame_present.hpp"
#include "picture_tiles.hpp"
#include "typed_keys.hpp"
#include "vx/app/app_state.hpp"

namespace vx::codec {
struct DecodedFrame;
}

namespace vx::app::ui {

struct Vec2 {
  double x = 0;
  double y = 0;
  friend bool operator==(const Vec2&, const Vec2&) = default;
};

// Where the picture goes in the view (points) and which part of it shows (texture pixels).
struct ViewLayout {
  Vec2 offset;        // O
  Vec2 size;          // S
  Vec2 visible_from;  // U0
  Vec2 visible_size;  // US
};

// texture: picture size in pixels; view: panel size in whole points; pan in 0..1.
ViewLayout compute_layout(Vec2 texture, Vec2 view, LayoutMode mode, std::pair<double, double> pan);

// The remote pixel under point p (relative to the view's top-left), or nothing
// when p is outside the drawn picture.
std::optional<std::pair<std::uint32_t, std::uint32_t>> map_pointer(const ViewLayout& layout, Vec2 p,
                                                                   std::uint32_t tw,
                                                                   std::uint32_t th);

// The virtual-key code the host understands for a toolkit (GLFW) key, or nothing
// for keys that are not sent.
std::optional<std::uint16_t> virtual_key(int toolkit_key);

// KeyDown/KeyUp events (Ctrl 17, Shift 16, Alt 18, in that order) for the
// modifiers whose state differs from what was sent; updates sent.
std::vector<runtime::InputEvent> modifier_changes(ModifiersSent& sent, bool ctrl, bool shift,
                                                  bool alt);

// The desktop's own keys (Super, context menu, Print Screen), sent only while the
// keyboard grab keeps the desktop from acting on them first.
std::optional<std::uint16_t> system_virtual_key(int toolkit_key);

// Keys the program keeps for itself (F11: full screen).
bool is_local_key(int toolkit_key);

// A frame's keys for the host, in the order typed: modifiers as changes of Ctrl,
// Shift and Alt (first those held before the frame began), other keys through the
// key table (and the desktop's own keys with system_keys), auto-repeats and the
// program's own keys left out. Updates sent, the keys held there included.
std::vector<runtime::InputEvent> typed_key_events(ModifiersSent& sent, const TypedKeys& typed,
                                                  bool system_keys = false);

// Releases on the host everything sent as held: the modifiers, then the other keys
// in the order they were pressed.
std::vector<runtime::InputEvent> release_keys(ModifiersSent& sent);

// Where a part of the picture (texture pixels) shows in the window, cut to the
// drawn picture; origin is the drawn picture's top-left.
ScreenRect screen_part(const PixelRect& part, Vec2 origin, const ViewLayout& layout);

class RemoteTexture;
class RemoteCursor;

// Where the view's area went in the current window (screen points) and where the
// picture is drawn in it.
struct ViewPlacement {
  Vec2 origin;
  ViewLayout layout;
};

// The program uploads a picture once; uploading on every frame is kept only so the
// benchmark can show what that saves.
enum class UploadRule { when_newer, every_frame };

class RemoteView {
 public:
  explicit RemoteView(UploadRule rule = UploadRule::when_newer);
  ~RemoteView();
  RemoteView(const RemoteView&) = delete;
  RemoteView& operator=(const RemoteView&) = delete;

  // Draws into the current toolkit window, which is the central panel; typed holds
  // the window's keys of this frame.
  void draw(AppState& app, const TypedKeys& typed);

  // The part of draw that needs no picture: takes the window's free space as the
  // view's area for a picture of that many pixels and turns this frame's mouse,
  // wheel and keys over it into input events. draw calls it with the texture's
  // size; it can run in a toolkit context without OpenGL.
  ViewPlacement handle_input(AppState& app, Vec2 picture, const TypedKeys& typed);

  // Where in the window the picture changed since the last call, if it did.
  std::optional<ScreenRect> take_picture_change();

  // Whether keys go to the host because the view was clicked last.
  bool focused() const { return focused_; }
  void focus() { focused_ = true; }

  // Pictures uploaded so far (for measuring the upload rule).
  std::uint64_t uploads() const { return uploads_; }

 private:
  void upload_if_newer(AppState& app);
  void pointer_events(AppState& app, const ViewLayout& layout, Vec2 picture, Vec2 area_origin,
                      bool over_area);
  void keyboard_events(AppState& app, const TypedKeys& typed, bool over_area);

  UploadRule rule_;
  std::unique_ptr<RemoteTexture> texture_;
  // The picture the texture holds, to compare the next one with.
  std::shared_ptr<const codec::DecodedFrame> uploaded_;
  // The part of the texture this frame's upload changed (texture pixels).
  std::optional<PixelRect> damage_;
  std::optional<ScreenRect> picture_change_;
  std::unique_ptr<RemoteCursor> cursor_;  // the host's pointer when the view draws it
  std::uint64_t shown_serial_ = 0;
  std::uint64_t uploads_ = 0;
  bool focused_ = false;
  // Pointer buttons whose press went to the host (bit 0 primary, 1 secondary,
  // 2 middle): only their releases may follow, wherever the pointer is by then.
  std::uint8_t buttons_sent_down_ = 0;
};

}  // namespace vx::app::ui
