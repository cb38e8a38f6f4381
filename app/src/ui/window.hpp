#pragma once
// The program's one native window with its OpenGL context and the ImGui context
// drawing into it. Owned by the UI thread; closing it ends the frame loop.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fonts.hpp"
#include "frame_present.hpp"
#include "typed_keys.hpp"
#include "vx/capture/files.hpp"
#include "vx/core/error.hpp"

struct GLFWwindow;

namespace vx::app::ui {

// The smallest the window may be made, in points.
inline constexpr int kMinWindowWidth = 800;
inline constexpr int kMinWindowHeight = 520;

class Window {
 public:
  // Opens "Velantrix" at 1100 x 720 points (at least 800 x 520), with the fonts
  // loaded. The error text describes why no window or context could be made.
  static Result<std::unique_ptr<Window>> open();

  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  const Fonts& fonts() const { return fonts_; }
  // The window as the desktop knows it, for the dialogs that belong to it.
  capture::WindowRef dialog_owner() const { return dialog_owner_; }
  float scale() const { return scale_; }
  // The toolkit's window, for the code that manages its place and mode.
  GLFWwindow* handle() const { return window_; }

  // Calls frame between the toolkit's new-frame and render steps until the user
  // closes the window: at the display rate (every 16 ms) while there is input or
  // frame returns true (something changed), otherwise a few times a second; a new
  // remote picture (wake_for_picture) is drawn as soon as it arrives.
  void run(const std::function<bool()>& frame);

  // Takes the window off the screen at once (it stays alive until destroyed), so
  // that a program winding down never shows a frozen window.
  void hide();

  // Makes the frame loop draw a new remote picture at once, even when idle. Any
  // thread; does nothing before the window opens or after it closes.
  static void wake_for_picture();

  // The remote picture changed in this part of the window in the frame being
  // built; a frame in which nothing else changed redraws only that part.
  void picture_changed(ScreenRect part);

  // Files dropped onto the window since the last call, in the order dropped.
  std::vector<std::filesystem::path> take_dropped();

  // The keys of the frame being built, in the order typed; valid inside frame.
  const TypedKeys& typed_keys() const { return typed_keys_; }

 private:
  Window() = default;
  static void on_drop(GLFWwindow* window, int count, const char** paths);
  static void on_key(GLFWwindow* window, int key, int scancode, int action, int mods);
  static void on_refresh(GLFWwindow* window);

  GLFWwindow* window_ = nullptr;  // destroyed in the destructor, after ImGui
  bool glfw_ready_ = false;
  bool imgui_ready_ = false;
  bool glfw_backend_ready_ = false;
  bool gl_backend_ready_ = false;
  capture::WindowRef dialog_owner_ = capture::WindowRef::none;
  Fonts fonts_;
  float scale_ = 1.0f;
  std::vector<std::filesystem::path> dropped_;  // filled by GLFW during event polling
  TypedKeys typed_keys_;                        // likewise
  std::unique_ptr<FramePresenter> presenter_;
  std::optional<ScreenRect> picture_part_;  // of the frame being built
  // The toolkit's own key handler, which ours passes every event on to.
  void (*toolkit_on_key_)(GLFWwindow*, int, int, int, int) = nullptr;
};

}  // namespace vx::app::ui
