#pragma once
// The window as a desktop citizen and as a viewer: where it opens and where it was
// left (kept in the profile), its title while viewing, borderless full screen on
// the monitor it is on, and the keyboard grab that sends the desktop's shortcuts
// to the remote PC. UI thread only; the toolkit's window must outlive this.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "remote_view.hpp"
#include "typed_keys.hpp"
#include "vx/app/app_state.hpp"
#include "vx/app/profile.hpp"
#include "vx/capture/keyboard_grab.hpp"

struct GLFWwindow;

namespace vx::app::ui {

// The window's first size in points: tall enough that the side panel shows every
// row at the default font while a viewer session runs, where the monitor has room.
inline constexpr int kFirstWidth = 1100;
inline constexpr int kFirstHeight = 980;

struct DesktopRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const DesktopRect&, const DesktopRect&) = default;
};

// The monitor that holds most of the window (the first on a tie), else the one
// nearest to its centre; nothing without monitors.
std::optional<std::size_t> monitor_under(const DesktopRect& window,
                                         std::span<const DesktopRect> monitors);

// A remembered placement if its top-left corner (120 × 80, where the title bar is)
// lies wholly on the work areas, so a window is never restored out of reach after
// a monitor went away.
std::optional<DesktopRect> usable_placement(const WindowPlacement& saved,
                                            std::span<const DesktopRect> work_areas);

// The size a window opens at without a remembered placement: the preferred size,
// shrunk to the work area less a margin, never below the minimum.
DesktopRect first_placement(const DesktopRect& work_area, int preferred_width, int preferred_height,
                            int min_width, int min_height);

// "Velantrix", or "Velantrix — <host>" while a viewer session runs.
std::string window_title(bool viewing, std::string_view host_code);

// Whether a frame's keys hold the release chord: a press while Ctrl, Alt and Shift
// are all down.
bool release_chord(const TypedKeys& typed);

class WindowMode {
 public:
  explicit WindowMode(GLFWwindow* window);
  WindowMode(const WindowMode&) = delete;
  WindowMode& operator=(const WindowMode&) = delete;
  ~WindowMode();

  // Puts the window where the profile says it was, or at a size that fits the
  // monitor it opened on.
  void restore_placement();
  // Remembers the window's place in the profile (the windowed one while in full screen).
  void save_placement() const;

  // Per frame, before drawing: F11 and the release chord, the title, full screen as
  // asked for in app.view_window (left when the viewer session ends), and the
  // keyboard grab; publishes whether the grab is held.
  void update(AppState& app, const TypedKeys& typed, RemoteView& view);

  bool full_screen() const { return full_screen_; }

 private:
  void enter_full_screen();
  void leave_full_screen();
  void update_grab(AppState& app, const RemoteView& view);

  GLFWwindow* window_;
  std::unique_ptr<capture::KeyboardGrab> grab_;
  double next_grab_try_ = 0.0;
  bool full_screen_ = false;
  DesktopRect windowed_;  // where the window was before full screen
  bool was_viewing_ = false;
  std::string title_;
};

}  // namespace vx::app::ui
